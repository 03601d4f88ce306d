// BMP: every header from OS/2's 12 bytes to Windows's V5, read and written
// in the order the rows are stored, one row in memory. The output is the
// input's bytes (headers, gap, profile and whatever follows the pixels)
// with the pixels transformed. A palette picture keeps its indices, RLE
// data as coded: the writer learns each index's new color from the rows
// and writes the header with the new palette once the last row is in, then
// the input's pixel bytes, read again from the file or, from a pipe, kept
// in a temporary file. Where one index came out as two colors the picture
// becomes a 24-bit BI_RGB one with the same header fields. Rows asked for
// top-down (img_rows_top_down) are read from the end of the pixels.
#include "tessel/formats/bmp/codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessel_internal;

namespace {

// What is kept in memory before the pixels: headers, masks, palette and gap.
constexpr uint32_t head_max = uint32_t{64} << 20;
// Bytes after the pixels (a profile, say) go to a temporary file; a pipe
// that goes on past this is not a BMP.
constexpr uint64_t tail_max = uint64_t{1} << 30;
constexpr uint32_t unseen = UINT32_MAX;  // no color of samples up to 255
constexpr uint64_t to_the_end = UINT64_MAX;

struct bmp_state {
    img_codec base;  // first, so that the registry's pointer is the state's
    bmp_layout l;
    unsigned char *head;  // the file from its first byte to the pixels
    uint32_t head_size;
    uint64_t pixel_bytes;  // uncompressed, or the RLE data's size; to_the_end where the header gives none
    bool palette;
    bmp_scale scale;
    // reader
    img_stream stream;
    FILE *pixels;     // a palette picture's pixel bytes, as read from anything but a regular file
    int pixel_fd;     // where a palette picture's pixel bytes are read again: that copy, or the file
    uint64_t pixel_start;
    FILE *tail;       // what follows the pixels
    uint64_t tail_size;
    bool finished;    // the pixels and the tail have been read
    bool direct;      // rows read from pixel_fd at their offsets, past stdio's copy
    bool top_down;    // a bottom-up picture's rows asked for top-down
    bool stream_done; // the pixels were taken from the stream whole, into the copy
    FILE *index_spool;  // top-down RLE: every row's indices, decoded once
    byte_source *source;  // RLE
    rle_decoder rle;
    uint8_t *indices;     // a palette picture's row last read
    const unsigned char *raw;  // the uncompressed row last read, in chunk: the bits in no field are kept
    unsigned char *chunk;  // reader: rows as read, a run at a time; writer: rows to write
    size_t chunk_cap;
    size_t chunk_pos;
    size_t chunk_len;
    int32_t rows_read;
    // writer
    bmp_state *input;
    FILE *reverse;  // rows handed top-down, kept to go out in the stored order
    uint32_t known[256];  // each index's learnt color; unseen where no pixel showed one
    bool mixed;          // written as 24 bits
    img_sample *samples; // the fallback's rows again
};

bmp_state *state_of(img_codec *codec)
{
    return reinterpret_cast<bmp_state *>(codec);
}

bmp_state *new_state(img_stream stream, bool writer)
{
    bmp_state *state = static_cast<bmp_state *>(std::calloc(1, sizeof(bmp_state)));
    if (state == nullptr) {
        img_error("Out of memory for the BMP image");
    }
    codec_start(&state->base, IMG_FORMAT_BMP, stream, writer);
    return state;
}

// Rows move in runs of up to 256 KiB through a buffer of the codec's own,
// read and written with one call a run: stdio's copy into and out of its
// own buffer took a fifth of a 24-bit picture's time.
constexpr size_t chunk_bytes = size_t{1} << 18;

void new_chunk(bmp_state *state)
{
    size_t row = static_cast<size_t>(state->l.row_bytes);
    state->chunk_cap = row > chunk_bytes ? row : chunk_bytes / row * row;
    state->chunk = static_cast<unsigned char *>(std::malloc(state->chunk_cap));
    if (state->chunk == nullptr) {
        img_error("Out of memory for rows of the BMP image");
    }
}

[[noreturn]] void fail_spool(void)
{
    img_error("Cannot keep the BMP image's pixels in a temporary file: %s", std::strerror(errno));
}

FILE *new_spool(void)
{
    FILE *f = std::tmpfile();
    if (f == nullptr) {
        fail_spool();
    }
    return f;
}

void put(FILE *to, const void *bytes, size_t n)
{
    if (std::fwrite(bytes, 1, n, to) != n) {
        fail_write();
    }
}

// The bytes of a spool, from its start, to stream.
void copy_spool(FILE *spool, FILE *to)
{
    if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) {
        fail_spool();
    }
    static unsigned char buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, spool)) > 0;) {
        put(to, buffer, n);
    }
    if (std::ferror(spool)) {
        fail_spool();
    }
}

