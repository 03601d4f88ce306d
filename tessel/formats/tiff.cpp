// TIFF through libtiff: every page, one after another as one image as tall
// as all of them and as wide as the widest, streamed a strip, a row of
// tiles or a row at a time; written back page by page with the input's
// layout and compression, and every tag that libtiff does not rebuild
// copied from the input byte for byte, EXIF and GPS directories included.
#include "tessel/internal.h"

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

using namespace tessel_internal;

namespace {

// What a small file may make the reader hold or loop over.
constexpr int pages_max = 4096;
constexpr uint64_t tag_bytes_max = uint64_t{16} << 20;      // one tag's values
constexpr uint64_t all_tag_bytes_max = uint64_t{64} << 20;  // every page's tags together
constexpr size_t entries_max = 4096;                        // entries of one directory
constexpr tmsize_t single_allocation_max = tmsize_t{256} << 20;
// A strip of separate planes, or a row of tiles, is held whole.
constexpr uint64_t held_bytes_max = uint64_t{1} << 30;
constexpr size_t copy_bytes = size_t{1} << 17;
constexpr tmsize_t write_buffer_bytes = tmsize_t{1} << 20;

// ---- Files: libtiff reads and writes through these, on a FILE* ----------

tmsize_t file_read(thandle_t handle, void *data, tmsize_t size)
{
    return static_cast<tmsize_t>(std::fread(data, 1, static_cast<size_t>(size), static_cast<FILE *>(handle)));
}

tmsize_t file_write(thandle_t handle, void *data, tmsize_t size)
{
    return static_cast<tmsize_t>(std::fwrite(data, 1, static_cast<size_t>(size), static_cast<FILE *>(handle)));
}

toff_t file_seek(thandle_t handle, toff_t offset, int whence)
{
    FILE *file = static_cast<FILE *>(handle);
    if (offset > static_cast<toff_t>(INT64_MAX) || fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        return static_cast<toff_t>(-1);
    }
    return static_cast<toff_t>(ftello(file));
}

int file_close(thandle_t)
{
    return 0;  // the codec closes its files itself
}

toff_t file_size(thandle_t handle)
{
    FILE *file = static_cast<FILE *>(handle);
    std::fflush(file);
    struct stat info;
    return fstat(fileno(file), &info) == 0 ? static_cast<toff_t>(info.st_size) : 0;
}

// No mapping: libtiff's default maps the whole input, and memory would grow with the file.
int file_map(thandle_t, void **, toff_t *)
{
    return 0;
}

void file_unmap(thandle_t, void *, toff_t) {}

// ---- The directory entries that are copied raw ---------------------------

// One entry of a directory as it stands in a file.
struct raw_entry {
    uint16_t tag;
    uint16_t type;
    uint64_t count;
    uint64_t value;       // the inline value field, as stored, or the data's offset
    unsigned char *data;  // the values' bytes as stored, where they are not inline
    size_t bytes;         // count times the type's size
};

struct raw_directory {
    raw_entry *entries;
    size_t count;
};

// The layout of the file the entries come from or go to.
struct tiff_layout {
    bool big_endian;
    bool big_tiff;
};

size_t type_size(uint16_t type)
{
    switch (type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
        return 1;
    case TIFF_SHORT:
    case TIFF_SSHORT:
        return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
        return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
        return 8;
    default:
        return 0;
    }
}

uint64_t decode_number(const unsigned char *p, size_t bytes, bool big_endian)
{
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; i++) {
        v |= static_cast<uint64_t>(p[big_endian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    }
    return v;
}

void encode_number(unsigned char *p, size_t bytes, uint64_t v, bool big_endian)
{
    for (size_t i = 0; i < bytes; i++) {
        p[big_endian ? bytes - 1 - i : i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// Tags whose sub-directories are copied with them, their offsets made anew.
bool points_to_directory(uint16_t tag)
{
    return tag == TIFFTAG_EXIFIFD || tag == TIFFTAG_GPSIFD || tag == TIFFTAG_INTEROPERABILITYIFD;
}

// Tags libtiff writes for the output's own layout and coding, or that
// would no longer be true of it: these are not copied from the input.
bool rebuilt(uint16_t tag)
{
    switch (tag) {
    case TIFFTAG_SUBFILETYPE:
    case TIFFTAG_IMAGEWIDTH:
    case TIFFTAG_IMAGELENGTH:
    case TIFFTAG_BITSPERSAMPLE:
    case TIFFTAG_COMPRESSION:
    case TIFFTAG_PHOTOMETRIC:
    case TIFFTAG_FILLORDER:
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_SAMPLESPERPIXEL:
    case TIFFTAG_ROWSPERSTRIP:
    case TIFFTAG_STRIPBYTECOUNTS:
    case TIFFTAG_MINSAMPLEVALUE:  // the operation moves the samples' range
    case TIFFTAG_MAXSAMPLEVALUE:
    case TIFFTAG_PLANARCONFIG:
    case TIFFTAG_FREEOFFSETS:
    case TIFFTAG_FREEBYTECOUNTS:
    case TIFFTAG_PREDICTOR:
    case TIFFTAG_COLORMAP:  // a palette image is written as RGB
    case TIFFTAG_TILEWIDTH:
    case TIFFTAG_TILELENGTH:
    case TIFFTAG_TILEOFFSETS:
    case TIFFTAG_TILEBYTECOUNTS:
    case TIFFTAG_EXTRASAMPLES:
    case TIFFTAG_SAMPLEFORMAT:
    case TIFFTAG_SMINSAMPLEVALUE:
    case TIFFTAG_SMAXSAMPLEVALUE:
    case TIFFTAG_JPEGTABLES:
    case TIFFTAG_YCBCRSUBSAMPLING:
    case TIFFTAG_REFERENCEBLACKWHITE:
        return true;
    default:
        return false;
    }
}

// What the copies of tags take, freed with the state that made it,
// however the run ends.
struct tag_memory {
    void **blocks;
    size_t count;
    size_t capacity;
};

void *tag_alloc(tag_memory *m, size_t bytes)
{
    if (m->count == m->capacity) {
        size_t capacity = m->capacity == 0 ? 64 : 2 * m->capacity;
        void **blocks = static_cast<void **>(std::realloc(m->blocks, capacity * sizeof(void *)));
        if (blocks == nullptr) {
            img_error("Out of memory for the TIFF image's tags");
        }
        m->blocks = blocks;
        m->capacity = capacity;
    }
    void *block = std::calloc(bytes + 1, 1);
    if (block == nullptr) {
        img_error("Out of memory for the TIFF image's tags");
    }
    m->blocks[m->count++] = block;
    return block;
}

void tag_free_all(tag_memory *m)
{
    for (size_t i = 0; i < m->count; i++) {
        std::free(m->blocks[i]);
    }
    std::free(m->blocks);
    *m = tag_memory{};
}

// ---- The codec's state ---------------------------------------------------

struct tiff_page {
    uint32_t width;
    uint32_t height;
    uint16_t bits;
    uint16_t samples;       // per pixel in the file; 1 for a palette
    uint16_t photometric;
    uint16_t compression;
    uint16_t planar;
    uint16_t predictor;     // 0 where not given
    uint16_t fill_order;    // 0 where not given
    uint16_t sample_format; // 0 where not given
    uint32_t subfile_type;
    bool has_subfile_type;
    bool mask;              // a transparency mask, copied as it is
    bool tiled;
    uint32_t rows_per_strip;
    uint32_t tile_width;
    uint32_t tile_length;
    uint16_t extra_count;
    uint16_t extra[16];
    uint16_t subsampling[2];
    int jpeg_quality;
    uint64_t directory_offset;
    raw_directory kept;     // the tags copied raw
};

struct tiff_state {
    img_codec base;  // first, so that the registry's pointer is the state's
    TIFF *tif;
    FILE *file;        // the file libtiff works on
    bool own_file;     // a spool or the output's temporary file, closed here
    bool in_place;     // writer: the output file itself, opened again
    tiff_layout layout;
    tiff_page *pages;
    int page_count;
    tiff_state *input;  // writer: the reader's state, for the pages' tags
    int page;           // the page being read or written
    int first_image;    // the first page that is not a mask
    uint32_t page_row;  // its row
    uint32_t depth;     // samples per pixel as tessel gives them
    uint16_t bits;      // of the output
    bool palette;
    uint16_t *colormap[3];
    bool colormap_16;   // a palette read as 16-bit RGB
    // What is held between rows: a strip of each plane, or a row of tiles.
    unsigned char *held;
    uint64_t held_bytes;
    bool shares_held;  // writer: the reader's is used
    tiff_strip_decoder *strips;  // reader: LZW and Deflate strips, a row at a time
    bool libtiff_rows;           // reader: the page's strips are libtiff's to decode
    uint64_t all_tag_bytes;
    const char *where;
    tag_memory tags;    // every copy of a tag or directory
    void *strip;        // writer: a mask's strip on its way through
    bool noted;         // libtiff reported an error, or a warning that matters
    char message[700];  // the first such report
};

tiff_state *state_of(img_codec *codec)
{
    return reinterpret_cast<tiff_state *>(codec);
}

tiff_state *state_for(img_desc *desc, bool writer)
{
    codec_check_role(desc->codec, writer);
    return state_of(desc->codec);
}

void format_message(char *out, size_t size, const char *module, const char *format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    // The module is libtiff's function, or the name the file was opened by.
    bool named = module != nullptr && module[0] != '\0' && std::strcmp(module, "input") != 0 &&
                 std::strcmp(module, "output") != 0;
    if (named) {
        std::snprintf(out, size, "%s: %s", module, text);
    } else {
        std::snprintf(out, size, "%s", text);
    }
}

// libtiff's errors and warnings are noted, and libtiff goes on to return
// its failure and free what it made; settle then reports the first of
// them. Ending the run from inside libtiff would leave its state behind.
int noted(TIFF *, void *user, const char *module, const char *format, va_list args)
{
    tiff_state *state = static_cast<tiff_state *>(user);
    if (!state->noted) {
        format_message(state->message, sizeof state->message, module, format, args);
        state->noted = true;
    }
    return 1;
}

// A warning that loses nothing prints nothing: an unknown tag, which is
// then copied. Every other warning of the reader is taken as damage, as a
// strip that decodes short is; the writer's, about what it was given, are
// not.
int warned(TIFF *tif, void *user, const char *module, const char *format, va_list args)
{
    tiff_state *state = static_cast<tiff_state *>(user);
    if (state->base.writer || std::strstr(format, "Unknown field with tag") != nullptr) {
        return 1;
    }
    return noted(tif, user, module, format, args);
}

void settle(const tiff_state *state)
{
    if (state->noted) {
        img_error(state->base.writer ? "Cannot write the TIFF output: %s" : "The TIFF input is damaged: %s",
                  state->message);
    }
}

TIFF *open_tiff(tiff_state *state, const char *mode)
{
    bool writer = state->base.writer;
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        img_error("Out of memory for the TIFF image");
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, single_allocation_max);
    TIFFOpenOptionsSetErrorHandlerExtR(options, noted, state);
    TIFFOpenOptionsSetWarningHandlerExtR(options, warned, state);
    TIFF *tif = TIFFClientOpenExt(writer ? "output" : "input", mode, state->file, file_read, file_write, file_seek,
                                  file_close, file_size, file_map, file_unmap, options);
    TIFFOpenOptionsFree(options);
    state->tif = tif;  // released with the state, should settle end the run
    settle(state);
    if (tif == nullptr) {
        img_error(writer ? "Cannot write the TIFF output" : "The TIFF input is damaged: it cannot be opened");
    }
    return tif;
}

uint64_t size_of(FILE *file)
{
    struct stat info;
    std::fflush(file);
    return fstat(fileno(file), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// ---- Reading a directory raw ---------------------------------------------

void read_at(FILE *file, uint64_t offset, void *data, size_t bytes)
{
    if (offset > static_cast<uint64_t>(INT64_MAX) || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fread(data, 1, bytes, file) != bytes) {
        img_error("The TIFF input is damaged: a directory or a tag's values lie past the end of the file");
    }
}

// The entries of the directory at offset, each tag's values read where
// they are not inline; only those kept (keep) are returned.
raw_directory read_directory(tag_memory *memory, FILE *file, const tiff_layout *layout, uint64_t offset,
                             uint64_t *all_bytes, bool (*keep)(uint16_t))
{
    size_t count_bytes = layout->big_tiff ? 8 : 2;
    size_t entry_bytes = layout->big_tiff ? 20 : 12;
    size_t inline_bytes = layout->big_tiff ? 8 : 4;
    unsigned char head[8];
    read_at(file, offset, head, count_bytes);
    uint64_t count = decode_number(head, count_bytes, layout->big_endian);
    if (count > entries_max) {
        img_error("The TIFF input has a directory of %llu entries; at most %zu are read",
                  static_cast<unsigned long long>(count), entries_max);
    }
    raw_directory d = {};
    d.entries = static_cast<raw_entry *>(tag_alloc(memory, (count + 1) * sizeof(raw_entry)));
    unsigned char *entries = static_cast<unsigned char *>(tag_alloc(memory, count * entry_bytes));
    read_at(file, offset + count_bytes, entries, count * entry_bytes);
    uint64_t file_bytes = size_of(file);
    for (size_t i = 0; i < count; i++) {
        const unsigned char *p = entries + i * entry_bytes;
        raw_entry e = {};
        e.tag = static_cast<uint16_t>(decode_number(p, 2, layout->big_endian));
        e.type = static_cast<uint16_t>(decode_number(p + 2, 2, layout->big_endian));
        e.count = decode_number(p + 4, layout->big_tiff ? 8 : 4, layout->big_endian);
        e.value = decode_number(p + (layout->big_tiff ? 12 : 8), inline_bytes, layout->big_endian);
        if (!keep(e.tag)) {
            continue;
        }
        size_t size = type_size(e.type);
        if (size == 0) {
            img_error("The TIFF input is damaged: tag %u has the unknown type %u", e.tag, e.type);
        }
        if (e.count > tag_bytes_max / size) {
            img_error("The TIFF input has a tag (%u) of more than %llu MiB", e.tag,
                      static_cast<unsigned long long>(tag_bytes_max >> 20));
        }
        e.bytes = static_cast<size_t>(e.count) * size;
        *all_bytes += e.bytes;
        if (*all_bytes > all_tag_bytes_max) {
            img_error("The TIFF input's tags take more than %llu MiB in all",
                      static_cast<unsigned long long>(all_tag_bytes_max >> 20));
        }
        e.data = static_cast<unsigned char *>(tag_alloc(memory, e.bytes));
        if (e.bytes <= inline_bytes) {
            std::memcpy(e.data, p + (layout->big_tiff ? 12 : 8), e.bytes);
        } else {
            if (e.value > file_bytes || e.bytes > file_bytes - e.value) {
                img_error("The TIFF input is damaged: the values of tag %u lie past the end of the file", e.tag);
            }
            read_at(file, e.value, e.data, e.bytes);
        }
        d.entries[d.count++] = e;
    }
    return d;
}

bool keep_copied(uint16_t tag)
{
    return !rebuilt(tag);
}

bool keep_every(uint16_t)
{
    return true;
}

// ---- Writing a directory raw ---------------------------------------------

void write_at(FILE *file, uint64_t offset, const void *data, size_t bytes)
{
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0 || std::fwrite(data, 1, bytes, file) != bytes) {
        img_error("Cannot write the TIFF output to a temporary file: %s", std::strerror(errno));
    }
}

// Bytes at the end of the output, on a word boundary as TIFF wants.
uint64_t append(FILE *file, const void *data, size_t bytes)
{
    if (fseeko(file, 0, SEEK_END) != 0) {
        img_error("Cannot write the TIFF output to a temporary file: %s", std::strerror(errno));
    }
    uint64_t at = static_cast<uint64_t>(ftello(file));
    if (at % 2 != 0) {
        write_at(file, at, "", 1);
        at++;
    }
    write_at(file, at, data, bytes);
    return at;
}

uint64_t write_directory(tag_memory *memory, FILE *out, const tiff_layout *layout, raw_entry *entries,
                         size_t count, FILE *in, const tiff_layout *in_layout, uint64_t *all_bytes);

// An entry of the input, its values and any directory it points to
// written to the output; returns the entry's inline field.
uint64_t place_values(tag_memory *memory, FILE *out, const tiff_layout *layout, const raw_entry *e, FILE *in,
                      const tiff_layout *in_layout, uint64_t *all_bytes)
{
    size_t inline_bytes = layout->big_tiff ? 8 : 4;
    if (points_to_directory(e->tag) && e->count == 1) {
        if (e->value < (in_layout->big_tiff ? 16u : 8u)) {
            img_error("The TIFF input is damaged: tag %u points to a directory at %llu", e->tag,
                      static_cast<unsigned long long>(e->value));
        }
        raw_directory sub = read_directory(memory, in, in_layout, e->value, all_bytes, keep_every);
        return write_directory(memory, out, layout, sub.entries, sub.count, in, in_layout, all_bytes);
    }
    if (e->bytes <= inline_bytes) {
        unsigned char field[8] = {};
        std::memcpy(field, e->data, e->bytes);
        return decode_number(field, inline_bytes, layout->big_endian);
    }
    return append(out, e->data, e->bytes);
}

int by_tag(const void *a, const void *b)
{
    return static_cast<const raw_entry *>(a)->tag - static_cast<const raw_entry *>(b)->tag;
}

// A directory of entries, sorted by tag, with no next directory; returns
// its offset.
uint64_t write_directory(tag_memory *memory, FILE *out, const tiff_layout *layout, raw_entry *entries,
                         size_t count, FILE *in, const tiff_layout *in_layout, uint64_t *all_bytes)
{
    std::qsort(entries, count, sizeof(raw_entry), by_tag);
    size_t count_bytes = layout->big_tiff ? 8 : 2;
    size_t entry_bytes = layout->big_tiff ? 20 : 12;
    size_t inline_bytes = layout->big_tiff ? 8 : 4;
    size_t total = count_bytes + count * entry_bytes + inline_bytes;
    unsigned char *bytes = static_cast<unsigned char *>(tag_alloc(memory, total));
    encode_number(bytes, count_bytes, count, layout->big_endian);
    for (size_t i = 0; i < count; i++) {
        const raw_entry *e = &entries[i];
        uint64_t field =
            e->data == nullptr ? e->value : place_values(memory, out, layout, e, in, in_layout, all_bytes);
        unsigned char *p = bytes + count_bytes + i * entry_bytes;
        encode_number(p, 2, e->tag, layout->big_endian);
        encode_number(p + 2, 2, e->type, layout->big_endian);
        encode_number(p + 4, layout->big_tiff ? 8 : 4, e->count, layout->big_endian);
        if (e->data != nullptr && !points_to_directory(e->tag) && e->bytes <= inline_bytes) {
            std::memcpy(p + (layout->big_tiff ? 12 : 8), e->data, e->bytes);  // as stored
        } else {
            encode_number(p + (layout->big_tiff ? 12 : 8), inline_bytes, field, layout->big_endian);
        }
    }
    return append(out, bytes, total);
}

// libtiff has written out's pages with the tags it rebuilds; each page's
// directory is written again with the input page's other tags beside
// them, and the pages linked in order.
void merge_tags(tiff_state *writer)
{
    tiff_state *input = writer->input;
    FILE *out = writer->file;
    const tiff_layout *layout = &writer->layout;
    size_t offset_bytes = layout->big_tiff ? 8 : 4;
    unsigned char header[16];
    read_at(out, 0, header, layout->big_tiff ? 16 : 8);
    uint64_t next = decode_number(header + (layout->big_tiff ? 8 : 4), offset_bytes, layout->big_endian);
    uint64_t link = layout->big_tiff ? 8 : 4;  // where the offset of the next directory goes
    uint64_t all_bytes = 0;
    for (int page = 0; page < input->page_count; page++) {
        if (next == 0) {
            img_error("Cannot write the TIFF output: page %d is missing", page + 1);
        }
        raw_directory own = read_directory(&writer->tags, out, layout, next, &all_bytes, keep_every);
        size_t count_bytes = layout->big_tiff ? 8 : 2;
        size_t entry_bytes = layout->big_tiff ? 20 : 12;
        unsigned char link_bytes[8];
        read_at(out, next + count_bytes + entry_bytes * own.count, link_bytes, offset_bytes);
        uint64_t following = decode_number(link_bytes, offset_bytes, layout->big_endian);
        const raw_directory *kept = &input->pages[page].kept;
        raw_entry *merged =
            static_cast<raw_entry *>(tag_alloc(&writer->tags, (own.count + kept->count + 1) * sizeof(raw_entry)));
        size_t count = 0;
        // libtiff's own entries keep their values where libtiff put them.
        for (size_t i = 0; i < own.count; i++) {
            merged[count] = own.entries[i];
            merged[count].data = nullptr;
            count++;
        }
        for (size_t i = 0; i < kept->count; i++) {
            bool there = false;
            for (size_t j = 0; j < own.count && !there; j++) {
                there = own.entries[j].tag == kept->entries[i].tag;
            }
            if (!there) {
                merged[count++] = kept->entries[i];
            }
        }
        uint64_t at =
            write_directory(&writer->tags, out, layout, merged, count, input->file, &input->layout, &all_bytes);
        unsigned char field[8];
        encode_number(field, offset_bytes, at, layout->big_endian);
        write_at(out, link, field, offset_bytes);
        link = at + count_bytes + entry_bytes * count;
        next = following;
    }
    unsigned char zero[8] = {};
    write_at(out, link, zero, offset_bytes);
}

// ---- Samples ---------------------------------------------------------------

// Unpacks n samples of bits each, from bytes as libtiff gives them (packed
// most significant first below 8 bits, native order above), a sample every
// stride places of out.
void unpack(const unsigned char *in, uint32_t bits, size_t n, img_sample *out, size_t stride)
{
    switch (bits) {
    case 8:
        for (size_t i = 0; i < n; i++) {
            out[i * stride] = in[i];
        }
        break;
    case 16:
        for (size_t i = 0; i < n; i++) {
            uint16_t v;
            std::memcpy(&v, in + 2 * i, 2);
            out[i * stride] = v;
        }
        break;
    case 32:
        for (size_t i = 0; i < n; i++) {
            uint32_t v;
            std::memcpy(&v, in + 4 * i, 4);
            out[i * stride] = v;
        }
        break;
    default:
        for (size_t i = 0; i < n; i++) {
            size_t bit = i * bits;
            out[i * stride] = static_cast<img_sample>(in[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        }
        break;
    }
}

// The reverse; returns all samples or-ed together.
img_sample pack(const img_sample *in, size_t stride, uint32_t bits, size_t n, unsigned char *out)
{
    img_sample all = 0;
    switch (bits) {
    case 8:
        for (size_t i = 0; i < n; i++) {
            all |= in[i * stride];
            out[i] = static_cast<unsigned char>(in[i * stride]);
        }
        break;
    case 16:
        for (size_t i = 0; i < n; i++) {
            all |= in[i * stride];
            uint16_t v = static_cast<uint16_t>(in[i * stride]);
            std::memcpy(out + 2 * i, &v, 2);
        }
        break;
    case 32:
        for (size_t i = 0; i < n; i++) {
            all |= in[i * stride];
            std::memcpy(out + 4 * i, &in[i * stride], 4);
        }
        break;
    default:
        std::memset(out, 0, (n * bits + 7) / 8);
        for (size_t i = 0; i < n; i++) {
            all |= in[i * stride];
            size_t bit = i * bits;
            out[bit / 8] |= static_cast<unsigned char>((in[i * stride] & ((1u << bits) - 1)) << (8 - bits - bit % 8));
        }
        break;
    }
    return all;
}

// ---- Pages -----------------------------------------------------------------

// The libjpeg quality whose luminance table is nearest the first table of
// a JPEGTables segment (SOI, DQT, DHT, EOI), or 75 where there is none.
int jpeg_quality_of(const unsigned char *tables, uint32_t size)
{
    static const int luminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    static const int natural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    int table[64];
    bool found = false;
    for (uint32_t at = 2; at + 4 <= size && !found;) {
        if (tables[at] != 0xff) {
            break;
        }
        int marker = tables[at + 1];
        uint32_t length = static_cast<uint32_t>(tables[at + 2] << 8 | tables[at + 3]);
        if (marker == 0xdb && length >= 2 + 1 + 64 && at + 2 + length <= size) {
            bool wide = (tables[at + 4] >> 4) != 0;
            if (!wide || length >= 2 + 1 + 128) {
                for (int k = 0; k < 64; k++) {
                    const unsigned char *v = tables + at + 5 + (wide ? 2 * k : k);
                    table[k] = wide ? (v[0] << 8 | v[1]) : v[0];
                }
                found = true;
            }
        }
        at += 2 + length;
    }
    if (!found) {
        return 75;
    }
    int best = 75;
    long least = -1;
    for (int quality = 1; quality <= 100; quality++) {
        long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
        long distance = 0;
        for (int k = 0; k < 64; k++) {
            long q = (luminance[natural[k]] * scale + 50) / 100;
            q = q < 1 ? 1 : q > 255 ? 255 : q;
            distance += q > table[k] ? q - table[k] : table[k] - q;
        }
        if (least < 0 || distance < least) {
            least = distance;
            best = quality;
        }
    }
    return best;
}

bool supported_compression(uint16_t c)
{
    return c == COMPRESSION_NONE || c == COMPRESSION_LZW || c == COMPRESSION_ADOBE_DEFLATE ||
           c == COMPRESSION_DEFLATE || c == COMPRESSION_PACKBITS || c == COMPRESSION_JPEG ||
           c == COMPRESSION_LZMA || c == COMPRESSION_ZSTD || c == COMPRESSION_WEBP || c == COMPRESSION_CCITTRLE ||
           c == COMPRESSION_CCITTFAX3 || c == COMPRESSION_CCITTFAX4;
}

uint16_t field16(TIFF *tif, uint32_t tag, uint16_t otherwise)
{
    uint16_t v = otherwise;
    return TIFFGetField(tif, tag, &v) == 1 ? v : otherwise;
}

// The pages' layout and samples, checked so that all of them make one image.
void learn_page(tiff_state *state, int index, tiff_page *page)
{
    TIFF *tif = state->tif;
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    page->width = width;
    page->height = height;
    page->bits = field16(tif, TIFFTAG_BITSPERSAMPLE, 1);
    page->samples = field16(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    page->photometric = field16(tif, TIFFTAG_PHOTOMETRIC, 0xffff);
    page->compression = field16(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    page->planar = field16(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    page->predictor = TIFFGetField(tif, TIFFTAG_PREDICTOR, &page->predictor) == 1 ? page->predictor : 0;
    uint16_t value = 0;
    page->fill_order = TIFFGetField(tif, TIFFTAG_FILLORDER, &value) == 1 ? value : 0;
    page->sample_format = TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &value) == 1 ? value : 0;
    page->has_subfile_type = TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &page->subfile_type) == 1;
    page->tiled = TIFFIsTiled(tif) != 0;
    page->directory_offset = TIFFCurrentDirOffset(tif);
    uint16_t *extra = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &page->extra_count, &extra) != 1 || extra == nullptr) {
        page->extra_count = 0;
    }
    if (page->extra_count > 16) {
        img_error("The TIFF input's page %d has %u extra samples a pixel; at most 16 are kept", index + 1,
                  page->extra_count);
    }
    if (page->extra_count > 0) {
        std::memcpy(page->extra, extra, page->extra_count * sizeof(uint16_t));
    }
    if (page->tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &page->tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &page->tile_length);
    } else if (TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &page->rows_per_strip) != 1 ||
               page->rows_per_strip > height) {
        page->rows_per_strip = height;
    }
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &page->subsampling[0], &page->subsampling[1]);
    int n = index + 1;

    // A transparency mask says where the image has data, which the
    // operation does not change: it is copied as it is.
    page->mask = page->has_subfile_type && (page->subfile_type & FILETYPE_MASK) != 0;
    if (page->mask) {
        if (page->bits != 1 || page->samples != 1 || page->compression == COMPRESSION_JPEG) {
            img_error("The TIFF input's page %d is a transparency mask of %u samples of %u bits; only 1-bit masks "
                      "are copied",
                      n, page->samples, page->bits);
        }
        return;
    }
    uint16_t sub_count = 0;
    uint64_t *sub_offsets = nullptr;
    if (TIFFGetField(tif, TIFFTAG_SUBIFD, &sub_count, &sub_offsets) == 1 && sub_count > 0) {
        img_error("The TIFF input's page %d has sub-images (SubIFDs), which would be left as they are", n);
    }
    if (page->sample_format == SAMPLEFORMAT_IEEEFP || page->sample_format == SAMPLEFORMAT_INT ||
        page->sample_format == SAMPLEFORMAT_COMPLEXINT || page->sample_format == SAMPLEFORMAT_COMPLEXIEEEFP) {
        img_error("The TIFF input's page %d has %s samples; only unsigned integer samples can be read", n,
                  page->sample_format == SAMPLEFORMAT_INT ? "signed" : "floating-point");
    }
    if (page->sample_format > SAMPLEFORMAT_COMPLEXIEEEFP) {
        img_error("The TIFF input's page %d has samples of the unknown format %u", n, page->sample_format);
    }
    if (page->bits != 1 && page->bits != 2 && page->bits != 4 && page->bits != 8 && page->bits != 16 &&
        page->bits != 32) {
        img_error("The TIFF input's page %d has samples of %u bits; only 1, 2, 4, 8, 16 and 32 bits can be read", n,
                  page->bits);
    }
    if (page->samples < 1) {
        img_error("The TIFF input is damaged: page %d has no samples", n);
    }
    switch (page->photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_SEPARATED:
        break;
    case PHOTOMETRIC_RGB:
        if (page->samples < 3) {
            img_error("The TIFF input is damaged: page %d is RGB with %u samples a pixel", n, page->samples);
        }
        break;
    case PHOTOMETRIC_PALETTE:
        if (page->samples != 1 || page->bits > 16) {
            img_error("The TIFF input's page %d is a palette image of %u samples of %u bits, which cannot be read",
                      n, page->samples, page->bits);
        }
        break;
    case PHOTOMETRIC_YCBCR:
        if (page->compression != COMPRESSION_JPEG) {
            img_error("The TIFF input's page %d is YCbCr without JPEG compression, which this library does not read",
                      n);
        }
        break;
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
        img_error("The TIFF input's page %d is in a Lab color space, whose samples are signed", n);
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
        img_error("The TIFF input's page %d is LogLuv, whose samples are not linear integers", n);
    default:
        img_error("The TIFF input's page %d has the photometric interpretation %u, which this library does not read",
                  n, page->photometric);
    }
    if (page->compression == COMPRESSION_OJPEG) {
        img_error("The TIFF input's page %d is compressed as old-style JPEG, which cannot be written again", n);
    }
    if (!supported_compression(page->compression) || !TIFFIsCODECConfigured(page->compression)) {
        img_error("The TIFF input's page %d has the compression %u, which this libtiff cannot both read and write", n,
                  page->compression);
    }
    if (page->compression == COMPRESSION_JPEG) {
        if (page->bits != 8) {
            img_error("The TIFF input's page %d is JPEG of %u bits; only 8-bit JPEG can be read", n, page->bits);
        }
        // The quality whose tables are nearest the input's, so that
        // writing again loses no more than it must.
        uint32_t size = 0;
        unsigned char *tables = nullptr;
        page->jpeg_quality = TIFFGetField(tif, TIFFTAG_JPEGTABLES, &size, &tables) == 1 && tables != nullptr
                                 ? jpeg_quality_of(tables, size)
                                 : 75;
        // JPEG's YCbCr is read, and written, as RGB.
        if (page->photometric == PHOTOMETRIC_YCBCR) {
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
    }
    if ((page->tiled && (page->tile_width == 0 || page->tile_length == 0)) ||
        (!page->tiled && page->rows_per_strip == 0 && height > 0)) {
        img_error("The TIFF input is damaged: page %d has no strips or tiles of any size", n);
    }
}

// Every strip or tile of the current page lies within the file, and none
// of an uncompressed page is shorter than its rows.
void check_striles(tiff_state *state, const tiff_page *page, int n)
{
    TIFF *tif = state->tif;
    uint64_t file_bytes = size_of(state->file);
    uint32_t count = page->tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t full = page->tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    for (uint32_t s = 0; s < count; s++) {
        int failed = 0;
        uint64_t offset = TIFFGetStrileOffsetWithErr(tif, s, &failed);
        uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, s, &failed);
        if (failed != 0 || offset > file_bytes || bytes > file_bytes - offset) {
            img_error("The TIFF input is damaged: %s %u of page %d lies past the end of the file",
                      page->tiled ? "tile" : "strip", s + 1, n);
        }
        uint64_t want = full;
        if (!page->tiled) {
            // The last strip of each plane may hold fewer rows.
            uint64_t per_plane = (uint64_t{page->height} + page->rows_per_strip - 1) / page->rows_per_strip;
            uint64_t strip = per_plane == 0 ? 0 : s % per_plane;
            uint64_t rows = page->height - strip * page->rows_per_strip;
            rows = rows < page->rows_per_strip ? rows : page->rows_per_strip;
            want = TIFFVStripSize64(tif, static_cast<uint32_t>(rows));
        }
        if ((page->compression == COMPRESSION_NONE && bytes < want) || (bytes == 0 && want > 0)) {
            img_error("The TIFF input is damaged: %s %u of page %d has %llu bytes, and its rows need %llu",
                      page->tiled ? "tile" : "strip", s + 1, n, static_cast<unsigned long long>(bytes),
                      static_cast<unsigned long long>(want));
        }
    }
}

uint32_t planes_of(const tiff_page *page)
{
    return page->planar == PLANARCONFIG_SEPARATE ? page->samples : 1;
}

// What is held for the current page: the reader's, where the writer shares it.
unsigned char *held_of(const tiff_state *state)
{
    return state->shares_held ? state->input->held : state->held;
}

void release_held(tiff_state *state)
{
    state->shares_held = false;
    std::free(state->held);
    state->held = nullptr;
    state->held_bytes = 0;
}

// Room for a strip of every plane or a row of tiles, as the page needs.
void hold_for_page(tiff_state *state, const tiff_page *page)
{
    release_held(state);
    uint32_t planes = planes_of(page);
    uint64_t bytes = 0;
    if (page->tiled) {
        uint64_t across = (page->width + page->tile_width - 1) / page->tile_width;
        bytes = across * planes * TIFFTileSize64(state->tif);
    } else if (planes > 1) {
        bytes = planes * TIFFStripSize64(state->tif);
    } else {
        return;  // a contiguous strip is read and written row by row
    }
    // The writer puts each row where the reader took it from, once taken:
    // the same tiles or strips, of the same samples but for a palette's.
    state->shares_held = state->base.writer && !state->palette;
    if (state->shares_held) {
        return;
    }
    if (bytes == 0 || bytes > held_bytes_max) {
        img_error("A %s of the TIFF image needs more than the %llu MiB allowed",
                  page->tiled ? "row of tiles" : "strip of separate planes",
                  static_cast<unsigned long long>(held_bytes_max >> 20));
    }
    state->held = static_cast<unsigned char *>(std::calloc(bytes, 1));
    if (state->held == nullptr) {
        img_error("Out of memory for a strip of the TIFF image");
    }
    state->held_bytes = bytes;
}

// Where row r of plane p of the current page lies in what is held.
unsigned char *held_row(tiff_state *state, const tiff_page *page, uint32_t plane, uint32_t r, uint32_t column_tile)
{
    if (page->tiled) {
        uint64_t tile = TIFFTileSize64(state->tif);
        uint64_t across = (page->width + page->tile_width - 1) / page->tile_width;
        uint64_t row_bytes = TIFFTileRowSize64(state->tif);
        return held_of(state) + (plane * across + column_tile) * tile + (r % page->tile_length) * row_bytes;
    }
    uint64_t strip = TIFFStripSize64(state->tif);
    uint64_t row_bytes = TIFFScanlineSize64(state->tif);
    return held_of(state) + plane * strip + (r % page->rows_per_strip) * row_bytes;
}

// Whether tessel decodes this page's strips itself: LZW and Deflate in
// contiguous strips of more than 8 MiB, with no predictor or the horizontal
// one on whole bytes, in the usual bit order. Smaller strips stay with
// libtiff, whose LZW decoder was 12% faster in measurement (8000 x 6000,
// 8- and 16-bit RGB): it holds a whole coded strip, which below that size
// keeps the run within 16 MiB.
constexpr uint64_t decoded_here_bytes = uint64_t{8} << 20;

bool decoded_here(TIFF *tif, const tiff_page *page)
{
    if (TIFFStripSize64(tif) <= decoded_here_bytes) {
        return false;
    }
    bool codec = page->compression == COMPRESSION_LZW || page->compression == COMPRESSION_ADOBE_DEFLATE ||
                 page->compression == COMPRESSION_DEFLATE;
    bool predictor = page->predictor <= PREDICTOR_NONE || (page->predictor == PREDICTOR_HORIZONTAL && page->bits >= 8);
    return codec && predictor && !page->tiled && planes_of(page) == 1 && page->fill_order != FILLORDER_LSB2MSB;
}

// The samples of a row read past libtiff, 16 or 32 bits in the file's
// byte order, in the machine's, as libtiff gives them.
void swab_to_native(const tiff_state *state, const tiff_page *page, unsigned char *io, uint64_t bytes)
{
    if (state->layout.big_endian == (std::endian::native == std::endian::big)) {
        return;
    }
    if (page->bits == 16) {
        TIFFSwabArrayOfShort(reinterpret_cast<uint16_t *>(io), static_cast<tmsize_t>(bytes / 2));
    } else if (page->bits == 32) {
        TIFFSwabArrayOfLong(reinterpret_cast<uint32_t *>(io), static_cast<tmsize_t>(bytes / 4));
    }
}

// Makes page index libtiff's current page again; what is held stays.
void set_input_page(tiff_state *state, int index)
{
    if (!TIFFSetDirectory(state->tif, static_cast<tdir_t>(index))) {
        settle(state);
        img_error("The TIFF input is damaged: page %d cannot be read", index + 1);
    }
    const tiff_page *page = &state->pages[index];
    if (page->compression == COMPRESSION_JPEG && page->photometric == PHOTOMETRIC_YCBCR) {
        TIFFSetField(state->tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
}

void open_input_page(tiff_state *state, int index)
{
    set_input_page(state, index);
    // Decided once a page: its strips' size does not change from row to row.
    state->libtiff_rows = !decoded_here(state->tif, &state->pages[index]);
    hold_for_page(state, &state->pages[index]);
}

// Reads what holds row r of the current page, where it is not already held.
void read_held(tiff_state *state, const tiff_page *page, uint32_t r)
{
    TIFF *tif = state->tif;
    uint32_t planes = planes_of(page);
    if (page->tiled) {
        if (r % page->tile_length != 0) {
            return;
        }
        uint32_t across = (page->width + page->tile_width - 1) / page->tile_width;
        for (uint32_t p = 0; p < planes; p++) {
            for (uint32_t t = 0; t < across; t++) {
                unsigned char *to = state->held + (static_cast<uint64_t>(p) * across + t) * TIFFTileSize64(tif);
                if (TIFFReadTile(tif, to, t * page->tile_width, r, 0, static_cast<uint16_t>(p)) < 0) {
                    settle(state);
                    img_error("The TIFF input is damaged: a tile of page %d cannot be read", state->page + 1);
                }
            }
        }
        return;
    }
    if (planes == 1 || r % page->rows_per_strip != 0) {
        return;  // a contiguous strip is read row by row
    }
    for (uint32_t p = 0; p < planes; p++) {
        uint32_t strip = TIFFComputeStrip(tif, r, static_cast<uint16_t>(p));
        if (TIFFReadEncodedStrip(tif, strip, state->held + p * TIFFStripSize64(tif), -1) < 0) {
            settle(state);
            img_error("The TIFF input is damaged: a strip of page %d cannot be read", state->page + 1);
        }
    }
}

// Row r of an uncompressed page of contiguous strips, read from the file
// as it lies there. This libtiff reads a whole strip into memory before
// its first row, and older files hold the whole image in one strip.
void read_raw_row(tiff_state *state, const tiff_page *page, uint32_t r, unsigned char *io)
{
    TIFF *tif = state->tif;
    uint64_t bytes = TIFFScanlineSize64(tif);
    uint32_t strip = r / page->rows_per_strip;
    int failed = 0;
    uint64_t offset = TIFFGetStrileOffsetWithErr(tif, strip, &failed) + (r % page->rows_per_strip) * bytes;
    if (failed != 0) {
        settle(state);
        img_error("The TIFF input is damaged: row %u of page %d cannot be read", r + 1, state->page + 1);
    }
    // The strip's size was checked against the file and its rows.
    read_at(state->file, offset, io, bytes);
    if (page->fill_order == FILLORDER_LSB2MSB && page->bits < 8) {
        TIFFReverseBits(io, static_cast<tmsize_t>(bytes));
    }
    swab_to_native(state, page, io, bytes);
}

// Undoes the horizontal predictor: each sample was stored as its
// difference from the sample a pixel before it.
template <typename sample>
void accumulate(unsigned char *row, size_t samples, size_t stride)
{
    sample *s = reinterpret_cast<sample *>(row);
    for (size_t i = stride; i < samples; i++) {
        s[i] = static_cast<sample>(s[i] + s[i - stride]);
    }
}

// Row r of a page decoded here; false where libtiff is to read the page
// after all (its first strip is of old-style LZW).
bool read_decoded_row(tiff_state *state, const tiff_page *page, uint32_t r, unsigned char *io)
{
    TIFF *tif = state->tif;
    if (r % page->rows_per_strip == 0) {
        uint32_t strip = r / page->rows_per_strip;
        if (state->strips == nullptr) {
            state->strips = tiff_strip_decoder_new();
        }
        int failed = 0;
        uint64_t offset = TIFFGetStrileOffsetWithErr(tif, strip, &failed);
        uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, strip, &failed);
        if (failed != 0) {
            settle(state);
            img_error("The TIFF input is damaged: row %u of page %d cannot be read", r + 1, state->page + 1);
        }
        bool ours = tiff_strip_decoder_start(state->strips, state->file, offset, bytes,
                                             page->compression != COMPRESSION_LZW);
        if (!ours && r == 0) {
            return false;
        }
        if (!ours) {
            img_error("The TIFF input is damaged: strip %u of page %d is of old-style LZW, unlike the first",
                      strip + 1, state->page + 1);
        }
    }
    size_t bytes = static_cast<size_t>(TIFFScanlineSize64(tif));
    tiff_strip_decoder_row(state->strips, io, bytes);
    swab_to_native(state, page, io, bytes);
    if (page->predictor == PREDICTOR_HORIZONTAL) {
        size_t samples = bytes / (page->bits / 8);
        if (page->bits == 8) {
            accumulate<uint8_t>(io, samples, page->samples);
        } else if (page->bits == 16) {
            accumulate<uint16_t>(io, samples, page->samples);
        } else {
            accumulate<uint32_t>(io, samples, page->samples);
        }
    }
    return true;
}

// The bytes of row r of plane p of the current page, for the columns of
// tile t (all columns for strips), and how many of them.
const unsigned char *page_row_bytes(tiff_state *state, const tiff_page *page, uint32_t p, uint32_t r, uint32_t t,
                                    unsigned char *io, uint32_t *columns)
{
    if (page->tiled) {
        uint32_t left = page->width - t * page->tile_width;
        *columns = left < page->tile_width ? left : page->tile_width;
        return held_row(state, page, p, r, t);
    }
    *columns = page->width;
    if (planes_of(page) > 1) {
        return held_row(state, page, p, r, 0);
    }
    if (page->compression == COMPRESSION_NONE) {
        read_raw_row(state, page, r, io);
        return io;
    }
    if (!state->libtiff_rows) {
        if (read_decoded_row(state, page, r, io)) {
            return io;
        }
        state->libtiff_rows = true;
    }
    if (TIFFReadScanline(state->tif, io, r, 0) < 0) {
        settle(state);
        img_error("The TIFF input is damaged: row %u of page %d cannot be read", r + 1, state->page + 1);
    }
    return io;
}

// Row r of the current page into samples (width x depth, the page's own
// columns first, zeros after them).
void read_page_row(tiff_state *state, const tiff_page *page, uint32_t r, unsigned char *io, img_sample *samples,
                   uint32_t width)
{
    uint32_t planes = planes_of(page);
    uint32_t in_pixel = planes > 1 ? 1 : page->samples;
    uint32_t across = page->tiled ? (page->width + page->tile_width - 1) / page->tile_width : 1;
    std::memset(samples, 0, static_cast<size_t>(width) * state->depth * sizeof(img_sample));
    // A palette's indices go to the row's last third, and are replaced by
    // their colors from the first pixel on, which never overtakes them.
    img_sample *indices = samples + 2 * static_cast<size_t>(page->width);
    for (uint32_t p = 0; p < planes; p++) {
        for (uint32_t t = 0; t < across; t++) {
            uint32_t columns = 0;
            const unsigned char *bytes = page_row_bytes(state, page, p, r, t, io, &columns);
            size_t first = static_cast<size_t>(t) * (page->tiled ? page->tile_width : 0);
            if (state->palette) {
                unpack(bytes, page->bits, columns, indices + first, 1);
            } else {
                unpack(bytes, page->bits, static_cast<size_t>(columns) * in_pixel, samples + first * state->depth + p,
                       planes > 1 ? state->depth : 1);
            }
        }
    }
    if (state->palette) {
        size_t entries = size_t{1} << page->bits;
        for (uint32_t x = 0; x < page->width; x++) {
            size_t i = indices[x];
            for (int c = 0; c < 3; c++) {
                uint16_t v = i < entries ? state->colormap[c][i] : 0;
                samples[3 * static_cast<size_t>(x) + static_cast<size_t>(c)] =
                    state->colormap_16 ? v : static_cast<img_sample>(v >> 8);
            }
        }
    }
    if (page->photometric == PHOTOMETRIC_MINISWHITE) {
        // Brightness reaches the operations, as in bitmaps.
        img_sample max = page->bits == 32 ? UINT32_MAX : (img_sample{1} << page->bits) - 1;
        for (size_t i = 0; i < static_cast<size_t>(page->width) * state->depth; i++) {
            samples[i] = max - samples[i];
        }
    }
}

FILE *seekable_input(img_stream stream, const unsigned char *start, size_t got, bool *own)
{
    struct stat info;
    if (fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode) && fseeko(stream, 0, SEEK_SET) == 0) {
        *own = false;
        return stream;
    }
    // A pipe: libtiff seeks, so the input goes to a temporary file first.
    FILE *spool = std::tmpfile();
    if (spool == nullptr) {
        img_error("Cannot read a TIFF from a pipe without a temporary file: %s", std::strerror(errno));
    }
    *own = true;
    unsigned char buffer[copy_bytes];
    if (std::fwrite(start, 1, got, spool) != got) {
        img_error("Cannot read a TIFF from a pipe: the temporary file refused it: %s", std::strerror(errno));
    }
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
        if (std::fwrite(buffer, 1, n, spool) != n) {
            img_error("Cannot read a TIFF from a pipe: the temporary file refused it: %s", std::strerror(errno));
        }
    }
    if (std::ferror(stream)) {
        fail_read(stream, "");
    }
    if (std::fflush(spool) != 0 || fseeko(spool, 0, SEEK_SET) != 0) {
        img_error("Cannot read a TIFF from a pipe: the temporary file refused it: %s", std::strerror(errno));
    }
    return spool;
}

tiff_state *new_state(img_stream stream, bool writer)
{
    tiff_state *state = static_cast<tiff_state *>(std::calloc(1, sizeof(tiff_state)));
    if (state == nullptr) {
        img_error("Out of memory for the TIFF image");
    }
    codec_start(&state->base, IMG_FORMAT_TIFF, stream, writer);
    return state;
}

void tiff_read_header(img_stream stream, img_desc *desc, const unsigned char *start, size_t got)
{
    tiff_state *state = new_state(stream, false);
    desc->codec = &state->base;
    desc->format = IMG_FORMAT_TIFF;
    state->file = seekable_input(stream, start, got, &state->own_file);
    state->layout.big_endian = start[0] == 'M';
    state->layout.big_tiff = start[2] == '+' || start[3] == '+';
    // 'c': strips as the file has them, never chopped into others.
    state->tif = open_tiff(state, "rcm");
    TIFF *tif = state->tif;
    int count = 0;
    do {
        if (count == pages_max) {
            img_error("The TIFF input has more than %d pages", pages_max);
        }
        count++;
    } while (TIFFReadDirectory(tif));
    settle(state);
    state->pages = static_cast<tiff_page *>(std::calloc(static_cast<size_t>(count), sizeof(tiff_page)));
    if (state->pages == nullptr) {
        img_error("Out of memory for the TIFF image");
    }
    state->page_count = count;
    int64_t height = 0;
    uint32_t width = 0;
    const tiff_page *first = nullptr;
    for (int i = 0; i < count; i++) {
        if (!TIFFSetDirectory(tif, static_cast<tdir_t>(i))) {
            settle(state);
            img_error("The TIFF input is damaged: page %d cannot be read", i + 1);
        }
        tiff_page *page = &state->pages[i];
        learn_page(state, i, page);
        settle(state);
        check_striles(state, page, i + 1);
        page->kept = read_directory(&state->tags, state->file, &state->layout, page->directory_offset,
                                    &state->all_tag_bytes, keep_copied);
        if (page->mask) {
            continue;
        }
        if (first == nullptr) {
            first = page;
        }
        if (page->bits != first->bits || page->samples != first->samples ||
            (page->photometric == PHOTOMETRIC_PALETTE) != (first->photometric == PHOTOMETRIC_PALETTE)) {
            img_error("The TIFF input's page %d has %u samples of %u bits a pixel and page %d %u of %u: they cannot "
                      "be one image",
                      i + 1, page->samples, page->bits, static_cast<int>(first - state->pages) + 1, first->samples,
                      first->bits);
        }
        height += page->height;
        width = page->width > width ? page->width : width;
    }
    if (height == 0 || width == 0) {
        img_error("The TIFF input has no pixels");
    }
    state->first_image = static_cast<int>(first - state->pages);
    if (height > INT32_MAX || width > INT32_MAX) {
        img_error("The TIFF input's pages are %lld rows in all; at most %d can be read",
                  static_cast<long long>(height), INT32_MAX);
    }
    state->palette = first->photometric == PHOTOMETRIC_PALETTE;
    state->bits = first->bits;
    state->depth = first->samples;
    if (state->palette) {
        // Written as RGB: 8 bits where every entry is an 8-bit value
        // widened (v x 257, as libtiff's own writers make them), else 16.
        if (!TIFFSetDirectory(tif, static_cast<tdir_t>(state->first_image)) ||
            TIFFGetField(tif, TIFFTAG_COLORMAP, &state->colormap[0], &state->colormap[1], &state->colormap[2]) != 1) {
            img_error("The TIFF input is damaged: its palette image has no color map");
        }
        size_t entries = size_t{1} << first->bits;
        for (size_t i = 0; i < entries; i++) {
            for (int c = 0; c < 3; c++) {
                state->colormap_16 = state->colormap_16 || state->colormap[c][i] % 257 != 0;
            }
        }
        for (int i = state->first_image + 1; i < count; i++) {
            if (state->pages[i].mask) {
                continue;
            }
            TIFFSetDirectory(tif, static_cast<tdir_t>(i));
            uint16_t *map[3];
            if (TIFFGetField(tif, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]) != 1 ||
                std::memcmp(map[0], state->colormap[0], entries * 2) != 0 ||
                std::memcmp(map[1], state->colormap[1], entries * 2) != 0 ||
                std::memcmp(map[2], state->colormap[2], entries * 2) != 0) {
                img_error("The TIFF input's page %d has a palette of its own; its pages cannot be one image", i + 1);
            }
        }
        state->bits = state->colormap_16 ? 16 : 8;
        state->depth = 3;
        // The color maps are libtiff's; they live while page 1 is read, so
        // they are kept here.
        for (int c = 0; c < 3; c++) {
            uint16_t *copy = static_cast<uint16_t *>(std::malloc(entries * 2));
            if (copy == nullptr) {
                img_error("Out of memory for the TIFF image");
            }
            std::memcpy(copy, state->colormap[c], entries * 2);
            state->colormap[c] = copy;
        }
    }
    desc->width = static_cast<int32_t>(width);
    desc->height = static_cast<int32_t>(height);
    desc->depth = state->depth;
    desc->max_sample = state->bits == 32 ? UINT32_MAX : (img_sample{1} << state->bits) - 1;
    desc->bytes_per_sample = state->bits <= 8 ? 1 : state->bits / 8;
    check_row_size(desc);
    state->page = -1;
    settle(state);
}

void tiff_read_row(img_desc *desc, row_block *block, const char *where)
{
    tiff_state *state = state_for(desc, false);
    state->where = where;
    while (state->page < 0 || state->pages[state->page].mask || state->page_row == state->pages[state->page].height) {
        state->page++;
        state->page_row = 0;
        if (state->page >= state->page_count) {
            img_error("All rows of the TIFF image have been read");
        }
        if (!state->pages[state->page].mask) {
            open_input_page(state, state->page);
        }
    }
    const tiff_page *page = &state->pages[state->page];
    read_held(state, page, state->page_row);
    read_page_row(state, page, state->page_row, block->io, block->samples, static_cast<uint32_t>(block->width));
    state->page_row++;
    settle(state);
}

// ---- Writing ---------------------------------------------------------------

void start_output_page(tiff_state *state, int index)
{
    TIFF *tif = state->tif;
    const tiff_page *page = &state->input->pages[index];
    uint16_t photometric = state->palette ? PHOTOMETRIC_RGB : page->photometric;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page->width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page->height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, state->bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(state->depth));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, page->compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, page->planar);
    if (page->fill_order != 0) {
        TIFFSetField(tif, TIFFTAG_FILLORDER, page->fill_order);
    }
    if (page->sample_format != 0) {
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, page->sample_format);
    }
    if (page->has_subfile_type) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, page->subfile_type);
    }
    if (page->extra_count > 0) {
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, page->extra_count, page->extra);
    }
    bool predicts = page->compression == COMPRESSION_LZW || page->compression == COMPRESSION_ADOBE_DEFLATE ||
                    page->compression == COMPRESSION_DEFLATE || page->compression == COMPRESSION_LZMA ||
                    page->compression == COMPRESSION_ZSTD;
    if (page->predictor != 0 && predicts) {
        TIFFSetField(tif, TIFFTAG_PREDICTOR, page->predictor);
    }
    // Levels by measurement on photograph-like 4000 x 3000 pictures, RGB
    // and 16-bit gray, with the predictor: ZSTD at level 1 is 7 to 10 times
    // as fast as at libtiff's default and no larger (6% smaller in RGB).
    // Deflate and LZMA keep libtiff's default: their faster levels were 3
    // to 8% larger.
    if (page->compression == COMPRESSION_ZSTD) {
        TIFFSetField(tif, TIFFTAG_ZSTD_LEVEL, 1);
    }
    if (page->compression == COMPRESSION_JPEG) {
        if (page->photometric == PHOTOMETRIC_YCBCR) {
            TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, page->subsampling[0], page->subsampling[1]);
        }
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, page->jpeg_quality);
        if (page->photometric == PHOTOMETRIC_YCBCR) {
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
    }
    if (page->tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, page->tile_width);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, page->tile_length);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page->rows_per_strip);
    }
    // libtiff would gather a whole strip's coded bytes before writing them,
    // a whole image for a page of one strip; it appends to a strip as its
    // buffer fills, so a small one keeps memory flat.
    if (!page->tiled && planes_of(page) == 1 && !TIFFWriteBufferSetup(tif, nullptr, write_buffer_bytes)) {
        settle(state);
        img_error("Out of memory for the TIFF output");
    }
    hold_for_page(state, page);
}

