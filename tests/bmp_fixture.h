// BMP, ICO and CUR test images written byte by byte from the header
// layouts, and read back by a decoder of the tests' own, independently of
// the library under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bmp_fixture {

struct recipe {
    uint32_t header = 40;  // 12, 16 to 64 (OS/2 2.x), 40, 52, 56, 108, 124
    uint32_t width = 13;
    int32_t height = 7;  // negative: top-down
    uint32_t bits = 24;
    uint32_t compression = 0;
    uint32_t masks[4] = {};  // bit fields: red, green, blue, alpha
    uint32_t colors_used = 0;
    uint32_t gap = 0;        // bytes between the palette and the pixels
    std::string tail;        // bytes after the pixels; a V5 header's profile points at them
};

// A picture of recipe's kind: palette indices in runs and single pixels,
// field values over their whole range, a full palette of distinct colors
// (colors_used entries where given).
std::string make(const recipe &r);

// A file as stored, read by the tests' own decoder.
struct decoded {
    uint32_t offset;  // to the pixels
    uint32_t header;
    uint32_t width;
    uint32_t height;
    uint32_t bits;
    uint32_t compression;
    size_t palette_at;  // in the file
    uint32_t entries;
    uint32_t entry_bytes;
    size_t pixels_end;  // where the pixel bytes end
    // Each row, in stored order: a palette index a pixel, or each pixel's
    // 16- or 32-bit value, or 24-bit as B | G << 8 | R << 16.
    std::vector<std::vector<uint32_t>> rows;
};
decoded decode(const std::string &bmp);

// RLE8 or RLE4 data of rows of indices: runs, absolute runs and a delta
// where a row has a stretch of index 0, end-of-line codes, end-of-picture.
std::string rle(const std::vector<std::vector<uint32_t>> &rows, bool four);

// An icon or cursor entry: a DIB (the BMP's bytes from its header on, with
// the height doubled and an AND mask), or a PNG's bytes.
struct entry {
    std::string data;
    uint8_t width;
    uint8_t height;
    uint8_t colors;
    uint16_t planes;  // a cursor's hotspot x
    uint16_t bits;    // its hotspot y
};
entry icon_entry(const recipe &r);
std::string make_icon(const std::vector<entry> &entries, bool cursor);

}  // namespace bmp_fixture
