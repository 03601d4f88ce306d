// Rows: allocation and the three raster codecs (raw bytes, plain decimal
// numbers, bitmaps).
#include "tessel/internal.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

// Hidden in front of the tuple pointers that img_alloc_row hands out: the
// row's shape, so that a row and a description that disagree are caught,
// and the byte buffer that the row's raster passes through.
struct row_block {
    size_t width;
    size_t depth;
    size_t io_size;
    unsigned char *io;
    img_sample *samples;
};

// Rows beyond this are refused instead of attempted: a header that claims
// millions of columns must not make the machine swap before the first row
// shows the file to be short.
constexpr size_t max_row_bytes = size_t{1} << 30;

// The word-at-a-time plain parser and the bitmap packer read bytes into
// words in memory order.
static_assert(std::endian::native == std::endian::little, "rows.cpp reads words little-endian");

// Longest plain line a writer may produce.
constexpr size_t plain_line_max = 70;

row_block *block_of(img_row row)
{
    return reinterpret_cast<row_block *>(reinterpret_cast<unsigned char *>(row) - sizeof(row_block));
}

// The block for row, checked against the description it is used with.
row_block *checked_block(const img_desc *desc, img_row row)
{
    check_description(desc);
    row_block *block = block_of(row);
    if (block->width != static_cast<size_t>(desc->width) || block->depth != desc->depth) {
        img_error("A row of %zu x %zu samples was used for an image of %d x %u", block->width,
                  block->depth, desc->width, desc->depth);
    }
    return block;
}

bool is_bitmap(const img_desc *desc)
{
    return desc->format == IMG_FORMAT_P1 || desc->format == IMG_FORMAT_P4;
}

bool is_plain(const img_desc *desc)
{
    return desc->format <= IMG_FORMAT_P3;
}

// Bytes one row of desc takes on its way through the io buffer, or 0 when
// that would overflow.
size_t io_bytes(const img_desc *desc, size_t samples)
{
    size_t bytes = 0;
    switch (desc->format) {
    case IMG_FORMAT_P1:
        // A character a pixel, a line end every 70 and one at the end.
        return samples + samples / plain_line_max + 1;
    case IMG_FORMAT_P2:
    case IMG_FORMAT_P3:
        // At most five digits and one separator a sample, the last one a line
        // end, and room for the last sample's eight-byte store.
        return __builtin_mul_overflow(samples, size_t{6}, &bytes) ? 0 : bytes + 8;
    case IMG_FORMAT_P4:
        return samples / 8 + (samples % 8 != 0 ? 1 : 0);
    default:
        return __builtin_mul_overflow(samples, size_t{desc->bytes_per_sample}, &bytes) ? 0 : bytes;
    }
}

// The conversions between raster bytes and samples run over every sample
// of every row; they are kept simple enough to vectorize.
[[gnu::target_clones("avx2", "default")]] void expand_raw(const unsigned char *io, img_sample *out,
                                                         size_t n, uint32_t bytes_per_sample)
{
    if (bytes_per_sample == 1) {
        for (size_t i = 0; i < n; i++) {
            out[i] = io[i];
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            out[i] = static_cast<img_sample>(io[2 * i] << 8 | io[2 * i + 1]);
        }
    }
}

// Stores the raw bytes of n samples and returns all their bits or-ed
// together: no larger than the maxval means no sample is larger.
[[gnu::target_clones("avx2", "default")]] img_sample narrow_raw(const img_sample *in, unsigned char *io,
                                                               size_t n, uint32_t bytes_per_sample)
{
    img_sample bits = 0;
    if (bytes_per_sample == 1) {
        for (size_t i = 0; i < n; i++) {
            bits |= in[i];
            io[i] = static_cast<unsigned char>(in[i]);
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            bits |= in[i];
            io[2 * i] = static_cast<unsigned char>(in[i] >> 8);
            io[2 * i + 1] = static_cast<unsigned char>(in[i]);
        }
    }
    return bits;
}

[[gnu::target_clones("avx2", "default")]] img_sample or_of(const img_sample *in, size_t n)
{
    img_sample bits = 0;
    for (size_t i = 0; i < n; i++) {
        bits |= in[i];
    }
    return bits;
}

[[gnu::target_clones("avx2", "default")]] img_sample largest_of(const img_sample *in, size_t n)
{
    img_sample largest = 0;
    for (size_t i = 0; i < n; i++) {
        largest = in[i] > largest ? in[i] : largest;
    }
    return largest;
}

// A raw or bitmap row's bytes, one call for the whole row.
void read_io(const img_desc *desc, row_block *block, const char *where)
{
    if (std::fread(block->io, 1, block->io_size, desc->stream) != block->io_size) {
        fail_read(desc->stream, where);
    }
}

