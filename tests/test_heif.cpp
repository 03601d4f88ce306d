// HEIF and AVIF through the library as tonecalc's main drives it, checked
// against libheif's own reading of input and output.
#include "filter_in_memory.h"
#include "heif_fixture.h"
#if defined(WITH_JPEG_FIXTURE)
#include "jpeg_fixture.h"
#include "psnr.h"
#endif
#include "tessel/tessel.h"
#include "tonecalc/tonecalc.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace heif_fixture;

// The exact result of the shown picture, alpha too, at its maxval.
std::vector<uint16_t> exact(const decoded &d, const filter_settings &s)
{
    uint32_t max = (1u << d.bits) - 1;
    std::vector<uint16_t> out = d.shown;
    for (uint16_t &v : out) {
        v = static_cast<uint16_t>(std::min<uint32_t>(apply_operation(s, v), max));
    }
    return out;
}

double psnr_at(const std::vector<uint16_t> &a, const std::vector<uint16_t> &b, int bits)
{
    double max = std::ldexp(1.0, bits) - 1, squares = 0;
    for (size_t i = 0; i < a.size(); i++) {
        double e = static_cast<double>(a[i]) - b[i];
        squares += e * e;
    }
    return squares == 0 ? 99 : 10 * std::log10(max * max * static_cast<double>(a.size()) / squares);
}

TEST(Heif, EachKindComesBackAsItWasWithinThePsnrTheReadmeStates)
{
    struct kind {
        const char *what;
        recipe r;
    };
    std::vector<kind> kinds(9);
    kinds[0] = {"HEIC 8-bit 4:2:0", {}};
    kinds[1].what = "HEIC 10-bit 4:2:0";
    kinds[1].r.bits = 10;
    kinds[2].what = "HEIC 8-bit 4:4:4 with alpha";
    kinds[2].r.chroma = "444";
    kinds[2].r.alpha = true;
    kinds[3].what = "AVIF 8-bit 4:2:0";
    kinds[3].r.avif = true;
    kinds[4].what = "AVIF 8-bit with alpha";
    kinds[4].r.avif = true;
    kinds[4].r.alpha = true;
    kinds[5].what = "AVIF 12-bit 4:4:4";
    kinds[5].r.avif = true;
    kinds[5].r.bits = 12;
    kinds[5].r.chroma = "444";
    // Gray pictures stay gray: 4:0:0, their Y through the operations, in
    // video range too.
    kinds[6].what = "HEIC 8-bit 4:0:0";
    kinds[6].r.chroma = "400";
    kinds[7].what = "HEIC 10-bit 4:0:0 with alpha";
    kinds[7].r.chroma = "400";
    kinds[7].r.bits = 10;
    kinds[7].r.alpha = true;
    kinds[8].what = "AVIF 8-bit 4:0:0 in video range";
    kinds[8].r.avif = true;
    kinds[8].r.chroma = "400";
    kinds[8].r.matrix = 6;
    kinds[8].r.primaries = 1;
    kinds[8].r.transfer = 13;
    kinds[8].r.full_range = false;
    for (const kind &k : kinds) {
        std::string in = make(k.r);
        decoded source = decode(in);
        filtered r = filter(in, multiply(1.2f));
        ASSERT_TRUE(r.ok) << k.what << ": " << r.error;
        decoded out = decode(r.out);
        EXPECT_EQ(out.brand, source.brand) << k.what;
        EXPECT_EQ(out.bits, k.r.bits) << k.what;
        EXPECT_EQ(out.chroma, k.r.chroma) << k.what;
        EXPECT_EQ(out.alpha, k.r.alpha) << k.what;
        ASSERT_EQ(out.shown.size(), source.shown.size()) << k.what;
        EXPECT_GE(psnr_at(out.shown, exact(source, multiply(1.2f)), out.bits), 30) << k.what;
    }
}

