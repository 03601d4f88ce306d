// PNG through libpng: rows streamed one at a time unless interlaced, every
// damage a failure, and the input's ancillary chunks kept for the writer
// as they stood in the file. An animation's frames are apng.cpp's.
#include "tessel/formats/png/codec.h"
#include "tessel/formats/png/filter.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <zlib.h>

using namespace tessel_internal;

namespace {

png_state *state_of(img_codec *codec)
{
    return reinterpret_cast<png_state *>(codec);
}

png_state *state_for(img_desc *desc, bool writer)
{
    codec_check_role(desc->codec, writer);
    return state_of(desc->codec);
}

void release_chunks(png_chunks *chunks)
{
    if (chunks != nullptr && --chunks->users == 0) {
        for (size_t i = 0; i < chunks->count; i++) {
            std::free(chunks->list[i].data);
        }
        std::free(chunks->list);
        std::free(chunks);
    }
}

// A palette image's IDAT chunks, spooled as libpng reads them past: each
// one's length and data, for the writer to copy as coded.
void tee(png_state *state, const png_byte *data, size_t n)
{
    while (n > 0) {
        if (state->tee_left == 0) {
            size_t take = 8 - static_cast<size_t>(state->tee_head_got) < n ? 8 - static_cast<size_t>(state->tee_head_got) : n;
            std::memcpy(state->tee_head + state->tee_head_got, data, take);
            state->tee_head_got += static_cast<int>(take);
            data += take;
            n -= take;
            if (state->tee_head_got == 8) {
                state->tee_head_got = 0;
                state->tee_left = uint64_t{png_get_uint_32(state->tee_head)} + 4;  // and its CRC
                state->tee_in_idat = std::memcmp(state->tee_head + 4, "IDAT", 4) == 0;
                if (state->tee_in_idat && std::fwrite(state->tee_head, 1, 4, state->idat) != 4) {
                    png_fail_spool();
                }
            }
            continue;
        }
        size_t take = state->tee_left < n ? static_cast<size_t>(state->tee_left) : n;
        size_t of_data = state->tee_left <= 4 ? 0 : state->tee_left - 4 < take ? static_cast<size_t>(state->tee_left - 4) : take;
        if (state->tee_in_idat && of_data > 0 && std::fwrite(data, 1, of_data, state->idat) != of_data) {
            png_fail_spool();
        }
        state->tee_left -= take;
        data += take;
        n -= take;
    }
}

// The chunks read ahead to tell an animation first, then the stream.
void read_bytes(png_structp png, png_bytep data, size_t length)
{
    png_state *state = static_cast<png_state *>(png_get_io_ptr(png));
    size_t ahead = state->pre_size - state->pre_at < length ? state->pre_size - state->pre_at : length;
    std::memcpy(data, state->pre + state->pre_at, ahead);
    state->pre_at += ahead;
    if (std::fread(data + ahead, 1, length - ahead, state->base.stream) != length - ahead) {
        fail_read(state->base.stream, state->where);
    }
    if (state->idat != nullptr) {
        tee(state, data, length);
    }
}

// The chunks before the image data, whole, and the first IDAT's length and
// name: an animation says so there (acTL), and libpng gets them after.
void read_ahead(png_state *state)
{
    size_t capacity = 1 << 12;
    state->pre = static_cast<png_byte *>(png_checked_malloc(capacity));
    for (;;) {
        png_byte head[8];
        if (std::fread(head, 1, 8, state->base.stream) != 8) {
            fail_read(state->base.stream, "in the header");
        }
        uint32_t length = png_get_uint_32(head);
        bool data = std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "IEND", 4) == 0;
        // A length libpng would refuse is left for libpng to refuse.
        size_t whole = data || length > PNG_UINT_31_MAX ? 8 : 8 + size_t{length} + 4;
        if (state->pre_size + whole > png_all_chunk_bytes_max + (size_t{1} << 20)) {
            img_error("The PNG input has more ancillary chunks than the %zu MiB or %zu chunks kept",
                      png_all_chunk_bytes_max >> 20, png_chunk_count_max);
        }
        while (state->pre_size + whole > capacity) {
            capacity *= 2;
            png_byte *more = static_cast<png_byte *>(std::realloc(state->pre, capacity));
            if (more == nullptr) {
                img_error("Out of memory for the PNG image");
            }
            state->pre = more;
        }
        std::memcpy(state->pre + state->pre_size, head, 8);
        if (whole > 8 && std::fread(state->pre + state->pre_size + 8, 1, whole - 8, state->base.stream) != whole - 8) {
            fail_read(state->base.stream, "in the header");
        }
        state->pre_size += whole;
        if (whole == 8) {
            return;
        }
    }
}