void write_io(const img_desc *desc, const row_block *block, size_t bytes)
{
    if (std::fwrite(block->io, 1, bytes, desc->stream) != bytes) {
        fail_write();
    }
}

// The eight samples of every bitmap byte: a set bit is black, sample 0.
struct bit_samples {
    img_sample of[256][8];
};

constexpr bit_samples make_bit_samples()
{
    bit_samples table{};
    for (int byte = 0; byte < 256; byte++) {
        for (int k = 0; k < 8; k++) {
            table.of[byte][k] = ((byte >> (7 - k)) & 1) ^ 1;
        }
    }
    return table;
}

constexpr bit_samples bit_table = make_bit_samples();

[[gnu::target_clones("avx2", "default")]] void expand_bits(const unsigned char *io, img_sample *out,
                                                          size_t n)
{
    size_t whole = n / 8;
    for (size_t j = 0; j < whole; j++) {
        std::memcpy(out + 8 * j, bit_table.of[io[j]], sizeof bit_table.of[0]);
    }
    for (size_t i = whole * 8; i < n; i++) {
        out[i] = bit_table.of[io[whole]][i % 8];
    }
}

// A byte as a message shows it: itself when printable.
struct shown_byte {
    char text[8];
};

shown_byte show_byte(int c)
{
    shown_byte shown;
    if (c > ' ' && c < 0x7f) {
        std::snprintf(shown.text, sizeof shown.text, "'%c'", c);
    } else {
        std::snprintf(shown.text, sizeof shown.text, "0x%02x", c & 0xff);
    }
    return shown;
}

// Plain rasters are parsed from a buffer of their own rather than a byte at
// a time from the stream. It may read past the image, which is fine: the
// rest of a stream is never read. There is one buffer, so the rasters of two
// plain images cannot be read by turns: that fails instead of losing bytes.
struct plain_input {
    img_stream stream;
    bool busy;  // holds bytes of an image whose rows are not all read
    size_t next;
    size_t end;
    unsigned char bytes[1 << 16];
};

plain_input plain;

// Where read_plain stands in the buffer, kept in locals while it parses.
struct plain_cursor {
    const unsigned char *next;
    const unsigned char *end;
};

// The next byte of the raster after refilling the buffer, or EOF at the end
// of the input.
int refill(plain_cursor *cursor)
{
    size_t got = std::fread(plain.bytes, 1, sizeof plain.bytes, plain.stream);
    cursor->next = plain.bytes;
    cursor->end = plain.bytes + got;
    if (got == 0) {
        if (std::ferror(plain.stream)) {
            fail_read(plain.stream, "");
        }
        return EOF;
    }
    return *cursor->next++;
}

inline int next_byte(plain_cursor *cursor)
{
    return cursor->next < cursor->end ? *cursor->next++ : refill(cursor);
}

// The next byte that is neither white space nor in a comment, or EOF.
inline int next_token_byte(plain_cursor *cursor)
{
    int c = next_byte(cursor);
    for (;;) {
        while (is_space(c)) {
            c = next_byte(cursor);
        }
        if (c != '#') {
            return c;
        }
        while (c != '\n' && c != EOF) {
            c = next_byte(cursor);
        }
    }
}

// The common case of a plain sample, without a branch per digit: at p,
// white space other than a line end at most once, then one to seven digits,
// then white space, which is consumed. Needs 16 readable bytes at p. Returns
// where the next sample starts, or null, leaving anything else (comments,
// line ends before a number, long numbers, errors) to the careful path.
const unsigned char *read_number_fast(const unsigned char *p, img_sample *value)
{
    p += *p == ' ' || *p == '\t';
    uint64_t eight;
    std::memcpy(&eight, p, sizeof eight);
    // Each byte less '0': a digit is 0 to 9, anything else has a high
    // nibble or a low nibble of 10 or more. Carries from the addition only
    // spoil bytes after the first non-digit, which is all that is used.
    uint64_t digits = eight ^ 0x3030303030303030u;
    uint64_t others = (digits | (digits + 0x0606060606060606u)) & 0xf0f0f0f0f0f0f0f0u;
    if (others == 0) {
        return nullptr;
    }
    int length = std::countr_zero(others) / 8;
    if (length == 0 || !is_space(p[length])) {
        return nullptr;
    }
    // The digits to the top bytes, then pairs, fours and eights combined.
    uint64_t v = digits << (8 * (8 - length));
    v = ((v & 0x0f0f0f0f0f0f0f0fu) * 2561) >> 8;
    v = ((v & 0x00ff00ff00ff00ffu) * 6553601) >> 16;
    v = ((v & 0x0000ffff0000ffffu) * 42949672960001u) >> 32;
    *value = static_cast<img_sample>(v);
    return p + length + 1;
}

