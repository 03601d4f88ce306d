// Writes one small test picture to standard output, for the tests that are
// shell scripts: make_fixture jpeg|png WIDTH HEIGHT.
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
        std::fprintf(stderr, "make_fixture: unknown kind %s\n", argv[1]);
        return 2;
    }
    return std::fwrite(image.data(), 1, image.size(), stdout) == image.size() ? 0 : 1;
}
