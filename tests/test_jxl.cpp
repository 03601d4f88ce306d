// JPEG XL through the library as tonecalc's main drives it, checked against
// libjxl's own reading of input and output.
#include "filter_in_memory.h"
#include "jpeg_fixture.h"
#include "jxl_fixture.h"
#include "run_tonecalc.h"
#include "tessel/tessel.h"
#include "tonecalc/tonecalc.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using jxl_fixture::bit_writer;
using jxl_fixture::box;
using jxl_fixture::decode;
using jxl_fixture::decoded;
using jxl_fixture::frame_recipe;
using jxl_fixture::recipe;

// Every sample through the operation, at the picture's maxval.
std::vector<uint32_t> exact(const std::vector<uint32_t> &in, const filter_settings &s, uint32_t bits)
{
    // The shift is done in unsigned 32-bit arithmetic, so bits must stay below 32. A depth of 10
    // gives 1024 - 1 = 1023, and a depth of 1 gives a maxval of 1.
    uint32_t max = (1u << bits) - 1;
    std::vector<uint32_t> out;
    for (uint32_t v : in) {
        // The operation's result is not yet limited to the depth, so it is clamped here: at 10
        // bits, 900 times 1.3 is about 1170 and becomes 1023.
        out.push_back(std::min(apply_operation(s, v), max));
    }
    return out;
}

// Names a case in failure messages, since the loops below run many recipes through the same
// checks.
std::string describe(const recipe &r)
{
    return std::to_string(r.colors) + (r.alpha ? "+alpha " : " ") + std::to_string(r.bits) + " bits, orientation " +
           std::to_string(r.orientation);
}

TEST(Jxl, LosslessStaysExactAtItsDepthAndOrientation)
{
    // Each case sets just the fields it varies and leaves the others at the recipe's defaults, so
    // changing a default in the fixture changes what these cases cover.
    recipe cases[7];
    cases[0].colors = 1;
    cases[1].colors = 1;
    cases[1].alpha = true;
    cases[2].bits = 10;
    cases[2].orientation = JXL_ORIENT_ROTATE_90_CW;
    cases[3].alpha = true;
    cases[3].bits = 16;
    cases[4].bits = 12;
    cases[4].colors = 1;
    // One bit is the extreme depth: samples are 0 or 1, and a 1 times 1.3 must still come back as
    // 1.
    cases[5].bits = 1;
    cases[5].colors = 1;
    // Made smaller than effort 3 makes it: written at effort 4.
    cases[6].width = 256;
    cases[6].height = 200;
    cases[6].noise = 0;
    cases[6].effort = 9;
    cases[6].alpha = true;
    for (const recipe &r : cases) {
        std::string in = jxl_fixture::make(r);
        decoded source = decode(in);
        filtered out = filter(in, multiply(1.3f));
        ASSERT_TRUE(out.ok) << out.error << " " << describe(r);
        decoded back = decode(out.out);
        EXPECT_EQ(back.info.bits_per_sample, r.bits) << describe(r);
        EXPECT_EQ(back.info.num_color_channels, r.colors) << describe(r);
        // libjxl reports alpha_bits as 0 for a picture without alpha, so this one check covers
        // both the depth of an alpha channel and its absence.
        EXPECT_EQ(back.info.alpha_bits, r.alpha ? r.bits : 0) << describe(r);
        EXPECT_EQ(back.info.orientation, r.orientation) << describe(r);
        // In libjxl this flag is false when the picture is coded in XYB, which would not keep
        // integer samples exact.
        EXPECT_TRUE(back.info.uses_original_profile) << describe(r);
        // This has to stop the test, not merely note a failure, because frames[0] is read on the
        // next line.
        ASSERT_EQ(back.frames.size(), 1u);
        EXPECT_TRUE(back.frames[0].samples == exact(source.frames[0].samples, multiply(1.3f), r.bits)) << describe(r);
        // A bare codestream begins with FF 0A and a container with the zero bytes of its first
        // box's size, so two bytes are enough to tell them apart.
        EXPECT_EQ(in.substr(0, 2), out.out.substr(0, 2)) << "a bare codestream stays one";
    }
}