void read_plain(const img_desc *desc, row_block *block, size_t n, const char *where)
{
    if (plain.stream != desc->stream) {
        if (plain.busy) {
            img_error("Only one plain image can be read at a time");
        }
        plain.stream = desc->stream;
        plain.next = plain.end = 0;
    }
    plain.busy = desc->rows_done + 1 < desc->height;
    plain_cursor cursor = {plain.bytes + plain.next, plain.bytes + plain.end};
    img_sample *out = block->samples;
    bool bitmap = desc->format == IMG_FORMAT_P1;
    for (size_t i = 0; i < n; i++) {
        if (!bitmap && cursor.end - cursor.next >= 16) {
            const unsigned char *after = read_number_fast(cursor.next, &out[i]);
            if (after != nullptr) {
                cursor.next = after;
                continue;
            }
        }
        int c = next_token_byte(&cursor);
        if (c == EOF) {
            fail_read(desc->stream, where);
        }
        if (bitmap) {
            // Pixels need no white space between them: "0110" is four.
            if (c != '0' && c != '1') {
                img_error("The input has %s where a bitmap pixel (0 or 1) belongs, %s", show_byte(c).text,
                          where);
            }
            out[i] = c == '0' ? 1 : 0;
            continue;
        }
        if (!is_digit(c)) {
            img_error("The input has %s where a sample (a decimal number) belongs, %s", show_byte(c).text,
                      where);
        }
        uint64_t value = 0;
        for (; is_digit(c); c = next_byte(&cursor)) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > UINT32_MAX) {
                img_error("The input has a sample that does not fit in 32 bits, %s", where);
            }
        }
        if (c == '#') {
            cursor.next--;
        } else if (c != EOF && !is_space(c)) {
            img_error("The input has %s where a sample (a decimal number) belongs, %s", show_byte(c).text,
                      where);
        }
        out[i] = static_cast<img_sample>(value);
    }
    plain.next = static_cast<size_t>(cursor.next - plain.bytes);
    plain.end = static_cast<size_t>(cursor.end - plain.bytes);
}

}  // namespace

namespace tessel_internal {

void forget_plain_input(img_stream stream)
{
    if (plain.stream == stream) {
        plain = plain_input{};
    }
}

}  // namespace tessel_internal

namespace {

// Packs n bitmap samples, unused low bits 0; returns their bits or-ed.
// Each byte is made by one multiplication that gathers eight 0-or-1 bytes,
// the first into the high bit.
[[gnu::target_clones("avx2", "default")]] img_sample pack_bits(const img_sample *in, unsigned char *io,
                                                              size_t n)
{
    constexpr size_t chunk = 512;
    img_sample bits = 0;
    size_t whole = n / 8 * 8;
    for (size_t base = 0; base < whole; base += chunk) {
        size_t m = std::min(chunk, whole - base);
        unsigned char black[chunk];
        for (size_t i = 0; i < m; i++) {
            bits |= in[base + i];
            black[i] = in[base + i] == 0;
        }
        for (size_t j = 0; j < m / 8; j++) {
            uint64_t eight;
            std::memcpy(&eight, black + 8 * j, sizeof eight);
            io[base / 8 + j] = static_cast<unsigned char>((eight * 0x8040201008040201u) >> 56);
        }
    }
    if (whole < n) {
        unsigned byte = 0;
        for (size_t i = whole; i < n; i++) {
            bits |= in[i];
            byte |= (in[i] == 0 ? 0x80u : 0u) >> (i % 8);
        }
        io[whole / 8] = static_cast<unsigned char>(byte);
    }
    return bits;
}

// Each row starts a line; a line is broken before it would pass 70
// characters. Relies on every sample being at most 65535.
void write_plain(const img_desc *desc, row_block *block, size_t n)
{
    char *io = reinterpret_cast<char *>(block->io);
    const img_sample *in = block->samples;
    size_t used = 0;
    if (desc->format == IMG_FORMAT_P1) {
        for (size_t i = 0; i < n; i++) {
            if (i > 0 && i % plain_line_max == 0) {
                io[used++] = '\n';
            }
            io[used++] = in[i] == 0 ? '1' : '0';
        }
    } else {
        size_t line = 0;
        for (size_t i = 0; i < n; i++) {
            // Five digits, leading zeros dropped, stored as one word one byte
            // on, leaving room for the separator.
            img_sample v = in[i];
            size_t length = 1 + (v >= 10) + (v >= 100) + (v >= 1000) + (v >= 10000);
            uint64_t word = uint64_t{'0' + v / 10000} | uint64_t{'0' + v / 1000 % 10} << 8 |
                            uint64_t{'0' + v / 100 % 10} << 16 | uint64_t{'0' + v / 10 % 10} << 24 |
                            uint64_t{'0' + v % 10} << 32;
            word >>= 8 * (5 - length);
            std::memcpy(io + used + (i > 0), &word, sizeof word);
            if (i == 0) {
                used = line = length;
                continue;
            }
            bool wrap = line + 1 + length > plain_line_max;
            io[used] = wrap ? '\n' : ' ';
            line = wrap ? length : line + 1 + length;
            used += 1 + length;
        }
    }
    io[used++] = '\n';
    write_io(desc, block, used);
}

}  // namespace

