// The dispatch of every header and row call to its format's codec, through
// the list in formats.cpp; row allocation; the registry of codec states.
#include "tessel/internal.h"

#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

// Refuses a description that no reader could have made, before any of it
// decides a size or a loop; returns its codec.
const format_codec *checked_codec(const img_desc *desc)
{
    const format_codec *codec = codec_for(desc->format);
    bool valid = codec != nullptr && desc->width >= 0 && desc->height >= 0 && desc->rows_done >= 0 &&
                 desc->rows_done <= desc->height && desc->depth >= 1 && desc->depth <= INT32_MAX &&
                 desc->max_sample >= 1 && desc->tuple_type[IMG_TUPLE_TYPE_MAX] == '\0' && codec->valid(desc);
    if (!valid) {
        img_error("An image description is not valid (was it changed after the header was read?)");
    }
    return codec;
}

// Every codec state that is open, newest first; a run has two.
img_codec *open_codecs = nullptr;

row_block *block_of(img_row row)
{
    return reinterpret_cast<row_block *>(reinterpret_cast<unsigned char *>(row) - sizeof(row_block));
}

// The block for row, checked against the description it is used with.
row_block *checked_block(const img_desc *desc, img_row row)
{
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
                    ((layout.io_size = codec_for(desc->format)->io_bytes(desc, samples)) == 0 && samples != 0) ||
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
    const char *format = format_name(codec->format);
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
    // From the start again after each release: a codec may release codecs
    // of its own (an Exif thumbnail's), and the list changes under it.
    for (img_codec **link = &open_codecs; *link != nullptr;) {
        img_codec *codec = *link;
        if (codec->stream != stream) {
            link = &codec->next;
            continue;
        }
        *link = codec->next;
        codec_for(codec->format)->release(codec);
        link = &open_codecs;
    }
}

size_t raw_io_bytes(const img_desc *desc, size_t samples)
{
    size_t bytes = 0;
    return __builtin_mul_overflow(samples, size_t{desc->bytes_per_sample}, &bytes) ? 0 : bytes;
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
    forget_stream(stream);
    codec_release_stream(stream);
    unsigned char start[32];
    size_t got = 0;
    const format_codec *codec = tell_format(stream, start, sizeof start, &got);
    codec->read_header(stream, desc, start, got);
}

void img_write_header(img_desc *desc)
{
    checked_codec(desc)->write_header(desc);
}

bool img_rows_top_down(img_desc *desc)
{
    const format_codec *codec = checked_codec(desc);
    return codec->rows_top_down != nullptr && codec->rows_top_down(desc);
}

img_row img_alloc_row(const img_desc *desc)
{
    checked_codec(desc);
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
    const format_codec *codec = checked_codec(desc);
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
    codec->read_row(desc, block, where);
    desc->rows_done++;
}

void img_write_row(img_desc *desc, img_row row)
{
    const format_codec *codec = checked_codec(desc);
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
    codec->write_row(desc, block);
    desc->rows_done++;
}

void img_free_row(img_row row)
{
    if (row != nullptr) {
        std::free(block_of(row));
    }
}
