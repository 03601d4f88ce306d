// JPEG 2000 test images coded and read back with OpenJPEG itself, and JP2
// files put together from its codestreams, independently of the library
// under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jp2_fixture {

struct recipe {
    int width = 64;
    int height = 48;
    int components = 3;
    int precision = 8;
    bool reversible = true;
    std::vector<float> rates = {0};  // a compression ratio per layer; 0 is every bit
    int tile_width = 0;  // 0: one tile
    int tile_height = 0;
    int progression = 0;  // LRCP 0 to CPRL 4
    int resolutions = 6;
    int block = 64;
    int mode = 0;       // code-block style bits
    bool sop = false;
    bool eph = false;
    int precinct = 0;   // a precinct size for every resolution, 0 for none
    char tile_parts = 0;  // 'R', 'L', 'C' or 0
    bool tlm = false;
    bool plt = false;
    std::string comment;  // empty: OpenJPEG's own
    int x0 = 0;           // the image's offset on the reference grid
    int y0 = 0;
    bool mct = true;
};

// A smooth picture with edges and grain, samples interleaved.
std::vector<uint16_t> picture(const recipe &r);

// The picture coded by OpenJPEG as a raw codestream.
std::string codestream(const recipe &r, const std::vector<uint16_t> &samples);

struct box {
    std::string type;
    std::string body;
};

std::string box_bytes(const box &b);

// A JP2 file around codestream: signature, file type (brand), the header
// box (ihdr of r, an enumerated colr, then header_extra), before, the
// codestream, after.
std::string jp2_file(const recipe &r, const std::string &codestream, const std::vector<box> &header_extra = {},
                     const std::vector<box> &before = {}, const std::vector<box> &after = {},
                     const std::string &brand = "jp2 ");

// A file's top-level boxes, each whole, header included.
std::vector<box> boxes(const std::string &jp2);
// The codestream of a JP2 file, or the file itself.
std::string codestream_of(const std::string &file);

// What OpenJPEG reads from a file (its palette not applied), and what its
// codestream says of its coding.
struct decoded {
    bool ok = false;
    int width = 0;
    int height = 0;
    int components = 0;
    int precision = 0;
    std::vector<uint16_t> samples;  // interleaved
    int tile_width = 0, tile_height = 0, tiles_across = 0, tiles_down = 0, tile_x0 = 0, tile_y0 = 0;
    int x0 = 0, y0 = 0;
    int progression = 0, layers = 0, mct = 0, csty = 0;
    int resolutions = 0, block_width = 0, block_height = 0, mode = 0, reversible = 0;
    std::vector<int> precincts;  // width and height exponents, per resolution
    int tile_parts = 0;          // SOT markers
    bool tlm = false, plt = false;
    std::vector<std::string> comments;
};

// Decoded with layers layers (0: all).
decoded decode(const std::string &file, int layers = 0);

}  // namespace jp2_fixture