// Bytes [from, to) of fd to stream; a copy that ends early is not the
// input's, which was read, but a file changed under us.
void copy_range(int fd, uint64_t from, uint64_t to, FILE *out)
{
    static unsigned char buffer[1 << 18];
    while (from < to) {
        size_t want = to - from < sizeof buffer ? static_cast<size_t>(to - from) : sizeof buffer;
        ssize_t r = pread(fd, buffer, want, static_cast<off_t>(from));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            img_error("Cannot read the BMP image's pixels again: %s", r < 0 ? std::strerror(errno) : "they end early");
        }
        put(out, buffer, static_cast<size_t>(r));
        from += static_cast<uint64_t>(r);
    }
}

// A pipe's buffer made 1 MiB where the system allows it: a pipe of the
// default 64 KiB holds three rows of a photograph, and the processes on
// either side of it take turns more often than the rows need.
void widen_pipe(FILE *stream)
{
#if defined(F_SETPIPE_SZ)
    struct stat info;
    int fd = fileno(stream);
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
        fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    }
#else
    (void)stream;
#endif
}

// A regular file's size from the stream's place on; false for anything else.
bool bytes_left(img_stream stream, uint64_t *left)
{
    struct stat info;
    int fd = fileno(stream);
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    off_t at = ftello(stream);
    if (at < 0 || at > info.st_size) {
        return false;
    }
    *left = static_cast<uint64_t>(info.st_size - at);
    return true;
}

