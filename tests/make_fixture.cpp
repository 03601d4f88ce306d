// Writes one small test picture to standard output, for the tests that are
// shell scripts and the fuzz seeds: make_fixture jpeg|png WIDTH HEIGHT, or
// make_fixture ultrahdr|mpo|motion|thumbnail 0 0 for a phone's JPEG,
// cmyk|ycck|photoshop|photoshop-bgr 0 0 for print software's,
// make_fixture apng|apng-palette|apng-hidden 0 0 for an animated PNG, and
// make_fixture gif WIDTH HEIGHT where GIF is built.
#include "jpeg_fixture.h"
#include "png_fixture.h"
#ifdef WITH_GIF_FIXTURE
#include "gif_fixture.h"
#endif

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
#ifdef WITH_GIF_FIXTURE
    } else if (std::strcmp(argv[1], "gif") == 0) {
        image = gif_fixture::make({width, height, 8, {{width, height, 0, 0, 0}}});
#endif
    } else if (std::strncmp(argv[1], "apng", 4) == 0) {
        bool palette = std::strcmp(argv[1], "apng-palette") == 0;
        png_fixture::recipe frame = {24, 16, palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB_ALPHA, 8, false, palette};
        png_fixture::recipe crop = frame;
        crop.width = 10;
        crop.height = 6;
        std::string hidden = std::strcmp(argv[1], "apng-hidden") == 0 ? png_fixture::make(frame, 9) : "";
        image = png_fixture::make_apng({{png_fixture::make(frame, 1), 0, 0, 1, 10, 0, 0},
                                        {png_fixture::make(crop, 2), 7, 5, 1, 10, 1, 1},
                                        {png_fixture::make(frame, 3), 0, 0, 3, 100, 2, 0}},
                                       hidden, 2);
    } else {
        image = jpeg_fixture::phone_file(argv[1]);
    }
    if (image.empty()) {
        std::fprintf(stderr, "make_fixture: unknown kind %s\n", argv[1]);
        return 2;
    }
    return std::fwrite(image.data(), 1, image.size(), stdout) == image.size() ? 0 : 1;
}