// Effort 3 where it keeps the input within 1.2 times its size, effort 4
// where the input was made smaller than effort 3 makes it; exact either way.
TEST(Jxl, LosslessEffortFollowsTheInputsSize)
{
    struct effort_case {
        uint32_t width;
        uint32_t height;
        uint32_t colors;
        bool alpha;
        uint32_t bits;
        // The effort the input is encoded at. It decides the input's size, against which the
        // effort of the output is judged.
        int made_at;
        bool effort4; // else effort 3, which the fixture's effort 3 shows
    };
    // 1300 wide: the trial's tiles taken across, the height whole.
    const effort_case cases[] = {
        {256, 200, 3, false, 8, 1, false}, {256, 200, 3, false, 8, 3, false}, {256, 200, 3, false, 8, 9, true},
        {256, 200, 3, true, 8, 9, true},   {256, 200, 1, false, 10, 9, true}, {256, 200, 1, true, 16, 3, false},
        {1300, 100, 3, false, 8, 1, false}, {1300, 100, 3, false, 8, 9, true},
    };
    for (const effort_case &c : cases) {
        recipe r;
        r.width = c.width;
        r.height = c.height;
        r.noise = 0; // where effort 3's fixed tree and effort 9's trees differ most
        r.colors = c.colors;
        r.alpha = c.alpha;
        r.bits = c.bits;
        r.effort = c.made_at;
        std::string in = jxl_fixture::make(r);
        // The same recipe at effort 3 gives the size to compare with. This works because the
        // factor below is 1.0: the output holds the input's own samples, so its size differs from
        // this one through the encoding and not through the picture.
        recipe at3 = r;
        at3.effort = 3;
        size_t effort3 = jxl_fixture::make(at3).size();
        std::string what = describe(r) + ", " + std::to_string(c.width) + " wide, made at effort " +
                           std::to_string(c.made_at);
        filtered out = filter(in, multiply(1.0f));
        ASSERT_TRUE(out.ok) << out.error << " " << what;
        decoded back = decode(out.out);
        ASSERT_EQ(back.frames.size(), 1u) << what;
        EXPECT_TRUE(back.frames[0].samples == decode(in).frames[0].samples) << what;
        // The output's effort is inferred from its size. Equality with the fixture's effort 3 file
        // shows effort 3, while for effort 4 the test asks for a smaller file. The 1.2 limit is an
        // upper bound alone: an input of 10000 bytes allows an output of up to 12000, and a
        // smaller one passes too.
        if (c.effort4) {
            EXPECT_LT(out.out.size(), effort3) << what;
        } else {
            EXPECT_EQ(out.out.size(), effort3) << what;
            EXPECT_LE(static_cast<double>(out.out.size()), 1.2 * static_cast<double>(in.size())) << what;
        }
    }
}

