// Writes one small test picture to standard output, for the tests that are
// shell scripts and the fuzz seeds: make_fixture jpeg|png WIDTH HEIGHT, or
// make_fixture ultrahdr|mpo|motion|thumbnail 0 0 for a phone's JPEG.
#include "jpeg_fixture.h"
#include "png_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_fixture jpeg|png WIDTH HEIGHT\n");
        return 2;
    }
    int width = std::atoi(argv[2]);
    int height = std::atoi(argv[3]);
    std::string image;
    if (std::strcmp(argv[1], "jpeg") == 0) {
        image = jpeg_fixture::make({width, height, jpeg_fixture::S420, false, 90, 0, true});
    } else if (std::strcmp(argv[1], "png") == 0) {
        image = png_fixture::make({width, height, PNG_COLOR_TYPE_RGB, 8, false, false}, 1);
    } else {
        image = jpeg_fixture::phone_file(argv[1]);
    }
    if (image.empty()) {
        std::fprintf(stderr, "make_fixture: unknown kind %s\n", argv[1]);
        return 2;
    }
    return std::fwrite(image.data(), 1, image.size(), stdout) == image.size() ? 0 : 1;
}