void bmp_read_header(img_stream stream, img_desc *desc, const unsigned char *start, size_t got)
{
    bmp_state *state = new_state(stream, false);
    desc->codec = &state->base;
    desc->format = IMG_FORMAT_BMP;
    state->stream = stream;
    unsigned char file[18];
    std::memcpy(file, start, got);
    if (std::fread(file + got, 1, sizeof file - got, stream) != sizeof file - got) {
        fail_read(stream, "in the BMP header");
    }
    uint32_t file_size = le32(file + 2);
    uint32_t offset = le32(file + 10);
    uint64_t left = 0;
    bool regular = bytes_left(stream, &left);
    uint64_t size = left + sizeof file;
    if (offset < 14 + 12) {
        img_error("The BMP image's offset to its pixels, %u, lies inside its headers", offset);
    }
    if (regular && offset > size) {
        img_error("The BMP image's offset to its pixels, %u, is past the end of the file of %llu bytes", offset,
                  static_cast<unsigned long long>(size));
    }
    if (regular && file_size > size) {
        img_error("The BMP header gives a file size of %u bytes; the file has %llu", file_size,
                  static_cast<unsigned long long>(size));
    }
    if (offset > head_max) {
        img_error("The BMP image's offset to its pixels, %u, is past the %u MiB read before them", offset,
                  head_max >> 20);
    }
    state->head = static_cast<unsigned char *>(std::malloc(offset));
    if (state->head == nullptr) {
        img_error("Out of memory for the BMP image's headers");
    }
    state->head_size = offset;
    std::memcpy(state->head, file, sizeof file);
    if (std::fread(state->head + sizeof file, 1, offset - sizeof file, stream) != offset - sizeof file) {
        fail_read(stream, "in the BMP header");
    }
    bmp_layout *l = &state->l;
    parse_dib(state->head + 14, offset - 14, l, "BMP image", false);
    bool rle = l->compression == BMP_RLE8 || l->compression == BMP_RLE4;
    state->palette = l->bits <= 8;
    if (l->row_bytes > max_row_bytes) {
        img_error("A row of %u pixels of %u bits needs more memory than the %zu MiB allowed for one row", l->width,
                  l->bits, max_row_bytes >> 20);
    }
    if (!rle) {
        // At most 1 GiB a row (checked above) and 2^31 rows: no overflow.
        state->pixel_bytes = l->row_bytes * l->height;
        if (l->size_image != 0 && l->size_image < state->pixel_bytes) {
            img_error("The BMP image's pixels are given %u bytes; its %u rows of %llu bytes need %llu",
                      l->size_image, l->height, static_cast<unsigned long long>(l->row_bytes),
                      static_cast<unsigned long long>(state->pixel_bytes));
        }
    } else {
        state->pixel_bytes = l->size_image != 0 ? l->size_image : to_the_end;
    }
    uint64_t need = state->pixel_bytes == to_the_end ? 0 : state->pixel_bytes;
    if (regular && need > size - offset) {
        img_error("The BMP image's pixels need %llu bytes; the file has %llu after its headers",
                  static_cast<unsigned long long>(need), static_cast<unsigned long long>(size - offset));
    }
    // Sizes of 4 GiB and more cannot be told in the header's 32 bits.
    if (file_size != 0 && offset + need <= UINT32_MAX && file_size < offset + need) {
        img_error("The BMP header gives a file size of %u bytes; its headers and pixels take %llu", file_size,
                  static_cast<unsigned long long>(offset + need));
    }
    desc->width = static_cast<int32_t>(l->width);
    desc->height = static_cast<int32_t>(l->height);
    desc->depth = l->depth;
    desc->max_sample = l->max_sample;
    desc->bytes_per_sample = l->max_sample < 256 ? 1 : 2;
    if (state->palette) {
        // A file's pixels are read again where they are; a pipe's are kept.
        off_t at = regular ? ftello(stream) : -1;
        if (at >= 0) {
            state->pixel_fd = fileno(stream);
            state->pixel_start = static_cast<uint64_t>(at);
        } else {
            state->pixels = new_spool();
            state->pixel_fd = fileno(state->pixels);
        }
        state->indices = static_cast<uint8_t *>(std::malloc(index_row_bytes(l)));
        if (state->indices == nullptr) {
            img_error("Out of memory for a row of the BMP image");
        }
    }
    // A file's rows go from the file into the row, not through stdio's
    // buffer too; a pipe is given room for more than a row or two.
    off_t pixel_at = regular ? ftello(stream) : -1;
    if (!state->palette && pixel_at >= 0) {
        state->direct = true;
        state->pixel_fd = fileno(stream);
        state->pixel_start = static_cast<uint64_t>(pixel_at);
    }
    widen_pipe(stream);
    if (!rle) {
        new_chunk(state);
    }
    if (l->compression == BMP_BITFIELDS || l->compression == BMP_ALPHABITFIELDS || l->bits == 16) {
        scale_start(&state->scale, l, false);
    }
    if (rle) {
        state->source = static_cast<byte_source *>(std::calloc(1, sizeof(byte_source)));
        if (state->source == nullptr) {
            img_error("Out of memory for the BMP image");
        }
        state->source->stream = stream;
        state->source->tee = state->pixels;
        state->source->fd = -1;
        state->source->left = state->pixel_bytes;
        state->rle = rle_decoder{state->source, l, "BMP image", 0, 0, 0, false};
    }
}

bool is_fields(const bmp_layout *l)
{
    return l->compression == BMP_BITFIELDS || l->compression == BMP_ALPHABITFIELDS || l->bits == 16;
}

