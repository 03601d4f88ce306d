// HEIF and AVIF test images made and read with libheif itself,
// independently of the library under test.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace heif_fixture {

struct recipe {
    int width = 96;
    int height = 64;
    bool avif = false;
    int bits = 8;
    const char *chroma = "420";  // "400": a gray picture
    bool alpha = false;
    int quality = 60;
    int orientation = 1;  // EXIF's, as libheif writes it in irot and imir
    int matrix = -1;      // an nclx box with these, where not -1
    int primaries = -1;
    int transfer = -1;
    bool full_range = true;
    std::string icc, exif, xmp;
    int thumbnail = 0;  // a thumbnail this long on its longer side, where not 0
    int images = 1;     // top-level images, the picture again
    bool screen = false;  // glyphs of two flat colors repeating over a flat ground, as a screen shows
    bool sky = false;     // the upper half a slow gradient without grain, a few levels a block: a photograph's
                          // sky, which libaom takes for screen content
    std::vector<std::pair<std::string, std::string>> parameters;  // the encoder's, as "x265:aq-mode"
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

// libheif's own re-encode of a file's decoded picture (8-bit RGB) at a
// quality, with an encoder parameter where name is not null.
std::string reencode(const std::string &file, int quality, const char *name, const char *value);

decoded decode(const std::string &file);

}  // namespace heif_fixture

namespace heif_fixture {

// A phone-like photograph: a primary of 2 x 2 tiles with Exif, an HDR gain
// map of 2 tiles with an XMP item that describes it, a depth image and a
// matte, as auxiliary images; written box by box here.
struct phone_recipe {
    bool crop = false;           // a clap on the primary, then a quarter turn
    bool outside = false;        // the depth image's data said to lie past the end
};

std::string make_phone(const phone_recipe &r);

// A grid of tiles, each coded by libheif with x265's parameters (as
// "x265:aq-mode"), as a phone's encoder writes them: of the picture given
// (RGB, 8 bits, columns x rows tiles), or of a textured one made here.
struct grid_recipe {
    int columns = 2;
    int rows = 2;
    int tile = 256;
    int quality = 60;
    std::vector<unsigned char> rgb;
    std::vector<std::pair<std::string, std::string>> parameters;
};

std::string make_grid(const grid_recipe &r);

// The items of a file as its boxes list them.
struct item {
    uint32_t id = 0;
    std::string type;
    std::string data;
    std::vector<std::string> properties;  // whole boxes, in their order
};

struct reference {
    std::string type;
    uint32_t from = 0;
    std::vector<uint32_t> to;
};

struct items {
    uint32_t primary = 0;
    std::vector<item> list;
    std::vector<reference> references;
};

items read_items(const std::string &file);

// libheif's own reading of the primary's auxiliary images but alpha: each
// one's type and its decoded planes; whether it has depth.
struct auxiliary {
    std::string type;
    std::string planes;
};

std::vector<auxiliary> auxiliaries(const std::string &file, bool *depth);
const item *find_item(const items &all, uint32_t id);
// The targets of the item's references of the type, in their order.
std::vector<uint32_t> targets(const items &all, uint32_t from, const std::string &type);

}  // namespace heif_fixture
