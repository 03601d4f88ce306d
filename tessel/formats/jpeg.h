// What the files of the JPEG codec share: the input read at positions, the
// images a file holds beside its primary one (an MPF index, an Exif
// thumbnail, what follows), and the optimal Huffman coder.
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

// ---- The input at positions (jpeg_parts.cpp) ---------------------------------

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

// ---- JPEG's optimal Huffman tables (jpeg_huffman.cpp) ----------------------------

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