// The next uncompressed row, from the chunk, which is filled with whole
// rows; an input that ends inside a run fails at the row it ends in.
const unsigned char *next_raw_row(bmp_state *state, const char *where)
{
    size_t n = static_cast<size_t>(state->l.row_bytes);
    if (state->top_down) {
        // The run of stored rows that ends with this one, read from its end.
        uint64_t row = state->l.height - 1 - static_cast<uint64_t>(state->rows_read);
        if (state->chunk_pos == 0) {
            uint64_t rows = state->chunk_cap / n < row + 1 ? state->chunk_cap / n : row + 1;
            state->chunk_len = static_cast<size_t>(rows) * n;
            state->chunk_pos = state->chunk_len;
            uint64_t first = row + 1 - rows;
            for (size_t got = 0; got < state->chunk_len;) {
                ssize_t r = pread(state->pixel_fd, state->chunk + got, state->chunk_len - got,
                                  static_cast<off_t>(state->pixel_start + first * n + got));
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                if (r <= 0) {
                    img_error(r < 0 ? "Cannot read the input %s: %s" : "The input ends early, %s%s", where,
                              r < 0 ? std::strerror(errno) : "");
                }
                got += static_cast<size_t>(r);
            }
        }
        state->chunk_pos -= n;
        return state->chunk + state->chunk_pos;
    }
    if (state->chunk_pos == state->chunk_len) {
        uint64_t rows_left = state->l.height - static_cast<uint64_t>(state->rows_read);
        uint64_t rows = state->chunk_cap / n < rows_left ? state->chunk_cap / n : rows_left;
        size_t want = static_cast<size_t>(rows) * n;
        size_t got = 0;
        if (state->direct) {
            uint64_t at = state->pixel_start + static_cast<uint64_t>(state->rows_read) * n;
            while (got < want) {
                ssize_t r = pread(state->pixel_fd, state->chunk + got, want - got, static_cast<off_t>(at + got));
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                if (r < 0) {
                    img_error("Cannot read the input %s: %s", where, std::strerror(errno));
                }
                if (r == 0) {
                    break;
                }
                got += static_cast<size_t>(r);
            }
            if (got < n) {
                img_error("The input ends early, %s", where);
            }
        } else {
            got = std::fread(state->chunk, 1, want, state->stream);
            if (got < n) {
                fail_read(state->stream, where);
            }
        }
        state->chunk_len = got - got % n;
        state->chunk_pos = 0;
        if (!state->direct && state->pixels != nullptr &&
            std::fwrite(state->chunk, 1, state->chunk_len, state->pixels) != state->chunk_len) {
            fail_spool();
        }
    }
    const unsigned char *row = state->chunk + state->chunk_pos;
    state->chunk_pos += n;
    return row;
}

// Bytes [at, at + n) of fd into to; false where they are not all there.
bool read_at(int fd, uint64_t at, void *to, size_t n)
{
    for (size_t got = 0; got < n;) {
        ssize_t r = pread(fd, static_cast<unsigned char *>(to) + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            img_error("Cannot read the BMP image's pixels again: %s", std::strerror(errno));
        }
        if (r == 0) {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

// A top-down RLE picture's stored row, from its decoded indices.
void read_indices(const bmp_state *state, uint64_t row, uint8_t *indices)
{
    if (!read_at(fileno(state->index_spool), row * state->l.width, indices, state->l.width)) {
        img_error("Cannot read the BMP image's pixels again: their copy ends early");
    }
}

void read_pixels(bmp_state *state, img_sample *samples, const char *where)
{
    const bmp_layout *l = &state->l;
    if (state->index_spool != nullptr) {
        uint64_t row = l->height - 1 - static_cast<uint64_t>(state->rows_read);
        read_indices(state, row, state->indices);
        colors_row(l, state->indices, samples);
        return;
    }
    if (state->source != nullptr) {
        rle_next_row(&state->rle, state->indices);
        colors_row(l, state->indices, samples);
        return;
    }
    const unsigned char *raw = next_raw_row(state, where);
    state->raw = raw;
    if (is_fields(l)) {
        expand_fields(l, &state->scale, raw, samples);
    } else {
        expand_row(l, raw, samples, state->indices);
    }
}

// The pixel bytes the reader went through: the rows, or the RLE data to their end.
uint64_t pixels_read(const bmp_state *input)
{
    return input->source != nullptr ? input->source->at : input->pixel_bytes;
}

// The rest of the input once every row has been read: what is left of the
// RLE data, and what follows the pixels.
void finish_input(bmp_state *state)
{
    if (state->finished) {
        return;
    }
    if (state->source != nullptr) {
        byte_source *s = state->source;
        s->pos = s->got;
        while (source_byte(s) >= 0) {
            s->pos = s->got;
        }
    }
    if (state->direct && !state->stream_done && fseeko(state->stream, static_cast<off_t>(state->pixel_start + state->pixel_bytes), SEEK_SET) != 0) {
        img_error("Cannot read the input after the BMP image's pixels: %s", std::strerror(errno));
    }
    static unsigned char buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, state->stream)) > 0;) {
        if (state->tail == nullptr) {
            state->tail = new_spool();
        }
        state->tail_size += n;
        if (state->tail_size > tail_max) {
            img_error("The BMP input goes on for more than %llu MiB after its pixels",
                      static_cast<unsigned long long>(tail_max >> 20));
        }
        if (std::fwrite(buffer, 1, n, state->tail) != n) {
            fail_spool();
        }
    }
    if (std::ferror(state->stream)) {
        fail_read(state->stream, "after the BMP image's pixels");
    }
    // A pipe's size is known only now; a file's was checked with its header.
    uint64_t size = state->head_size + pixels_read(state) + state->tail_size;
    if (le32(state->head + 2) > size) {
        img_error("The BMP header gives a file size of %u bytes; the input has %llu", le32(state->head + 2),
                  static_cast<unsigned long long>(size));
    }
    state->finished = true;
}