void write_bytes(png_structp png, png_bytep data, size_t length)
{
    png_state *state = static_cast<png_state *>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, state->base.stream) != length) {
        fail_write();
    }
}

void flush_nothing(png_structp) {}

bool named(const png_byte *name, const char *text)
{
    return std::memcmp(name, text, 4) == 0;
}

// bKGD is a sample of the image: a palette index becomes the color it
// names, and a gray that the tRNS expansion turned to 8 bits is scaled as
// the samples were. Returns false where it names no entry of the palette.
bool translate_background(png_state *state, png_chunk *chunk, const png_color *palette, int entries)
{
    if (state->palette) {
        if (chunk->size != 1 || palette == nullptr || chunk->data[0] >= entries) {
            return false;
        }
        png_color c = palette[chunk->data[0]];
        png_byte *rgb = static_cast<png_byte *>(png_checked_malloc(6));
        const png_byte bytes[6] = {0, c.red, 0, c.green, 0, c.blue};
        std::memcpy(rgb, bytes, 6);
        std::free(chunk->data);
        chunk->data = rgb;
        chunk->size = 6;
    } else if (state->gray_expanded) {
        if (chunk->size != 2) {
            return false;
        }
        unsigned gray = (chunk->data[0] << 8 | chunk->data[1]) & ((1u << state->input_bit_depth) - 1);
        chunk->data[0] = 0;
        chunk->data[1] = static_cast<png_byte>(gray * 255 / ((1u << state->input_bit_depth) - 1));
    }
    return true;
}

// Every ancillary chunk but tRNS comes here, raw, instead of being
// interpreted: the output copies them byte for byte, and no compressed
// text or profile is ever inflated.
int keep_chunk(png_structp png, png_unknown_chunkp unknown)
{
    png_state *state = static_cast<png_state *>(png_get_user_chunk_ptr(png));
    png_chunks *chunks = state->chunks;
    // A critical chunk (first letter upper case) is one the image cannot be
    // read right without; an unknown one cannot just be dropped.
    if ((unknown->name[0] & 0x20) == 0) {
        img_error("The PNG input has a critical chunk '%.4s' that this library does not know",
                  reinterpret_cast<const char *>(unknown->name));
    }
    // A palette's histogram counts indices, which a palette output keeps.
    bool histogram = state->palette && named(unknown->name, "hIST");
    if (!png_keeps_chunk(unknown->name) && !histogram) {
        return 1;
    }
    png_add_chunk(chunks, unknown->name, unknown->data, unknown->size, state->reading_end);
    chunks->list[chunks->count - 1].output_kind = histogram ? 1 : 0;
    return 1;
}

png_state *new_state(img_stream stream, bool writer)
{
    png_state *state = static_cast<png_state *>(std::calloc(1, sizeof(png_state)));
    if (state == nullptr) {
        img_error("Out of memory for the PNG image");
    }
    codec_start(&state->base, IMG_FORMAT_PNG, stream, writer);
    return state;
}

// The whole image of an interlaced PNG, for its reader or writer.
void allocate_image(png_state *state, int32_t height)
{
    size_t bytes = 0;
    if (__builtin_mul_overflow(state->row_bytes, static_cast<size_t>(height), &bytes) ||
        bytes > png_interlaced_image_bytes_max) {
        img_error("An interlaced PNG is held whole, and this one needs more than the %zu MiB allowed",
                  png_interlaced_image_bytes_max >> 20);
    }
    state->image = static_cast<png_byte *>(png_checked_malloc(bytes > 0 ? bytes : 1));
    state->image_rows = static_cast<png_bytep *>(png_checked_malloc(static_cast<size_t>(height) * sizeof(png_bytep)));
    for (int32_t row = 0; row < height; row++) {
        state->image_rows[row] = state->image + static_cast<size_t>(row) * state->row_bytes;
    }
}

