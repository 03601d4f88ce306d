// What the JPEG 2000 folder's files share: the codestream's main header as
// tessel reads it, the JP2 boxes, and the codec's state.
#pragma once

#include "tessel/internal.h"

#include <openjpeg.h>

namespace tessel_jp2 {

// What a file may make the library hold or OpenJPEG attempt.
constexpr uint64_t file_bytes_max = uint64_t{4} << 30;
constexpr uint32_t components_max = 4;
constexpr uint32_t layers_max = 100;       // OpenJPEG's encoder holds at most this many rates
constexpr uint32_t tiles_max = 65535;      // a tile's index is 16 bits
constexpr uint32_t tile_parts_max = 255;   // a tile's parts are counted in a byte
constexpr uint64_t tile_samples_max = uint64_t{1} << 28;   // a tile's samples, all components: OpenJPEG's 4 bytes each and more
constexpr uint64_t band_bytes_max = uint64_t{1} << 30;     // a row of tiles as tessel holds it
constexpr size_t comments_bytes_max = size_t{1} << 20;

// One component of SIZ.
struct jp2_component {
    uint32_t precision;  // 1 to 38 bits
    bool is_signed;
    uint32_t dx;
    uint32_t dy;
};

// The coding style of COD, or of a COC.
struct jp2_style {
    uint32_t levels;        // decomposition levels; resolutions are one more
    uint32_t block_width;   // code-block exponents, as coded (2 less than log2)
    uint32_t block_height;
    uint32_t block_style;   // bypass 1, reset 2, termall 4, vertical causal 8, predictable 16, segmentation 32, HT 64
    uint32_t transform;     // 0 irreversible 9/7, 1 reversible 5/3
    bool precincts;         // sizes below, per resolution from the lowest; else 2^15
    uint8_t precinct[33];   // PPx in the low 4 bits, PPy in the high
};

// A tile's packets' lengths, as PLT markers or SOP markers tell them.
struct jp2_packets {
    uint64_t *lengths;
    size_t count;
    size_t capacity;
};

// The main header and the tile-parts, as read from the codestream.
struct jp2_codestream {
    uint32_t rsiz;
    uint32_t x1, y1, x0, y0;         // the reference grid's image area
    uint32_t tile_width, tile_height, tile_x0, tile_y0;
    uint32_t tiles_across, tiles_down;
    uint32_t component_count;
    jp2_component components[components_max];
    uint32_t scod;                   // precincts 1, SOP 2, EPH 4
    uint32_t progression;            // LRCP 0, RLCP 1, RPCL 2, PCRL 3, CPRL 4
    uint32_t layers;
    uint32_t mct;
    jp2_style style;
    bool coc_differs;                // a COC whose style is not COD's
    bool qcc;
    uint32_t quantization;           // Sqcd's style, 0 none, 1 derived, 2 expounded
    uint32_t guard_bits;
    uint8_t exponents[97];           // without quantization: each band's, from LL up
    uint32_t exponent_count;
    bool complete;                   // every code-block has all its passes: reversible input is lossless
    bool tlm;
    bool plt;
    bool poc;
    bool ppm;
    bool ppt;
    bool tile_cod;                   // a tile-part header with COD or COC of its own
    uint32_t tile_parts;             // the most parts a tile has
    uint64_t main_header_end;        // where the first SOT starts
    uint64_t *tile_bytes;            // each tile's tile-parts, all told (malloc'd)
    uint32_t *parts;                 // each tile's tile-parts, counted (malloc'd)
    jp2_packets *packets;            // each tile's (malloc'd), until the layers' bytes are summed
    jp2_packets *bodies;             // each tile's tile-parts' data, offsets and lengths in turn (malloc'd), as long
    uint64_t coded_bytes;            // from SOC to EOC
    size_t comments_size;
    size_t comment_spans[32][2];     // their offsets and lengths within the codestream
    uint32_t comment_count;
    uint64_t layer_bytes[layers_max];  // the bytes of every tile's packets up to each layer; 0 where not known
    bool layer_bytes_known;
};

// A JP2 box as it lies in the file: its whole extent, header included.
struct jp2_box {
    uint32_t type;
    uint64_t offset;
    uint64_t size;
    uint64_t header;  // 8, or 16 with an extended length
};

constexpr uint32_t box_type(const char *name)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(name[3]));
}

// What a JP2 file's header box says, and where everything lies.
struct jp2_file {
    jp2_box boxes[256];  // the top-level boxes, in order
    uint32_t box_count;
    uint32_t codestream_box;      // the index of jp2c
    uint32_t header_box;          // of jp2h
    uint32_t ihdr_height, ihdr_width, ihdr_components, ihdr_bpc;
    uint32_t channels;            // after the palette: the samples of a pixel
    bool palette;
    uint32_t palette_entries;     // NE
    uint32_t palette_columns;     // NPC
    uint32_t palette_bits[4];     // each column's Bi
    uint64_t pclr_offset;         // the pclr box's contents, within the file
    uint64_t pclr_size;
    uint32_t palette_map[4];      // cmap: each channel's column
};

// Reads the codestream's main header and walks its tile-parts; a header
// that lies, or asks for more than tessel allows, ends the run.
void read_codestream(const unsigned char *data, size_t size, jp2_codestream *cs);

// Tile t's area on the reference grid, clipped to the image's: [x0, x1) x [y0, y1).
struct jp2_area {
    uint64_t x0, y0, x1, y1;
};
jp2_area tile_area(const jp2_codestream *cs, size_t t);

// The bytes of each layer's packets in the tile's data (its tile-parts'
// after SOD, joined), added to layer_bytes; false where its packet headers
// do not read to the data's end, or it has more code-blocks than are read.
// Where cs has the bands' exponents, *complete is cleared for a code-block
// that lacks passes.
bool tile_layer_bytes(const jp2_codestream *cs, size_t tile, const unsigned char *data, size_t size,
                      uint64_t *layer_bytes, bool *complete);

// Frees what read_codestream allocated; a failure on the way leaves it
// for the codec's release.
void free_codestream(jp2_codestream *cs);

// Reads the top-level boxes of a JP2 file and its header box.
void read_boxes(const unsigned char *data, size_t size, jp2_file *file);

// 2 and 4 bytes, most significant first.
inline uint32_t get16(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

inline uint32_t get32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline void put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}  // namespace tessel_jp2