// Writes what is held once its last row is in: a strip of each plane, or
// a row of tiles.
void write_held(tiff_state *state, const tiff_page *page, uint32_t r)
{
    TIFF *tif = state->tif;
    uint32_t planes = planes_of(page);
    bool last = r + 1 == page->height;
    if (page->tiled) {
        if ((r + 1) % page->tile_length != 0 && !last) {
            return;
        }
        uint32_t top = r - r % page->tile_length;
        uint32_t across = (page->width + page->tile_width - 1) / page->tile_width;
        for (uint32_t p = 0; p < planes; p++) {
            for (uint32_t t = 0; t < across; t++) {
                unsigned char *from = held_of(state) + (static_cast<uint64_t>(p) * across + t) * TIFFTileSize64(tif);
                if (TIFFWriteTile(tif, from, t * page->tile_width, top, 0, static_cast<uint16_t>(p)) < 0) {
                    settle(state);
                    img_error("Cannot write the TIFF output: a tile of page %d", state->page + 1);
                }
            }
        }
        if (!state->shares_held) {
            std::memset(state->held, 0, state->held_bytes);
        }
        return;
    }
    if ((r + 1) % page->rows_per_strip != 0 && !last) {
        return;
    }
    uint32_t top = r - r % page->rows_per_strip;
    uint32_t rows = r + 1 - top;
    for (uint32_t p = 0; p < planes; p++) {
        uint32_t strip = TIFFComputeStrip(tif, top, static_cast<uint16_t>(p));
        if (TIFFWriteEncodedStrip(tif, strip, held_of(state) + p * TIFFStripSize64(tif),
                                  static_cast<tmsize_t>(TIFFVStripSize64(tif, rows))) < 0) {
            settle(state);
            img_error("Cannot write the TIFF output: a strip of page %d", state->page + 1);
        }
    }
}