TEST(Jxl, FramesComeAsStoredAndGoBackWithTheirHeaders)
{
    recipe r;
    r.width = 30;
    r.height = 20;
    r.alpha = true;
    r.loops = 3;
    // Each frame gives its width, height, left, top, duration, blend mode and name. The second is
    // a small layer inside the picture with a duration of 0, and the third touches the bottom
    // right corner exactly: 10 + 20 = 30 and 14 + 6 = 20.
    r.frames = {{30, 20, 0, 0, 10, JXL_BLEND_REPLACE, "first"},
                {12, 8, 5, 4, 0, JXL_BLEND_BLEND, ""},
                {20, 6, 10, 14, 25, JXL_BLEND_ADD, "third"}};
    std::string in = jxl_fixture::make(r);
    decoded source = decode(in);
    ASSERT_EQ(source.frames.size(), 3u);
    filtered out = filter(in, add(9));
    ASSERT_TRUE(out.ok) << out.error;
    decoded back = decode(out.out);
    // Frame durations are counted in ticks, so the equal durations checked below mean equal times
    // as long as the ticks per second are unchanged too.
    EXPECT_EQ(back.info.animation.num_loops, 3u);
    EXPECT_EQ(back.info.animation.tps_numerator, 100u);
    ASSERT_EQ(back.frames.size(), 3u);
    // The frames are compared as stored, with their own sizes and offsets, and not as composed
    // onto the canvas. A frame flattened on the way would show up in the crop fields as well as in
    // the samples.
    for (size_t k = 0; k < 3; k++) {
        const JxlFrameHeader &a = source.frames[k].header;
        const JxlFrameHeader &b = back.frames[k].header;
        EXPECT_EQ(b.duration, a.duration) << k;
        EXPECT_EQ(b.layer_info.have_crop, a.layer_info.have_crop) << k;
        EXPECT_EQ(b.layer_info.crop_x0, a.layer_info.crop_x0) << k;
        EXPECT_EQ(b.layer_info.crop_y0, a.layer_info.crop_y0) << k;
        EXPECT_EQ(b.layer_info.xsize, a.layer_info.xsize) << k;
        EXPECT_EQ(b.layer_info.ysize, a.layer_info.ysize) << k;
        EXPECT_EQ(b.layer_info.blend_info.blendmode, a.layer_info.blend_info.blendmode) << k;
        EXPECT_EQ(back.frames[k].name, source.frames[k].name) << k;
        EXPECT_TRUE(back.frames[k].samples == exact(source.frames[k].samples, add(9), 8)) << k;
    }
}

TEST(Jxl, AnExtraChannelStaysAsItWas)
{
    recipe r;
    r.depth_channel = true;
    r.alpha = true;
    std::string in = jxl_fixture::make(r);
    decoded source = decode(in);
    // Without this, a fixture that made no depth channel would let the comparison below pass on
    // two empty vectors.
    ASSERT_FALSE(source.frames[0].depth.empty());
    filtered out = filter(in, multiply(0.5f));
    ASSERT_TRUE(out.ok) << out.error;
    decoded back = decode(out.out);
    // libjxl counts alpha among the extra channels, so alpha and depth make two.
    EXPECT_EQ(back.info.num_extra_channels, 2u);
    // The factor of 0.5 reaches the color samples below but must not reach depth, which would no
    // longer match had it been halved.
    EXPECT_TRUE(back.frames[0].depth == source.frames[0].depth);
    EXPECT_TRUE(back.frames[0].samples == exact(source.frames[0].samples, multiply(0.5f), 8));
}

TEST(Jxl, BoxesAreCopiedByteForByteInTheirPlaces)
{
    recipe r;
    // Four zero bytes, the offset to the TIFF header, then a big-endian TIFF header pointing to a
    // directory at byte 8 that has no entries: 4 + 4 + 4 + 2 = 14 bytes. With no thumbnail inside,
    // nothing in the box needs transforming. The length is passed because the string contains zero
    // bytes.
    std::string exif = std::string("\0\0\0\0MM\0*\0\0\0\x08\0\0", 14);
    r.boxes = {{"Exif", exif, false},
               {"xml ", "<x:xmpmeta xmlns:x='adobe:ns:meta/'>" + std::string(300, ' ') + "</x:xmpmeta>", true},
               {"abcd", "anything", false}};
    std::string in = jxl_fixture::make(r);
    decoded source = decode(in);
    // Checked on the input first, so that the equality below cannot hold merely because both sides
    // have no boxes.
    ASSERT_EQ(source.boxes.size(), 3u);
    filtered out = filter(in, multiply(1.1f));
    ASSERT_TRUE(out.ok) << out.error;
    decoded back = decode(out.out);
    EXPECT_TRUE(back.boxes == source.boxes);
    EXPECT_TRUE(back.box_types == source.box_types);
}

