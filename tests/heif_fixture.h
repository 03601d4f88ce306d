// HEIF and AVIF test images made and read with libheif itself,
// independently of the library under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace heif_fixture {

struct recipe {
    int width = 96;
    int height = 64;
    bool avif = false;
    int bits = 8;
    const char *chroma = "420";
    bool alpha = false;
    int quality = 60;
    int orientation = 1;  // EXIF's, as libheif writes it in irot and imir
    int matrix = -1;      // an nclx box with these, where not -1
    int primaries = -1;
    int transfer = -1;
    std::string icc, exif, xmp;
    int thumbnail = 0;  // a thumbnail this long on its longer side, where not 0
    int images = 1;     // top-level images, the picture again
};

struct decoded {
    int width = 0;  // as shown, orientation applied
    int height = 0;
    int coded_width = 0;  // as coded
    int coded_height = 0;
    int bits = 0;
    bool alpha = false;
    std::string brand;  // the major brand
    std::string chroma;  // "420", "422", "444" or "400", as coded
    std::vector<uint16_t> shown;  // RGB or RGBA, orientation applied
    int matrix = -1, primaries = -1, transfer = -1;
    std::string icc, exif, xmp;
    int thumbnail_width = 0, thumbnail_height = 0;
    double thumbnail_mean = 0;  // of its RGB samples, at 8 bits
};

// A smooth picture with an edge and some noise, encoded by libheif.
std::string make(const recipe &r);

decoded decode(const std::string &file);

}  // namespace heif_fixture
