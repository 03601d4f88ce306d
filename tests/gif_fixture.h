// GIF test images made and read with giflib itself, independently of the
// library under test, and the places of their color tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gif_fixture {

struct frame_recipe {
    int width;
    int height;
    int x;
    int y;
    int table_bits;  // a table of its own of 2^bits entries; 0 for the global one
    bool interlaced = false;
    int transparent = -1;  // the control extension's index, or none
    int delay = 0;
    int disposal = 0;
};

struct recipe {
    int screen_width;
    int screen_height;
    int global_bits;  // 0 for no global table
    std::vector<frame_recipe> frames;
    // A comment, a loop count, XMP, a plain text extension, and bytes after
    // the trailer.
    bool extras = false;
};

struct decoded_frame {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    bool interlaced = false;
    std::vector<uint8_t> indices;  // as shown, row by row
    std::vector<uint8_t> table;    // the frame's colors, its own or the global ones, 3 bytes an entry
    bool own_table = false;
};

struct decoded {
    std::vector<uint8_t> global;  // 3 bytes an entry
    std::vector<decoded_frame> frames;
};

std::string make(const recipe &r);
decoded decode(const std::string &gif);

// Where a GIF's color tables lie: the global one first (length 0 for none),
// then each frame's own in order, by offset and length in bytes.
struct table_place {
    size_t offset;
    size_t length;
    int frame;  // -1 for the global table
};
std::vector<table_place> tables(const std::string &gif);

}  // namespace gif_fixture