// As other formats' are: the thumbnail through the operation, encoded as it was.
TEST(Jxl, TheExifThumbnailIsTransformed)
{
    std::string thumbnail = jpeg_fixture::make({16, 12, jpeg_fixture::S420, false, 85, 0, false});
    // The expected samples come from the fixture's own re-encoding with the same value map, so the
    // thumbnail must match sample for sample and not just be close.
    std::vector<uint8_t> expected =
        jpeg_fixture::decode(jpeg_fixture::reencode(thumbnail, map_of(multiply(1.2f)).of)).samples;
    std::string block = jpeg_fixture::exif_block(thumbnail, true);
    recipe r;
    // In a JPEG the block begins with the six bytes of "Exif" and two zeros, while in JPEG XL the
    // box begins with a four-byte offset. The prefix is therefore swapped for four zeros. The
    // second box follows the rewritten one, to show that it survives whole.
    r.boxes = {{"Exif", std::string(4, '\0') + block.substr(6), false}, {"abcd", "after", false}};
    std::string in = jxl_fixture::make(r);
    filtered out = filter(in, multiply(1.2f));
    ASSERT_TRUE(out.ok) << out.error;
    decoded source = decode(in);
    decoded back = decode(out.out);
    ASSERT_EQ(back.boxes.size(), 2u);
    EXPECT_EQ(back.box_types, source.box_types);
    EXPECT_EQ(back.boxes[1], source.boxes[1]);
    // Skips the box's header of 8 bytes, size and type, and the 4 offset bytes. The JPEG prefix is
    // put back below because thumbnail_of is given the block in its JPEG form elsewhere.
    std::string tiff = back.boxes[0].substr(8 + 4);
    std::vector<uint8_t> got =
        jpeg_fixture::decode(jpeg_fixture::thumbnail_of(std::string("Exif\0\0", 6) + tiff)).samples;
    EXPECT_EQ(got, expected);
    ASSERT_EQ(back.frames.size(), 1u);
    EXPECT_TRUE(back.frames[0].samples == exact(source.frames[0].samples, multiply(1.2f), 8));
}

// The JPEG that tonecalc writes for the reconstructed input, byte for byte,
// is what the output gives back.
TEST(Jxl, ARecompressedJpegStaysAReconstructibleJpeg)
{
    const jpeg_fixture::recipe cases[] = {{48, 32, jpeg_fixture::S420, false, 80, 0, true},
                                          {40, 24, jpeg_fixture::GRAY, false, 90, 0, false},
                                          {64, 40, jpeg_fixture::S444, true, 70, 0, true}};
    for (const jpeg_fixture::recipe &j : cases) {
        std::string jpeg = jpeg_fixture::make(j);
        std::string in = jxl_fixture::recompress(jpeg);
        // Establishes that the input really gives back the original JPEG, without which the
        // comparison of the two outputs would say nothing about reconstruction.
        ASSERT_EQ(decode(in).jpeg, jpeg);
        // The reference is the library's own result for the plain JPEG, so this test ties the two
        // paths together: a change in how JPEGs are written must show in both.
        filtered want = filter(jpeg, multiply(1.2f));
        ASSERT_TRUE(want.ok) << want.error;
        filtered out = filter(in, multiply(1.2f));
        ASSERT_TRUE(out.ok) << out.error;
        decoded back = decode(out.out);
        EXPECT_EQ(back.jpeg, want.out) << j.width;
        EXPECT_TRUE(std::find(back.box_types.begin(), back.box_types.end(), "jbrd") != back.box_types.end());
    }
}

// Coded again unchanged at the distance found, a lossy file keeps its size.
TEST(Jxl, LossyKeepsItsOwnDistance)
{
    for (float distance : {0.5f, 1.0f}) {
        recipe r;
        r.width = 300;
        r.height = 260;
        r.distance = distance;
        r.noise = 0.01;
        std::string in = jxl_fixture::make(r);
        // A factor of 1.0 leaves the picture alone, so a change in size points to the distance.
        // One estimated too small would make the file larger, and one too large would make it
        // smaller. For an input of 50000 bytes, the limits below are 45000 and 55000.
        filtered out = filter(in, multiply(1.0f));
        ASSERT_TRUE(out.ok) << out.error;
        decoded back = decode(out.out);
        EXPECT_FALSE(back.info.uses_original_profile);
        double ratio = static_cast<double>(out.out.size()) / static_cast<double>(in.size());
        EXPECT_GT(ratio, 0.9) << distance;
        EXPECT_LT(ratio, 1.1) << distance;
    }
}