void write_page_row(tiff_state *state, const tiff_page *page, uint32_t r, const img_desc *desc, row_block *block)
{
    uint32_t planes = planes_of(page);
    uint32_t in_pixel = planes > 1 ? 1 : state->depth;
    img_sample *samples = block->samples;
    img_sample all = 0;
    if (page->photometric == PHOTOMETRIC_MINISWHITE) {
        // Checked first, so that the inversion below cannot wrap.
        for (size_t i = 0; i < static_cast<size_t>(page->width) * state->depth; i++) {
            all |= samples[i];
        }
        check_samples(desc, block, all);
        for (size_t i = 0; i < static_cast<size_t>(page->width) * state->depth; i++) {
            samples[i] = desc->max_sample - samples[i];
        }
    }
    all = 0;
    for (uint32_t p = 0; p < planes; p++) {
        if (page->tiled) {
            uint32_t across = (page->width + page->tile_width - 1) / page->tile_width;
            for (uint32_t t = 0; t < across; t++) {
                uint32_t columns = page->width - t * page->tile_width;
                columns = columns < page->tile_width ? columns : page->tile_width;
                all |= pack(samples + static_cast<size_t>(t) * page->tile_width * state->depth + p,
                            planes > 1 ? state->depth : 1, state->bits, static_cast<size_t>(columns) * in_pixel,
                            held_row(state, page, p, r, t));
            }
            continue;
        }
        unsigned char *bytes = planes > 1 ? held_row(state, page, p, r, 0) : block->io;
        all |= pack(samples + p, planes > 1 ? state->depth : 1, state->bits, static_cast<size_t>(page->width) * in_pixel,
                    bytes);
    }
    if (page->photometric != PHOTOMETRIC_MINISWHITE) {
        check_samples(desc, block, all);
    }
    if (!page->tiled && planes == 1) {
        if (TIFFWriteScanline(state->tif, block->io, r, 0) < 0) {
            settle(state);
            img_error("Cannot write the TIFF output: row %u of page %d", r + 1, state->page + 1);
        }
    } else {
        write_held(state, page, r);
    }
}