void bmp_read_row(img_desc *desc, row_block *block, const char *where)
{
    codec_check_role(desc->codec, false);
    bmp_state *state = state_of(desc->codec);
    read_pixels(state, block->samples, where);
    state->rows_read++;
    if (state->rows_read == desc->height) {
        finish_input(state);
    }
}

bool bmp_rows_top_down(img_desc *desc)
{
    codec_check_role(desc->codec, false);
    bmp_state *state = state_of(desc->codec);
    const bmp_layout *l = &state->l;
    if (l->top_down || state->top_down) {
        return false;
    }
    if (state->rows_read != 0) {
        img_error("The rows of a BMP image come top-down only when that is asked before the first is read");
    }
    if (state->source != nullptr) {
        // RLE: every row decoded once into a temporary file of indices (a
        // byte a pixel), read back from its end.
        state->index_spool = new_spool();
        for (uint32_t y = 0; y < l->height; y++) {
            rle_next_row(&state->rle, state->indices);
            if (std::fwrite(state->indices, 1, l->width, state->index_spool) != l->width) {
                fail_spool();
            }
        }
        if (std::fflush(state->index_spool) != 0) {
            fail_spool();
        }
    } else {
        bool from_file = state->palette ? state->pixels == nullptr : state->direct;
        if (!from_file) {
            if (state->pixels == nullptr) {
                state->pixels = new_spool();
            }
            // A pipe: its pixels into a temporary file first, to be read at their places.
            static unsigned char buffer[1 << 16];
            for (uint64_t left = state->pixel_bytes; left > 0;) {
                size_t n = left < sizeof buffer ? static_cast<size_t>(left) : sizeof buffer;
                if (std::fread(buffer, 1, n, state->stream) != n) {
                    fail_read(state->stream, "in the BMP image's pixels");
                }
                if (std::fwrite(buffer, 1, n, state->pixels) != n) {
                    fail_spool();
                }
                left -= n;
            }
            if (std::fflush(state->pixels) != 0) {
                fail_spool();
            }
            state->pixel_fd = fileno(state->pixels);
            state->pixel_start = 0;
            state->stream_done = true;
        }
        state->direct = true;
        state->chunk_pos = 0;
        state->chunk_len = 0;
    }
    state->top_down = true;
    return true;
}


// ---- Writing -----------------------------------------------------------------

void bmp_write_header(img_desc *desc)
{
    bmp_state *input = state_of(desc->codec);
    if (input->base.writer) {
        img_error("The header of this BMP image has already been written");
    }
    if (static_cast<uint32_t>(desc->width) != input->l.width || static_cast<uint32_t>(desc->height) != input->l.height) {
        img_error("A BMP output keeps its input's size: it is %u x %u, not %d x %d", input->l.width, input->l.height,
                  desc->width, desc->height);
    }
    bmp_state *state = new_state(desc->stream, true);
    desc->codec = &state->base;
    state->input = input;
    state->l = input->l;
    state->palette = input->palette;
    for (uint32_t &v : state->known) {
        v = unseen;
    }
    if (is_fields(&state->l)) {
        scale_start(&state->scale, &state->l, true);
    }
    if (input->top_down) {
        state->reverse = new_spool();
    }
    widen_pipe(desc->stream);
    if (!state->palette) {
        put(desc->stream, input->head, input->head_size);
        new_chunk(state);
    }
}

bmp_state *input_of(const bmp_state *state)
{
    if (!codec_known(&state->input->base, IMG_FORMAT_BMP)) {
        img_error("The BMP input was closed before its output was written");
    }
    return state->input;
}

// The palette of the learnt colors, the input's where no pixel showed one.
void learnt_colors(const bmp_state *state, uint32_t *colors)
{
    for (uint32_t i = 0; i < 256; i++) {
        colors[i] = state->known[i] != unseen ? state->known[i] : state->input->l.colors[i];
    }
}

