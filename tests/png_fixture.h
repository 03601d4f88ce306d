// PNG test images made and read with libpng itself, independently of the
// library under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace png_fixture {

struct recipe {
    int width;
    int height;
    int color_type;  // PNG_COLOR_TYPE_*
    int bit_depth;
    bool interlaced;
    bool transparent_key;  // a tRNS chunk: a key color, or alpha for some palette entries
};

// A chunk to add to a fixture, before or after the image data.
struct extra_chunk {
    std::string name;
    std::string data;
    bool after_image;
};

// An image of random samples as recipe says, and the chunks given.
std::string make(const recipe &s, unsigned seed, const std::vector<extra_chunk> &chunks = {});

// The pixels as tessel defines them: a palette expanded to RGB, a tRNS key
// or palette alpha as an alpha channel, 16-bit samples as whole numbers.
struct decoded {
    int width = 0;
    int height = 0;
    int channels = 0;
    int bit_depth = 0;   // of the samples after expansion
    int color_type = 0;  // as stored in the file
    int interlace = 0;
    std::vector<uint32_t> samples;
};
decoded decode(const std::string &png);

// image's samples (8 or 16 bits, gray to RGBA, not interlaced) written by
// libpng with the filter heuristic it is given and run-length coding, as
// tonecalc writes: the file libpng itself makes of them.
std::string encode(const decoded &image, int filters);

// The chunk names of a PNG in file order.
std::vector<std::string> chunk_names(const std::string &png);

// The bytes of one chunk with its length, name, data and CRC.
std::string chunk(const std::string &name, const std::string &data);

}  // namespace png_fixture
