// TIFF's tags copied raw: each input page's directory read as it stands,
// and written again beside the tags libtiff rebuilt, the values as the input
// had them and the EXIF, GPS and interoperability directories copied whole
// with their offsets made anew.
#include "tessel/formats/tiff/codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

// What a small file may make the reader hold.
constexpr uint64_t tag_bytes_max = uint64_t{16} << 20;      // one tag's values
constexpr uint64_t all_tag_bytes_max = uint64_t{64} << 20;  // every page's tags together
constexpr size_t entries_max = 4096;                        // entries of one directory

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
    case TIFFTAG_SUBIFD:  // the output's own, made in tiff_merge_tags
        return true;
    default:
        return false;
    }
}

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

bool keep_every(uint16_t)
{
    return true;
}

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
        raw_directory sub = tiff_read_directory(memory, in, in_layout, e->value, all_bytes, keep_every);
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

}  // namespace

namespace tessel_internal {

void tiff_tag_free_all(tag_memory *m)
{
    for (size_t i = 0; i < m->count; i++) {
        std::free(m->blocks[i]);
    }
    std::free(m->blocks);
    *m = tag_memory{};
}

void tiff_read_at(FILE *file, uint64_t offset, void *data, size_t bytes)
{
    if (offset > static_cast<uint64_t>(INT64_MAX) || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fread(data, 1, bytes, file) != bytes) {
        img_error("The TIFF input is damaged: a directory or a tag's values lie past the end of the file");
    }
}

// The entries of the directory at offset, each tag's values read where
// they are not inline; only those kept (keep) are returned.
raw_directory tiff_read_directory(tag_memory *memory, FILE *file, const tiff_layout *layout, uint64_t offset,
                             uint64_t *all_bytes, bool (*keep)(uint16_t))
{
    size_t count_bytes = layout->big_tiff ? 8 : 2;
    size_t entry_bytes = layout->big_tiff ? 20 : 12;
    size_t inline_bytes = layout->big_tiff ? 8 : 4;
    unsigned char head[8];
    tiff_read_at(file, offset, head, count_bytes);
    uint64_t count = decode_number(head, count_bytes, layout->big_endian);
    if (count > entries_max) {
        img_error("The TIFF input has a directory of %llu entries; at most %zu are read",
                  static_cast<unsigned long long>(count), entries_max);
    }
    raw_directory d = {};
    d.entries = static_cast<raw_entry *>(tag_alloc(memory, (count + 1) * sizeof(raw_entry)));
    unsigned char *entries = static_cast<unsigned char *>(tag_alloc(memory, count * entry_bytes));
    tiff_read_at(file, offset + count_bytes, entries, count * entry_bytes);
    uint64_t file_bytes = tiff_size_of(file);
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
            tiff_read_at(file, e.value, e.data, e.bytes);
        }
        d.entries[d.count++] = e;
    }
    return d;
}

uint64_t tiff_next_directory(FILE *file, const tiff_layout *layout, uint64_t offset)
{
    size_t count_bytes = layout->big_tiff ? 8 : 2;
    size_t offset_bytes = layout->big_tiff ? 8 : 4;
    unsigned char bytes[8];
    tiff_read_at(file, offset, bytes, count_bytes);
    uint64_t count = decode_number(bytes, count_bytes, layout->big_endian);
    if (count > entries_max) {
        img_error("The TIFF input has a directory of %llu entries; at most %zu are read",
                  static_cast<unsigned long long>(count), entries_max);
    }
    tiff_read_at(file, offset + count_bytes + count * (layout->big_tiff ? 20 : 12), bytes, offset_bytes);
    return decode_number(bytes, offset_bytes, layout->big_endian);
}

bool tiff_keep_copied(uint16_t tag)
{
    return !rebuilt(tag);
}