// A mask page of the input, its strips or tiles as they are.
void copy_mask_page(tiff_state *state, int index)
{
    TIFF *in = state->input->tif;
    TIFF *out = state->tif;
    const tiff_page *page = &state->input->pages[index];
    // Masks are copied as the page before them ends, before the reader
    // moves on; but for masks before the first image, whose first row the
    // reader already has, and whose page is opened again below.
    tdir_t reading = TIFFCurrentDirectory(in);
    if (!TIFFSetDirectory(in, static_cast<tdir_t>(index))) {
        settle(state->input);
        img_error("The TIFF input is damaged: page %d cannot be read", index + 1);
    }
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, page->width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, page->height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, page->bits);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, page->samples);
    TIFFSetField(out, TIFFTAG_COMPRESSION, page->compression);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, page->photometric);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, page->planar);
    TIFFSetField(out, TIFFTAG_SUBFILETYPE, page->subfile_type);
    if (page->fill_order != 0) {
        TIFFSetField(out, TIFFTAG_FILLORDER, page->fill_order);
    }
    if (page->predictor != 0 && page->compression != COMPRESSION_NONE) {
        TIFFSetField(out, TIFFTAG_PREDICTOR, page->predictor);
    }
    if (page->tiled) {
        TIFFSetField(out, TIFFTAG_TILEWIDTH, page->tile_width);
        TIFFSetField(out, TIFFTAG_TILELENGTH, page->tile_length);
    } else {
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, page->rows_per_strip);
    }
    uint32_t count = page->tiled ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
    for (uint32_t s = 0; s < count; s++) {
        uint64_t bytes = TIFFGetStrileByteCount(in, s);
        if (bytes > held_bytes_max) {
            img_error("A strip of the TIFF input's mask page %d is larger than the %llu MiB allowed", index + 1,
                      static_cast<unsigned long long>(held_bytes_max >> 20));
        }
        std::free(state->strip);
        state->strip = std::malloc(bytes + 1);
        if (state->strip == nullptr) {
            img_error("Out of memory for a strip of the TIFF image");
        }
        void *data = state->strip;
        tmsize_t n = static_cast<tmsize_t>(bytes);
        bool copied = page->tiled ? TIFFReadRawTile(in, s, data, n) == n && TIFFWriteRawTile(out, s, data, n) == n
                                  : TIFFReadRawStrip(in, s, data, n) == n && TIFFWriteRawStrip(out, s, data, n) == n;
        if (!copied) {
            settle(state->input);
            settle(state);
            img_error("Cannot copy the TIFF input's mask page %d", index + 1);
        }
    }
    if (!TIFFWriteDirectory(out)) {
        settle(state);
        img_error("Cannot write the TIFF output: the directory of page %d", index + 1);
    }
    if (state->input->page >= 0 && reading != static_cast<tdir_t>(index)) {
        set_input_page(state->input, state->input->page);
    }
}