void png_read_header(img_stream stream, img_desc *desc, const unsigned char *, size_t)
{
    png_state *state = new_state(stream, false);
    state->chunks = static_cast<png_chunks *>(std::calloc(1, sizeof(png_chunks)));
    if (state->chunks == nullptr) {
        img_error("Out of memory for the PNG image");
    }
    state->chunks->users = 1;
    state->where = "in the header";
    desc->codec = &state->base;
    desc->format = IMG_FORMAT_PNG;
    read_ahead(state);
    if (apng_announced(state->pre, state->pre_size)) {
        apng_read_header(state, desc);
        return;
    }
    // A palette image (IHDR's color type, first in what was read ahead)
    // has its IDAT chunks spooled as they pass, to be copied as coded.
    state->palette = state->pre_size >= 8 + 13 && std::memcmp(state->pre + 4, "IHDR", 4) == 0 &&
                     state->pre[8 + 9] == PNG_COLOR_TYPE_PALETTE;
    if (state->palette && (state->idat = std::tmpfile()) == nullptr) {
        png_fail_spool();
    }

    state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, png_read_failed, png_read_warned);
    if (state->png == nullptr || (state->info = png_create_info_struct(state->png)) == nullptr) {
        img_error("Out of memory for the PNG image");
    }
    png_structp png = state->png;
    png_set_read_fn(png, state, read_bytes);
    png_set_sig_bytes(png, 8);
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_set_benign_errors(png, 0);
    // The row limit decides how wide an image may be, with its own message.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(png, png_chunk_bytes_max);
    png_set_chunk_cache_max(png, png_chunk_count_max);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, -1);
    png_set_read_user_chunk_fn(png, state, keep_chunk);

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int interlace = 0;
    png_read_info(png, state->info);
    png_get_IHDR(png, state->info, &width, &height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
    bool transparent_key = png_get_valid(png, state->info, PNG_INFO_tRNS) != 0;
    // What was read ahead is what libpng reads: the color types agree.
    if (state->palette != (color_type == PNG_COLOR_TYPE_PALETTE)) {
        img_error("The PNG input is damaged: its IHDR is not its first chunk");
    }
    state->input_bit_depth = bit_depth;
    uint32_t depth = png_get_channels(png, state->info);
    if (state->palette) {
        // Read as indices, given as the colors they name: the writer learns
        // each index's new color from the rows.
        png_colorp colors = nullptr;
        png_bytep alphas = nullptr;
        int alpha_count = 0;
        png_get_PLTE(png, state->info, &colors, &state->entries);
        std::memset(state->alphas, 255, sizeof state->alphas);
        for (int i = 0; i < state->entries && i < 256; i++) {
            state->colors[i] = colors[i];
        }
        if (transparent_key && png_get_tRNS(png, state->info, &alphas, &alpha_count, nullptr) != 0) {
            std::memcpy(state->alphas, alphas, static_cast<size_t>(alpha_count < 256 ? alpha_count : 256));
        }
        depth = transparent_key ? 4 : 3;
    } else if (transparent_key) {
        // PNG has no gray + alpha below 8 bits: such gray becomes 8-bit.
        png_set_tRNS_to_alpha(png);
        depth++;
        state->gray_expanded = bit_depth < 8;
        bit_depth = bit_depth < 8 ? 8 : bit_depth;
    }
    if (bit_depth < 8) {
        png_set_packing(png);
    }
    bit_depth = state->palette ? 8 : bit_depth;
    png_colorp palette = nullptr;
    int entries = 0;
    if (state->palette) {
        png_get_PLTE(png, state->info, &palette, &entries);
    }
    png_translate_backgrounds(state, palette, entries);
    state->interlaced = interlace != PNG_INTERLACE_NONE;
    if (state->interlaced) {
        png_set_interlace_handling(png);
    }
    desc->width = static_cast<int32_t>(width);
    desc->height = static_cast<int32_t>(height);
    desc->depth = depth;
    desc->max_sample = (img_sample{1} << bit_depth) - 1;
    desc->bytes_per_sample = bit_depth == 16 ? 2 : 1;
    state->own_height = desc->height;
    // An eXIf chunk before the image data may hold a JPEG thumbnail: its
    // rows come first, so that the writer has the new eXIf before the
    // image data. One wider than the image is kept as it is.
    for (size_t i = 0; i < state->chunks->count; i++) {
        const png_chunk &c = state->chunks->list[i];
        if (named(c.name, "eXIf") && !c.after_image &&
            exif_picture_open(&state->thumbnail, c.data, c.size, depth, "PNG")) {
            if (state->thumbnail.width > width || uint64_t{height} + state->thumbnail.height > INT32_MAX) {
                exif_picture_close(&state->thumbnail);
            } else {
                desc->height += static_cast<int32_t>(state->thumbnail.height);
            }
            break;
        }
    }
    // Before libpng allocates its own rows.
    check_row_size(desc);
    png_read_update_info(png, state->info);
    state->row_bytes = static_cast<size_t>(width) * (state->palette ? 1 : depth * desc->bytes_per_sample);
    if (png_get_rowbytes(png, state->info) != state->row_bytes) {
        img_error("The PNG input has a layout this library does not read");
    }
    if (state->palette && !state->interlaced) {
        state->indices = static_cast<png_byte *>(png_checked_malloc(state->row_bytes));
    }
    state->indices_row = -1;
}

