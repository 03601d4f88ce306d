// Animated PNG for the benchmark (built with tests/png_fixture.cpp, which
// makes and reads APNG):
//   apng_tool make PHOTO.png FRAMES OUT.png STILL.png   an animation of FRAMES frames of
//       320 x 240 panning across PHOTO (8 pixels a frame; every other frame cropped to
//       the middle half, as encoders crop to what changed), and a still PNG of the same
//       frames one above the other, for the time a pixel takes
//   apng_tool check IN OUT FACTOR   whether every frame of OUT is IN's multiplied by
//       FACTOR exactly, and every fcTL and the acTL as IN's; exits 1 where not
#include "bench_files.h"
#include "png_fixture.h"

#include <algorithm>
#include <vector>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <string>

using namespace png_fixture;

namespace {

decoded crop(const decoded &photo, int x, int y, int w, int h)
{
    decoded d = photo;
    d.width = w;
    d.height = h;
    d.samples.clear();
    for (int r = 0; r < h; r++) {
        auto from = photo.samples.begin() + (static_cast<long>(y + r) * photo.width + x) * photo.channels;
        d.samples.insert(d.samples.end(), from, from + static_cast<long>(w) * photo.channels);
    }
    return d;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && std::strcmp(argv[1], "make") == 0) {
        decoded photo = decode(read_file(argv[2]));
        int count = std::atoi(argv[3]);
        std::vector<frame> frames;
        decoded still = crop(photo, 0, 0, 320, 240);
        still.samples.clear();
        still.height = 0;
        for (int i = 0; i < count; i++) {
            int x = (8 * i) % (photo.width - 320);
            bool cropped = i % 2 == 1;
            decoded d = cropped ? crop(photo, x + 80, 60, 160, 120) : crop(photo, x, 0, 320, 240);
            frames.push_back({encode(d, PNG_ALL_FILTERS), cropped ? 80u : 0u, cropped ? 60u : 0u, 1, 25,
                              static_cast<uint8_t>(i % 3), static_cast<uint8_t>(i % 2)});
            // The still holds the same pixels, 320 to a row: a cropped frame's
            // 160 x 120 make 60 rows.
            still.samples.insert(still.samples.end(), d.samples.begin(), d.samples.end());
            still.height += d.width * d.height / 320;
        }
        write_file(argv[4], make_apng(frames, "", 0));
        write_file(argv[5], encode(still, PNG_ALL_FILTERS));
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "check") == 0) {
        animation in = read_apng(read_file(argv[2]));
        animation out = read_apng(read_file(argv[3]));
        double factor = std::atof(argv[4]);
        bool controls = in.actl == out.actl && in.controls.size() == out.controls.size();
        for (size_t i = 0; controls && i < in.controls.size(); i++) {
            controls = in.controls[i].substr(4) == out.controls[i].substr(4);
        }
        bool exact = in.frames.size() == out.frames.size();
        for (size_t i = 0; exact && i < in.frames.size(); i++) {
            exact = in.frames[i].samples.size() == out.frames[i].samples.size();
            uint32_t max = (1u << in.frames[i].bit_depth) - 1;
            for (size_t k = 0; exact && k < in.frames[i].samples.size(); k++) {
                double v = std::floor(in.frames[i].samples[k] * static_cast<double>(static_cast<float>(factor)) + 0.5);
                exact = out.frames[i].samples[k] == std::min<double>(v, max);
            }
        }
        std::printf("%zu frames %s, controls %s\n", out.frames.size(), exact ? "exact" : "NOT EXACT",
                    controls ? "as the input's" : "CHANGED");
        return exact && controls ? 0 : 1;
    }
    std::fprintf(stderr, "usage: apng_tool make PHOTO FRAMES OUT STILL | check IN OUT FACTOR\n");
    return 2;
}
