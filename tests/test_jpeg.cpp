// JPEG through the library as tonecalc's main drives it, checked against
// libjpeg's own reading of input and output.
#include "filter_in_memory.h"
#include "psnr.h"
#include "jpeg_fixture.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <string>
#include <vector>

namespace {

using namespace jpeg_fixture;

TEST(Jpeg, EveryKindKeepsItsCodingAndComesOutCloseToTheOperation)
{
    const recipe recipes[] = {
        {40, 24, GRAY, false, 90, 0, false}, {40, 24, S444, false, 95, 0, true},
        {40, 24, S422, true, 90, 0, false},  {40, 24, S420, false, 85, 2, true},
        {40, 24, S420, true, 75, 0, true},   {17, 9, S420, false, 90, 1, false},
        {17, 9, S444, true, 90, 0, false},   {1, 1, S420, false, 90, 0, false},
        {1, 1, GRAY, true, 90, 0, true},
        // Many restart markers, across the re-coder's 64 KiB buffers.
        {400, 300, S444, false, 98, 1, false},
        // Coefficients of 9 and 10 bits, whose extra bits take two bytes in
        // the symbol file; and long runs of zeros, coded 16 at a time.
        {96, 64, S444, false, 100, 0, false}, {96, 64, S420, false, 40, 5, false},
    };
    for (const recipe &s : recipes) {
        std::string what = std::to_string(s.width) + "x" + std::to_string(s.height) + " sampling " +
                           std::to_string(s.chroma) + (s.progressive ? " progressive" : " baseline") +
                           " q" + std::to_string(s.quality);
        std::string in = make(s);
        decoded source = decode(in);
        for (float factor : {1.0f, 1.5f}) {
            filtered r = filter(in, multiply(factor));
            ASSERT_TRUE(r.ok) << what << ": " << r.error;
            decoded out = decode(r.out);
            EXPECT_EQ(out.width, source.width) << what;
            EXPECT_EQ(out.height, source.height) << what;
            EXPECT_EQ(out.components, source.components) << what;
            EXPECT_EQ(out.progressive, source.progressive) << what;
            EXPECT_EQ(out.restart_interval, source.restart_interval) << what;
            EXPECT_EQ(out.sampling, source.sampling) << what;
            EXPECT_EQ(out.tables, source.tables) << what;
            ASSERT_EQ(out.markers.size(), source.markers.size()) << what;
            for (size_t i = 0; i < source.markers.size(); i++) {
                EXPECT_EQ(out.markers[i].code, source.markers[i].code) << what << " marker " << i;
                EXPECT_EQ(out.markers[i].data, source.markers[i].data) << what << " marker " << i;
            }
            // The very file libjpeg writes with optimize_coding, which holds
            // the whole image: tonecalc's tables are made the same way.
            uint8_t map[256];
            for (int v = 0; v < 256; v++) {
                map[v] = static_cast<uint8_t>(std::min<uint32_t>(apply_operation(multiply(factor), v), 255));
            }
            EXPECT_TRUE(r.out == reencode(in, map)) << what << " factor " << factor;
            // The exact result, and how close re-encoding may come to it.
            std::vector<uint8_t> exact;
            for (uint8_t v : source.samples) {
                exact.push_back(static_cast<uint8_t>(std::min<uint32_t>(apply_operation(multiply(factor), v), 255)));
            }
            double least = factor == 1.0f ? 40 : 34;
            EXPECT_GE(psnr(exact, out.samples), least) << what << " factor " << factor;
        }
    }
}

TEST(Jpeg, TheInputsJfifMarkerIsNotDoubled)
{
    std::string in = make({16, 16, S420, false, 90, 0, false});
    filtered r = filter(in, multiply(1.2f));
    ASSERT_TRUE(r.ok) << r.error;
    size_t jfif = 0;
    for (size_t at = r.out.find("JFIF"); at != std::string::npos; at = r.out.find("JFIF", at + 1)) {
        jfif++;
    }
    EXPECT_EQ(jfif, 1u);
    EXPECT_EQ(r.out.compare(0, 4, "\xff\xd8\xff\xe0"), 0);
}

}  // namespace
