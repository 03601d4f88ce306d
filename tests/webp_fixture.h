// WebP test images made and read with libwebp itself, independently of the
// library under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace webp_fixture {

struct frame_recipe {
    int width;
    int height;
    int x;
    int y;
    bool lossless;
    int quality;  // lossy
    bool alpha;
    int duration;
    int alpha_quality = 100;  // below 100, libwebp reduces the alpha's levels
};

struct decoded_frame {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    int duration = 0;
    int dispose = 0;
    int blend = 0;
    bool lossless = false;
    bool alpha = false;
    std::vector<uint8_t> rgba;  // 4 samples a pixel
};

struct decoded {
    int canvas_width = 0;
    int canvas_height = 0;
    bool animated = false;
    int loop_count = 0;
    uint32_t background = 0;
    std::string icc, exif, xmp;
    std::vector<decoded_frame> frames;
};

// A still picture (one recipe, animated false) or an animation of smooth
// pictures with an edge and some noise; metadata chunks where not empty.
std::string make(const std::vector<frame_recipe> &frames, bool animated, int canvas_width, int canvas_height,
                 const std::string &icc = "", const std::string &exif = "", const std::string &xmp = "");

decoded decode(const std::string &webp);

// What webpinfo says of each frame's base quantizer ("Base Q"), in order;
// empty where webpinfo is not installed.
std::vector<int> base_quantizers(const std::string &webp);

}  // namespace webp_fixture
