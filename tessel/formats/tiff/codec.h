// What the files of the TIFF codec share: the codec's state, a page as
// learned from the input, the directory entries copied raw, and the
// operations each file offers the others.
#pragma once

#include "tessel/internal.h"

#include <cstdio>
#include <tiffio.h>

namespace tessel_internal {

// SubIFDs of SubIFDs are read this many deep at most.
constexpr int sub_depth_max = 4;

// A strip of separate planes, or a row of tiles, is held whole.
constexpr uint64_t held_bytes_max = uint64_t{1} << 30;

// ---- TIFF's strips, decoded a row at a time (strips.cpp) ----------------

struct tiff_strip_decoder;
tiff_strip_decoder *tiff_strip_decoder_new(void);
// Starts on the strip of bytes coded bytes at offset in file, LZW (old
// style too) or Deflate.
bool tiff_strip_decoder_start(tiff_strip_decoder *d, FILE *file, uint64_t offset, uint64_t bytes, bool deflate);
// The next row's bytes as decompressed, before any predictor; fails on damage.
void tiff_strip_decoder_row(tiff_strip_decoder *d, unsigned char *out, size_t bytes);
void tiff_strip_decoder_free(tiff_strip_decoder *d);

// ---- The directory entries that are copied raw -------------------------------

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

// What the copies of tags take, freed with the state that made it,
// however the run ends.
struct tag_memory {
    void **blocks;
    size_t count;
    size_t capacity;
};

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
    bool webp_lossless;     // WebP strips or tiles coded losslessly (VP8L)
    int deflate_level;      // Deflate: the level its zlib header names, or 0
    double lerc_max_error;  // LERC: the maximum error its first blob names
    int lerc_added;         // LERC: the compression after it (LercParameters)
    uint64_t directory_offset;
    int parent;             // the page whose SubIFD this is, or -1 for a page of the main chain
    int previous;           // the SubIFD whose next-directory field names this one, or -1
    raw_directory kept;     // the tags copied raw
};

struct tiff_state {
    img_codec base;  // first, so that the registry's pointer is the state's
    TIFF *tif;
    FILE *file;        // the file libtiff works on
    bool own_file;     // a spool or the output's temporary file, closed here
    bool in_place;     // writer: the output file itself, opened again
    tiff_layout layout;
    tiff_page *pages;   // depth first: each page of the main chain, then its SubIFDs
    int page_count;
    int page_capacity;
    uint64_t *subs[sub_depth_max];  // reader: the SubIFD offsets of the pages being learnt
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
    // Uncompressed contiguous strips: rows read, or packed to be written,
    // a run of them at a time, past libtiff's own copy of each.
    unsigned char *run;
    size_t run_capacity;
    uint64_t run_at;    // reader: where run[0] lies in the file
    size_t run_bytes;   // reader: bytes read; writer: bytes packed
    uint32_t run_strip; // writer: the strip they belong to
    tiff_strip_decoder *strips;  // reader: LZW and Deflate strips, a row at a time
    bool libtiff_rows;           // reader: the page's strips are libtiff's to decode
    uint64_t all_tag_bytes;
    const char *where;
    tag_memory tags;    // every copy of a tag or directory
    void *strip;        // writer: a mask's strip on its way through
    bool noted;         // libtiff reported an error, or a warning that matters
    char message[700];  // the first such report
    // A palette page stays one (reader): the indices of the row last read,
    // and which row of which page they are.
    uint16_t *indices;
    int indices_page;
    uint32_t indices_row;
    // The writer's side: each index's new color, learnt from the page's
    // rows, which are held too, for a page in RGB where an index came out
    // as two colors.
    bool kept_palette;
    bool mixed;
    bool *seen;
    uint16_t *new_map[3];
    FILE *given;
    unsigned char *given_row;
    // The JPEG thumbnail of Photoshop's image resources (tag 34377), its
    // rows after every page's; the reader's tag, which the writer's new
    // block (malloc'd) replaces.
    exif_picture thumbnail;
    raw_entry *resources;
    unsigned char *new_resources;
};

// ---- Files and libtiff's reports (files.cpp) -----------------------------

// Ends the run with the first error or warning libtiff reported, if any.
void tiff_settle(const tiff_state *state);
// libtiff on state's file, in mode; its reports go to state.
TIFF *tiff_open(tiff_state *state, const char *mode);
uint64_t tiff_size_of(FILE *file);
// stream itself where it is a regular file, else a temporary copy of it
// (start and got: the bytes already read); own says which.
FILE *tiff_seekable_input(img_stream stream, const unsigned char *start, size_t got, bool *own);
FILE *tiff_output_in_place(img_stream stream);
void tiff_copy_out(tiff_state *state);

// ---- Tags copied raw (tags.cpp) -----------------------------------------

void tiff_tag_free_all(tag_memory *m);
// bytes at offset of file, or the end of the run as damage.
void tiff_read_at(FILE *file, uint64_t offset, void *data, size_t bytes);
raw_directory tiff_read_directory(tag_memory *memory, FILE *file, const tiff_layout *layout, uint64_t offset,
                                  uint64_t *all_bytes, bool (*keep)(uint16_t));
// The next-directory field of the directory at offset.
uint64_t tiff_next_directory(FILE *file, const tiff_layout *layout, uint64_t offset);
// The tags that are copied, not rebuilt by libtiff.
bool tiff_keep_copied(uint16_t tag);
void tiff_merge_tags(tiff_state *writer);

// ---- Pages (pages.cpp) --------------------------------------------------

void tiff_learn_page(tiff_state *state, int index, tiff_page *page);
void tiff_check_striles(tiff_state *state, const tiff_page *page, int n);
// Whether the current page's first strip or tile of WebP is lossless.
bool tiff_webp_lossless(tiff_state *state, const tiff_page *page);
// The zlib level the current page's first Deflate strip or tile names in
// its header (FLEVEL: fastest, fast, default, best), or 0.
int tiff_deflate_level(tiff_state *state, const tiff_page *page);
// The maximum error the current page's first LERC blob was coded with (0,
// lossless, where it cannot be read), and the compression after LERC's.
double tiff_lerc_max_error(tiff_state *state, const tiff_page *page, int *added);

// ---- Rows (rows.cpp) ----------------------------------------------------

uint32_t tiff_planes_of(const tiff_page *page);
// Whether the page's strips are read and written whole (separate planes,
// small Deflate strips), rather than a row at a time.
bool tiff_strips_held(TIFF *tif, const tiff_page *page);
void tiff_release_held(tiff_state *state);
void tiff_hold_for_page(tiff_state *state, const tiff_page *page);
// Makes page index libtiff's current directory, by its offset (a SubIFD
// has no number); false where libtiff cannot read it.
bool tiff_go_to_page(tiff_state *state, int index);
void tiff_set_input_page(tiff_state *state, int index);
void tiff_open_input_page(tiff_state *state, int index);
void tiff_read_held(tiff_state *state, const tiff_page *page, uint32_t r);
void tiff_read_page_row(tiff_state *state, const tiff_page *page, uint32_t r, unsigned char *io, img_sample *samples,
                        uint32_t width);
void tiff_write_page_row(tiff_state *state, const tiff_page *page, uint32_t r, const img_desc *desc, row_block *block);

}  // namespace tessel_internal