// From a megapixel AV1 is coded by tessel's own set-up of libaom, a libheif
// encoder of its own: every kind libheif hands it comes back as it was.
TEST(Heif, LargeAvifOfEachKindComesBackThroughTesselsLibaom)
{
    struct kind {
        const char *what;
        int bits;
        const char *chroma;
        bool alpha;
        bool video_range;
    };
    for (const kind &k : {kind{"8-bit 4:2:0", 8, "420", false, false}, kind{"8-bit 4:2:0 with alpha", 8, "420", true, false},
                          kind{"8-bit 4:0:0", 8, "400", false, false}, kind{"10-bit 4:2:2", 10, "422", false, false},
                          kind{"12-bit 4:4:4 in video range", 12, "444", false, true}}) {
        recipe rc;
        rc.width = 1000;
        rc.height = 1000;
        rc.avif = true;
        rc.bits = k.bits;
        rc.chroma = k.chroma;
        rc.alpha = k.alpha;
        if (k.video_range) {
            rc.matrix = 6;
            rc.primaries = 1;
            rc.transfer = 13;
            rc.full_range = false;
        }
        std::string in = make(rc);
        decoded source = decode(in);
        filtered r = filter(in, multiply(1.2f));
        ASSERT_TRUE(r.ok) << k.what << ": " << r.error;
        decoded out = decode(r.out);
        EXPECT_EQ(out.brand, "avif") << k.what;
        EXPECT_EQ(out.bits, k.bits) << k.what;
        EXPECT_EQ(out.chroma, k.chroma) << k.what;
        EXPECT_EQ(out.alpha, k.alpha) << k.what;
        EXPECT_EQ(out.matrix, source.matrix) << k.what;
        ASSERT_EQ(out.shown.size(), source.shown.size()) << k.what;
        EXPECT_GE(psnr_at(out.shown, exact(source, multiply(1.2f)), out.bits), 30) << k.what;
    }
}

TEST(Heif, AnUnchangedPictureKeepsItsQualityNotADefault)
{
    for (bool avif : {false, true}) {
        for (int quality : {30, 90}) {
            recipe rc;
            rc.width = 320;
            rc.height = 240;
            rc.avif = avif;
            rc.quality = quality;
            std::string in = make(rc);
            filtered r = filter(in, multiply(1.0f));
            ASSERT_TRUE(r.ok) << r.error;
            double ratio = static_cast<double>(r.out.size()) / static_cast<double>(in.size());
            EXPECT_GT(ratio, 0.7) << (avif ? "AVIF" : "HEIC") << " quality " << quality;
            EXPECT_LT(ratio, 1.4) << (avif ? "AVIF" : "HEIC") << " quality " << quality;
        }
    }
}

// The input's quantizer, read from its coded data, codes the picture
// again: an unchanged picture is coded as libheif codes it at the quality
// the input was written with, at the encoder speed tessel uses (x265's
// veryfast from a megapixel), whatever the file's size. From a megapixel
// AV1 is coded by tessel's own set-up of libaom, whose choices differ:
// there, as large within a tenth.
TEST(Heif, AnUnchangedPictureIsCodedAgainAtTheInputsQuantizer)
{
    for (bool avif : {false, true}) {
        for (int side : {160, 1200}) {
            for (int quality : {30, 50, 80}) {
                recipe rc;
                rc.width = side;
                rc.height = side * 7 / 10;  // 1200 x 840: past a megapixel
                rc.avif = avif;
                rc.quality = quality;
                rc.icc = std::string(quality == 50 ? 28000 : 0, '\x05');  // weighs on the size, not the quantizer
                std::string in = make(rc);
                filtered r = filter(in, multiply(1.0f));
                ASSERT_TRUE(r.ok) << r.error;
                bool large = rc.width * rc.height >= 1000000;
                std::string ref = avif ? reencode(in, quality, nullptr, nullptr)
                                       : reencode(in, quality, large ? "preset" : nullptr, "veryfast");
                items out = read_items(r.out), expected = read_items(ref);
                const char *what = avif ? "AVIF" : "HEIC";
                ASSERT_NE(find_item(out, out.primary), nullptr) << what;
                double got = static_cast<double>(find_item(out, out.primary)->data.size());
                double want = static_cast<double>(find_item(expected, expected.primary)->data.size());
                if (avif && large) {
                    EXPECT_NEAR(got / want, 1, 0.1) << what << " " << rc.width << " x " << rc.height << " quality " << quality;
                } else {
                    EXPECT_EQ(got, want) << what << " " << rc.width << " x " << rc.height << " quality " << quality;
                }
            }
        }
    }
}