void png_read_row(img_desc *desc, row_block *block, const char *where)
{
    png_state *state = state_for(desc, false);
    state->where = where;
    if (state->anim != nullptr) {
        apng_read_row(state, desc, block);
        return;
    }
    int32_t row = desc->rows_done - (desc->height - state->own_height);
    if (row < 0) {
        exif_picture_read_row(&state->thumbnail, desc, block);
        return;
    }
    if (state->interlaced) {
        if (state->image == nullptr) {
            allocate_image(state, state->own_height);
            png_read_image(state->png, state->image_rows);
        }
        if (state->palette) {
            state->indices = state->image_rows[row];
        } else {
            std::memcpy(block->io, state->image_rows[row], state->row_bytes);
        }
    } else {
        png_read_row(state->png, state->palette ? state->indices : block->io, nullptr);
    }
    if (state->palette) {
        png_expand_indices(state, state->indices, block->width, block);
        state->indices_row = row;
    } else {
        expand_raw(block->io, block->samples, block->width * block->depth, desc->bytes_per_sample);
    }
    if (desc->rows_done + 1 == desc->height) {
        // The rest of the file now, so that damage after the image data,
        // or a missing end, fails before the output is finished.
        state->where = "after the image data";
        state->reading_end = true;
        png_read_end(state->png, state->info);
    }
}

void start_image(png_state *state, const img_desc *desc);

void png_write_header(img_desc *desc)
{
    png_state *input = state_of(desc->codec);
    if (input->base.writer) {
        img_error("The header of this PNG image has already been written");
    }
    png_state *state = new_state(desc->stream, true);
    state->chunks = input->chunks;
    state->chunks->users++;
    state->interlaced = input->interlaced;
    state->row_bytes = static_cast<size_t>(desc->width) * desc->depth * desc->bytes_per_sample;
    desc->codec = &state->base;

    state->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, png_write_failed, png_write_warned);
    if (state->png == nullptr || (state->info = png_create_info_struct(state->png)) == nullptr) {
        img_error("Out of memory for the PNG image");
    }
    png_write_to_stream(state);
    state->input = input;
    state->own_height = input->own_height;
    // A palette image or animation stays one: each index's new color is
    // learnt from the rows, which are held too, for a true-color output
    // where an index comes out as two colors. A caller's description other
    // than the reader's (another width, gray, 16 bits) is written as it
    // says, in true color.
    bool as_read = static_cast<size_t>(desc->width) == input->row_bytes && (desc->depth == 3 || desc->depth == 4) &&
                   desc->max_sample == 255 && desc->bytes_per_sample == 1;
    if (input->palette && as_read) {
        png_start_indexed(state);
    }
    if (input->anim != nullptr) {
        apng_write_header(state, input, desc);
        return;
    }
    if (state->indexed) {
        if ((state->given = std::tmpfile()) == nullptr) {
            png_fail_spool();
        }
        return;
    }
    // With a thumbnail, once its rows are in and the eXIf is new.
    if (!input->thumbnail.open) {
        start_image(state, desc);
    }
}