// The pages from the next one up to the next image page (or to the end),
// masks copied; returns that image page, or page_count.
int next_image_page(tiff_state *state)
{
    int next = state->page + 1;
    while (next < state->input->page_count && state->input->pages[next].mask) {
        copy_mask_page(state, next);
        next++;
    }
    return next;
}

// stream opened again for reading and writing, where it is a regular file
// that nothing has been written to and is not appended to; else null.
FILE *output_in_place(img_stream stream)
{
    int fd = fileno(stream);
    struct stat info;
    if (fd < 0 || std::fflush(stream) != 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0 ||
        lseek(fd, 0, SEEK_CUR) != 0) {
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0) {
        return nullptr;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    FILE *file = std::fopen(path, "r+");
    if (file != nullptr) {
        struct stat same;
        // The very file, not another one in its place.
        if (fstat(fileno(file), &same) != 0 || same.st_dev != info.st_dev || same.st_ino != info.st_ino) {
            std::fclose(file);
            return nullptr;
        }
    }
    return file;
}

// The output, whole, from its temporary file to the stream; written in
// place, the stream's own position is moved to its end.
void copy_out(tiff_state *state)
{
    if (state->in_place) {
        if (std::fflush(state->file) != 0) {
            fail_write();
        }
        if (lseek(fileno(state->base.stream), 0, SEEK_END) < 0) {
            fail_write();
        }
        return;
    }
    if (std::fflush(state->file) != 0 || fseeko(state->file, 0, SEEK_SET) != 0) {
        img_error("Cannot write the TIFF output to a temporary file: %s", std::strerror(errno));
    }
    unsigned char buffer[copy_bytes];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, state->file)) > 0;) {
        if (std::fwrite(buffer, 1, n, state->base.stream) != n) {
            fail_write();
        }
    }
    if (std::ferror(state->file)) {
        img_error("Cannot read back the TIFF output's temporary file: %s", std::strerror(errno));
    }
}

