// What the BMP folder's files share: a DIB's header as read (a BMP file's
// and an icon entry's), its rows' bytes to samples and back, and the RLE
// decoder.
#pragma once

#include "tessel/internal.h"

namespace tessel_internal {

enum : uint32_t {
    BMP_RGB = 0,
    BMP_RLE8 = 1,
    BMP_RLE4 = 2,
    BMP_BITFIELDS = 3,  // OS/2 2.x: Huffman 1-D
    BMP_JPEG = 4,       // OS/2 2.x: RLE24
    BMP_PNG = 5,
    BMP_ALPHABITFIELDS = 6,
};

// Where fields lie in a DIB header, from its start.
enum : size_t {
    DIB_BITS = 14,
    DIB_COMPRESSION = 16,
    DIB_SIZE_IMAGE = 20,
    DIB_COLORS_USED = 32,
    DIB_MASKS = 40,
    DIB_PROFILE_DATA = 112,
    CORE_BITS = 10,
};

// A DIB as its header says: sizes, how a pixel is coded, and its palette.
struct bmp_layout {
    uint32_t header_size;
    bool core;        // OS/2 1.x, 12 bytes: 16-bit sizes, palette entries of 3 bytes
    bool os2;         // OS/2 2.x, 16 to 64 bytes: its own meanings of compressions 3 and 4
    uint32_t width;
    uint32_t height;  // rows of pixels (an icon's XOR bitmap: half the header's)
    bool top_down;
    uint32_t bits;
    uint32_t compression;
    uint32_t size_image;
    size_t palette_at;         // from the DIB header's start
    uint32_t palette_entries;  // those the pixels may name
    uint32_t entry_bytes;      // 3 or 4
    uint32_t masks[4];         // red, green, blue, alpha; bit fields only
    uint32_t shift[4];
    uint32_t field_bits[4];
    uint32_t fields;           // 3, or 4 with alpha
    uint32_t unused_bits;      // of a 16- or 32-bit pixel, in no field
    uint64_t row_bytes;        // an uncompressed row, padded to 4 bytes
    uint32_t depth;
    img_sample max_sample;
    uint32_t colors[256];      // the palette as red | green << 8 | blue << 16; black past its end
};

inline uint32_t le16(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0] | p[1] << 8);
}

inline uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void put_le32(unsigned char *p, uint32_t v)
{
    put_ordered32(p, v, false);
}

inline void put_le16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Reads the DIB header at dib, of which available bytes lie before the
// pixels (header, masks, palette and gap); name is the picture in
// messages ("BMP image", "ICO image's entry 2"). An icon's header gives
// twice the height, the AND mask's rows too.
void parse_dib(const unsigned char *dib, size_t available, bmp_layout *l, const char *name, bool icon);

// The palette's bytes from the layout's colors, the fourth byte of each
// entry left as it was.
void put_palette(const bmp_layout *l, const uint32_t *colors, unsigned char *dib);

// An uncompressed row's bytes to samples; indices gets a palette row's
// indices, a byte a pixel.
void expand_row(const bmp_layout *l, const unsigned char *raw, img_sample *out, uint8_t *indices);
// Samples to an uncompressed row of a picture that is not a palette's;
// unused gives the bits of each pixel in no field (null for zeros).
// Returns the samples or-ed together.
img_sample pack_row(const bmp_layout *l, const img_sample *in, unsigned char *raw, const unsigned char *unused);
// Samples to a 24-bit row, the fallback of a palette picture.
img_sample pack_rgb_row(const img_sample *in, unsigned char *raw, size_t width);
// A palette row's samples from its indices.
void colors_row(const bmp_layout *l, const uint8_t *indices, img_sample *out);
// Where, from pixel x on, the first pixel may be whose color (red | green
// << 8 | blue << 16) is not known[its index]: the pixels before it are,
// and their samples are or-ed into bits. Returns x where it cannot tell
// quickly.
size_t match_known(const uint32_t *known, const uint8_t *indices, const img_sample *in, size_t x, size_t width,
                   img_sample *bits);

// Scaling between a bit field's values and samples of the layout's maxval.
struct bmp_scale {
    uint32_t *up[4];    // field value to sample; null where they are the same
    uint32_t *down[4];  // sample to field value
};
void scale_start(bmp_scale *s, const bmp_layout *l, bool down);
void scale_end(bmp_scale *s);
void expand_fields(const bmp_layout *l, const bmp_scale *s, const unsigned char *raw, img_sample *out);
img_sample pack_fields(const bmp_layout *l, const bmp_scale *s, const img_sample *in, unsigned char *raw,
                       const unsigned char *unused);

// Bytes read forward from a stream, each chunk also copied to tee where
// there is one, or from a file descriptor at offsets; at most left of them.
struct byte_source {
    FILE *stream;
    FILE *tee;
    int fd;
    uint64_t at;    // bytes taken from the stream, or the next offset in fd
    uint64_t left;
    size_t pos;
    size_t got;
    unsigned char buffer[1 << 16];
};

// The next byte after the buffer's, or -1 where the source has none.
int source_refill(byte_source *s);

// The next byte, or -1 where the source has none.
inline int source_byte(byte_source *s)
{
    return s->pos < s->got ? s->buffer[s->pos++] : source_refill(s);
}

// RLE8 and RLE4 decoded row by row, in their stored order.
struct rle_decoder {
    byte_source *source;
    const bmp_layout *l;
    const char *name;
    uint32_t row;        // the next to come
    uint32_t empty_rows; // rows a delta skipped, still to give
    uint32_t start_x;    // where the next row begins after a delta
    bool ended;          // the end-of-picture marker was met, at the last row
};

// The next row's indices, as many as the row's padded bytes hold, in a
// buffer of index_row_bytes; pixels no code reaches are index 0.
void rle_next_row(rle_decoder *d, uint8_t *indices);
// The indices a palette row takes, with room for a run's 8 bytes stored whole.
inline size_t index_row_bytes(const bmp_layout *l)
{
    return static_cast<size_t>(l->row_bytes * 8 / l->bits) + 8;
}

}  // namespace tessel_internal