TEST(Jxl, FloatSamplesAreRefused)
{
    recipe r;
    r.float_samples = true;
    filtered out = filter(jxl_fixture::make(r), multiply(1.0f));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "The JPEG XL input's picture has floating-point samples (32 bits), which are not read");
}

// What libjxl 0.7's encoder would stop the process on (an illegal
// instruction) is refused with one line before any output: a lossless 2 x 2
// file of gray and premultiplied alpha, as a fuzzer left it (that encoder
// cannot make one), and a header whose depth channel is stored at an eighth
// of the width (one bit of a libjxl file's header flipped).
TEST(Jxl, WhatLibjxlCannotWriteIsRefusedNotACrash)
{
    // The file is a std::string built with an explicit length, since the bytes contain zeros at
    // which a plain literal would be cut off.
    struct refused {
        std::string file;
        const char *error;
    };
    const refused cases[] = {
        {std::string(
             "\x00\x00\x00\x0c\x4a\x58\x4c\x20\x0d\x0a\x87\x0a\x00\x00\x00\x14\x66\x74\x79\x70\x6a\x78\x6c\x20"
             "\x00\x00\x00\x00\x6a\x78\x6c\x20\x00\x00\x00\x09\x6a\x78\x6c\x6c\x0a\x00\x00\x00\xc9\x6a\x78\x6c"
             "\x63\xff\x0a\x08\x30\x0b\x3f\x82\x1f\x88\xe2\x96\x08\x08\x10\x00\xc0\x02\x4b\x12\xc5\x82\x85\x24"
             "\xd6\x36\xa7\xcb\x65\x14\xa1\x50\x0b\xd5\x26\xb9\x7c\x9a\x49\x67\x53\x0a\xca\x00\xf8\xc1\xfd\xe7"
             "\x00\x20\x86\x54\xb7\xba\xda\x2e\xbd\x06\xa8\x04\x96\xe6\xb3\x6c\x7b\x48\x97\x46\xb9\x25\x86\x18"
             "\xf4\xa3\x0f\x0e\x17\x8e\x19\x49\xee\xa0\x8a\x22\x71\x95\x90\x6c\x6d\xe4\xb0\x43\xef\x89\xcb\xb1"
             "\x9d\x4f\x72\x64\xb4\x86\x2c\x4b\xe1\x10\x06\x2d\x36\x5d\x95\x80\xf9\x79\x90\xfd\x3c\x52\x3e\xa0"
             "\xd4\x7c\xeb\xe4\x9f\xc0\x04\x66\xe8\x11\x11\xbf\x1e\xd2\x74\x85\xf6\x95\xb1\xb2\x91\x98\x86\x6e"
             "\x4a\xfb\x18\xdf\xbc\x19\x2b\x73\x6c\x6d\xe4\xb0\x43\xef\x89\xcb\xb1\x9d\x4f\x72\x64\xb4\x86\x2c"
             "\x4b\xe1\x10\x06\x2d\x36\x5d\x95\x80\xf9\x79\x90\xfd\x3c\x52\x3e\xa0\xd4\x7c\xeb\xe4\x9f\xc0\x04"
             "\x66\xe8",
             242),
         "Cannot write the JPEG XL output: its alpha is premultiplied, which libjxl 0.7 cannot write"},
        {std::string("\xff\x0a\xc3\xc1\x84\x90\x08\x08\x10\x00\x5c\x00\x4b\x18\x8b\x15\x00\x94\x19\x63\xcc\x18\x63\x5e\x40\x02\x80\x02\x41\x16\x01\x83\x40\xe8\x00", 35),
         "Cannot write the JPEG XL output: extra channel 1 is stored at a lower resolution than the picture, which "
         "libjxl 0.7 cannot write"},
    };
    for (const refused &c : cases) {
        filtered out = filter(c.file, multiply(1.2f));
        EXPECT_FALSE(out.ok) << c.error;
        EXPECT_EQ(out.error, c.error);
        // The refusal must come before the first byte is written, so that a caller is not left
        // with part of a file.
        EXPECT_TRUE(out.out.empty()) << c.error;
    }
    // Confirms that the first file decodes and has the property its message names, so it is not
    // refused for some other damage.
    EXPECT_TRUE(decode(cases[0].file).info.alpha_premultiplied);
}

