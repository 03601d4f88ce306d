// JPEG test images made and read with libjpeg itself, independently of the
// library under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jpeg_fixture {

enum sampling { GRAY, S444, S422, S420, CMYK };

struct recipe {
    int width;
    int height;
    sampling chroma;
    bool progressive;
    int quality;
    unsigned restart_interval;  // in MCUs, 0 for none
    bool exif;                  // an APP1 Exif block and a comment
};

// A smooth picture with an edge and some noise, as recipe says.
std::string make(const recipe &s);

struct marker {
    int code;
    std::string data;
};

// What a JPEG is made of, as libjpeg reads it, and its decoded pixels.
struct decoded {
    int width = 0;
    int height = 0;
    int components = 0;
    bool progressive = false;
    unsigned restart_interval = 0;
    std::vector<int> sampling;             // h, v of each component
    std::vector<std::vector<int>> tables;  // quantization tables in use, 64 values each
    std::vector<marker> markers;           // APPn and COM, in order
    std::vector<uint8_t> samples;
};
decoded decode(const std::string &jpeg);

// What libjpeg itself makes of jpeg with every sample s mapped to map[s]:
// decoded, then encoded with its tables, sampling, mode, restart interval
// and markers, and optimize_coding.
std::string reencode(const std::string &jpeg, const uint8_t map[256]);

}  // namespace jpeg_fixture
