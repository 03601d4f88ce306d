// What the files of the JPEG codec share: the input read at positions, the
// images a file holds beside its primary one (an MPF index, an Exif
// thumbnail, what follows), the codec's state, and the optimal Huffman
// coder.
#pragma once

#include "tessel/internal.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace tessel_internal {

// What one file may make the library track: images of an MPF index, and
// the decoded size of an Exif thumbnail, which the writer holds.
constexpr int jpeg_images_max = 64;
constexpr uint64_t jpeg_thumbnail_bytes_max = uint64_t{16} << 20;

// What libjpeg may hold for one image: a progressive image
// keeps every coefficient, 2 bytes a sample, and a header can claim
// 65500 x 65500; that fails at this cap instead of swapping.
constexpr long jpeg_memory_max = 2L << 30;
constexpr size_t jpeg_io_buffer_bytes = size_t{1} << 16;

// ---- The input at positions (parts.cpp) ---------------------------------

// Position p of the input lies at offset origin + p of file.
struct jpeg_input {
    FILE *file;
    int64_t origin;
    uint64_t size;  // known where the input can be read at positions
    bool positioned;
};

// bytes at position, or the run ends as damage: what names the part read.
void jpeg_input_read(const jpeg_input *in, uint64_t position, void *data, size_t bytes, const char *what);
// [from, to) of the input to out, in pieces.
void jpeg_input_copy(const jpeg_input *in, uint64_t from, uint64_t to, FILE *out);

// ---- An image's extent, read without decoding ----------------------------------

struct jpeg_extent {
    uint64_t end;  // just past its end-of-image marker
    uint32_t width;
    uint32_t height;
    int components;
    bool gain_map;  // its own XMP calls it one
};

// The image at start (of in, or of memory where in is null), up to its
// end-of-image marker before limit; false where no start-of-image marker is
// at start. A structure that breaks off ends the run, naming what.
bool jpeg_scan_image(const jpeg_input *in, const unsigned char *memory, uint64_t start, uint64_t limit,
                     jpeg_extent *extent, const char *what);

// ---- The MPF index ---------------------------------------------------------

struct jpeg_mpf_entry {
    uint32_t attribute;  // flags, format and type
    uint32_t size;
    uint32_t offset;  // from the MPF header; 0 for the primary image
};

struct jpeg_mpf {
    int count;
    bool big_endian;
    size_t entries_at;  // of the first entry, within the segment's data
    jpeg_mpf_entry entries[jpeg_images_max];
};

// The index of an APP2 segment's data; false where it is not an MPF index.
// An index that lies ends the run as damage.
bool jpeg_mpf_read(const unsigned char *data, size_t size, jpeg_mpf *mpf);
// The entries' sizes and offsets into the segment's data.
void jpeg_mpf_write(unsigned char *data, const jpeg_mpf *mpf);
// Whether an entry's type says it is a picture of the scene: a preview or
// a view of a multi-frame image, coded as JPEG.
bool jpeg_mpf_is_picture(uint32_t attribute);

// ---- XMP ---------------------------------------------------------------------

// The semantic of item (from 0, the primary) of an XMP container
// directory; false where the directory has no such item or it says none.
bool jpeg_xmp_item_semantic(const unsigned char *xmp, size_t size, int item, char *semantic, size_t room);
// A copy of xmp (malloc'd) with item's Item:Length set to length, taking
// its digits from the packet's padding where there is some.
unsigned char *jpeg_xmp_with_length(const unsigned char *xmp, size_t size, int item, uint64_t length,
                                    size_t *new_size);

// ---- The codec's state: the reader (codec.cpp) and the writer (write.cpp) ----

struct jpeg_symbols;

// A part of the file in file order: the primary image, or an image of its
// MPF index, transformed or kept as it is.
struct jpeg_part {
    uint64_t start;
    uint64_t end;
    int entry;  // in the MPF index
    bool transformed;
    jpeg_extent extent;
};

// A picture of the tall image: the primary (part 0), the Exif thumbnail
// (part -1), the Photoshop thumbnail (jpeg_photoshop_part) or a
// transformed part.
constexpr int jpeg_photoshop_part = -2;
struct jpeg_picture {
    int part;
    uint32_t width;
    uint32_t height;
};

struct jpeg_state {
    img_codec base;  // first, so that the registry's pointer is the state's
    jpeg_error_mgr errors;
    bool started;  // jpeg_create_* was called
    jpeg_decompress_struct in;
    jpeg_compress_struct out;
    jpeg_source_mgr source;
    jpeg_destination_mgr destination;
    const char *where;
    const char *name;  // of the picture being read, in messages

