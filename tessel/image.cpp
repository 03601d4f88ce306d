// The one dispatch by format, for headers and rows; row allocation; the
// registry of codec states.
#include "tessel/internal.h"

#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

bool is_bitmap(const img_desc *desc)
{
    return desc->format == IMG_FORMAT_P1 || desc->format == IMG_FORMAT_P4;
}

bool valid_png(const img_desc *desc)
{
    // PNG has samples below 8 bits for gray alone.
    img_sample m = desc->max_sample;
    bool bits = m == 255 || m == 65535 || (desc->depth == 1 && (m == 1 || m == 3 || m == 15));
    return desc->depth >= 1 && desc->depth <= 4 && bits;
}

// Refuses a description that no reader could have made, before any of it
// decides a size or a loop.
void check_description(const img_desc *desc)
{
    bool netpbm = desc->format >= IMG_FORMAT_P1 && desc->format <= IMG_FORMAT_P7;
    bool bitmap = is_bitmap(desc);
    bool plain = desc->format == IMG_FORMAT_P2 || desc->format == IMG_FORMAT_P3;
    uint32_t fixed_depth = desc->format == IMG_FORMAT_P3 || desc->format == IMG_FORMAT_P6 ? 3 : 1;
    uint32_t bytes = bitmap || plain ? 0 : desc->max_sample < 256 ? 1 : 2;
    bool valid = desc->width >= 0 && desc->height >= 0 && desc->rows_done >= 0 &&
                 desc->rows_done <= desc->height && desc->depth >= 1 && desc->depth <= INT32_MAX &&
                 desc->max_sample >= 1 && desc->max_sample <= 65535 && desc->bytes_per_sample == bytes &&
                 desc->tuple_type[IMG_TUPLE_TYPE_MAX] == '\0';
    if (netpbm) {
        valid = valid && (desc->format == IMG_FORMAT_P7 || desc->depth == fixed_depth) &&
                (!bitmap || desc->max_sample == 1) && desc->codec == nullptr;
    } else if (desc->format == IMG_FORMAT_PNG) {
        valid = valid && valid_png(desc) && codec_known(desc->codec, IMG_FORMAT_PNG);
    } else if (desc->format == IMG_FORMAT_JPEG) {
        valid = valid && (desc->depth == 1 || desc->depth == 3) && desc->max_sample == 255 &&
                codec_known(desc->codec, IMG_FORMAT_JPEG);
    } else {
        valid = false;
    }
    if (!valid) {
        img_error("An image description is not valid (was it changed after the header was read?)");
    }
}

// Every codec state that is open, newest first; a run has two.
img_codec *open_codecs = nullptr;

// Bytes one row of desc takes on its way through the io buffer, or 0 when
// that would overflow.
size_t io_bytes(const img_desc *desc, size_t samples)
{
    size_t bytes = 0;
    switch (desc->format) {
    case IMG_FORMAT_P1:
    case IMG_FORMAT_P2:
    case IMG_FORMAT_P3:
        return plain_io_bytes(desc, samples);
    case IMG_FORMAT_P4:
        return samples / 8 + (samples % 8 != 0 ? 1 : 0);
    default:
        return __builtin_mul_overflow(samples, size_t{desc->bytes_per_sample}, &bytes) ? 0 : bytes;
    }
}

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

[[gnu::target_clones("avx2", "default")]] img_sample largest_of(const img_sample *in, size_t n)
{
    img_sample largest = 0;
    for (size_t i = 0; i < n; i++) {
        largest = in[i] > largest ? in[i] : largest;
    }
    return largest;
}

// Samples and raster bytes start on a cache line: a vector loop over a row
// that does not splits every other load and store across two lines, which
// took the raw loops twice as long.
constexpr size_t cache_line = 64;

unsigned char *line_aligned(unsigned char *p)
{
    return p + (-reinterpret_cast<uintptr_t>(p) & (cache_line - 1));
}

// The parts of a row's one allocation, in bytes.
struct row_layout {
    size_t tuple_bytes;
    size_t sample_bytes;
    size_t io_size;
    size_t total;
};