void start_image(png_state *state, const img_desc *desc)
{
    if (state->indexed) {
        if ((state->given = std::tmpfile()) == nullptr) {
            png_fail_spool();
        }
        return;
    }
    png_structp png = state->png;
    static const int color_types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                       PNG_COLOR_TYPE_RGB_ALPHA};
    int bit_depth = std::bit_width(desc->max_sample);
    png_set_IHDR(png, state->info, static_cast<png_uint_32>(desc->width), static_cast<png_uint_32>(state->own_height),
                 bit_depth, color_types[desc->depth],
                 state->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_coding(png);
    png_write_info(png, state->info);
    png_write_kept_chunks(state, false);
    if (bit_depth < 8) {
        png_set_packing(png);
    }
    if (state->interlaced) {
        allocate_image(state, state->own_height);
    } else {
        png_start_filter_choice(state, bit_depth, desc->width, desc->depth * desc->bytes_per_sample);
    }
}

// A row of the eXIf chunk's thumbnail; after its last, the eXIf with the
// new thumbnail takes the old one's place, and the image begins.
void write_thumbnail_row(png_state *state, const img_desc *desc, row_block *block)
{
    exif_picture *in = &state->input->thumbnail;
    if (!state->thumbnail.open) {
        exif_picture_start(&state->thumbnail, in);
    }
    exif_picture_write_row(&state->thumbnail, desc, block);
    if (desc->rows_done + 1 < desc->height - state->own_height) {
        return;
    }
    size_t size = 0;
    unsigned char *block_bytes = exif_picture_finish(&state->thumbnail, in, &size);
    for (size_t i = 0; i < state->chunks->count; i++) {
        png_chunk &c = state->chunks->list[i];
        if (named(c.name, "eXIf") && !c.after_image) {
            std::free(c.data);
            c.data = block_bytes;
            c.size = size;
            block_bytes = nullptr;
            break;
        }
    }
    std::free(block_bytes);
    start_image(state, desc);
}

void copy_idat(png_state *state)
{
    FILE *idat = state->input->idat;
    if (std::fflush(idat) != 0 || std::fseek(idat, 0, SEEK_SET) != 0) {
        png_fail_spool();
    }
    png_byte head[4];
    png_byte buffer[1 << 16];
    while (std::fread(head, 1, 4, idat) == 4) {
        uint32_t left = png_get_uint_32(head);
        png_write_chunk_start(state->png, reinterpret_cast<png_const_bytep>("IDAT"), left);
        while (left > 0) {
            size_t n = left < sizeof buffer ? left : sizeof buffer;
            if (std::fread(buffer, 1, n, idat) != n) {
                png_fail_spool();
            }
            png_write_chunk_data(state->png, buffer, n);
            left -= static_cast<uint32_t>(n);
        }
        png_write_chunk_end(state->png);
    }
    if (std::ferror(idat)) {
        png_fail_spool();
    }
}

