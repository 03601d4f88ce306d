// Rows: allocation and the three raster codecs (raw bytes, plain decimal
// numbers, bitmaps).
#include "tessel/internal.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The plain number reader and writer and the bitmap packer move bytes in
// and out of words in memory order.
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

// The plain fast path looks at 64 bytes at a time: which are digits and
// which are white space, one bit a byte.
struct byte_classes {
    uint64_t digits;
    uint64_t spaces;
};

using byte_vector = unsigned char __attribute__((vector_size(16)));

// Bit i is the top bit of byte i.
inline uint64_t top_bits(byte_vector v)
{
#if defined(__SSE2__)
    return static_cast<uint16_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(v)));
#else
    uint64_t halves[2];
    std::memcpy(halves, &v, sizeof halves);
    auto gather = [](uint64_t x) { return ((x >> 7 & 0x0101010101010101u) * 0x0102040810204080u) >> 56; };
    return gather(halves[0]) | gather(halves[1]) << 8;
#endif
}

inline byte_classes classify_64(const unsigned char *p)
{
    byte_classes classes = {0, 0};
    for (int part = 0; part < 4; part++) {
        byte_vector v;
        std::memcpy(&v, p + 16 * part, sizeof v);
        byte_vector digit = (v - '0') < 10;
        byte_vector space = (v == ' ') | ((v - '\t') < 5);
        classes.digits |= top_bits(digit) << (16 * part);
        classes.spaces |= top_bits(space) << (16 * part);
    }
    return classes;
}

// Bytes read_numbers_fast may look at: 64 classified, and an 8-byte load
// at the start of a number among them.
constexpr ptrdiff_t fast_reach = 64 + 8;

// The common case of plain samples, without a branch per digit or a chain
// of loads from one number to the next: in the 64 bytes at *at, every
// number of one to eight digits that white space ends, up to want of them,
// consuming each one's ending white space byte. Stops at anything else
// (a comment, a longer number, a number running past the 64 bytes) and
// returns how many it read, leaving the rest to the careful path. *at must
// not be inside a number. Its clone for x86-64-v3 (AVX2 with BMI2's one-step
// shifts and bit counts) reads plain files about a fifth faster.
[[gnu::target_clones("arch=x86-64-v3", "default")]] size_t read_numbers_fast(const unsigned char **at,
                                                                         img_sample *out, size_t want)
{
    const unsigned char *p = *at;
    byte_classes classes = classify_64(p);
    uint64_t other = ~(classes.digits | classes.spaces);
    // Only what comes before the first byte that is neither counts.
    uint64_t usable = other == 0 ? ~uint64_t{0} : (uint64_t{1} << std::countr_zero(other)) - 1;
    uint64_t digits = classes.digits & usable;
    uint64_t starts = digits & ~(digits << 1);
    uint64_t ends = classes.spaces & digits << 1;
    size_t got = 0;
    const unsigned char *next = p;
    while (ends != 0 && got < want) {
        // Every end has its start before it, so neither mask is 0 here.
        int first = __builtin_ctzll(starts);
        int after = __builtin_ctzll(ends);
        int length = after - first;
        if (length > 8) {
            break;
        }
        // The digits to the top bytes, then pairs, fours and eights
        // combined; four digits, as most samples have at most, take less.
        if (length <= 4) {
            uint32_t four;
            std::memcpy(&four, p + first, sizeof four);
            uint32_t v = (four ^ 0x30303030u) << (8 * (4 - length));
            v = ((v & 0x0f0f0f0fu) * 2561) >> 8;
            out[got++] = ((v & 0x00ff00ffu) * 6553601) >> 16;
        } else {
            uint64_t eight;
            std::memcpy(&eight, p + first, sizeof eight);
            uint64_t v = (eight ^ 0x3030303030303030u) << (8 * (8 - length));
            v = ((v & 0x0f0f0f0f0f0f0f0fu) * 2561) >> 8;
            v = ((v & 0x00ff00ff00ff00ffu) * 6553601) >> 16;
            out[got++] = static_cast<img_sample>(((v & 0x0000ffff0000ffffu) * 42949672960001u) >> 32);
        }
        next = p + after + 1;
        starts &= starts - 1;
        ends &= ends - 1;
    }
    *at = next;
    return got;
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
        if (!bitmap && cursor.end - cursor.next >= fast_reach) {
            size_t got = read_numbers_fast(&cursor.next, out + i, n - i);
            if (got > 0) {
                i += got - 1;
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

// Decimal text of 0 to 999: the digits in memory order, and how many.
struct decimal_table {
    uint32_t shortest[1000];  // no leading zeros, the count in the top byte
    uint32_t three[1000];     // always three digits
};

constexpr decimal_table make_decimal_table()
{
    decimal_table table = {};
    for (uint32_t v = 0; v < 1000; v++) {
        uint32_t hundreds = '0' + v / 100, tens = '0' + v / 10 % 10, ones = '0' + v % 10;
        table.three[v] = hundreds | tens << 8 | ones << 16;
        uint32_t length = v >= 100 ? 3 : v >= 10 ? 2 : 1;
        table.shortest[v] = table.three[v] >> 8 * (3 - length) | length << 24;
    }
    return table;
}

constexpr decimal_table decimal = make_decimal_table();

// The digits of v, at most 65535, in memory order, and their count.
inline uint64_t decimal_text(img_sample v, size_t *length)
{
    if (v < 1000) {
        *length = decimal.shortest[v] >> 24;
        return decimal.shortest[v] & 0xffffff;
    }
    uint32_t high = decimal.shortest[v / 1000];
    size_t high_length = high >> 24;
    *length = high_length + 3;
    return (high & 0xffffff) | uint64_t{decimal.three[v % 1000]} << 8 * high_length;
}

// The text of n >= 1 samples, each at most 65535, in lines of at most 70
// characters; returns its length. Each sample is stored as one word, after
// the separator in front of it.
size_t format_numbers(const img_sample *in, size_t n, char *io)
{
    size_t length = 0;
    uint64_t word = decimal_text(in[0], &length);
    std::memcpy(io, &word, sizeof word);
    size_t used = length;
    size_t line = length;
    for (size_t i = 1; i < n; i++) {
        word = decimal_text(in[i], &length);
        bool wrap = line + 1 + length > plain_line_max;
        io[used] = wrap ? '\n' : ' ';
        std::memcpy(io + used + 1, &word, sizeof word);
        line = wrap ? length : line + 1 + length;
        used += 1 + length;
    }
    return used;
}

// Each row starts a line; a line is broken before it would pass 70
// characters. Relies on n >= 1 and every sample being at most 65535.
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
        used = format_numbers(in, n, io);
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