// Fails, without trying, when a row of desc would pass max_row_bytes.
row_layout row_layout_of(const img_desc *desc)
{
    size_t width = static_cast<size_t>(desc->width);
    size_t samples = 0;
    row_layout layout = {0, 0, 0, sizeof(row_block)};
    bool overflow = desc->width < 0 || __builtin_mul_overflow(width, size_t{desc->depth}, &samples) ||
                    __builtin_mul_overflow(samples, sizeof(img_sample), &layout.sample_bytes) ||
                    __builtin_mul_overflow(width, sizeof(img_tuple), &layout.tuple_bytes) ||
                    ((layout.io_size = io_bytes(desc, samples)) == 0 && samples != 0) ||
                    __builtin_add_overflow(layout.total, layout.tuple_bytes, &layout.total) ||
                    __builtin_add_overflow(layout.total, layout.sample_bytes, &layout.total) ||
                    __builtin_add_overflow(layout.total, layout.io_size, &layout.total) ||
                    __builtin_add_overflow(layout.total, 2 * (cache_line - 1), &layout.total);
    if (overflow || layout.total > max_row_bytes) {
        img_error("A row of %d pixels of %u samples needs more memory than the %zu MiB allowed for one row",
                  desc->width, desc->depth, max_row_bytes >> 20);
    }
    return layout;
}

[[noreturn]] [[maybe_unused]] void fail_not_built(const char *format)
{
    img_error("The input is a %s image, and %s support is not built in", format, format);
}

}  // namespace

namespace tessel_internal {

void check_samples(const img_desc *desc, const row_block *block, img_sample bits)
{
    // A sample above the maxval would not fit its bytes, or would change
    // meaning in a bitmap; only when the or-ed bits exceed it is the row searched.
    if (bits > desc->max_sample) {
        img_sample largest = largest_of(block->samples, block->width * block->depth);
        if (largest > desc->max_sample) {
            img_error("Row %d of %d has a sample of %u, above the maxval %u", desc->rows_done + 1,
                      desc->height, largest, desc->max_sample);
        }
    }
}

void check_row_size(const img_desc *desc)
{
    row_layout_of(desc);
}

void codec_start(img_codec *codec, img_format format, img_stream stream, bool writer)
{
    codec->format = format;
    codec->stream = stream;
    codec->writer = writer;
    codec->next = open_codecs;
    open_codecs = codec;
}

void codec_check_role(const img_codec *codec, bool writer)
{
    const char *format = codec->format == IMG_FORMAT_PNG ? "PNG" : "JPEG";
    if (codec->writer != writer) {
        img_error(writer ? "The header of a %s image must be written before its rows"
                         : "A %s image being written cannot be read",
                  format);
    }
}

bool codec_known(const img_codec *codec, img_format format)
{
    for (const img_codec *c = open_codecs; c != nullptr; c = c->next) {
        if (c == codec) {
            return c->format == format;
        }
    }
    return false;
}

void codec_release_stream(img_stream stream)
{
    for (img_codec **link = &open_codecs; *link != nullptr;) {
        img_codec *codec = *link;
        if (codec->stream != stream) {
            link = &codec->next;
            continue;
        }
        *link = codec->next;
        switch (codec->format) {
#if defined(TESSEL_WITH_PNG)
        case IMG_FORMAT_PNG:
            png_codec_release(codec);
            break;
#endif
#if defined(TESSEL_WITH_JPEG)
        case IMG_FORMAT_JPEG:
            jpeg_codec_release(codec);
            break;
#endif
        default:
            break;
        }
    }
}

}  // namespace tessel_internal

void img_read_header(img_stream stream, img_desc *desc, size_t desc_size)
{
    if (desc_size != sizeof(img_desc)) {
        img_error("img_read_header was given a description of %zu bytes; this library's has %zu",
                  desc_size, sizeof(img_desc));
    }
    *desc = img_desc{};
    desc->stream = stream;
    forget_plain_input(stream);
    codec_release_stream(stream);
    // Each format is told by its first bytes, read once: a pipe cannot go back.
    int c1 = std::getc(stream);
    if (c1 == EOF) {
        if (std::ferror(stream)) {
            fail_read(stream, "");
        }
        img_error("The input is empty");
    }
    if (c1 == 'P') {
        netpbm_read_header(stream, desc);
        return;
    }
    static const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char start[8] = {static_cast<unsigned char>(c1)};
    size_t got = 1;
    size_t want = c1 == png_signature[0] ? 8 : 2;
    for (int c; got < want && (c = std::getc(stream)) != EOF; got++) {
        start[got] = static_cast<unsigned char>(c);
    }
    if (got == 8 && std::memcmp(start, png_signature, 8) == 0) {
#if defined(TESSEL_WITH_PNG)
        png_codec_read_header(stream, desc);
        return;
#else
        fail_not_built("PNG");
#endif
    }
    if (got == 2 && start[0] == 0xff && start[1] == 0xd8) {
#if defined(TESSEL_WITH_JPEG)
        jpeg_codec_read_header(stream, desc);
        return;
#else
        fail_not_built("JPEG");
#endif
    }
    if (std::ferror(stream)) {
        fail_read(stream, "");
    }
    img_error("The input is not a P1 to P7, PNG or JPEG image: it starts with the bytes 0x%02x 0x%02x", start[0],
              got > 1 ? start[1] : 0);
}