img_row img_alloc_row(const img_desc *desc)
{
    check_description(desc);
    size_t width = static_cast<size_t>(desc->width);
    size_t depth = desc->depth;
    size_t samples = 0;
    size_t sample_bytes = 0;
    size_t tuple_bytes = 0;
    size_t total = sizeof(row_block);
    size_t io_size = 0;
    bool overflow = __builtin_mul_overflow(width, depth, &samples) ||
                    __builtin_mul_overflow(samples, sizeof(img_sample), &sample_bytes) ||
                    __builtin_mul_overflow(width, sizeof(img_tuple), &tuple_bytes) ||
                    ((io_size = io_bytes(desc, samples)) == 0 && samples != 0) ||
                    __builtin_add_overflow(total, tuple_bytes, &total) ||
                    __builtin_add_overflow(total, sample_bytes, &total) ||
                    __builtin_add_overflow(total, io_size, &total);
    if (overflow || total > max_row_bytes) {
        img_error("A row of %d pixels of %u samples needs more memory than the %zu MiB allowed for one row",
                  desc->width, desc->depth, max_row_bytes >> 20);
    }
    unsigned char *memory = static_cast<unsigned char *>(std::malloc(total));
    if (memory == nullptr) {
        img_error("Out of memory for a row of %d pixels of %u samples", desc->width, desc->depth);
    }
    row_block *block = reinterpret_cast<row_block *>(memory);
    img_row row = reinterpret_cast<img_row>(memory + sizeof(row_block));
    block->width = width;
    block->depth = depth;
    block->samples = reinterpret_cast<img_sample *>(memory + sizeof(row_block) + tuple_bytes);
    block->io = memory + sizeof(row_block) + tuple_bytes + sample_bytes;
    block->io_size = io_size;
    for (size_t column = 0; column < width; column++) {
        row[column] = block->samples + column * depth;
    }
    return row;
}

void img_read_row(img_desc *desc, img_row row)
{
    row_block *block = checked_block(desc, row);
    if (desc->rows_done >= desc->height) {
        img_error("All %d rows of the image have been read", desc->height);
    }
    size_t n = block->width * block->depth;
    // A row of no samples has nothing in the file: two billion of them
    // must cost no more than counting.
    if (n == 0) {
        desc->rows_done++;
        return;
    }
    char where[64];
    std::snprintf(where, sizeof where, "in row %d of %d", desc->rows_done + 1, desc->height);
    if (is_plain(desc)) {
        read_plain(desc, block, n, where);
    } else if (is_bitmap(desc)) {
        read_io(desc, block, where);
        expand_bits(block->io, block->samples, n);
    } else {
        read_io(desc, block, where);
        expand_raw(block->io, block->samples, n, desc->bytes_per_sample);
    }
    desc->rows_done++;
}

void img_write_row(img_desc *desc, img_row row)
{
    row_block *block = checked_block(desc, row);
    if (desc->rows_done >= desc->height) {
        img_error("All %d rows of the image have been written", desc->height);
    }
    size_t n = block->width * block->depth;
    // A row of no samples is written as nothing, a plain one too: an empty
    // image of two billion rows stays a header.
    if (n == 0) {
        desc->rows_done++;
        return;
    }
    // A sample above the maxval would not fit its bytes, or would change
    // meaning in a bitmap. The or-ed bits of a row clear nearly every row at
    // once; only when they exceed the maxval is the row searched. Raw and
    // bitmap rows are encoded on the way, and written only after the check.
    const img_sample *samples = block->samples;
    img_sample bits = is_plain(desc)    ? or_of(samples, n)
                      : is_bitmap(desc) ? pack_bits(samples, block->io, n)
                                        : narrow_raw(samples, block->io, n, desc->bytes_per_sample);
    if (bits > desc->max_sample) {
        img_sample largest = largest_of(samples, n);
        if (largest > desc->max_sample) {
            img_error("Row %d of %d has a sample of %u, above the maxval %u", desc->rows_done + 1,
                      desc->height, largest, desc->max_sample);
        }
    }
    if (is_plain(desc)) {
        write_plain(desc, block, n);
    } else {
        write_io(desc, block, block->io_size);
    }
    desc->rows_done++;
}

void img_free_row(img_row row)
{
    if (row != nullptr) {
        std::free(block_of(row));
    }
}
