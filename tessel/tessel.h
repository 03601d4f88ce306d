// tessel: reading and writing P1 to P7, PNG, JPEG, TIFF, WebP, HEIF, AVIF, GIF, JPEG XL, JPEG 2000, BMP and ICO images one row at a time,
// table-driven option parsing, and one road for every failure.
//
// Every operation either succeeds or reports through img_error, which ends
// the process; no result needs testing.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#define TESSEL_VERSION "1.0.0"

// ---- Samples and rows --------------------------------------------------

typedef uint32_t img_sample;    // 0 to the image's max_sample, or above in a damaged file
typedef img_sample *img_tuple;  // the depth samples of one pixel
typedef img_tuple *img_row;     // width tuples, one per column
typedef FILE *img_stream;       // an open standard I/O stream

// ---- Image description -------------------------------------------------

// Encodings: P1 to P7 named by the magic number that opens the file.
enum img_format : int32_t {
    IMG_FORMAT_P1 = 1,  // plain bitmap
    IMG_FORMAT_P2 = 2,  // plain grayscale
    IMG_FORMAT_P3 = 3,  // plain color
    IMG_FORMAT_P4 = 4,  // raw bitmap
    IMG_FORMAT_P5 = 5,  // raw grayscale
    IMG_FORMAT_P6 = 6,  // raw color
    IMG_FORMAT_P7 = 7,  // raw, any depth, with a tuple type
    IMG_FORMAT_PNG = 8,   // gray, gray + alpha, RGB, RGBA; 1 to 16 bits
    IMG_FORMAT_JPEG = 9,  // gray, RGB or CMYK ink, 8 bits
    IMG_FORMAT_TIFF = 10, // any samples per pixel, 1 to 32 bits; every page, one after another
    IMG_FORMAT_WEBP = 11, // RGB or RGBA, 8 bits; every frame, one after another
    IMG_FORMAT_HEIF = 12, // HEIF or AVIF: RGB or RGBA, 8, 10 or 12 bits; the primary image
    IMG_FORMAT_GIF = 13,  // RGB, 8 bits, the colors its indices name; every frame, one after another
    IMG_FORMAT_JXL = 14,  // JPEG XL: gray or RGB, with alpha, 1 to 16 bits; every frame, one after another
    IMG_FORMAT_JP2 = 15,  // JPEG 2000, a codestream or a JP2 file: 1 to 4 components of 1 to 16 bits
    IMG_FORMAT_BMP = 16,  // RGB, 8 bits, or bit fields of 1 to 16 bits with alpha; rows as stored
    IMG_FORMAT_ICO = 17,  // ICO or CUR: RGBA, 8 bits; every entry, one after another
};

// A PNG, JPEG or TIFF codec's state: the library's decoder or encoder, and what
// the writer copies from the input. Opaque; img_close releases it.
struct img_codec;

enum { IMG_TUPLE_TYPE_MAX = 255 };  // longest tuple type kept, in bytes

// One image: what a row operation needs to read or write it. A copy with
// another stream describes the same image on that stream.
struct img_desc {
    img_stream stream;
    img_format format;
    int32_t height;
    int32_t width;
    uint32_t depth;               // samples per pixel
    img_sample max_sample;        // 1 to 65535; TIFF up to 4294967295
    uint32_t bytes_per_sample;    // raw, PNG, JPEG, TIFF: 1 below 256, 2 below 65536, else 4; 0 for plain and bitmaps
    int32_t rows_done;            // rows read or written so far through this description
    char tuple_type[IMG_TUPLE_TYPE_MAX + 1];  // P7 only; empty elsewhere
    img_codec *codec;             // PNG, JPEG and TIFF; null for P1 to P7
};

// ---- Options -----------------------------------------------------------

enum opt_kind : int32_t {
    OPT_KIND_END = 0,    // last entry of a table; only kind is read
    OPT_KIND_FLAG = 1,   // no value
    OPT_KIND_INT = 3,    // int32_t: optional sign, decimal digits
    OPT_KIND_UINT = 4,   // uint32_t: decimal digits, no sign
    OPT_KIND_FLOAT = 7,  // float: decimal, with sign, fraction and exponent; finite
};