// The palette image: its header and palette chunks (png_write_indexed_start),
// the IDAT chunks as coded, and the end.
void write_indexed(png_state *state, const img_desc *desc)
{
    png_write_indexed_start(state, static_cast<uint32_t>(desc->width), static_cast<uint32_t>(state->own_height));
    copy_idat(state);
    png_write_kept_chunks(state, true);
    // libpng ends only what it coded itself.
    png_write_chunk(state->png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
}

// Where an index came out as two colors: the rows as given, in true color.
void write_given(png_state *state, const img_desc *desc, row_block *block)
{
    state->indexed = false;
    start_image(state, desc);
    if (std::fflush(state->given) != 0 || std::fseek(state->given, 0, SEEK_SET) != 0) {
        png_fail_spool();
    }
    for (int32_t row = 0; row < state->own_height; row++) {
        png_byte *to = state->interlaced ? state->image_rows[row] : block->io;
        if (std::fread(to, 1, state->row_bytes, state->given) != state->row_bytes) {
            png_fail_spool();
        }
        if (!state->interlaced) {
            png_write_filtered_row(state, state->png, block->io, row == 0);
        }
    }
    if (state->interlaced) {
        png_write_image(state->png, state->image_rows);
    }
    png_write_kept_chunks(state, true);
    png_write_end(state->png, nullptr);
}

void png_write_row(img_desc *desc, row_block *block)
{
    png_state *state = state_for(desc, true);
    if (state->anim != nullptr) {
        apng_write_row(state, desc, block);
        return;
    }
    int32_t row = desc->rows_done - (desc->height - state->own_height);
    if (row < 0) {
        write_thumbnail_row(state, desc, block);
        return;
    }
    size_t n = block->width * block->depth;
    check_samples(desc, block, narrow_raw(block->samples, block->io, n, desc->bytes_per_sample));
    if (state->indexed) {
        if (std::fwrite(block->io, 1, state->row_bytes, state->given) != state->row_bytes) {
            png_fail_spool();
        }
        if (!state->mixed) {
            png_learn_colors(state, block, row, block->width);
        }
        if (desc->rows_done + 1 == desc->height) {
            if (state->mixed) {
                write_given(state, desc, block);
            } else {
                write_indexed(state, desc);
            }
        }
        return;
    }
    if (state->interlaced) {
        std::memcpy(state->image_rows[row], block->io, state->row_bytes);
        if (desc->rows_done + 1 == desc->height) {
            png_write_image(state->png, state->image_rows);
        }
    } else {
        png_write_filtered_row(state, state->png, block->io, row == 0);
    }
    if (desc->rows_done + 1 == desc->height) {
        png_write_kept_chunks(state, true);
        png_write_end(state->png, nullptr);
    }
}

void png_release(img_codec *codec)
{
    png_state *state = state_of(codec);
    if (state->png != nullptr) {
        if (state->base.writer) {
            png_destroy_write_struct(&state->png, &state->info);
        } else {
            png_destroy_read_struct(&state->png, &state->info, nullptr);
        }
    }
    apng_release(state);
    exif_picture_close(&state->thumbnail);
    release_chunks(state->chunks);
    if (state->idat != nullptr) {
        std::fclose(state->idat);
    }
    if (state->given != nullptr) {
        std::fclose(state->given);
    }
    if (state->image == nullptr) {
        std::free(state->indices);
    }
    std::free(state->pre);
    std::free(state->image_rows);
    std::free(state->image);
    std::free(state->previous_row);
    std::free(state);
}

bool png_valid(const img_desc *desc)
{
    // PNG has samples below 8 bits for gray alone.
    img_sample m = desc->max_sample;
    bool bits = m == 255 || m == 65535 || (desc->depth == 1 && (m == 1 || m == 3 || m == 15));
    return desc->depth <= 4 && bits && desc->bytes_per_sample == (m < 256 ? 1u : 2u) &&
           codec_known(desc->codec, IMG_FORMAT_PNG);
}

}  // namespace

