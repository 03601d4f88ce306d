// JPEG XL test images made and read with libjxl itself, independently of
// the library under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <jxl/codestream_header.h>
#include <string>
#include <vector>

namespace jxl_fixture {

// Bits written least significant first, as the codestream's headers are,
// for codestreams made by hand.
struct bit_writer {
    std::string bytes;
    size_t bits = 0;
    void put(uint64_t value, size_t n)
    {
        for (size_t i = 0; i < n; i++, bits++) {
            if (bits % 8 == 0) {
                bytes.push_back('\0');
            }
            bytes.back() = static_cast<char>(bytes.back() | (((value >> i) & 1) << (bits % 8)));
        }
    }
    void to_byte() { bits = bytes.size() * 8; }
};

struct frame_recipe {
    uint32_t width;
    uint32_t height;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t duration = 0;
    JxlBlendMode blend = JXL_BLEND_REPLACE;
    std::string name = "";
};

struct box {
    std::string type;
    std::string contents;
    bool compressed = false; // a "brob" box
};

struct recipe {
    uint32_t width = 40;
    uint32_t height = 28;
    uint32_t colors = 3; // 1 or 3
    bool alpha = false;
    uint32_t bits = 8;
    float distance = 0; // 0: lossless
    int effort = 3;     // lossless; lossy at 7
    JxlOrientation orientation = JXL_ORIENT_IDENTITY;
    bool depth_channel = false; // an extra channel of the depth type
    bool float_samples = false;
    std::vector<frame_recipe> frames; // an animation of these; none: a still picture
    uint32_t loops = 0;
    std::vector<box> boxes;
    bool container = false;
    double noise = 0.05; // of the maxval
};

// A smooth picture with an edge and some noise in each frame, as recipe says.
std::string make(const recipe &r);
// A JPEG recompressed with its reconstruction data, as cjxl does.
std::string recompress(const std::string &jpeg);

struct decoded_frame {
    JxlFrameHeader header = {};
    std::string name;
    std::vector<uint32_t> samples; // interleaved, colors and alpha, at the file's bits
    std::vector<uint32_t> depth;   // the other extra channel, where there is one
};

struct decoded {
    JxlBasicInfo info = {};
    std::string jpeg; // reconstructed, where the file has the data
    std::vector<decoded_frame> frames;
    std::vector<std::string> boxes;     // whole top-level boxes, but the codestream's and the JPEG data's
    std::vector<std::string> box_types; // every top-level box, in order
};
// Every frame as stored (not composed), orientation not applied.
decoded decode(const std::string &file);

} // namespace jxl_fixture