// A codestream whose header claims 2^30 x 2^30.
std::string huge_header(void)
{
    bit_writer w;
    // The two signature bytes of a bare codestream. The fields after them are packed bit by bit,
    // so each width and the order of the calls matter.
    w.put(0xff, 8);
    w.put(0x0a, 8);
    w.put(0, 1); // not a multiple of 8
    w.put(3, 2); // height: 30 bits + 1
    // The field holds the size less one: 1073741823 stands for 1073741824, the largest value that
    // 30 bits can express.
    w.put((1u << 30) - 1, 30);
    w.put(0, 3); // no ratio
    w.put(3, 2);
    w.put((1u << 30) - 1, 30);
    w.put(1, 1); // all the rest default
    // The zeros give the reader bytes beyond the header, so that the claimed size is what it meets
    // and not the end of the input.
    return w.bytes + std::string(64, '\0');
}

// Reads a box's size field, which is stored big-endian: bytes 00 00 01 2C give 300. The cast keeps
// a byte of 0x80 or more from being sign-extended over the bytes already read. Four bytes must
// exist from the given position on.
uint32_t be32_at(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    }
    return v;
}

// Overwrites four bytes in place, highest first, so the string keeps its length and the boxes
// after it stay where they were.
void set_be32(std::string *s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        (*s)[at + i] = static_cast<char>(v >> (24 - 8 * i));
    }
}