namespace tessel_internal {

void *png_checked_malloc(size_t bytes)
{
    void *memory = std::malloc(bytes);
    if (memory == nullptr) {
        img_error("Out of memory for the PNG image");
    }
    return memory;
}

[[noreturn]] void png_read_failed(png_structp, png_const_charp message)
{
    img_error("The PNG input is damaged: %s", message);
}

// Reading turns every warning into a failure: what libpng warns of while
// reading is damage (a bad CRC, missing or extra data), and the output must
// not look whole when it is not.
void png_read_warned(png_structp png, png_const_charp message)
{
    png_read_failed(png, message);
}

[[noreturn]] void png_write_failed(png_structp, png_const_charp message)
{
    img_error("Cannot write the PNG output: %s", message);
}

void png_write_warned(png_structp, png_const_charp) {}

// Which chunks the output keeps: those that still describe it truthfully.
// Text, time, color space, profile, resolution and Exif do; so does any
// other chunk marked safe to copy (its fourth letter lower case), which by
// definition does not depend on the pixels. The rest describe pixels that
// the operation changes (sBIT, hIST, sPLT), a palette that the output no
// longer has, or an animation's frames, which apng.cpp writes anew (acTL,
// fcTL, fdAT).
bool png_keeps_chunk(const png_byte *name)
{
    static const char *const kept[] = {"tEXt", "zTXt", "iTXt", "gAMA", "cHRM", "sRGB", "iCCP",
                                       "cICP", "pHYs", "tIME", "eXIf", "bKGD"};
    for (const char *k : kept) {
        if (named(name, k)) {
            return true;
        }
    }
    return (name[3] & 0x20) != 0;
}

void png_add_chunk(png_chunks *chunks, const png_byte *name, const png_byte *data, size_t size, bool after_image)
{
    if (chunks->count == png_chunk_count_max || size > png_all_chunk_bytes_max - chunks->bytes) {
        img_error("The PNG input has more ancillary chunks than the %zu MiB or %zu chunks kept",
                  png_all_chunk_bytes_max >> 20, png_chunk_count_max);
    }
    if (chunks->count == chunks->capacity) {
        size_t capacity = chunks->capacity == 0 ? 16 : 2 * chunks->capacity;
        png_chunk *list = static_cast<png_chunk *>(std::realloc(chunks->list, capacity * sizeof(png_chunk)));
        if (list == nullptr) {
            img_error("Out of memory for the PNG image");
        }
        chunks->list = list;
        chunks->capacity = capacity;
    }
    png_chunk chunk = {};
    std::memcpy(chunk.name, name, 4);
    chunk.after_image = after_image;
    chunk.size = size;
    chunk.data = static_cast<png_byte *>(png_checked_malloc(size > 0 ? size : 1));
    if (size > 0) {
        std::memcpy(chunk.data, data, size);
    }
    chunks->list[chunks->count++] = chunk;
    chunks->bytes += size;
}

void png_translate_backgrounds(png_state *state, const png_color *palette, int entries)
{
    // bKGD comes before the image data, but may come before tRNS too. A
    // palette's bKGD index stays for a palette output; the color it names
    // is a true-color output's.
    png_chunks *chunks = state->chunks;
    size_t count = chunks->count;
    for (size_t i = 0; i < count;) {
        png_chunk *c = &chunks->list[i];
        if (!named(c->name, "bKGD")) {
            i++;
            continue;
        }
        png_byte index = c->size == 1 ? c->data[0] : 0;
        bool after = c->after_image;
        if (!translate_background(state, c, palette, entries)) {
            std::free(c->data);
            std::memmove(chunks->list + i, chunks->list + i + 1, (chunks->count - i - 1) * sizeof(png_chunk));
            chunks->count--;
            count--;
            continue;
        }
        if (state->palette) {
            c->output_kind = 2;
            png_add_chunk(chunks, reinterpret_cast<const png_byte *>("bKGD"), &index, 1, after);
            chunks->list[chunks->count - 1].output_kind = 1;
        }
        i++;
    }
}

void png_write_kept_chunks(png_state *state, bool after_image)
{
    int skipped = state->indexed ? 2 : 1;
    for (size_t i = 0; i < state->chunks->count; i++) {
        const png_chunk &chunk = state->chunks->list[i];
        if (chunk.after_image == after_image && chunk.output_kind != skipped &&
            !(state->indexed && !after_image && png_chunk_before_palette(chunk.name))) {
            png_write_chunk(state->png, chunk.name, chunk.data, chunk.size);
        }
    }
}

bool png_chunk_before_palette(const png_byte *name)
{
    static const char *const early[] = {"gAMA", "cHRM", "sRGB", "iCCP", "cICP", "sBIT"};
    for (const char *e : early) {
        if (named(name, e)) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void png_fail_spool(void)
{
    img_error("Cannot hold the PNG image data in a temporary file: %s", std::strerror(errno));
}

void png_expand_indices(const png_state *state, const png_byte *indices, size_t width, row_block *block)
{
    for (size_t x = 0; x < width; x++) {
        png_byte i = indices[x];
        png_color c = i < state->entries ? state->colors[i] : png_color{0, 0, 0};
        img_sample *to = block->samples + x * block->depth;
        to[0] = c.red;
        to[1] = c.green;
        to[2] = c.blue;
        if (block->depth == 4) {
            to[3] = state->alphas[i];
        }
    }
}

void png_start_indexed(png_state *state)
{
    state->indexed = true;
    for (uint64_t &v : state->learnt) {
        v = uint64_t{1} << 32;
    }
}

void png_learn_colors(png_state *state, const row_block *block, int32_t row, size_t width)
{
    const png_state *input = state->input;
    if (input->indices_row != row) {
        state->mixed = true;
        return;
    }
    // Each index's color and alpha as one number, bit 32 set while no
    // pixel has shown it: one comparison a pixel.
    uint64_t *learnt = state->learnt;
    const img_sample *c = block->samples;
    const png_byte *indices = input->indices;
    bool alpha = block->depth == 4;
    for (size_t x = 0; x < width; x++, c += block->depth) {
        png_byte i = indices[x];
        uint64_t v = c[0] | c[1] << 8 | c[2] << 16 | (alpha ? c[3] : 255u) << 24;
        if (learnt[i] == v) {
            continue;
        }
        if (learnt[i] >> 32 == 0 || i >= input->entries) {
            state->mixed = true;
            return;
        }
        learnt[i] = v;
    }
}

void png_write_indexed_start(png_state *state, uint32_t width, uint32_t height)
{
    const png_state *input = state->input;
    png_structp png = state->png;
    png_color colors[256];
    png_byte alphas[256];
    int alpha_count = 0;
    for (int i = 0; i < input->entries; i++) {
        uint64_t v = state->learnt[i];
        bool seen = v >> 32 == 0;
        colors[i] = seen ? png_color{static_cast<png_byte>(v), static_cast<png_byte>(v >> 8),
                                     static_cast<png_byte>(v >> 16)}
                         : input->colors[i];
        alphas[i] = seen ? static_cast<png_byte>(v >> 24) : input->alphas[i];
        alpha_count = alphas[i] != 255 ? i + 1 : alpha_count;
    }
    png_set_IHDR(png, state->info, width, height, input->input_bit_depth, PNG_COLOR_TYPE_PALETTE,
                 input->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, state->info, colors, input->entries);
    if (alpha_count > 0) {
        png_set_tRNS(png, state->info, alphas, alpha_count, nullptr);
    }
    png_write_info_before_PLTE(png, state->info);
    for (size_t i = 0; i < state->chunks->count; i++) {
        const png_chunk &chunk = state->chunks->list[i];
        if (!chunk.after_image && chunk.output_kind != 2 && png_chunk_before_palette(chunk.name)) {
            png_write_chunk(png, chunk.name, chunk.data, chunk.size);
        }
    }
    png_write_info(png, state->info);
    png_write_kept_chunks(state, false);
}

void png_write_to_stream(png_state *state)
{
    png_set_write_fn(state->png, state, write_bytes, flush_nothing);
}

void png_set_coding(png_structp png)
{
    // Measured on photographs: each row filtered by libpng's choice of the
    // five filters, then run-length coding only, is as small as zlib's
    // default matching (level 6) after the same filters and four times as
    // fast; the filters leave few long matches for it to find.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_compression_strategy(png, Z_RLE);
}

void png_start_filter_choice(png_state *state, int bit_depth, int32_t width, uint32_t pixel_bytes)
{
    std::free(state->previous_row);
    state->previous_row = nullptr;
    if (bit_depth >= 8 && width > 1) {
        // Each row's filter is chosen here, by libpng's own rule, and libpng
        // filters it once: its heuristic tries all five on every row, a
        // third of the time it takes. Rows below 8 bits are packed inside
        // libpng, and an image one pixel wide has fewer filters to choose
        // from there; both keep libpng's choice.
        state->previous_row = static_cast<png_byte *>(std::calloc(state->row_bytes, 1));
        if (state->previous_row == nullptr) {
            img_error("Out of memory for the PNG image");
        }
        state->pixel_bytes = pixel_bytes;
    }
}

void png_write_filtered_row(png_state *state, png_structp png, png_byte *io, bool first)
{
    if (state->previous_row == nullptr) {
        png_write_row(png, io);
        return;
    }
    // The first row is left to libpng, whose choice is the same, so
    // that it makes the room the other filters need for later rows.
    if (!first) {
        static const int masks[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                     PNG_FILTER_PAETH};
        int filter = png_filter::choose(io, state->previous_row, state->row_bytes, state->pixel_bytes);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, masks[filter]);
    }
    png_write_row(png, io);
    std::memcpy(state->previous_row, io, state->row_bytes);
}

const format_codec png_codec = {
    IMG_FORMAT_PNG, IMG_FORMAT_PNG, png_read_header, png_valid, raw_io_bytes, png_write_header, png_read_row, png_write_row, png_release, nullptr, nullptr,
};

}  // namespace tessel_internal
