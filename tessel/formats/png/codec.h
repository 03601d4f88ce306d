// What the files of the PNG codec share: the codec's state, the chunks the
// output keeps, libpng's error routes and the row writer with tessel's
// filter choice, for still images (codec.cpp) and animations (apng.cpp).
#pragma once

#include "tessel/internal.h"

#include <png.h>

namespace tessel_internal {

// A chunk of the input that the output keeps, as its bytes.
struct png_chunk {
    png_byte name[5];
    bool after_image;  // after the image data in the input, and so in the output
    int output_kind;   // 0: every output; 1: a palette one alone (hIST, bKGD's
                       // index); 2: a true-color one alone (bKGD's color)
    size_t size;
    png_byte *data;
};

// The kept chunks, shared by the reader that found them and the writer
// that copies them; freed with the last of the two.
struct png_chunks {
    png_chunk *list;
    size_t count;
    size_t capacity;
    size_t bytes;
    int users;
};

// What a small file may make the reader hold in chunks: enough for any
// real profile, text or Exif block, never gigabytes.
constexpr size_t png_chunk_bytes_max = size_t{16} << 20;
constexpr size_t png_all_chunk_bytes_max = size_t{32} << 20;
constexpr size_t png_chunk_count_max = 4096;

// An interlaced image is held whole, by the reader and by the writer.
constexpr size_t png_interlaced_image_bytes_max = size_t{2} << 30;

struct apng_state;

struct png_state {
    img_codec base;  // first, so that the registry's pointer is the state's
    png_structp png;
    png_infop info;
    png_chunks *chunks;
    const char *where;        // reader: what a short read was in the middle of
    bool reading_end;         // reader: past the image data
    bool palette;             // reader: the input has a palette
    bool gray_expanded;       // reader: gray below 8 bits made 8-bit by its tRNS
    int input_bit_depth;
    bool interlaced;
    size_t row_bytes;
    png_byte *image;          // interlaced: every row, rows_done of them filled
    png_bytep *image_rows;
    png_byte *previous_row;   // writer: the row above, where tessel chooses the filters
    size_t pixel_bytes;
    png_byte *pre;            // reader: the chunks before the image data, read to tell an animation
    size_t pre_size;
    size_t pre_at;
    apng_state *anim;         // an animation's frames, where the input is one
    exif_picture thumbnail;   // the eXIf chunk's JPEG thumbnail, whose rows come first
    int32_t own_height;       // of the PNG image, without the thumbnail's rows
    png_state *input;         // writer: the reader's state
    // A palette image stays one (the reader's side): its indices, a row at
    // a time, the palette and tRNS alpha that make them colors, and the
    // IDAT chunks spooled as they pass, to be copied as coded.
    png_byte *indices;
    int32_t indices_row;      // which row of the image indices holds
    png_color colors[256];
    png_byte alphas[256];
    int entries;
    FILE *idat;               // each IDAT's length and data
    png_byte tee_head[8];     // the chunk being read: its header, then how much is left
    int tee_head_got;
    uint64_t tee_left;        // of its data and CRC
    bool tee_in_idat;
    // The writer's side: each index's new color, learnt from the rows,
    // and the rows as given, for an output in true color where one index
    // came out as two colors.
    bool indexed;
    bool mixed;
    int32_t mixed_row;        // an animation's first row held in given
    uint64_t learnt[256];     // each index's color and alpha; bit 32 while unseen
    FILE *given;
};

// ---- Still images and what animations share with them (codec.cpp) ---------------

void *png_checked_malloc(size_t bytes);
[[noreturn]] void png_read_failed(png_structp png, png_const_charp message);
void png_read_warned(png_structp png, png_const_charp message);
[[noreturn]] void png_write_failed(png_structp png, png_const_charp message);
void png_write_warned(png_structp png, png_const_charp message);
// Whether the output keeps a chunk of this name.
bool png_keeps_chunk(const png_byte *name);
// A kept chunk's copy, within the limits of what is kept.
void png_add_chunk(png_chunks *chunks, const png_byte *name, const png_byte *data, size_t size, bool after_image);
// The kept chunks before or after the image data that the output takes
// (a palette output's or a true-color one's); for a palette output, those
// before the image data but the ones that must precede PLTE.
void png_write_kept_chunks(png_state *state, bool after_image);
// Whether a chunk must come before PLTE: what says how colors are read.
bool png_chunk_before_palette(const png_byte *name);
// The kept bKGD made true of the output (a palette index becomes its color,
// an expanded gray is scaled), or dropped where it names no entry.
void png_translate_backgrounds(png_state *state, const png_color *palette, int entries);
// The output's chunks start: libpng writes to the state's stream.
void png_write_to_stream(png_state *state);
// libpng set up to code rows as tessel does: each row's filter chosen by
// libpng's own rule, then run-length coding.
void png_set_coding(png_structp png);
// Room for choosing each row's filter where tessel chooses it (8 bits and
// more, wider than a pixel); the writer's previous_row stays null else.
void png_start_filter_choice(png_state *state, int bit_depth, int32_t width, uint32_t pixel_bytes);
// Writes one row of io; first where it is the first row of its image.
void png_write_filtered_row(png_state *state, png_structp png, png_byte *io, bool first);

// A palette image or animation that stays one (the writer's side of the
// palette rule): each index's new color learnt from the rows, the rows as
// given held in a temporary file for a true-color output where an index
// comes out as two colors (an animation's from that row on: the rows
// before are its indices decoded again, in the colors learnt).
[[noreturn]] void png_fail_spool(void);
// A row of indices as the colors and alpha they name; an index past the
// palette as black, as libpng gives it.
void png_expand_indices(const png_state *state, const png_byte *indices, size_t width, row_block *block);
void png_start_indexed(png_state *state);
// What the first width pixels of a row say of each index's new color: one
// color an index, or state->mixed. Rows must come as the reader's did,
// each after it was read.
void png_learn_colors(png_state *state, const row_block *block, int32_t row, size_t width);
// IHDR as the input's (of this size), what must precede PLTE, PLTE and
// tRNS of the new colors (entries no pixel uses as they were), and the
// other chunks before the image data.
void png_write_indexed_start(png_state *state, uint32_t width, uint32_t height);

// ---- Animated PNG (apng.cpp) -----------------------------------------------------

// Whether the chunks before the image data (whole chunks, from IHDR on)
// announce an animation: acTL.
bool apng_announced(const png_byte *chunks, size_t size);
// The animation's description, from the chunks before the image data in
// state->pre and the rest of the stream.
void apng_read_header(png_state *state, img_desc *desc);
void apng_read_row(png_state *state, const img_desc *desc, row_block *block);
void apng_write_header(png_state *state, png_state *input, img_desc *desc);
void apng_write_row(png_state *state, const img_desc *desc, row_block *block);
void apng_release(png_state *state);

}  // namespace tessel_internal