// What a row says of each index's new color; false where an index came
// out as two colors, or one past the palette as other than the black it
// reads as. bits gets the samples or-ed together: a sample above 255
// fails the row before anything learnt is used.
bool learn(bmp_state *state, const uint8_t *indices, const img_sample *samples, img_sample *bits)
{
    uint32_t *known = state->known;
    uint32_t entries = state->l.palette_entries;
    img_sample all = 0;
    bool one = true;
    size_t width = state->l.width;
    for (size_t x = 0; x < width && one;) {
        // Runs of pixels whose colors are known go quickly; the rest, eight
        // at a time, one by one.
        x = match_known(known, indices, samples, x, width, &all);
        size_t end = x + 8 < width ? x + 8 : width;
        for (; x < end; x++) {
            const img_sample *c = samples + 3 * x;
            uint8_t i = indices[x];
            uint32_t v = c[0] | c[1] << 8 | c[2] << 16;
            all |= c[0] | c[1] | c[2];
            if (known[i] == v) {
                continue;
            }
            if (known[i] != unseen || (i >= entries && v != 0)) {
                one = false;
                break;
            }
            known[i] = v;
        }
    }
    *bits = all;
    return one;
}

// A header's 32-bit field moved by change, where the header has it.
void shift_field(unsigned char *p, int64_t change)
{
    int64_t v = static_cast<int64_t>(le32(p)) + change;
    put_le32(p, v < 0 || v > UINT32_MAX ? 0 : static_cast<uint32_t>(v));
}

// Rows to the output, or where they came top-down to the spool that
// turns them round.
void put_rows(bmp_state *state, FILE *out, const unsigned char *bytes, size_t n)
{
    if (state->reverse != nullptr) {
        if (std::fwrite(bytes, 1, n, state->reverse) != n) {
            fail_spool();
        }
    } else {
        put(out, bytes, n);
    }
}

// The spool's rows of n bytes, last first.
void put_reversed(bmp_state *state, FILE *out, size_t n)
{
    if (std::fflush(state->reverse) != 0) {
        fail_spool();
    }
    off_t size = ftello(state->reverse);
    unsigned char *row = static_cast<unsigned char *>(std::malloc(n));
    if (size < 0 || row == nullptr) {
        img_error("Out of memory for a row of the BMP image");
    }
    for (uint64_t at = static_cast<uint64_t>(size); at >= n; at -= n) {
        if (!read_at(fileno(state->reverse), at - n, row, n)) {
            fail_spool();
        }
        put(out, row, n);
    }
    std::free(row);
}