// A picture libaom coded with intra block copy (its frame header allows it)
// is coded again in libaom's good-quality mode, and with intra block copy
// where its blocks repeat, as a screen's do: without it, glyphs of flat
// colors came back at 14 times their size.
TEST(Heif, AScreensAvifCodedWithIntraBlockCopyComesBackAtItsSize)
{
    recipe rc;
    rc.width = 1200;
    rc.height = 840;  // past a megapixel: tessel's own libaom
    rc.avif = true;
    rc.screen = true;
    rc.parameters = {{"speed", "6"}};  // libheif's default, which turns intra block copy on here
    std::string in = make(rc);
    decoded source = decode(in);
    std::string again = reencode(in, rc.quality, nullptr, nullptr);
    for (float factor : {1.0f, 1.2f}) {
        filtered r = filter(in, multiply(factor));
        ASSERT_TRUE(r.ok) << r.error;
        items out = read_items(r.out), input = read_items(in);
        double ratio = static_cast<double>(find_item(out, out.primary)->data.size()) /
                       static_cast<double>(find_item(input, input.primary)->data.size());
        EXPECT_LT(ratio, 1.5) << "x" << factor;
        if (factor == 1.0f) {
            EXPECT_GE(psnr_at(decode(r.out).shown, source.shown, 8), psnr_at(decode(again).shown, source.shown, 8) - 1)
                << "against libheif's own re-encode";
        } else {
            EXPECT_GE(psnr_at(decode(r.out).shown, exact(source, multiply(factor)), 8), 30);
        }
    }
}

// A photograph libaom took for screen content (a sky of few levels a
// block), whose blocks do not repeat: coded again unchanged, it comes back
// as near the input as libheif's own re-encode at its quality (libaom's
// good-quality mode at speed 4 came 1.1 dB under), as large within 5%.
TEST(Heif, AnUnchangedPhotographLibaomTookForAScreenComesBackAsNearAsLibheifsOwn)
{
    recipe rc;
    rc.width = 1200;
    rc.height = 840;
    rc.avif = true;
    rc.sky = true;
    rc.parameters = {{"speed", "6"}};  // libheif's default, as a converter codes it
    std::string in = make(rc);
    decoded source = decode(in);
    filtered r = filter(in, multiply(1.0f));
    ASSERT_TRUE(r.ok) << r.error;
    std::string again = reencode(in, rc.quality, nullptr, nullptr);
    EXPECT_GE(psnr_at(decode(r.out).shown, source.shown, 8), psnr_at(decode(again).shown, source.shown, 8));
    items out = read_items(r.out), input = read_items(in);
    double ratio = static_cast<double>(find_item(out, out.primary)->data.size()) /
                   static_cast<double>(find_item(input, input.primary)->data.size());
    EXPECT_NEAR(ratio, 1, 0.05);
}

// The bytes of a file's coded picture: its primary's data, or its tiles'.
size_t coded_size(const std::string &file)
{
    items all = read_items(file);
    const item *primary = find_item(all, all.primary);
    if (primary == nullptr || primary->type != "grid") {
        return primary != nullptr ? primary->data.size() : 0;
    }
    size_t bytes = 0;
    for (uint32_t id : targets(all, all.primary, "dimg")) {
        bytes += find_item(all, id)->data.size();
    }
    return bytes;
}

