// A lossy JPEG XL file's distance, found again from its codestream's
// quantizer and its decoded samples, on files libjxl makes here; and the
// quantizer's reader on cut, flipped and made-up codestreams.
#include "jxl_fixture.h"
#include "tessel/formats/jxl/codec.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <jxl/encode.h>
#include <string>
#include <vector>

namespace {

using jxl_fixture::bit_writer;
using jxl_fixture::recipe;
using tessel_internal::jxl_quantizer;
using tessel_internal::jxl_read_quantizer;

const unsigned char *bytes_of(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

bool same(const jxl_quantizer &a, const jxl_quantizer &b)
{
    return a.has_scale == b.has_scale && a.global_scale == b.global_scale && a.quant_lf == b.quant_lf &&
           a.x_qm_scale == b.x_qm_scale && a.b_qm_scale == b.b_qm_scale && a.epf_iters == b.epf_iters &&
           a.passes == b.passes && a.gaborish == b.gaborish && a.noise == b.noise && a.patches == b.patches &&
           a.lf_frame == b.lf_frame;
}

// The distance used is the distance found where the quantizer pins it (the
// global scale at libjxl's bound); where the picture's own scale is below
// it (this picture at 4), the search among the steps the quantizer allows
// comes within a step or two.
TEST(JxlDistance, TheDistanceUsedIsFound)
{
    struct distance_case {
        float distance;
        bool exact;
    };
    const distance_case cases[] = {{0.5f, true}, {1.0f, true},  {1.5f, true},
                                   {2.5f, true}, {3.5f, true}, {0.37f, true}, {4.0f, false}};
    for (const distance_case &c : cases) {
        recipe r;
        r.width = 520;
        r.height = 300;
        r.distance = c.distance;
        r.noise = 0.02;
        std::string in = jxl_fixture::make(r);
        jxl_fixture::decoded d = jxl_fixture::decode(in);
        ASSERT_EQ(d.frames.size(), 1u);
        std::vector<unsigned char> pixels(d.frames[0].samples.begin(), d.frames[0].samples.end());
        JxlColorEncoding color;
        JxlColorEncodingSetToSRGB(&color, JXL_FALSE);
        jxl_quantizer q;
        ASSERT_TRUE(jxl_read_quantizer(bytes_of(in), in.size(), &q)) << c.distance;
        EXPECT_TRUE(q.has_scale) << c.distance;
        float found = tessel_internal::jxl_lossy_distance(pixels.data(), r.width, r.height, 3, 1, &d.info, &color, &q);
        if (c.exact) {
            EXPECT_EQ(found, c.distance);
        } else {
            EXPECT_NEAR(found, c.distance, 0.101f);
        }
    }
}

// A page of the same small marks on white, coded with patches forced on:
// the quantizer is read past them.
TEST(JxlDistance, TheQuantizerIsReadPastPatches)
{
    const uint32_t width = 256;
    const uint32_t height = 192;
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3, 255);
    for (uint32_t y = 8; y + 8 < height; y += 12) {
        for (uint32_t x = 8; x + 8 < width; x += 10) {
            for (uint32_t i = 0; i < 7; i++) {
                for (uint32_t k : {i, 6 - i}) { // a cross of two strokes
                    size_t at = ((static_cast<size_t>(y) + i) * width + x + k) * 3;
                    pixels[at] = pixels[at + 1] = pixels[at + 2] = 20;
                }
            }
        }
    }
    JxlEncoder *enc = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = width;
    info.ysize = height;
    info.uses_original_profile = JXL_FALSE;
    ASSERT_EQ(JxlEncoderSetBasicInfo(enc, &info), JXL_ENC_SUCCESS);
    JxlColorEncoding color;
    JxlColorEncodingSetToSRGB(&color, JXL_FALSE);
    ASSERT_EQ(JxlEncoderSetColorEncoding(enc, &color), JXL_ENC_SUCCESS);
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
    JxlEncoderSetFrameDistance(settings, 2.0f);
    JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_PATCHES, 1);
    JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    ASSERT_EQ(JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()), JXL_ENC_SUCCESS);
    JxlEncoderCloseInput(enc);
    std::string code(1 << 16, '\0');
    uint8_t *next = reinterpret_cast<uint8_t *>(code.data());
    size_t avail = code.size();
    ASSERT_EQ(JxlEncoderProcessOutput(enc, &next, &avail), JXL_ENC_SUCCESS);
    code.resize(code.size() - avail);
    JxlEncoderDestroy(enc);
    jxl_quantizer q;
    ASSERT_TRUE(jxl_read_quantizer(bytes_of(code), code.size(), &q));
    EXPECT_TRUE(q.patches);
    EXPECT_TRUE(q.has_scale);
    jxl_fixture::decoded d = jxl_fixture::decode(code);
    ASSERT_EQ(d.frames.size(), 1u);
    std::vector<unsigned char> back(d.frames[0].samples.begin(), d.frames[0].samples.end());
    EXPECT_EQ(tessel_internal::jxl_lossy_distance(back.data(), width, height, 3, 1, &d.info, &color, &q), 2.0f);
}

