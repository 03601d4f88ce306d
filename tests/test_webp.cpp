// WebP through the library as tonecalc's main drives it, checked against
// libwebp's own reading of input and output, and webpinfo's.
#include "filter_in_memory.h"
#include "psnr.h"
#include "tessel/tessel.h"
#include "tonecalc/tonecalc.h"
#include "webp_fixture.h"
#if defined(WITH_JPEG_FIXTURE)
#include "jpeg_fixture.h"
#endif

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace webp_fixture;

// The clamp comes before the narrowing cast. A result of 300 becomes 255 here, while the cast
// alone would keep the low eight bits and give 44.
uint8_t op(const filter_settings &s, uint8_t v)
{
    return static_cast<uint8_t>(std::min<uint32_t>(apply_operation(s, v), 255));
}

// The exact result: every sample through the operation, alpha too where
// the picture has it.
std::vector<uint8_t> exact(const decoded_frame &f, const filter_settings &s, bool alpha)
{
    std::vector<uint8_t> out = f.rgba;
    for (size_t i = 0; i < out.size(); i++) {
        // Index 3, 7, 11 and so on is a pixel's alpha byte. Without alpha it is expected as 255
        // and skips the operation; the other bytes go through op.
        out[i] = i % 4 == 3 && !alpha ? 255 : op(s, out[i]);
    }
    return out;
}

TEST(Webp, LosslessStaysExactTransparentPixelsIncluded)
{
    for (bool alpha : {false, true}) {
        // A recipe lists width, height, x, y, lossless, quality, alpha and duration; after the
        // frames come the animation flag and the canvas size.
        std::string in = make({{45, 31, 0, 0, true, 0, alpha, 0}}, false, 45, 31);
        decoded source = decode(in);
        filtered r = filter(in, multiply(1.3f));
        ASSERT_TRUE(r.ok) << r.error;
        decoded out = decode(r.out);
        ASSERT_EQ(out.frames.size(), 1u);
        EXPECT_TRUE(out.frames[0].lossless);
        EXPECT_EQ(out.frames[0].alpha, alpha);
        // The whole RGBA buffer is compared, so a colour change under zero alpha fails as well.
        EXPECT_TRUE(out.frames[0].rgba == exact(source.frames[0], multiply(1.3f), alpha)) << "alpha " << alpha;
    }
}

TEST(Webp, LossyKeepsTheInputsBaseQuantizer)
{
    for (int quality : {20, 50, 75, 90, 99}) {
        for (bool alpha : {false, true}) {
            std::string in = make({{96, 64, 0, 0, false, quality, alpha, 0}}, false, 96, 64);
            decoded source = decode(in);
            // Multiplying by 1 leaves the samples alone, so this run isolates the choice of
            // quantizer from the effect of the operation.
            filtered same = filter(in, multiply(1.0f));
            ASSERT_TRUE(same.ok) << same.error;
            std::vector<int> before = base_quantizers(in);
            // When no quantizers could be read there is nothing to compare with, and only the
            // checks below apply.
            if (!before.empty()) {
                EXPECT_EQ(base_quantizers(same.out), before) << "quality " << quality;
            }
            filtered r = filter(in, multiply(1.2f));
            ASSERT_TRUE(r.ok) << r.error;
            decoded out = decode(r.out);
            EXPECT_FALSE(out.frames[0].lossless);
            EXPECT_EQ(out.frames[0].alpha, alpha);
            std::vector<uint8_t> want = exact(source.frames[0], multiply(1.2f), alpha);
            // The reference is built from the decoded input, so the PSNR measures just the loss of
            // the second encoding. Qualities 20 and 50 must reach 25, the higher ones 30.
            EXPECT_GE(psnr(out.frames[0].rgba, want), quality >= 75 ? 30 : 25) << "quality " << quality;
            if (alpha) {
                // Alpha is coded losslessly, as the input's was.
                for (size_t i = 3; i < want.size(); i += 4) {
                    ASSERT_EQ(out.frames[0].rgba[i], want[i]) << "quality " << quality << " pixel " << i / 4;
                }
            }
        }
    }
}

TEST(Webp, IccExifAndXmpAreKeptByteForByte)
{
    const std::string icc(300, '\x07');
    // The explicit length is needed because the literal holds NUL bytes; without it the string
    // would end after "Exif". The TIFF header puts its first directory at offset 8, which is where
    // the data ends, so there is no thumbnail to change.
    const std::string exif("Exif\0\0MM\0*\0\0\0\x08", 14);
    // This is 37 bytes long, an odd size that RIFF pads to even, so a pad byte taken for content
    // would show up in the comparison.
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    for (bool lossless : {false, true}) {
        std::string in = make({{20, 10, 0, 0, lossless, 80, false, 0}}, false, 20, 10, icc, exif, xmp);
        filtered r = filter(in, add(5));
        ASSERT_TRUE(r.ok) << r.error;
        decoded out = decode(r.out);
        EXPECT_EQ(out.icc, icc);
        EXPECT_EQ(out.exif, exif);
        EXPECT_EQ(out.xmp, xmp);
    }
}

