// Rows: allocation and the three raster codecs (raw bytes, plain decimal
// numbers, bitmaps).
#include "tessel/internal.h"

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
        // At most five digits and one separator a sample, the last one a line end.
        return __builtin_mul_overflow(samples, size_t{6}, &bytes) ? 0 : bytes + 1;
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

[[gnu::target_clones("avx2", "default")]] img_sample largest_of(const img_sample *in, size_t n)
{
    img_sample largest = 0;
    for (size_t i = 0; i < n; i++) {
        largest = in[i] > largest ? in[i] : largest;
    }
    return largest;
}

void read_raw(const img_desc *desc, row_block *block, size_t n, const char *where)
{
    unsigned char *io = block->io;
    size_t bytes = n * desc->bytes_per_sample;
    if (std::fread(io, 1, bytes, desc->stream) != bytes) {
        fail_read(desc->stream, where);
    }
    expand_raw(io, block->samples, n, desc->bytes_per_sample);
}

void read_bits(const img_desc *desc, row_block *block, size_t n, const char *where)
{
    unsigned char *io = block->io;
    size_t bytes = block->io_size;
    if (std::fread(io, 1, bytes, desc->stream) != bytes) {
        fail_read(desc->stream, where);
    }
    // A set bit is black, which is sample 0.
    img_sample *out = block->samples;
    for (size_t i = 0; i < n; i++) {
        out[i] = ((io[i / 8] >> (7 - i % 8)) & 1) ^ 1;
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

void read_plain(const img_desc *desc, row_block *block, size_t n, const char *where)
{
    img_stream stream = desc->stream;
    img_sample *out = block->samples;
    for (size_t i = 0; i < n; i++) {
        int c = skip_space(stream);
        if (c == EOF) {
            fail_read(stream, where);
        }
        if (desc->format == IMG_FORMAT_P1) {
            // Pixels need no white space between them: "0110" is four.
            if (c != '0' && c != '1') {
                img_error("The input has %s where a bitmap pixel (0 or 1) belongs, %s", show_byte(c).text, where);
            }
            out[i] = c == '0' ? 1 : 0;
            continue;
        }
        if (!is_digit(c)) {
            img_error("The input has %s where a sample (a decimal number) belongs, %s", show_byte(c).text,
                      where);
        }
        uint64_t value = 0;
        for (; is_digit(c); c = getc_unlocked(stream)) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > UINT32_MAX) {
                img_error("The input has a sample that does not fit in 32 bits, %s", where);
            }
        }
        if (c == '#') {
            std::ungetc(c, stream);
        } else if (c != EOF && !is_space(c)) {
            img_error("The input has %s where a sample (a decimal number) belongs, %s", show_byte(c).text,
                      where);
        }
        out[i] = static_cast<img_sample>(value);
    }
}

// Writes the bytes that narrow_raw left in the buffer.
void write_raw(const img_desc *desc, row_block *block, size_t n)
{
    size_t bytes = n * desc->bytes_per_sample;
    if (std::fwrite(block->io, 1, bytes, desc->stream) != bytes) {
        fail_write();
    }
}

void write_bits(const img_desc *desc, row_block *block, size_t n)
{
    unsigned char *io = block->io;
    const img_sample *in = block->samples;
    std::memset(io, 0, block->io_size);
    for (size_t i = 0; i < n; i++) {
        io[i / 8] = static_cast<unsigned char>(io[i / 8] | (in[i] == 0 ? 0x80u >> (i % 8) : 0));
    }
    if (std::fwrite(io, 1, block->io_size, desc->stream) != block->io_size) {
        fail_write();
    }
}

// Each row starts a line; a line is broken before it would pass 70 characters.
void write_plain(const img_desc *desc, row_block *block, size_t n)
{
    unsigned char *io = block->io;
    const img_sample *in = block->samples;
    size_t used = 0;
    size_t line_start = 0;
    for (size_t i = 0; i < n; i++) {
        char digits[8];
        size_t length = 0;
        if (desc->format == IMG_FORMAT_P1) {
            digits[length++] = in[i] == 0 ? '1' : '0';
        } else {
            img_sample v = in[i];
            do {
                digits[length++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v != 0);
        }
        bool separated = desc->format != IMG_FORMAT_P1 && i > 0;
        if (i > 0 && used - line_start + separated + length > plain_line_max) {
            io[used++] = '\n';
            line_start = used;
        } else if (separated) {
            io[used++] = ' ';
        }
        while (length > 0) {
            io[used++] = static_cast<unsigned char>(digits[--length]);
        }
    }
    io[used++] = '\n';
    if (std::fwrite(io, 1, used, desc->stream) != used) {
        fail_write();
    }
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
    char where[64];
    std::snprintf(where, sizeof where, "in row %d of %d", desc->rows_done + 1, desc->height);
    size_t n = block->width * block->depth;
    if (is_plain(desc)) {
        read_plain(desc, block, n, where);
    } else if (is_bitmap(desc)) {
        read_bits(desc, block, n, where);
    } else {
        read_raw(desc, block, n, where);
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
    // A sample above the maxval would not fit its bytes, or would change
    // meaning in a bitmap. For raw rows the or-ed bits clear nearly every row
    // at once; only when they exceed the maxval is the row searched.
    const img_sample *samples = block->samples;
    bool raw = !is_plain(desc) && !is_bitmap(desc);
    img_sample bits = raw ? narrow_raw(samples, block->io, n, desc->bytes_per_sample) : UINT32_MAX;
    if (bits > desc->max_sample) {
        img_sample largest = largest_of(samples, n);
        if (largest > desc->max_sample) {
            img_error("Row %d of %d has a sample of %u, above the maxval %u", desc->rows_done + 1,
                      desc->height, largest, desc->max_sample);
        }
    }
    if (is_plain(desc)) {
        write_plain(desc, block, n);
    } else if (is_bitmap(desc)) {
        write_bits(desc, block, n);
    } else {
        write_raw(desc, block, n);
    }
    desc->rows_done++;
}

void img_free_row(img_row row)
{
    if (row != nullptr) {
        std::free(block_of(row));
    }
}