// The slice QP is not always what the blocks were coded with: x265's
// adaptive quantization at a phone encoder's strength spends far more bits
// than libheif's own at that QP on smooth texture, and far fewer on grain,
// as a phone's grid of tiles does. Coded again at the slice QP they would
// come back far from their size (the first check); the quantizer measured
// on the input's own parts brings them back at it.
TEST(Heif, APictureWhoseBlocksLeaveItsSliceQpComesBackAtItsSize)
{
    std::vector<std::pair<std::string, std::string>> strong = {{"x265:aq-mode", "1"}, {"x265:aq-strength", "3"}};
    recipe smooth;
    smooth.width = 640;
    smooth.height = 480;
    smooth.parameters = {{"x265:aq-mode", "2"}, {"x265:aq-strength", "3"}};
    grid_recipe grain;
    grain.parameters = strong;
    // The other way: blocks coded finer than the slice QP says, which the
    // search on a grid's tiles finds below it.
    grid_recipe fine;
    fine.parameters = smooth.parameters;
    for (int y = 0; y < fine.rows * fine.tile; y++) {
        for (int x = 0; x < 3 * fine.columns * fine.tile; x++) {
            fine.rgb.push_back(static_cast<unsigned char>(120 + 60 * std::sin(0.03 * x) * std::cos(0.05 * y) + (x * 7 + y * 3) % 5));
        }
    }
    struct kind {
        const char *what;
        std::string in;
    };
    for (const kind &k : {kind{"a picture of smooth texture", make(smooth)}, kind{"a grid of grain", make_grid(grain)},
                          kind{"a grid coded finer than its slice QP", make_grid(fine)}}) {
        double in = static_cast<double>(coded_size(k.in));
        double at_slice_qp = static_cast<double>(coded_size(reencode(k.in, 60, nullptr, nullptr))) / in;
        EXPECT_TRUE(at_slice_qp < 0.85 || at_slice_qp > 1.15) << k.what << ": " << at_slice_qp;
        filtered r = filter(k.in, multiply(1.0f));
        ASSERT_TRUE(r.ok) << r.error;
        double ratio = static_cast<double>(coded_size(r.out)) / in;
        EXPECT_GE(ratio, 0.9) << k.what;
        EXPECT_LE(ratio, 1.1) << k.what;
    }
}

TEST(Heif, ColorDescriptionExifAndXmpAreKeptByteForByte)
{
    recipe rc;
    rc.icc = std::string(300, '\x07');
    rc.exif = std::string("Exif\0\0MM\0*\0\0\0\x08\0\0", 16);
    rc.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    rc.matrix = 1;
    rc.primaries = 9;
    rc.transfer = 16;
    for (bool avif : {false, true}) {
        rc.avif = avif;
        std::string in = make(rc);
        decoded source = decode(in);
        ASSERT_EQ(source.icc, rc.icc);
        filtered r = filter(in, add(5));
        ASSERT_TRUE(r.ok) << r.error;
        decoded out = decode(r.out);
        EXPECT_EQ(out.icc, source.icc) << avif;
        EXPECT_EQ(out.exif, source.exif) << avif;
        EXPECT_FALSE(out.exif.empty()) << avif;
        EXPECT_EQ(out.xmp, source.xmp) << avif;
        EXPECT_EQ(out.matrix, 1) << avif;
        EXPECT_EQ(out.primaries, 9) << avif;
        EXPECT_EQ(out.transfer, 16) << avif;
    }
}

TEST(Heif, TheOrientationStaysAPropertyAndThePictureShowsTurnedOnce)
{
    // With alpha, libheif cannot decode a grid unturned: the picture is
    // then turned as shown, and written without the turn.
    for (int orientation : {2, 3, 5, 6, 8, -6}) {
        recipe rc;
        rc.width = 64;
        rc.height = 48;
        rc.orientation = orientation < 0 ? -orientation : orientation;
        rc.alpha = orientation < 0;
        std::string in = make(rc);
        decoded source = decode(in);
        filtered r = filter(in, multiply(1.2f));
        ASSERT_TRUE(r.ok) << r.error;
        decoded out = decode(r.out);
        EXPECT_EQ(out.coded_width, rc.alpha ? source.width : 64) << orientation;
        EXPECT_EQ(out.coded_height, rc.alpha ? source.height : 48) << orientation;
        EXPECT_EQ(out.width, source.width) << orientation;
        EXPECT_EQ(out.height, source.height) << orientation;
        ASSERT_EQ(out.shown.size(), source.shown.size());
        EXPECT_GE(psnr_at(out.shown, exact(source, multiply(1.2f)), 8), 30) << orientation;
    }
}