void tiff_write_header(img_desc *desc)
{
    tiff_state *input = state_of(desc->codec);
    if (input->base.writer) {
        img_error("The header of this TIFF image has already been written");
    }
    tiff_state *state = new_state(desc->stream, true);
    desc->codec = &state->base;
    state->input = input;
    state->layout = input->layout;
    state->palette = input->palette;
    state->colormap_16 = input->colormap_16;
    state->bits = input->bits;
    state->depth = input->depth;
    // libtiff writes where it can seek and read back: the output file
    // itself, opened again for reading too (the shell opens it write-only),
    // where standard output is a regular file written from its start; else
    // a temporary file, copied to the stream at the end.
    state->file = output_in_place(desc->stream);
    state->in_place = state->file != nullptr;
    if (state->file == nullptr) {
        state->file = std::tmpfile();
    }
    if (state->file == nullptr) {
        img_error("Cannot write a TIFF without a temporary file: %s", std::strerror(errno));
    }
    state->own_file = true;
    // A classic file cannot pass 4 GiB: where the pages uncompressed, or
    // the input itself, come near that, the output is BigTIFF.
    uint64_t raw = 0;
    for (int i = 0; i < input->page_count; i++) {
        const tiff_page *p = &input->pages[i];
        raw += static_cast<uint64_t>(p->width) * p->height * (p->mask ? 1 : state->depth) *
               (p->mask ? 1 : state->bits) / 8;
    }
    uint64_t near = uint64_t{15} << 28;  // 3.75 GiB
    if (!state->layout.big_tiff && (raw > near || size_of(input->file) > near)) {
        state->layout.big_tiff = true;
    }
    char mode[8] = "w";
    std::strcat(mode, state->layout.big_endian ? "b" : "l");
    if (state->layout.big_tiff) {
        std::strcat(mode, "8");
    }
    state->tif = open_tiff(state, mode);
    state->page = -1;
}