// The fallback: the header of a 24-bit BI_RGB picture with the same fields
// (the learnt palette staying in its place), the rows before this one again
// from the input's copy in their learnt colors, and the rest as they come.
void start_fallback(bmp_state *state, FILE *out, uint32_t rows)
{
    bmp_state *input = input_of(state);
    const bmp_layout *l = &state->l;
    state->mixed = true;
    uint32_t colors[256];
    learnt_colors(state, colors);
    unsigned char *head = static_cast<unsigned char *>(std::malloc(input->head_size));
    if (head == nullptr) {
        img_error("Out of memory for the BMP image's headers");
    }
    std::memcpy(head, input->head, input->head_size);
    unsigned char *dib = head + 14;
    put_palette(l, colors, dib);
    uint64_t rgb_row = (uint64_t{l->width} * 3 + 3) / 4 * 4;
    uint64_t rgb_bytes = rgb_row * l->height;
    uint64_t old_bytes = input->pixel_bytes;
    if (old_bytes == to_the_end) {
        // RLE data to the end of the file, as the header gave no size.
        old_bytes = le32(head + 2) != 0 && le32(head + 2) >= input->head_size ? le32(head + 2) - input->head_size : 0;
    }
    int64_t change = static_cast<int64_t>(rgb_bytes) - static_cast<int64_t>(old_bytes);
    if (le32(head + 2) != 0) {
        shift_field(head + 2, change);
    }
    if (l->core) {
        put_le16(dib + CORE_BITS, 24);
    } else {
        put_le16(dib + DIB_BITS, 24);
        if (l->header_size >= 20) {
            put_le32(dib + DIB_COMPRESSION, BMP_RGB);
        }
        if (l->header_size >= 24) {
            put_le32(dib + DIB_SIZE_IMAGE, rgb_bytes <= UINT32_MAX ? static_cast<uint32_t>(rgb_bytes) : 0);
        }
        if (l->header_size >= 36) {
            put_le32(dib + DIB_COLORS_USED, l->palette_entries);
        }
        // A profile after the pixels moves with their end.
        uint32_t profile = l->header_size >= 124 ? le32(dib + DIB_PROFILE_DATA) : 0;
        if (profile != 0 && uint64_t{profile} + 14 >= input->head_size + old_bytes) {
            shift_field(dib + DIB_PROFILE_DATA, change);
        }
    }
    put(out, head, input->head_size);
    std::free(head);
    if (rows == 0) {
        return;
    }
    // The rows written so far, from the input's copy of its pixel bytes.
    if (input->pixels != nullptr && std::fflush(input->pixels) != 0) {
        fail_spool();
    }
    byte_source *again = static_cast<byte_source *>(std::calloc(1, sizeof(byte_source)));
    unsigned char *raw = static_cast<unsigned char *>(std::malloc(l->row_bytes > rgb_row ? l->row_bytes : rgb_row));
    uint8_t *indices = static_cast<uint8_t *>(std::malloc(index_row_bytes(l)));
    img_sample *samples = static_cast<img_sample *>(std::malloc(size_t{l->width} * 3 * sizeof(img_sample)));
    if (again == nullptr || raw == nullptr || indices == nullptr || samples == nullptr) {
        img_error("Out of memory for a row of the BMP image");
    }
    again->fd = input->pixel_fd;
    again->at = input->pixel_start;
    again->left = pixels_read(input);
    bmp_layout learnt = *l;
    std::memcpy(learnt.colors, colors, sizeof colors);
    rle_decoder rle{again, l, "BMP image", 0, 0, 0, false};
    for (uint32_t y = 0; y < rows; y++) {
        uint64_t stored = l->height - 1 - uint64_t{y};
        if (input->index_spool != nullptr) {
            read_indices(input, stored, indices);
        } else if (input->top_down) {
            if (!read_at(input->pixel_fd, input->pixel_start + stored * l->row_bytes, raw, l->row_bytes)) {
                img_error("Cannot read the BMP image's pixels again: their copy ends early");
            }
            expand_row(l, raw, samples, indices);
        } else if (input->source != nullptr) {
            rle_next_row(&rle, indices);
        } else {
            for (uint64_t i = 0; i < l->row_bytes; i++) {
                int c = source_byte(again);
                if (c < 0) {
                    img_error("Cannot read the BMP image's pixels again: its copy ends early");
                }
                raw[i] = static_cast<unsigned char>(c);
            }
            expand_row(l, raw, samples, indices);
        }
        colors_row(&learnt, indices, samples);
        pack_rgb_row(samples, raw, l->width);
        put_rows(state, out, raw, static_cast<size_t>(rgb_row));
    }
    std::free(samples);
    std::free(indices);
    std::free(raw);
    std::free(again);
}

void finish(bmp_state *state, FILE *out)
{
    bmp_state *input = input_of(state);
    if (!input->finished) {
        // A caller that wrote rows it did not read: the rest is skipped.
        static unsigned char skip[1 << 16];
        while (input->rows_read < static_cast<int32_t>(input->l.height)) {
            if (input->source != nullptr) {
                rle_next_row(&input->rle, input->indices);
            } else {
                for (uint64_t left = input->l.row_bytes; left > 0;) {
                    size_t n = left < sizeof skip ? static_cast<size_t>(left) : sizeof skip;
                    if (std::fread(skip, 1, n, input->stream) != n) {
                        fail_read(input->stream, "in the BMP image's pixels");
                    }
                    if (input->pixels != nullptr && std::fwrite(skip, 1, n, input->pixels) != n) {
                        fail_spool();
                    }
                    left -= n;
                }
            }
            input->rows_read++;
        }
        finish_input(input);
    }
    if (state->palette && !state->mixed) {
        uint32_t colors[256];
        learnt_colors(state, colors);
        put_palette(&state->l, colors, input->head + 14);
        put(out, input->head, input->head_size);
        put_palette(&state->l, input->l.colors, input->head + 14);
        if (input->pixels != nullptr && std::fflush(input->pixels) != 0) {
            fail_spool();
        }
        copy_range(input->pixel_fd, input->pixel_start, input->pixel_start + pixels_read(input), out);
    }
    if (state->reverse != nullptr && (!state->palette || state->mixed)) {
        put_reversed(state, out, static_cast<size_t>(state->palette ? (uint64_t{state->l.width} * 3 + 3) / 4 * 4
                                                                     : state->l.row_bytes));
    }
    if (input->tail != nullptr) {
        copy_spool(input->tail, out);
    }
}