    // Reader: the input, and what the file holds.
    jpeg_input input;
    FILE *spool;           // a pipe's rest, where the input has further images
    uint64_t fed;          // bytes handed to libjpeg from input.file
    uint64_t bounded_end;  // of a further image's bytes, where it is read
    bool bounded;
    int marker_state;  // the header's segments, followed as libjpeg is fed
    uint32_t marker_left;
    int marker_code;
    int app2_count;
    uint64_t app2_at[jpeg_images_max];
    bool header_seen;
    uint64_t header_end;
    jpeg_part parts[jpeg_images_max];
    int part_count;
    jpeg_picture pictures[jpeg_images_max + 2];  // the images of the index and two thumbnails
    int picture_count;
    int picture;
    uint32_t picture_row;
    int exif_marker;  // among the primary's saved markers, or -1
    int xmp_marker;
    int mpf_marker;
    unsigned char *exif;  // the Exif APP1's data, from its name on
    size_t exif_size;
    unsigned char *xmp;
    size_t xmp_size;
    unsigned char *mpf_data;
    size_t mpf_size;
    jpeg_mpf mpf;
    uint64_t mpf_base;
    exif_thumbnail thumbnail;
    int psd_marker;       // the Photoshop APP13, or -1
    int psd_segments;     // more than one where its resources run on into the next
    unsigned char *psd;   // its data, from its name on
    size_t psd_size;
    psd_thumbnail psd_where;
    bool assembled;  // the output is put together once every picture is in
    uint64_t last_end;      // of the last image: what follows is kept
    const JOCTET *rest;     // a pipe's bytes after the primary, in buffer
    size_t rest_bytes;
    bool writer_attached;  // a writer takes the pictures' tables and markers
    bool finish_pending;   // from it, before the picture is finished
    bool inverted;         // reader: the picture being read, as jpeg_inverted says

    // Writer.
    jpeg_state *reader;
    FILE *first_pass;  // the headers, with libjpeg's standard tables in place of the optimal ones
    FILE *symbol_file; // the scan's symbols
    jpeg_symbols *symbols;
    FILE *target;      // where the picture being written goes
    FILE *encoded[jpeg_images_max];  // each transformed part's output; [0] the primary's
    unsigned char *thumbnail_rows;
    unsigned char *new_exif;
    size_t new_exif_size;
    unsigned char *new_psd;
    size_t new_psd_size;
    // What the writer's last steps make, held here so that a failure on
    // the way frees it with the state.
    unsigned char *new_thumbnail;
    unsigned char *new_xmp;
    unsigned char *new_mpf;
    JOCTET buffer[jpeg_io_buffer_bytes];
};

jpeg_state *jpeg_state_new(img_stream stream, bool writer);
// The state of a libjpeg object of the codec's.
jpeg_state *jpeg_state_of(j_common_ptr common);
// Reads the current picture to its end, once its last row is in and the
// writer has taken its tables and markers, which libjpeg then frees.
void jpeg_finish_reading(jpeg_state *reader);
unsigned char *jpeg_copy_of(const unsigned char *data, size_t size);
void jpeg_close_file(FILE **file);
// The samples libjpeg reads and writes for a picture of that many: gray,
// RGB, or CMYK (YCCK files converted by libjpeg both ways).
J_COLOR_SPACE jpeg_color_space_of(uint32_t components);
// Whether in's CMYK is stored inverted (0 = full ink), as the Adobe
// marker that Photoshop writes with it says; the samples are ink amounts
// either way.
bool jpeg_inverted(const jpeg_decompress_struct *in);
void jpeg_invert(unsigned char *samples, size_t n);
void jpeg_writer_start(img_desc *desc);
void jpeg_writer_row(img_desc *desc, row_block *block);

// ---- The Photoshop thumbnail (photoshop.cpp) ----------------------------------

constexpr char jpeg_photoshop_name[] = "Photoshop 3.0";  // with its 0, an APP13's first bytes

// Adds the Photoshop thumbnail as a picture where the primary's APP13 has
// one that can join it (gray or color, as the primary).
void jpeg_learn_photoshop(jpeg_state *state);
// The thumbnail's JPEG bytes, in the reader's copy of the segment.
const unsigned char *jpeg_photoshop_jpeg(const jpeg_state *state);
// Red and blue of pixels swapped: the old resource's order, both ways.
void jpeg_swap_blue(unsigned char *samples, size_t pixels);
// The writer's new APP13 data with jpeg as the thumbnail; false where it
// would pass room bytes.
bool jpeg_photoshop_segment(jpeg_state *state, const jpeg_state *input, const unsigned char *jpeg, size_t bytes,
                            size_t room);

// ---- JPEG's optimal Huffman tables (huffman.cpp) ----------------------------

// The symbols of a baseline JPEG's one scan, counted and kept in a file.
struct jpeg_symbols;

// Takes over out's Huffman coding, once jpeg_start_compress has set up the
// scan: every block's symbols go to file (empty, open for reading and
// writing), and out's own output gets the headers only.
jpeg_symbols *jpeg_symbols_start(jpeg_compress_struct *out, FILE *file);

// Writes the image to out: the headers libjpeg wrote to headers (a file,
// read from its start) with optimal Huffman tables made from the counts,
// as libjpeg's optimize_coding makes them, and the scan coded with them.
void jpeg_write_optimized(FILE *headers, jpeg_symbols *symbols, FILE *out);
void jpeg_symbols_free(jpeg_symbols *symbols);

}  // namespace tessel_internal