TEST(Heif, TenBitAvifIsWrittenWhereLibaomCanAndRefusedWhereItWouldAbort)
{
    recipe rc;
    rc.avif = true;
    rc.bits = 10;
    rc.chroma = "422";  // the one 10-bit AVIF libaom writes
    std::string in = make(rc);
    filtered ok = filter(in, multiply(1.2f));
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(decode(ok.out).chroma, "422");
    // The same file, its av1C saying 4:2:0: libaom would abort on writing it.
    size_t av1c = in.find("av1C");
    ASSERT_NE(av1c, std::string::npos);
    in[av1c + 6] = static_cast<char>(in[av1c + 6] | 0x04);
    filtered refused = filter(in, multiply(1.2f));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Cannot write the AVIF output: libaom writes 10-bit AVIF only in 4:2:2, and this picture is 4:2:0");
}

TEST(Heif, AThumbnailIsMadeAgainAndFurtherImagesAreRefused)
{
    recipe rc;
    rc.width = 160;
    rc.height = 96;
    rc.thumbnail = 40;
    std::string in = make(rc);
    decoded source = decode(in);
    ASSERT_EQ(source.thumbnail_width, 40);
    filtered r = filter(in, add(60));
    ASSERT_TRUE(r.ok) << r.error;
    decoded out = decode(r.out);
    EXPECT_EQ(out.thumbnail_width, source.thumbnail_width);
    EXPECT_EQ(out.thumbnail_height, source.thumbnail_height);
    // Made from the output: brighter by what the operation added.
    EXPECT_NEAR(out.thumbnail_mean, source.thumbnail_mean + 60, 6);
    // libheif lists its brands again for each image it codes; the output
    // lists each once.
    ASSERT_GE(r.out.size(), 16u);
    size_t ftyp = static_cast<unsigned char>(r.out[2]) << 8 | static_cast<unsigned char>(r.out[3]);
    std::vector<std::string> brands;
    for (size_t at = 16; at + 4 <= ftyp; at += 4) {
        brands.push_back(r.out.substr(at, 4));
    }
    std::vector<std::string> once = brands;
    std::sort(once.begin(), once.end());
    once.erase(std::unique(once.begin(), once.end()), once.end());
    EXPECT_EQ(brands.size(), once.size());
    EXPECT_NE(std::find(brands.begin(), brands.end(), "heic"), brands.end());

    rc.thumbnail = 0;
    rc.images = 2;
    filtered refused = filter(make(rc), add(60));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error,
              "The HEIF input holds 2 images; tessel writes the primary one alone, and would lose the others");
}

// The item of the input among the output's: the one with the same data.
const item *same_item(const items &out, const item &in)
{
    for (const item &it : out.list) {
        if (it.type == in.type && it.data == in.data) {
            return &it;
        }
    }
    return nullptr;
}

TEST(Heif, APhonePhotographKeepsItsGainMapDepthAndMatteAsCoded)
{
    std::string in = make_phone({});
    decoded source = decode(in);
    filtered r = filter(in, multiply(1.2f));
    ASSERT_TRUE(r.ok) << r.error;
    decoded out = decode(r.out);
    ASSERT_EQ(out.shown.size(), source.shown.size());
    EXPECT_GE(psnr_at(out.shown, exact(source, multiply(1.2f)), 8), 30);
    EXPECT_EQ(out.exif, source.exif);

    // libheif lists the same auxiliary images and depth, each decoding to
    // the same picture.
    bool depth_in = false, depth_out = false;
    std::vector<auxiliary> aux_in = auxiliaries(in, &depth_in), aux_out = auxiliaries(r.out, &depth_out);
    ASSERT_EQ(aux_in.size(), 3u);
    ASSERT_EQ(aux_out.size(), aux_in.size());
    EXPECT_TRUE(depth_in);
    EXPECT_TRUE(depth_out);
    for (size_t i = 0; i < aux_in.size(); i++) {
        EXPECT_EQ(aux_out[i].type, aux_in[i].type);
        EXPECT_FALSE(aux_in[i].planes.empty()) << aux_in[i].type;
        EXPECT_EQ(aux_out[i].planes, aux_in[i].planes) << aux_in[i].type;
    }

    // Every kept item byte for byte, its properties too, and its links made
    // again to the new primary: the gain map (a grid of its own tiles), its
    // XMP, the depth image and the matte.
    items before = read_items(in), after = read_items(r.out);
    for (uint32_t id : {6u, 7u, 8u, 9u, 11u, 12u}) {
        const item *was = find_item(before, id);
        ASSERT_NE(was, nullptr);
        const item *now = same_item(after, *was);
        ASSERT_NE(now, nullptr) << id;
        EXPECT_EQ(now->properties, was->properties) << id;
    }
    const item *gain = same_item(after, *find_item(before, 6));
    const item *gain_xmp = same_item(after, *find_item(before, 7));
    for (uint32_t id : {6u, 8u, 9u}) {
        EXPECT_EQ(targets(after, same_item(after, *find_item(before, id))->id, "auxl"),
                  std::vector<uint32_t>{after.primary})
            << id;
    }
    std::vector<uint32_t> tiles = targets(after, gain->id, "dimg");
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(find_item(after, tiles[0])->data, find_item(before, 11)->data);
    EXPECT_EQ(find_item(after, tiles[1])->data, find_item(before, 12)->data);
    EXPECT_EQ(targets(after, gain_xmp->id, "cdsc"), std::vector<uint32_t>{gain->id});
}