void tiff_write_row(img_desc *desc, row_block *block)
{
    tiff_state *state = state_for(desc, true);
    const tiff_page *pages = state->input->pages;
    if (state->page < 0) {
        state->page = next_image_page(state);
        start_output_page(state, state->page);
    }
    write_page_row(state, &pages[state->page], state->page_row, desc, block);
    state->page_row++;
    settle(state);
    if (state->page_row < pages[state->page].height) {
        return;
    }
    // The page is done: its directory, then any masks after it, before the
    // reader opens the next page.
    if (!TIFFWriteDirectory(state->tif)) {
        settle(state);
        img_error("Cannot write the TIFF output: the directory of page %d", state->page + 1);
    }
    state->page = next_image_page(state);
    state->page_row = 0;
    if (desc->rows_done + 1 < desc->height) {
        if (state->page >= state->input->page_count) {
            img_error("The TIFF image has more rows than its pages");
        }
        start_output_page(state, state->page);
        return;
    }
    TIFFFlush(state->tif);
    settle(state);
    TIFFClose(state->tif);
    state->tif = nullptr;
    merge_tags(state);
    copy_out(state);
}

void tiff_release(img_codec *codec)
{
    tiff_state *state = state_of(codec);
    if (state->tif != nullptr) {
        TIFFCleanup(state->tif);
    }
    if (state->own_file && state->file != nullptr) {
        std::fclose(state->file);
    }
    tag_free_all(&state->tags);
    tiff_strip_decoder_free(state->strips);
    std::free(state->strip);
    std::free(state->pages);
    if (!state->base.writer) {
        for (int c = 0; c < 3; c++) {
            std::free(state->colormap[c]);
        }
    }
    release_held(state);
    std::free(state);
}

bool tiff_valid(const img_desc *desc)
{
    uint32_t bytes = desc->bytes_per_sample;
    img_sample m = desc->max_sample;
    bool bits = m == 1 || m == 3 || m == 15 || m == 255 || m == 65535 || m == UINT32_MAX;
    return bits && bytes == (m <= 255 ? 1u : m <= 65535 ? 2u : 4u) && codec_known(desc->codec, IMG_FORMAT_TIFF);
}

}  // namespace

namespace tessel_internal {

const format_codec tiff_codec = {
    IMG_FORMAT_TIFF, IMG_FORMAT_TIFF, tiff_read_header, tiff_valid,   raw_io_bytes, tiff_write_header,
    tiff_read_row,   tiff_write_row,  tiff_release,     nullptr,
};

}  // namespace tessel_internal