// Every damaged file ends the run with one line and writes nothing.
TEST(Jxl, DamagedFilesFailWithOneLine)
{
    recipe plain;
    std::string bare = jxl_fixture::make(plain);
    recipe boxed;
    boxed.boxes = {{"Exif", std::string(12, '\0'), true}};
    std::string container = jxl_fixture::make(boxed);
    std::string jpeg_in =
        jxl_fixture::recompress(jpeg_fixture::make({48, 32, jpeg_fixture::S420, false, 80, 0, false}));
    std::string other_jpeg =
        jxl_fixture::recompress(jpeg_fixture::make({64, 40, jpeg_fixture::S444, true, 60, 0, true}));

    std::string past_end = container;
    // Byte 32 is where the first box after the signature box (12 bytes) and the file type box (20
    // bytes) starts, and a box starts with its size. The claimed 2147483647 bytes reach far beyond
    // the file.
    set_be32(&past_end, 32, 0x7fffffff);
    // A file of jxlp parts 0 and 1, the second numbered 2.
    std::string parts = jpeg_in;
    size_t second = parts.rfind("jxlp");
    ASSERT_NE(second, std::string::npos);
    // The part number follows the four letters of the type. Its top bit marks the last part, so
    // 0x80000002 keeps that mark and changes the number alone.
    set_be32(&parts, second + 4, 0x80000002u);
    // The reconstruction data of another JPEG.
    std::string mismatched = jpeg_in;
    size_t jbrd = mismatched.find("jbrd");
    size_t other = other_jpeg.find("jbrd");
    // The size field ends just before the type, and its two low bytes are read here: 01 2C gives
    // 300. Both boxes must therefore be smaller than 65536 bytes.
    uint32_t jbrd_size = static_cast<uint32_t>(static_cast<uint8_t>(mismatched[jbrd - 1]) |
                                               static_cast<uint8_t>(mismatched[jbrd - 2]) << 8);
    uint32_t other_size = static_cast<uint32_t>(static_cast<uint8_t>(other_jpeg[other - 1]) |
                                                static_cast<uint8_t>(other_jpeg[other - 2]) << 8);
    // The size counts the header too, so starting 4 bytes before the type replaces the whole box,
    // size field included, and the boxes after it still line up.
    mismatched.replace(jbrd - 4, jbrd_size, other_jpeg.substr(other - 4, other_size));
    // The reconstruction data of the same JPEG marked RGB (Adobe, transform
    // 0, its JFIF segment taken out, which would say YCbCr), beside the
    // codestream of its YCbCr: libjxl makes a JPEG, whose rows are not the
    // codestream's picture.
    std::string ycbcr = jpeg_fixture::make({64, 48, jpeg_fixture::S444, false, 85, 0, false});
    // The cut below relies on the JFIF segment coming first: 2 bytes of start marker, 2 of segment
    // marker, then a length of 16, so the segment ends at byte 4 + 16 = 20.
    ASSERT_EQ(ycbcr.substr(6, 5), std::string("JFIF\0", 5));
    std::string as_rgb = jxl_fixture::recompress(jpeg_fixture::with_segments(
        ycbcr.substr(0, 2) + ycbcr.substr(4 + 16), {{0xee, std::string("Adobe\0\x64\0\0\0\0\0", 12)}}));
    std::string other_colors = jxl_fixture::recompress(ycbcr);
    size_t rgb_jbrd = as_rgb.find("jbrd");
    size_t ycbcr_jbrd = other_colors.find("jbrd");
    ASSERT_NE(rgb_jbrd, std::string::npos);
    ASSERT_NE(ycbcr_jbrd, std::string::npos);
    other_colors.replace(ycbcr_jbrd - 4, be32_at(other_colors, ycbcr_jbrd - 4),
                         as_rgb.substr(rgb_jbrd - 4, be32_at(as_rgb, rgb_jbrd - 4)));
    // The first 20 bytes are left alone so that the file is still recognized. After them every
    // seventh byte is changed, and because 0x5a is not zero, each of these really differs.
    std::string flipped = bare;
    for (size_t i = 20; i < flipped.size(); i += 7) {
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    }

    struct damaged_case {
        const char *what;
        std::string in;
        const char *message;
    };
    // Each message is the beginning of the expected line, not the whole, which leaves out details
    // such as byte positions. For the huge picture it stops early enough to accept more than one
    // reason.
    const damaged_case cases[] = {
        {"codestream cut in its header", bare.substr(0, 6),
         "The JPEG XL input is damaged: its codestream does not decode"},
        {"codestream cut in its frame", bare.substr(0, bare.size() / 2),
         "The JPEG XL input is damaged: frame 1 does not decode"},
        {"box cut in its header", container.substr(0, 36),
         "The JPEG XL input is damaged: it ends within a box's header at byte 32"},
        {"box past the end", past_end, "The JPEG XL input is damaged: the box at byte 32 says 2147483647 bytes and"},
        {"parts out of order", parts, "The JPEG XL input is damaged: its codestream's parts are out of order at byte"},
        {"reconstruction data of another JPEG", mismatched, "The JPEG XL input is damaged: its JPEG"},
        {"reconstruction data of another color transform", other_colors,
         "The JPEG XL input is damaged: its JPEG reconstruction data do not match its codestream"},
        {"flipped bits", flipped, "The JPEG XL input is damaged"},
        {"2^30 x 2^30", huge_header(), "The JPEG XL input is "},
    };
    for (const damaged_case &c : cases) {
        filtered out = filter(c.in, multiply(1.0f));
        EXPECT_FALSE(out.ok) << c.what;
        // rfind with position 0 looks at the start alone, so this means that the error begins with
        // the message. An empty error fails it.
        EXPECT_EQ(out.error.rfind(c.message, 0), 0u) << c.what << ": " << out.error;
        EXPECT_EQ(out.error.find('\n'), std::string::npos) << c.what;
        // The binary: status 1, that one line and nothing of libjxl's.
        run_tonecalc::run_result r = run_tonecalc::run({"-multiplier", "1"}, c.in);
        EXPECT_EQ(r.status, 1) << c.what;
        // The whole of standard error is compared, so a warning printed by a library, or a second
        // line, would fail here even with the right message present.
        EXPECT_EQ(r.err, "tonecalc: " + out.error + "\n") << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }
}

} // namespace