struct opt_entry {
    char short_name;         // matched as "-x" exactly; 0 for none
    const char *long_name;   // matched with one or two hyphens, or by an unambiguous prefix
    opt_kind kind;
    void *value_ptr;         // where the value goes, as the kind's type; null for a flag
    unsigned *given_ptr;     // set to the number of times the option was given
    unsigned flags;          // reserved, 0
};

struct opt_parse_spec {
    unsigned char reserved_a;  // reserved, 0
    unsigned char reserved_b;  // reserved, 0
    const opt_entry *table;    // ends with an OPT_KIND_END entry
};

// ---- Start-up and failure ----------------------------------------------

// Call first. Keeps the program's name for messages, makes sure that
// descriptors 0 to 2 are open, so no file opened later takes their place,
// and gives standard input and output buffers of 128 KiB.
void img_init(int *argc, char **argv);

// Parses and removes the options of spec->table from argv, lowering *argc and
// leaving the program name first and the other arguments in order behind it.
// "--" ends the options; "-" is an argument. Writes every given-counter and
// stores each value given. An unknown, ambiguous or malformed option fails.
void opt_parse(int *argc, char **argv, const opt_parse_spec *spec, size_t spec_size, unsigned flags);

// Writes "program: message" and a newline to standard error and exits with
// status 1. The format is printf's, with no line end.
[[noreturn]] [[gnu::format(printf, 1, 2)]] void img_error(const char *format, ...);

// For test harnesses only: while target is not null, img_error keeps the
// message (img_last_error) and jumps there instead of ending the process.
void img_error_jump_to(std::jmp_buf *target);
const char *img_last_error(void);

// ---- Streams -----------------------------------------------------------

// Opens a file for reading; "-" is standard input. Fails with the system's reason.
img_stream img_open_read(const char *spec);

// Closes a stream, releasing the codec state of any image on it. On
// standard output it first flushes and fails if any output was lost.
void img_close(img_stream stream);

// ---- Headers -----------------------------------------------------------

// Reads the header from stream into *desc (desc_size must be sizeof(img_desc));
// desc->stream becomes stream. The format is told by the first bytes, so a
// pipe works as well as a file. Fails on an unknown format, a malformed
// header, or PNG, JPEG or TIFF where the library was built without it. A
// TIFF's pages are one image, one after another, as wide as the widest; a
// TIFF from a pipe is first copied to a temporary file.
void img_read_header(img_stream stream, img_desc *desc, size_t desc_size);

// Writes the header that *desc describes to desc->stream. A copy of a PNG,
// JPEG or TIFF input's description makes desc->codec the writer's own
// state, which keeps the input's chunks, markers or tags and coding.
void img_write_header(img_desc *desc);

// Rows come in the order the file stores them: a BMP of positive height
// bottom row first. Asked after img_read_header and before the first row,
// has a picture stored bottom-up give its rows top-down instead: from a
// file by reading each run of rows at its place, from a pipe through a
// temporary file of its pixels (an RLE picture's indices decoded into
// one), never the whole picture in memory. Returns true where the order
// changed, false (and nothing changes) for every picture stored top-down
// or of another format. A copy of the description still writes the
// file's stored order, turning the rows it is handed round through a
// temporary file.
bool img_rows_top_down(img_desc *desc);

// ---- Rows --------------------------------------------------------------

// A row for *desc: width tuples of depth samples, back to back in column
// order, so row[0] addresses all width x depth samples; the tuple pointers
// are not to be changed. Fails, without trying, if the row is too large.
img_row img_alloc_row(const img_desc *desc);

// Reads the next row of *desc into row, which img_alloc_row made for it.
// Fails at the end of input or on a malformed sample, naming the row. Plain
// rasters are buffered: one is read to its end before another is begun.
void img_read_row(img_desc *desc, img_row row);

// Writes row as the next row of *desc. Fails on a sample above max_sample or
// when the stream refuses the bytes. PNG, JPEG and TIFF are finished with
// their last row; a baseline JPEG reaches the stream only then, its symbols
// having been kept in a temporary file until its Huffman tables are made,
// and so does a TIFF written to anything but a regular file.
void img_write_row(img_desc *desc, img_row row);

// Releases a row from img_alloc_row.
void img_free_row(img_row row);