// libtiff has written out's pages with the tags it rebuilds, one after
// another in one chain; each page's directory is written again with the
// input page's other tags beside them, the pages of the main chain linked
// in order, each SubIFD named by its page's SubIFD tag or linked from the
// SubIFD before it in its chain, as the input had them.
void tiff_merge_tags(tiff_state *writer)
{
    tiff_state *input = writer->input;
    FILE *out = writer->file;
    const tiff_layout *layout = &writer->layout;
    size_t offset_bytes = layout->big_tiff ? 8 : 4;
    size_t count_bytes = layout->big_tiff ? 8 : 2;
    size_t entry_bytes = layout->big_tiff ? 20 : 12;
    int pages = input->page_count;
    unsigned char header[16];
    tiff_read_at(out, 0, header, layout->big_tiff ? 16 : 8);
    uint64_t next = decode_number(header + (layout->big_tiff ? 8 : 4), offset_bytes, layout->big_endian);
    // Where libtiff put each page's directory, and where it goes again.
    uint64_t *written = static_cast<uint64_t *>(tag_alloc(&writer->tags, static_cast<size_t>(pages) * 8));
    uint64_t *placed = static_cast<uint64_t *>(tag_alloc(&writer->tags, static_cast<size_t>(pages) * 8));
    for (int page = 0; page < pages; page++) {
        if (next == 0) {
            img_error("Cannot write the TIFF output: page %d is missing", page + 1);
        }
        written[page] = next;
        unsigned char bytes[8];
        tiff_read_at(out, next, bytes, count_bytes);
        uint64_t count = decode_number(bytes, count_bytes, layout->big_endian);
        tiff_read_at(out, next + count_bytes + entry_bytes * count, bytes, offset_bytes);
        next = decode_number(bytes, offset_bytes, layout->big_endian);
    }
    // From the last page to the first: a page's SubIFDs come after it, and
    // are placed before it names them.
    uint64_t all_bytes = 0;
    for (int page = pages - 1; page >= 0; page--) {
        raw_directory own = tiff_read_directory(&writer->tags, out, layout, written[page], &all_bytes, keep_every);
        const raw_directory *kept = &input->pages[page].kept;
        raw_entry *merged =
            static_cast<raw_entry *>(tag_alloc(&writer->tags, (own.count + kept->count + 2) * sizeof(raw_entry)));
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
        // The tag names the first SubIFD of each chain; the others follow
        // by their next-directory fields, as they came.
        size_t subs = 0;
        int next_in_chain = -1;
        for (int j = page + 1; j < pages; j++) {
            subs += input->pages[j].parent == page && input->pages[j].previous < 0 ? 1 : 0;
            next_in_chain = next_in_chain < 0 && input->pages[j].previous == page ? j : next_in_chain;
        }
        if (subs > 0) {
            raw_entry e = {};
            e.tag = TIFFTAG_SUBIFD;
            e.type = layout->big_tiff ? TIFF_IFD8 : TIFF_IFD;
            e.count = subs;
            e.bytes = subs * offset_bytes;
            e.data = static_cast<unsigned char *>(tag_alloc(&writer->tags, e.bytes));
            size_t k = 0;
            for (int j = page + 1; j < pages; j++) {
                if (input->pages[j].parent == page && input->pages[j].previous < 0) {
                    encode_number(e.data + offset_bytes * k++, offset_bytes, placed[j], layout->big_endian);
                }
            }
            merged[count++] = e;
        }
        placed[page] =
            write_directory(&writer->tags, out, layout, merged, count, input->file, &input->layout, &all_bytes);
        if (next_in_chain >= 0) {
            unsigned char field[8];
            encode_number(field, offset_bytes, placed[next_in_chain], layout->big_endian);
            write_at(out, placed[page] + count_bytes + entry_bytes * count, field, offset_bytes);
        }
    }
    uint64_t link = layout->big_tiff ? 8 : 4;  // where the offset of the next directory goes
    for (int page = 0; page < pages; page++) {
        if (input->pages[page].parent >= 0) {
            continue;
        }
        unsigned char field[8];
        encode_number(field, offset_bytes, placed[page], layout->big_endian);
        write_at(out, link, field, offset_bytes);
        tiff_read_at(out, placed[page], field, count_bytes);
        link = placed[page] + count_bytes + entry_bytes * decode_number(field, count_bytes, layout->big_endian);
    }
    unsigned char zero[8] = {};
    write_at(out, link, zero, offset_bytes);
}

}  // namespace tessel_internal