void img_write_header(img_desc *desc)
{
    check_description(desc);
    switch (desc->format) {
#if defined(TESSEL_WITH_PNG)
    case IMG_FORMAT_PNG:
        png_codec_write_header(desc);
        break;
#endif
#if defined(TESSEL_WITH_JPEG)
    case IMG_FORMAT_JPEG:
        jpeg_codec_write_header(desc);
        break;
#endif
    default:
        netpbm_write_header(desc);
        break;
    }
}

img_row img_alloc_row(const img_desc *desc)
{
    check_description(desc);
    row_layout layout = row_layout_of(desc);
    size_t width = static_cast<size_t>(desc->width);
    size_t depth = desc->depth;
    unsigned char *memory = static_cast<unsigned char *>(std::malloc(layout.total));
    if (memory == nullptr) {
        img_error("Out of memory for a row of %d pixels of %u samples", desc->width, desc->depth);
    }
    row_block *block = reinterpret_cast<row_block *>(memory);
    img_row row = reinterpret_cast<img_row>(memory + sizeof(row_block));
    block->width = width;
    block->depth = depth;
    block->samples = reinterpret_cast<img_sample *>(line_aligned(memory + sizeof(row_block) + layout.tuple_bytes));
    block->io = line_aligned(reinterpret_cast<unsigned char *>(block->samples) + layout.sample_bytes);
    block->io_size = layout.io_size;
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
    // A row of no samples has nothing in the file: two billion of them
    // must cost no more than counting.
    if (block->width * block->depth == 0) {
        desc->rows_done++;
        return;
    }
    char where[64];
    std::snprintf(where, sizeof where, "in row %d of %d", desc->rows_done + 1, desc->height);
    switch (desc->format) {
    case IMG_FORMAT_P1:
    case IMG_FORMAT_P2:
    case IMG_FORMAT_P3:
        plain_read_row(desc, block, where);
        break;
    case IMG_FORMAT_P4:
        bitmap_read_row(desc, block, where);
        break;
#if defined(TESSEL_WITH_PNG)
    case IMG_FORMAT_PNG:
        png_codec_read_row(desc, block, where);
        break;
#endif
#if defined(TESSEL_WITH_JPEG)
    case IMG_FORMAT_JPEG:
        jpeg_codec_read_row(desc, block, where);
        break;
#endif
    default:
        raw_read_row(desc, block, where);
        break;
    }
    desc->rows_done++;
}

void img_write_row(img_desc *desc, img_row row)
{
    row_block *block = checked_block(desc, row);
    if (desc->rows_done >= desc->height) {
        img_error("All %d rows of the image have been written", desc->height);
    }
    // A row of no samples is written as nothing, a plain one too: an empty
    // image of two billion rows stays a header.
    if (block->width * block->depth == 0) {
        desc->rows_done++;
        return;
    }
    switch (desc->format) {
    case IMG_FORMAT_P1:
    case IMG_FORMAT_P2:
    case IMG_FORMAT_P3:
        plain_write_row(desc, block);
        break;
    case IMG_FORMAT_P4:
        bitmap_write_row(desc, block);
        break;
#if defined(TESSEL_WITH_PNG)
    case IMG_FORMAT_PNG:
        png_codec_write_row(desc, block);
        break;
#endif
#if defined(TESSEL_WITH_JPEG)
    case IMG_FORMAT_JPEG:
        jpeg_codec_write_row(desc, block);
        break;
#endif
    default:
        raw_write_row(desc, block);
        break;
    }
    desc->rows_done++;
}

void img_free_row(img_row row)
{
    if (row != nullptr) {
        std::free(block_of(row));
    }
}