// The rows in the chunk to the output, past stdio's buffer where it is a
// file or a pipe.
void flush_chunk(bmp_state *state, FILE *out)
{
    int fd = fileno(out);
    if (state->reverse != nullptr) {
        put_rows(state, out, state->chunk, state->chunk_len);
    } else if (fd < 0) {
        put(out, state->chunk, state->chunk_len);
    } else {
        if (std::fflush(out) != 0) {
            fail_write();
        }
        for (size_t done = 0; done < state->chunk_len;) {
            ssize_t w = write(fd, state->chunk + done, state->chunk_len - done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                fail_write();
            }
            done += static_cast<size_t>(w);
        }
    }
    state->chunk_len = 0;
}

void bmp_write_row(img_desc *desc, row_block *block)
{
    codec_check_role(desc->codec, true);
    bmp_state *state = state_of(desc->codec);
    const bmp_layout *l = &state->l;
    size_t n = size_t{l->width} * l->depth;
    if (!state->palette) {
        bmp_state *input = input_of(state);
        bool in_step = input->rows_read == desc->rows_done + 1 && l->unused_bits != 0;
        const unsigned char *unused = in_step ? input->raw : nullptr;
        size_t bytes = static_cast<size_t>(l->row_bytes);
        if (state->chunk_len + bytes > state->chunk_cap) {
            flush_chunk(state, desc->stream);
        }
        unsigned char *raw = state->chunk + state->chunk_len;
        img_sample bits = is_fields(l) ? pack_fields(l, &state->scale, block->samples, raw, unused)
                                       : pack_row(l, block->samples, raw, unused);
        check_samples(desc, block, bits);
        state->chunk_len += bytes;
        if (desc->rows_done + 1 == desc->height) {
            flush_chunk(state, desc->stream);
        }
    } else {
        bool one = false;
        img_sample bits = 0;
        if (!state->mixed) {
            bmp_state *input = input_of(state);
            bool in_step = input->rows_read == desc->rows_done + 1;
            one = in_step && learn(state, input->indices, block->samples, &bits);
        }
        if (!one) {
            bits = 0;
            for (size_t i = 0; i < n; i++) {
                bits |= block->samples[i];
            }
        }
        check_samples(desc, block, bits);
        if (!state->mixed && !one) {
            start_fallback(state, desc->stream, static_cast<uint32_t>(desc->rows_done));
        }
        if (state->mixed) {
            pack_rgb_row(block->samples, block->io, l->width);
            put_rows(state, desc->stream, block->io, static_cast<size_t>((uint64_t{l->width} * 3 + 3) / 4 * 4));
        }
    }
    if (desc->rows_done + 1 == desc->height) {
        finish(state, desc->stream);
    }
}

void bmp_release(img_codec *codec)
{
    bmp_state *state = state_of(codec);
    if (state->pixels != nullptr) {
        std::fclose(state->pixels);
    }
    if (state->index_spool != nullptr) {
        std::fclose(state->index_spool);
    }
    if (state->reverse != nullptr) {
        std::fclose(state->reverse);
    }
    if (state->tail != nullptr) {
        std::fclose(state->tail);
    }
    scale_end(&state->scale);
    std::free(state->source);
    std::free(state->indices);
    std::free(state->chunk);
    std::free(state->samples);
    std::free(state->head);
    std::free(state);
}

bool bmp_valid(const img_desc *desc)
{
    if (!codec_known(desc->codec, IMG_FORMAT_BMP)) {
        return false;
    }
    const bmp_layout *l = &state_of(desc->codec)->l;
    return desc->depth == l->depth && desc->max_sample == l->max_sample &&
           desc->bytes_per_sample == (l->max_sample < 256 ? 1u : 2u);
}

// Room for any row the picture has: at most 4 bytes a pixel, and the
// fallback's 3 a pixel of a palette picture's 3 samples.
size_t bmp_io_bytes(const img_desc *, size_t samples)
{
    size_t bytes = 0;
    return __builtin_mul_overflow(samples, size_t{4}, &bytes) || bytes > SIZE_MAX - 16 ? 0 : bytes + 16;
}

}  // namespace

namespace tessel_internal {

const format_codec bmp_codec = {
    IMG_FORMAT_BMP, IMG_FORMAT_BMP, bmp_read_header, bmp_valid,   bmp_io_bytes, bmp_write_header,
    bmp_read_row,   bmp_write_row,  bmp_release,     nullptr, bmp_rows_top_down,
};

}  // namespace tessel_internal