TEST(Heif, ACroppedPictureIsTransformedUncroppedAndShowsCroppedAsBefore)
{
    std::string in = make_phone({true, false});
    decoded source = decode(in);
    ASSERT_EQ(source.width, 80);  // cropped to 96 x 80, then turned
    ASSERT_EQ(source.height, 96);
    filtered r = filter(in, multiply(1.2f));
    ASSERT_TRUE(r.ok) << r.error;
    decoded out = decode(r.out);
    EXPECT_EQ(out.coded_width, 128);
    EXPECT_EQ(out.coded_height, 128);
    EXPECT_EQ(out.width, source.width);
    EXPECT_EQ(out.height, source.height);
    ASSERT_EQ(out.shown.size(), source.shown.size());
    EXPECT_GE(psnr_at(out.shown, exact(source, multiply(1.2f)), 8), 30);
    // The crop as it was, before the turn as in the input.
    items after = read_items(r.out);
    const std::vector<std::string> &p = find_item(after, after.primary)->properties;
    std::vector<std::string> transforms;
    for (const std::string &box : p) {
        if (box.substr(4, 4) == "clap" || box.substr(4, 4) == "irot") {
            transforms.push_back(box);
        }
    }
    items before = read_items(in);
    const std::vector<std::string> &q = find_item(before, 1)->properties;
    ASSERT_EQ(transforms.size(), 2u);
    EXPECT_EQ(transforms[0], q[1]);
    EXPECT_EQ(transforms[1].substr(4, 4), "irot");
}

#if defined(WITH_JPEG_FIXTURE)

// The Exif block's JPEG thumbnail gets the operation too: as libjpeg's own
// re-encode at 8 bits, within rounding at 10, where samples are scaled.
TEST(Heif, TheExifThumbnailIsTransformed)
{
    std::string thumbnail = jpeg_fixture::make({16, 12, jpeg_fixture::S420, false, 85, 0, false});
    std::vector<uint8_t> expected =
        jpeg_fixture::decode(jpeg_fixture::reencode(thumbnail, map_of(multiply(1.2f)).of)).samples;
    for (int bits : {8, 10}) {
        recipe rc;
        rc.bits = bits;
        rc.exif = jpeg_fixture::exif_block(thumbnail, true);
        std::string in = make(rc);
        filtered r = filter(in, multiply(1.2f));
        ASSERT_TRUE(r.ok) << r.error;
        decoded out = decode(r.out);
        EXPECT_EQ(out.width, rc.width);
        ASSERT_GT(out.exif.size(), 4u);
        size_t offset = static_cast<size_t>(static_cast<unsigned char>(out.exif[3]));
        std::string tiff = out.exif.substr(4 + offset);
        std::vector<uint8_t> got =
            jpeg_fixture::decode(jpeg_fixture::thumbnail_of(std::string("Exif\0\0", 6) + tiff)).samples;
        ASSERT_EQ(got.size(), expected.size()) << bits;
        if (bits == 8) {
            EXPECT_EQ(got, expected);
        } else {
            EXPECT_GE(psnr(got, expected), 40) << bits;
        }
    }
}

#endif

}  // namespace