TEST(Webp, EveryFrameOfAnAnimationIsTransformedWithItsTimingKept)
{
    // The frames mix lossless and lossy, and their durations differ so that a swapped order shows.
    // The second is smaller than the canvas and sits at even offsets, as WebP stores frame offsets
    // halved.
    const std::vector<frame_recipe> frames = {
        {40, 30, 0, 0, true, 0, true, 70},
        {20, 14, 10, 6, false, 80, false, 120},
        {40, 30, 0, 0, true, 0, false, 200},
    };
    std::string in = make(frames, true, 40, 30, "", "exif!", "");
    decoded source = decode(in);
    ASSERT_EQ(source.frames.size(), 3u);
    filtered r = filter(in, multiply(1.5f));
    ASSERT_TRUE(r.ok) << r.error;
    decoded out = decode(r.out);
    EXPECT_TRUE(out.animated);
    EXPECT_EQ(out.canvas_width, 40);
    EXPECT_EQ(out.canvas_height, 30);
    EXPECT_EQ(out.loop_count, source.loop_count);
    EXPECT_EQ(out.background, source.background);
    EXPECT_EQ(out.exif, "exif!");
    ASSERT_EQ(out.frames.size(), 3u);
    // One frame with alpha makes the operation apply to alpha in all of them. For the opaque
    // frames 255 times 1.5 clamps back to 255, so they stay opaque.
    bool any_alpha = false;
    for (const decoded_frame &f : source.frames) {
        any_alpha = any_alpha || f.alpha;
    }
    for (size_t i = 0; i < 3; i++) {
        const decoded_frame &a = source.frames[i];
        const decoded_frame &b = out.frames[i];
        EXPECT_EQ(b.width, a.width) << i;
        EXPECT_EQ(b.height, a.height) << i;
        EXPECT_EQ(b.x, a.x) << i;
        EXPECT_EQ(b.y, a.y) << i;
        EXPECT_EQ(b.duration, a.duration) << i;
        EXPECT_EQ(b.dispose, a.dispose) << i;
        EXPECT_EQ(b.blend, a.blend) << i;
        EXPECT_EQ(b.lossless, a.lossless) << i;
        EXPECT_EQ(b.alpha, a.alpha) << i;
        std::vector<uint8_t> want = exact(a, multiply(1.5f), any_alpha);
        if (a.lossless) {
            EXPECT_TRUE(b.rgba == want) << "frame " << i;
        } else {
            EXPECT_GE(psnr(b.rgba, want), 28) << "frame " << i;
        }
    }
}

// Lossy alpha keeps what the input chose: its levels reduced where the
// input's were, as the alpha chunk's pre-processing bits say.
TEST(Webp, LossyAlphaKeepsItsLevelReduction)
{
    for (int alpha_quality : {100, 30}) {
        std::string in = make({{64, 48, 0, 0, false, 75, true, 0, alpha_quality}}, false, 64, 48);
        filtered r = filter(in, add(-40));
        ASSERT_TRUE(r.ok) << r.error;
        auto reduced = [](const std::string &webp) {
            size_t at = webp.find("ALPH");
            // The chunk's tag and size take four bytes each, so its header byte is at offset 8.
            // Bits 4 and 5 hold the pre-processing: 0x11 gives 1, level reduction, and 0x01 gives
            // 0.
            return at != std::string::npos && ((static_cast<unsigned char>(webp[at + 8]) >> 4) & 3) == 1;
        };
        // This confirms that the input really has reduced levels at 30 and not at 100; otherwise
        // the next check could pass with neither file reduced.
        EXPECT_EQ(reduced(in), alpha_quality < 100);
        EXPECT_EQ(reduced(r.out), reduced(in)) << "alpha quality " << alpha_quality;
    }
}

#if defined(WITH_JPEG_FIXTURE)

// The EXIF chunk's JPEG thumbnail gets the operation too, with or without
// the "Exif\0\0" some writers put in front; the rest of the chunk stays.
TEST(Webp, TheExifThumbnailIsTransformed)
{
    std::string thumbnail = jpeg_fixture::make({16, 12, jpeg_fixture::S420, false, 85, 0, false});
    // The reference is the thumbnail re-encoded on its own with the same operation. Decoded
    // samples are compared, so the JPEG bytes themselves may differ.
    std::vector<uint8_t> expected =
        jpeg_fixture::decode(jpeg_fixture::reencode(thumbnail, map_of(multiply(1.2f)).of)).samples;
    std::string block = jpeg_fixture::exif_block(thumbnail, true);
    // Dropping the first six bytes gives the form without the "Exif\0\0" prefix.
    for (const std::string &exif : {block, block.substr(6)}) {
        std::string in = make({{20, 10, 0, 0, true, 80, false, 0}}, false, 20, 10, "", exif, "");
        filtered r = filter(in, multiply(1.2f));
        ASSERT_TRUE(r.ok) << r.error;
        decoded out = decode(r.out);
        ASSERT_EQ(out.frames.size(), 1u);
        EXPECT_EQ(out.frames[0].width, 20);
        // The prefix is empty when the chunk already carries it, and otherwise supplies the six
        // bytes, so thumbnail_of gets the same layout in both cases.
        std::string prefix = exif.size() == block.size() ? "" : std::string("Exif\0\0", 6);
        // With the prefix present this compares its six bytes; for the bare form the length is 6 -
        // 6 = 0 and both sides are empty.
        EXPECT_EQ(out.exif.substr(0, 6 - prefix.size()), exif.substr(0, 6 - prefix.size()));
        std::string new_thumbnail = jpeg_fixture::thumbnail_of(prefix + out.exif);
        EXPECT_EQ(jpeg_fixture::decode(new_thumbnail).samples, expected);
    }
}

#endif

}  // namespace
