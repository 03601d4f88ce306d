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

// Every chunk of the name, whole, in file order.
std::string chunks_named(const std::string &png, const std::string &name);

// ---- Animated PNG -------------------------------------------------------------

// A frame of an animation: a still PNG of the frame's size (its IHDR's
// depth and color type the canvas's) and its fcTL fields.
struct frame {
    std::string png;
    uint32_t x;
    uint32_t y;
    uint16_t delay_num;
    uint16_t delay_den;
    uint8_t dispose;
    uint8_t blend;
};

// An APNG of frames: the first is the default image, or, where hidden is
// not empty, hidden is a default image that is no part of the animation.
// The canvas is the default image's; its palette chunks are every frame's.
std::string make_apng(const std::vector<frame> &frames, const std::string &hidden, uint32_t plays);

// What an APNG holds, as its own parse reads it: acTL, each fcTL's data
// (sequence number first) with the frame's pixels, the default image when
// it is not part of the animation, and every sequence number in file order.
struct animation {
    std::string actl;
    std::vector<std::string> controls;
    std::vector<decoded> frames;
    bool hidden = false;
    decoded hidden_image;
    std::vector<uint32_t> sequence;
};
animation read_apng(const std::string &apng);

}  // namespace png_fixture