// Cut anywhere, a codestream is read the same or not at all; flipped, it is
// read within its bytes (the sanitizer build checks that).
TEST(JxlDistance, CutOrFlippedCodestreamsAreReadSafely)
{
    recipe r;
    r.width = 300;
    r.height = 280;
    r.distance = 1.0f;
    std::string in = jxl_fixture::make(r);
    jxl_quantizer whole;
    ASSERT_TRUE(jxl_read_quantizer(bytes_of(in), in.size(), &whole));
    ASSERT_TRUE(whole.has_scale);
    for (size_t size = 0; size < in.size(); size++) {
        // A copy of exactly that size, so that reading past it is caught.
        std::vector<unsigned char> cut(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
        jxl_quantizer q;
        if (jxl_read_quantizer(cut.data(), cut.size(), &q)) {
            EXPECT_TRUE(same(q, whole)) << size;
        }
    }
    // The same codestream in a container, in parts around a box: the same
    // fields.
    recipe boxed = r;
    boxed.container = true;
    boxed.boxes = {{"Exif", std::string(12, '\0'), false}};
    std::string file = jxl_fixture::make(boxed);
    size_t count = 0;
    tessel_internal::jxl_box *boxes = tessel_internal::jxl_read_boxes(bytes_of(file), file.size(), &count);
    jxl_quantizer in_boxes;
    EXPECT_TRUE(tessel_internal::jxl_read_file_quantizer(bytes_of(file), file.size(), boxes, count, &in_boxes));
    EXPECT_TRUE(same(in_boxes, whole));
    std::string types;
    for (size_t i = 0; i < count; i++) {
        types += std::string(boxes[i].type) + " ";
    }
    std::free(boxes);
    EXPECT_NE(types.find("jxlp"), std::string::npos) << types;
    size_t flipped_reads = 0;
    for (size_t bit = 0; bit < 8 * std::min<size_t>(in.size(), 64); bit++) {
        std::vector<unsigned char> flipped(in.begin(), in.end());
        flipped[bit / 8] = static_cast<unsigned char>(flipped[bit / 8] ^ (1u << (bit % 8)));
        jxl_quantizer q;
        flipped_reads += jxl_read_quantizer(flipped.data(), flipped.size(), &q) ? 1 : 0;
    }
    EXPECT_LT(flipped_reads, 8 * std::min<size_t>(in.size(), 64));
}

enum made_up { MADE_VALID, MADE_ICC, MADE_HUGE_EXTENSION, MADE_HUGE_CROP, MADE_PERMUTED, MADE_PATCHES };

// A 32 x 32 codestream of one VarDCT frame of one section, whose quantizer
// says global scale 2049 and quant_lf 16, but for what kind changes.
std::string made_up_codestream(made_up kind)
{
    bit_writer w;
    w.put(0xff, 8);
    w.put(0x0a, 8);
    w.put(1, 1); // size: a multiple of 8
    w.put(3, 5); // 32 rows
    w.put(1, 3); // square
    w.put(0, 1); // metadata not all default
    w.put(0, 1); // no extra fields
    w.put(0, 1); // integer samples
    w.put(0, 2); // of 8 bits
    w.put(1, 1); // 16-bit buffers
    w.put(0, 2); // no extra channels
    w.put(1, 1); // XYB
    if (kind == MADE_ICC) {
        w.put(0, 1); // color not all default
        w.put(1, 1); // an ICC profile
        w.put(0, 2); // RGB
    } else {
        w.put(1, 1); // sRGB
    }
    if (kind == MADE_HUGE_EXTENSION) {
        w.put(1, 2); // extensions: 1 + 4 bits
        w.put(0, 4); // the first
        w.put(3, 2); // of 12 bits and more
        w.put(0xfff, 12);
        for (int i = 0; i < 6; i++) {
            w.put(1, 1);
            w.put(0xff, 8);
        }
        w.put(0, 1);
    } else {
        w.put(0, 2); // no extensions
    }
    w.put(1, 1); // default transform data
    w.to_byte();
    w.put(0, 1); // frame header not all default
    w.put(0, 2); // regular
    w.put(0, 1); // VarDCT
    if (kind == MADE_PATCHES) {
        w.put(1, 2); // flags: 1 + 4 bits
        w.put(1, 4); // patches
    } else {
        w.put(0, 2); // no flags
    }
    w.put(0, 2); // no upsampling
    w.put(3, 3); // x quant matrix scale
    w.put(2, 3); // b quant matrix scale
    w.put(0, 2); // one pass
    if (kind == MADE_HUGE_CROP) {
        w.put(1, 1); // a crop at 0, 0 of 2^30 x 2^30
        w.put(0, 2);
        w.put(0, 8);
        w.put(0, 2);
        w.put(0, 8);
        w.put(3, 2);
        w.put((1u << 30) - 1, 30);
        w.put(3, 2);
        w.put((1u << 30) - 1, 30);
    } else {
        w.put(0, 1); // the whole picture
    }
    w.put(0, 2); // blending replaces
    w.put(1, 1); // the last frame
    w.put(0, 2); // no name
    w.put(1, 1); // default loop filter
    w.put(0, 2); // no extensions
    w.put(kind == MADE_PERMUTED ? 1 : 0, 1);
    w.to_byte();
    w.put(0, 2); // one section of 8 bytes
    w.put(8, 10);
    w.to_byte();
    w.put(1, 1); // default LF dequantization
    w.put(1, 2); // global scale 2049 + 0
    w.put(0, 11);
    w.put(0, 2); // quant_lf 16
    w.to_byte();
    w.bytes.resize(w.bytes.size() + 7, '\0');
    return w.bytes;
}

TEST(JxlDistance, MadeUpCodestreamsAreReadOrRefused)
{
    struct made_up_case {
        made_up kind;
        bool read;
        bool has_scale;
    };
    const made_up_case cases[] = {
        {MADE_VALID, true, true},      {MADE_ICC, false, false},     {MADE_HUGE_EXTENSION, false, false},
        {MADE_HUGE_CROP, false, false}, {MADE_PERMUTED, false, false}, {MADE_PATCHES, true, false},
    };
    for (const made_up_case &c : cases) {
        std::string code = made_up_codestream(c.kind);
        jxl_quantizer q = {};
        EXPECT_EQ(jxl_read_quantizer(bytes_of(code), code.size(), &q), c.read) << c.kind;
        EXPECT_EQ(q.has_scale, c.has_scale) << c.kind;
        if (c.has_scale) {
            EXPECT_EQ(q.global_scale, 2049u);
            EXPECT_EQ(q.quant_lf, 16u);
            EXPECT_EQ(q.x_qm_scale, 3u);
            EXPECT_EQ(q.epf_iters, 2u);
        }
    }
}

} // namespace
