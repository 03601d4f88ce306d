// What the library's files share and its users never see.
#pragma once

#include "tessel/tessel.h"

namespace tessel_internal {

// The buffer of every image stream, in place of stdio's default (the file
// system's block, 4 KiB on most): a raw image moves in reads and writes of
// 128 KiB, and plain text is read as many bytes at a time.
constexpr size_t stream_buffer_bytes = size_t{1} << 17;

// White space as the format defines it.
inline bool is_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// A whole string of decimal digits, at least one. Sets *value, or limit + 1
// for anything larger (limit stays below 2^60); returns false for anything
// that is not digits.
bool parse_decimal(const char *text, uint64_t limit, uint64_t *value);

// Ends the process for a read that came up short, saying whether the input
// ended or failed, and where.
[[noreturn]] void fail_read(img_stream stream, const char *where);

// Ends the process for a write that failed.
[[noreturn]] void fail_write(void);

// The whole input, the got bytes at start included, at most max bytes; the
// caller frees it. For libraries that decode a picture from memory.
unsigned char *read_whole(img_stream stream, const unsigned char *start, size_t got, uint64_t max,
                          const char *name, size_t *size);

// A number of bytes bytes (at most 4) in the given order, and the reverse
// for 4 bytes: TIFF-like structures (Exif, MPF) come in either.
inline uint32_t get_ordered(const unsigned char *p, size_t bytes, bool big_endian)
{
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; i++) {
        v |= static_cast<uint32_t>(p[big_endian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    }
    return v;
}

inline void put_ordered32(unsigned char *p, uint32_t v, bool big_endian)
{
    for (size_t i = 0; i < 4; i++) {
        p[big_endian ? 3 - i : i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// ---- Exif blocks, in every format that carries one ---------------------

// Where an Exif block's JPEG thumbnail lies: its bytes, and the places of
// the two IFD1 fields that name them, within the block's TIFF data.
struct exif_thumbnail {
    size_t offset;
    size_t length;
    size_t offset_field;
    size_t length_field;
    bool big_endian;
};

// Finds the thumbnail of tiff (the block from its byte-order mark on);
// false where there is none. IFDs or a thumbnail that lie outside the
// block end the run as damage of the format named.
bool exif_find_thumbnail(const unsigned char *tiff, size_t size, exif_thumbnail *found, const char *format);

// A new block (malloc'd, *new_size bytes) with thumbnail in place of the
// old one and the two fields made true; nothing else in it moves.
unsigned char *exif_with_thumbnail(const unsigned char *tiff, size_t size, const exif_thumbnail *old,
                                   const unsigned char *thumbnail, size_t bytes, size_t *new_size);

// ---- Photoshop's image resources, in every format that carries them -----

// Where the JPEG thumbnail lies among a run of image resources (a JPEG's
// APP13 after "Photoshop 3.0", a TIFF's tag 34377): its resource, the
// resource's length field and data (a 28-byte header, then the JFIF data).
struct psd_thumbnail {
    size_t resource;
    size_t length_field;
    size_t data;
    size_t length;
    size_t jpeg;
    size_t jpeg_length;
    bool bgr;  // resource 0x0409: its pixels are stored blue, green, red
};

// Finds the JPEG thumbnail of block (resource 0x040C, else 0x0409); false
// where there is none. A resource that runs past the block ends the run as
// damage of the format named.
bool psd_find_thumbnail(const unsigned char *block, size_t size, psd_thumbnail *found, const char *format);

// A new block (malloc'd, *new_size bytes) with jpeg in place of the old
// thumbnail: the resource's length, its header's compressed size and its
// padding to an even length made true; every other resource as it was.
unsigned char *psd_with_thumbnail(const unsigned char *block, size_t size, const psd_thumbnail *old,
                                  const unsigned char *jpeg, size_t bytes, size_t *new_size);

struct row_block;

// A format other than JPEG whose Exif block has a JPEG thumbnail gives the
// thumbnail's pixels after its own as rows of the same image, in its own
// depth and maxval, through the JPEG codec where the build has it; the
// writer encodes them again as the thumbnail was and puts the new
// thumbnail in the Exif block. A thumbnail whose colors the image cannot
// carry (color in a gray image), or where JPEG is not built in, is kept as
// it is.
struct exif_picture {
    bool open;
    bool photoshop;  // the thumbnail of Photoshop's image resources (psd), not of an Exif block (where)
    exif_thumbnail where;
    psd_thumbnail psd;
    const unsigned char *tiff;  // the codec's copy of the block, from its byte-order mark (or first resource)
    size_t tiff_size;
    FILE *stream;  // reader: the thumbnail's bytes; writer: the new thumbnail
    img_desc jpeg;
    img_row row;
    char *bytes;  // writer: the new thumbnail
    size_t size;
    uint32_t width;
    uint32_t height;
};

// Opens the thumbnail of the Exif block tiff for an image of depth samples
// a pixel; false where there is none to transform.
bool exif_picture_open(exif_picture *p, const unsigned char *tiff, size_t size, uint32_t depth, const char *format);
// The same for the JPEG thumbnail of a run of Photoshop image resources
// (a TIFF's tag 34377), whose block is then made again by
// exif_picture_finish; a resource that lies is damage of the format named.
bool psd_picture_open(exif_picture *p, const unsigned char *block, size_t size, uint32_t depth, const char *format);
// The thumbnail's next row into block, scaled to image's maxval, zeros past its width.
void exif_picture_read_row(exif_picture *p, const img_desc *image, row_block *block);
// The writer's thumbnail, encoded as the reader's was.
void exif_picture_start(exif_picture *out, exif_picture *in);
void exif_picture_write_row(exif_picture *out, const img_desc *image, const row_block *block);
// Once every row is in: the Exif block with the new thumbnail (malloc'd).
unsigned char *exif_picture_finish(exif_picture *out, const exif_picture *in, size_t *new_size);
void exif_picture_close(exif_picture *p);

// ---- Rows, shared by every codec ---------------------------------------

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

// Fails, naming the sample, unless every sample of the row is at most the
// maxval; bits is all the row's samples or-ed together, which clears
// nearly every row at once.
void check_samples(const img_desc *desc, const row_block *block, img_sample bits);

// Fails, without trying, when img_alloc_row would refuse a row of desc:
// for codecs to call before their library allocates rows of its own.
void check_row_size(const img_desc *desc);

// ---- Codec state -------------------------------------------------------

}  // namespace tessel_internal

// What every codec's state starts with (the public header names it
// only). A codec that keeps state (PNG, JPEG) registers it, so that a
// description's codec pointer can be checked and img_close can end what
// belongs to a stream.
struct img_codec {
    img_format format;
    img_stream stream;
    bool writer;
    img_codec *next;
};

namespace tessel_internal {

// Fills in codec's common part and registers it.
void codec_start(img_codec *codec, img_format format, img_stream stream, bool writer);
// Fails unless codec is a writer's state (writer) or a reader's.
void codec_check_role(const img_codec *codec, bool writer);
// True if codec is registered, with that format.
bool codec_known(const img_codec *codec, img_format format);
// Releases every state of stream.
void codec_release_stream(img_stream stream);

// ---- The formats ---------------------------------------------------------

// What a format's file publishes for the list in formats.cpp: its header,
// row and release operations. The dispatch in image.cpp calls nothing else.
struct format_codec {
    img_format first;  // the codes its descriptions carry, first to last
    img_format last;
    // Reads the header; the signature's bytes, start[0] to start[got - 1],
    // have already been read from stream.
    void (*read_header)(img_stream stream, img_desc *desc, const unsigned char *start, size_t got);
    // True if desc could have come from this format's reader; the core has
    // checked what every format shares.
    bool (*valid)(const img_desc *desc);
    // Bytes one row of that many samples takes in the io buffer, or 0 when
    // that would overflow.
    size_t (*io_bytes)(const img_desc *desc, size_t samples);
    void (*write_header)(img_desc *desc);
    void (*read_row)(img_desc *desc, row_block *block, const char *where);
    void (*write_row)(img_desc *desc, row_block *block);
    // Frees a state registered with codec_start; the stream stays open.
    // Null for a format that keeps none.
    void (*release)(img_codec *codec);
    // Drops what the format buffered from stream, which starts a new image
    // or is closed. Null for a format that buffers nothing of its own.
    void (*forget_stream)(img_stream stream);
    // img_rows_top_down for a format whose rows may be stored bottom-up;
    // null for the others, whose rows always come top-down.
    bool (*rows_top_down)(img_desc *desc);
};

// Reads the input's first bytes into start (at most capacity of them, *got
// in all) until they tell a format, and returns its codec. Fails for an
// empty input, one that no format begins like, and a format not built in.
const format_codec *tell_format(img_stream stream, unsigned char *start, size_t capacity, size_t *got);

// The codec whose descriptions carry format; null for none built in.
const format_codec *codec_for(img_format format);

// The codec a format's module holds, opened (modules.cpp); a module not
// installed, or that does not load, ends the run naming the format.
const format_codec *module_open(const char *module, const char *name);

// Lets every format drop what it buffered from stream.
void forget_stream(img_stream stream);

// The name of the format whose codes include format, for messages.
const char *format_name(img_format format);

// Ends the process for an input that no format of the list begins like,
// naming its first two bytes.
[[noreturn]] void fail_unknown_format(unsigned char first, unsigned char second);

// Bytes of samples of bytes_per_sample each, or 0 when that overflows: the
// io size of every format whose rows pass through as raw bytes.
size_t raw_io_bytes(const img_desc *desc, size_t samples);

// Each format's entry, named in formats.cpp where it is built in.
extern const format_codec pnm_codec;
extern const format_codec png_codec;
extern const format_codec jpeg_codec;
extern const format_codec tiff_codec;
extern const format_codec webp_codec;
extern const format_codec heif_codec;
extern const format_codec gif_codec;
extern const format_codec jxl_codec;
extern const format_codec jp2_codec;
extern const format_codec bmp_codec;
extern const format_codec ico_codec;

// ---- What the P1 to P7 codecs share ---------------------------------------

// Raw rasters (P5, P6, P7) and the byte conversions PNG shares.
void expand_raw(const unsigned char *io, img_sample *out, size_t n, uint32_t bytes_per_sample);
img_sample narrow_raw(const img_sample *in, unsigned char *io, size_t n, uint32_t bytes_per_sample);
void read_io(const img_desc *desc, row_block *block, const char *where);
void write_io(const img_desc *desc, const row_block *block, size_t bytes);
void raw_read_row(const img_desc *desc, row_block *block, const char *where);
void raw_write_row(const img_desc *desc, row_block *block);

// The raw bitmap (P4).
void bitmap_read_row(const img_desc *desc, row_block *block, const char *where);
void bitmap_write_row(const img_desc *desc, row_block *block);

// Plain rasters (P1, P2, P3). Their io buffer holds text: plain_io_bytes
// is its size for a row of samples, or 0 when that overflows.
size_t plain_io_bytes(const img_desc *desc, size_t samples);
void plain_read_row(const img_desc *desc, row_block *block, const char *where);
void plain_write_row(const img_desc *desc, row_block *block);
// Drops what the plain-raster reader buffered from stream.
void forget_plain_input(img_stream stream);

}  // namespace tessel_internal
