// TIFF through the library as tonecalc's main drives it, checked against
// libtiff's own reading of input and output.
#include "filter_in_memory.h"
#include "psnr.h"
#include "tiff_fixture.h"
#if defined(WITH_JPEG_FIXTURE)
#include "jpeg_fixture.h"
#endif
#include "tessel/tessel.h"
#include "tonecalc/tonecalc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tiff_fixture;

// The largest sample that bits bits can hold: 1 gives 1, 4 gives 15, 16 gives 65535. The checks
// use it as the upper limit and as the mirror point for min-is-white samples.
uint32_t max_of(int bits)
{
    // 32 bits are a case apart because shifting a 32-bit value by its full width is undefined in
    // C++; the smaller depths get (1 << bits) - 1.
    return bits == 32 ? UINT32_MAX : (uint32_t{1} << bits) - 1;
}

// What each stored sample of the output must be: the operation on what the
// input's sample means (brightness for min-is-white, the color a palette
// names), limited, and stored as the output stores it.
std::vector<uint32_t> expected_samples(const decoded_page &in, const filter_settings &op, int out_bits)
{
    std::vector<uint32_t> out;
    uint32_t max = max_of(in.layout.bits);
    uint32_t out_max = max_of(out_bits);
    // A palette page yields three samples per pixel instead of one index. The color map holds all
    // reds, then all greens, then all blues, each 2^bits long, so the green of index 5 in a 4-bit
    // page is entry 1 * 16 + 5 = 21.
    if (in.layout.photometric == PHOTOMETRIC_PALETTE) {
        size_t entries = size_t{1} << in.layout.bits;
        for (uint32_t index : in.samples) {
            for (int c = 0; c < 3; c++) {
                uint32_t v = in.colormap[static_cast<size_t>(c) * entries + index];
                // Color map entries are 16 bits wide. For 8-bit output the high byte is taken
                // before the operation, not after, so that an addition of 30 counts in 8-bit
                // steps: 0x8080 becomes 0x80 and then 0x80 + 30.
                v = out_bits == 8 ? v >> 8 : v;
                out.push_back(std::min(apply_operation(op, v), out_max));
            }
        }
        return out;
    }
    for (uint32_t s : in.samples) {
        if (in.layout.photometric == PHOTOMETRIC_MINISWHITE) {
            // The sample is mirrored to a brightness, changed, limited and mirrored back. With 8
            // bits and a factor of 1.5, a stored 55 means 200, which becomes 300, is limited to
            // 255 and is stored as 0. Limiting before the subtraction keeps the unsigned result
            // from wrapping.
            out.push_back(max - std::min(apply_operation(op, max - s), max));
        } else {
            // The limit here is the input's own depth, not out_bits, which matters to the palette
            // branch alone. Callers pass the same depth for both on such pages.
            out.push_back(std::min(apply_operation(op, s), max));
        }
    }
    return out;
}

// Each layout is made once, decoded once as the reference, and filtered with two operations. The
// output is decoded again, and both its layout and its samples are compared, so a page that has
// the right picture in another compression, tiling or byte order still fails.
TEST(Tiff, EveryLayoutComesOutAsTheOperationSays)
{
    // The page, plus the two choices that belong to the whole file: its byte order, and whether it
    // has classic 4-byte or BigTIFF 8-byte offsets.
    struct layout_case {
        page p;
        bool big_endian;
        bool big_tiff;
    };
    const int B = PHOTOMETRIC_MINISBLACK, W = PHOTOMETRIC_MINISWHITE, RGB = PHOTOMETRIC_RGB;
    const int CONTIG = PLANARCONFIG_CONTIG, SEPARATE = PLANARCONFIG_SEPARATE;
    // The page columns are width, height, bits, samples, photometric, compression, predictor,
    // planar, tile and rows per strip; tile 0 means strips. 37 by 21 leaves ends that do not come
    // out even: 37 one-bit pixels need 5 bytes, 16-pixel tiles stand 3 across and 2 down, and
    // strips of 5 rows leave a last one of 1. The large cases do pass 8 MiB (8,388,608 bytes):
    // 2048 * 720 * 6 is 8,847,360.
    const layout_case cases[] = {
        {{37, 21, 1, 1, W, COMPRESSION_NONE, 0, CONTIG, 0, 5}, false, false},
        {{37, 21, 1, 1, B, COMPRESSION_CCITTFAX4, 0, CONTIG, 0, 21}, true, false},
        {{37, 21, 2, 1, B, COMPRESSION_PACKBITS, 0, CONTIG, 0, 4}, false, false},
        {{37, 21, 4, 1, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, 0, CONTIG, 0, 7}, true, false},
        {{37, 21, 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, 0, CONTIG, 16, 0}, false, false},
        {{37, 21, 8, 3, RGB, COMPRESSION_LZW, 2, CONTIG, 0, 8}, false, false},
        {{37, 21, 8, 4, RGB, COMPRESSION_ADOBE_DEFLATE, 2, SEPARATE, 0, 6}, true, false},
        {{37, 21, 8, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE, 0, CONTIG, 0, 21}, false, true},
        {{37, 21, 16, 1, B, COMPRESSION_LZW, 2, CONTIG, 16, 0}, true, false},
        {{37, 21, 16, 3, RGB, COMPRESSION_NONE, 0, CONTIG, 0, 5}, true, false},
        {{37, 21, 16, 3, RGB, COMPRESSION_LZW, 2, CONTIG, 0, 5}, true, false},
        {{37, 21, 32, 2, B, COMPRESSION_ADOBE_DEFLATE, 2, CONTIG, 0, 7}, false, false},
        // Strips of more than 8 MiB, which tessel decodes itself, a row at a time.
        {{2048, 720, 16, 3, RGB, COMPRESSION_LZW, 2, CONTIG, 0, 720}, true, false},
        {{3100, 1000, 8, 3, RGB, COMPRESSION_LZW, 2, CONTIG, 0, 1000}, false, false},
        {{1500, 1500, 32, 1, B, COMPRESSION_ADOBE_DEFLATE, 2, CONTIG, 0, 1500}, false, false},
        {{37, 21, 16, 3, RGB, COMPRESSION_ZSTD, 2, SEPARATE, 16, 0}, false, false},
        {{37, 21, 16, 2, B, COMPRESSION_LZMA, 2, CONTIG, 0, 3}, false, true},
        {{37, 21, 32, 1, B, COMPRESSION_ADOBE_DEFLATE, 0, CONTIG, 0, 10}, true, true},
        {{37, 21, 32, 3, RGB, COMPRESSION_NONE, 0, SEPARATE, 0, 21}, false, false},
    };
    // The two operations push at opposite limits: a factor of 1.5 takes samples above two thirds
    // of the range past the maximum, and adding -3 takes samples below 3 under zero.
    const filter_settings operations[] = {multiply(1.5f), add(-3)};
    unsigned seed = 3;
    for (const layout_case &c : cases) {
        // The seed moves on with each case, so no two cases are made from the same one, while a
        // rerun of the test makes the same files again.
        std::string in = make({c.p}, c.big_endian, c.big_tiff, seed++);
        decoded_page source = decode(in)[0];
        for (const filter_settings &op : operations) {
            std::string what = "bits " + std::to_string(c.p.bits) + " samples " + std::to_string(c.p.samples) +
                               " photometric " + std::to_string(c.p.photometric) + " compression " +
                               std::to_string(c.p.compression) + " planar " + std::to_string(c.p.planar) +
                               " tile " + std::to_string(c.p.tile) + " op " + std::to_string(op.operation);
            filtered r = filter(in, op);
            ASSERT_TRUE(r.ok) << what << ": " << r.error;
            std::vector<decoded_page> out = decode(r.out);
            // This must stop the test, not just note a failure, since out[0] is read right below.
            ASSERT_EQ(out.size(), 1u) << what;
            const page &o = out[0].layout;
            EXPECT_EQ(o.width, c.p.width) << what;
            EXPECT_EQ(o.height, c.p.height) << what;
            EXPECT_EQ(o.bits, c.p.bits) << what;
            EXPECT_EQ(o.samples, c.p.samples) << what;
            EXPECT_EQ(o.photometric, c.p.photometric) << what;
            EXPECT_EQ(o.compression, c.p.compression) << what;
            EXPECT_EQ(o.predictor, c.p.predictor) << what;
            EXPECT_EQ(o.planar, c.p.planar) << what;
            EXPECT_EQ(o.tile, c.p.tile) << what;
            EXPECT_EQ(o.rows_per_strip, c.p.rows_per_strip) << what;
            EXPECT_EQ(out[0].big_endian, c.big_endian) << what;
            EXPECT_EQ(out[0].big_tiff, c.big_tiff) << what;
            if (c.p.photometric != PHOTOMETRIC_PALETTE) {
                // The vectors are compared inside EXPECT_TRUE so that a failure prints the label
                // in what. EXPECT_EQ would try to print the values too, and the largest case has
                // more than four million of them.
                EXPECT_TRUE(out[0].samples == expected_samples(source, op, c.p.bits)) << what;
                continue;
            }
            // A palette page stays one: its indices and strips as coded, a
            // color map of the new colors, in its 8-bit-widened form.
            EXPECT_EQ(out[0].samples, source.samples) << what;
            EXPECT_EQ(out[0].coded, source.coded) << what;
            // Without this, two empty strings would satisfy the comparison above and show nothing
            // about the strips.
            EXPECT_FALSE(source.coded.empty()) << what;
            std::vector<uint32_t> colors;
            size_t entries = size_t{1} << c.p.bits;
            for (uint32_t index : out[0].samples) {
                for (int k = 0; k < 3; k++) {
                    uint16_t v = out[0].colormap[static_cast<size_t>(k) * entries + index];
                    // An 8-bit value is widened to 16 bits by repeating its byte, which is
                    // multiplying by 257: 200 becomes 51400, or 0xC8C8. A remainder of 0 shows
                    // that form, and the shift below then gives back exactly 200.
                    EXPECT_EQ(v % 257, 0) << what;
                    colors.push_back(v >> 8);
                }
            }
            EXPECT_TRUE(colors == expected_samples(source, op, 8)) << what;
            EXPECT_LE(r.out.size(), in.size() + 256) << what;  // the directory written again
        }
    }
}

// A caller whose change is not the same for every pixel of a color still
// gets every pixel: that page is then written in RGB, the others stay
// palette pages.
TEST(Tiff, APalettePageWhoseIndexCameOutAsTwoColorsIsWrittenInRgb)
{
    // 21 rows high, which the row number in the callback below depends on.
    const page p = {37, 21, 8, 1, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, 0, PLANARCONFIG_CONTIG, 0, 7};
    std::string in = make({p, p}, false, false, 9);
    std::vector<decoded_page> source = decode(in);
    filtered r = filter_with(in, add(0), [](const img_desc *, img_row row, int32_t y) {
        // Rows are counted on through the whole file, not from 0 on each page. The first page
        // takes rows 0 to 20, so row 30 is row 9 of the second page.
        if (y == 30) {
            // One step of green in a single pixel is enough: the pixel's index now stands for a
            // color that its color map entry does not hold.
            row[4][1] ^= 1;
        }
    });
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<decoded_page> out = decode(r.out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].layout.photometric, PHOTOMETRIC_PALETTE);
    // The first page was not touched, so its strips must be the very bytes of the input, even
    // though the page after it changes form.
    EXPECT_EQ(out[0].coded, source[0].coded);
    EXPECT_EQ(out[1].layout.photometric, PHOTOMETRIC_RGB);
    EXPECT_EQ(out[1].layout.bits, 8);
    std::vector<uint32_t> expected = expected_samples(source[1], add(0), 8);
    // The same pixel in the flat list of RGB samples: row 9 of 37 pixels, column 4, three samples
    // each, plus 1 for green, which is sample 1012. Flipping the same bit keeps the expectation in
    // step with the callback.
    expected[(9 * 37 + 4) * 3 + 1] ^= 1;
    EXPECT_TRUE(out[1].samples == expected);
}

// The maximum error its first Lerc2 blob names, where the blob is not
// compressed again.
double lerc_max_error(const std::string &coded)
{
    // The blob is found by its key text, wherever it lies in the coded strips. The 64 bytes asked
    // for cover the furthest read below, which ends 58 bytes after the key's start; -1 cannot be a
    // real maximum error, so it marks that nothing was found.
    size_t i = coded.find("Lerc2 ");
    if (i == std::string::npos || coded.size() < i + 64) {
        return -1;
    }
    // Builds the number from its last byte down to its first, which reads little-endian data the
    // same on any host. The cast to unsigned char keeps bytes of 128 and up from spreading their
    // sign bit over the higher ones.
    auto le32 = [&coded](size_t at) {
        uint32_t v = 0;
        for (int k = 3; k >= 0; k--) {
            v = v << 8 | static_cast<unsigned char>(coded[at + static_cast<size_t>(k)]);
        }
        return v;
    };
    int version = static_cast<int>(le32(i + 6));
    // Later blob versions have longer headers before the error. From the key's start, the 8-byte
    // error lies at 10 + 24 = 34 for version 2, at 10 + 4 + 28 = 42 for version 4, and at 10 + 4 +
    // 32 + 4 = 50 for version 6.
    size_t at = i + 10 + (version >= 3 ? 4 : 0) + 4 * (6 + (version >= 4 ? 1 : 0) + (version >= 6 ? 1 : 0)) +
                (version >= 6 ? 4 : 0);
    // The two halves are joined with the low word first, and the bits are then copied into a
    // double. Copying with memcpy keeps to the aliasing rules, which a pointer cast would break.
    uint64_t bits = static_cast<uint64_t>(le32(at + 4)) << 32 | le32(at);
    double e = 0;
    std::memcpy(&e, &bits, sizeof e);
    return e;
}

// LERC pages are written at the maximum error their blobs were coded
// with, and with the compression after LERC's as the input's.
TEST(Tiff, LercKeepsItsMaximumError)
{
    // LERC is an optional part of libtiff. Where it was left out the input cannot be made, so the
    // test is skipped and does not fail.
    if (!TIFFIsCODECConfigured(COMPRESSION_LERC)) {
        GTEST_SKIP() << "this libtiff has no LERC";
    }
    struct kind {
        int bits;
        int samples;
        double max_error;
        int added;
    };
    // Static, so that the callback given to make can read it without a capture. It has to be
    // assigned before make is called, because the callback sets the tags from its current value.
    static kind k;
    for (const kind &each : {kind{8, 3, 2.0, LERC_ADD_COMPRESSION_NONE}, kind{16, 1, 0.0, LERC_ADD_COMPRESSION_NONE},
                             kind{8, 1, 1.5, LERC_ADD_COMPRESSION_DEFLATE}}) {
        k = each;
        page p = {64, 40, k.bits, k.samples, k.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK,
                  COMPRESSION_LERC, 0, PLANARCONFIG_CONTIG, 0, 20};
        std::string in = make({p}, false, false, 5, [](TIFF *tif, int) {
            TIFFSetField(tif, TIFFTAG_LERC_MAXZERROR, k.max_error);
            TIFFSetField(tif, TIFFTAG_LERC_ADD_COMPRESSION, static_cast<uint32_t>(k.added));
        });
        decoded_page source = decode(in)[0];
        // A factor of 1 asks for no change, so whatever difference the samples show below comes
        // from coding them a second time.
        filtered r = filter(in, multiply(1.0f));
        ASSERT_TRUE(r.ok) << k.bits << ": " << r.error;
        decoded_page out = decode(r.out)[0];
        EXPECT_EQ(out.layout.compression, COMPRESSION_LERC);
        std::vector<std::vector<entry>> dirs = directories(r.out), in_dirs = directories(in);
        // The raw bytes of a directory's LERC parameters tag, or an empty string if the tag is not
        // there. Comparing bytes covers the added compression too, even in the kind whose blobs
        // cannot be looked into.
        auto parameters = [](const std::vector<entry> &d) {
            for (const entry &e : d) {
                if (e.tag == TIFFTAG_LERC_PARAMETERS) {
                    return e.values;
                }
            }
            return std::string();
        };
        EXPECT_EQ(parameters(dirs[0]), parameters(in_dirs[0])) << k.bits;
        // With deflate on top, the key text and the error are not readable in the coded strip, so
        // only the kinds without it are checked at blob level.
        if (k.added == LERC_ADD_COMPRESSION_NONE) {
            // LERC stores a lossless integer page's error as 0.5.
            EXPECT_EQ(lerc_max_error(source.coded), k.max_error > 0 ? k.max_error : 0.5) << k.bits;
            EXPECT_EQ(lerc_max_error(out.coded), lerc_max_error(source.coded)) << k.bits;
        }
        ASSERT_EQ(out.samples.size(), source.samples.size());
        double worst = 0;
        for (size_t i = 0; i < out.samples.size(); i++) {
            // The first operand is made a double before the subtraction; two unsigned samples
            // would wrap to a huge number whenever the output is the smaller one.
            worst = std::max(worst, std::abs(static_cast<double>(out.samples[i]) - source.samples[i]));
        }
        // The reference is the input as decoded, after its own first loss, so this bounds what the
        // second coding adds. For the 16-bit kind the bound is 0, and each sample must come back
        // exactly.
        EXPECT_LE(worst, k.max_error) << k.bits;
    }
}

// The old LZW of early writers, which this libtiff refuses, is read by
// tessel's own decoder, in strips of any size, and written as LZW again.
TEST(Tiff, OldStyleLzwIsRead)
{
    struct kind {
        int bits;
        int samples;
    };
    // One kind has several samples of one byte, the other a single sample of two bytes.
    for (const kind &k : {kind{8, 3}, kind{16, 1}}) {
        int width = 96;
        int height = 50;
        std::vector<uint32_t> pattern;
        unsigned noise = 7;
        for (int i = 0; i < width * height * k.samples; i++) {
            noise = noise * 1103515245u + 12345u;
            uint32_t max = (1u << k.bits) - 1;
            // A ramp that repeats every 97 samples, with 0 to 7 of noise from the generator's top
            // three bits. The ramp reaches the maximum at step 96, and the mask wraps what passes
            // it: with 8 bits, 255 + 7 is 262 and becomes 6. Both very low and very high samples
            // occur, with some repetition for LZW to use.
            pattern.push_back(static_cast<uint32_t>((i % 97) * max / 96 + (noise >> 29)) & max);
        }
        std::string in = old_lzw(width, height, k.bits, k.samples, 20, pattern);
        filtered r = filter(in, add(-3));
        ASSERT_TRUE(r.ok) << k.bits << ": " << r.error;
        std::vector<decoded_page> out = decode(r.out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].layout.compression, COMPRESSION_LZW);
        std::vector<uint32_t> expected;
        for (uint32_t v : pattern) {
            // The expectation comes from the pattern itself, since libtiff cannot decode this
            // input for a reference. It writes the operation out by hand, with its lower limit: 10
            // gives 7, and 2 gives 0.
            expected.push_back(v < 3 ? 0 : v - 3);
        }
        EXPECT_TRUE(out[0].samples == expected) << k.bits;
    }
}

// Deflate at the level the input's zlib headers name.
TEST(Tiff, DeflateKeepsTheLevelItsHeaderNames)
{
    // Static for the same reason as in the LERC test: the callback below has no capture, so it
    // reads the level from here, and the loop must set it before calling make.
    static int level;
    auto at_level = [](TIFF *tif, int) { TIFFSetField(tif, TIFFTAG_ZIPQUALITY, level); };
    for (int l : {1, 9}) {
        level = l;
        page p = {37, 21, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 2, PLANARCONFIG_CONTIG, 0, 8};
        std::string in = make({p}, false, false, 4, at_level);
        filtered r = filter(in, multiply(1.5f));
        ASSERT_TRUE(r.ok) << r.error;
        // The first strip follows the 8-byte header in both files.
        auto flevel = [](const std::string &tiff) { return static_cast<unsigned char>(tiff[9]) >> 6; };
        EXPECT_EQ(flevel(r.out), flevel(in)) << "level " << l;
        // Makes sure the two inputs really differ in their headers. If both had the same class,
        // the comparison above could pass with a level that was never looked at.
        EXPECT_EQ(flevel(in), l == 1 ? 0 : 3);
    }
}

// WebP strips and tiles coded losslessly come out lossless, exact.
TEST(Tiff, LosslessWebpStaysLossless)
{
    if (!TIFFIsCODECConfigured(COMPRESSION_WEBP)) {
        GTEST_SKIP() << "this libtiff has no WebP";
    }
    auto lossless = [](TIFF *tif, int) { TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1); };
    for (int tile : {0, 16}) {
        page p = {37, 21, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_WEBP, 0, PLANARCONFIG_CONTIG, tile, tile == 0 ? 8 : 0};
        std::string in = make({p}, false, false, 9, lossless);
        // VP8L is the chunk name of losslessly coded WebP. Finding it in the input first gives the
        // same search in the output its meaning.
        ASSERT_NE(in.find("VP8L"), std::string::npos);
        decoded_page source = decode(in)[0];
        filtered r = filter(in, multiply(1.5f));
        ASSERT_TRUE(r.ok) << r.error;
        std::vector<decoded_page> out = decode(r.out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].layout.compression, COMPRESSION_WEBP);
        EXPECT_NE(r.out.find("VP8L"), std::string::npos) << "tile " << tile;
        // Exact equality is asked for, where the JPEG test allows some noise, because a lossless
        // input must not gain any loss on its way through.
        EXPECT_TRUE(out[0].samples == expected_samples(source, multiply(1.5f), 8)) << "tile " << tile;
    }
}

// JPEG loses a little each time it is coded, so the samples are compared by signal-to-noise ratio.
// What can be exact is compared exactly: the color mode, the compression and the quantization and
// Huffman tables the page carries.
TEST(Tiff, JpegKeepsItsColorModeAndComesOutCloseToTheOperation)
{
    const page pages[] = {
        {64, 40, 8, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 0, PLANARCONFIG_CONTIG, 0, 16},
        {64, 40, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_JPEG, 0, PLANARCONFIG_CONTIG, 16, 0},
    };
    for (const page &p : pages) {
        std::string in = make({p}, false, false, 11);
        decoded_page source = decode(in)[0];
        filtered r = filter(in, multiply(1.2f));
        ASSERT_TRUE(r.ok) << r.error;
        decoded_page out = decode(r.out)[0];
        EXPECT_EQ(out.layout.photometric, p.photometric);
        EXPECT_EQ(out.layout.compression, COMPRESSION_JPEG);
        ASSERT_EQ(out.samples.size(), source.samples.size());
        // A ratio in decibels, higher being closer. The reference is the decoded input put through
        // the operation, so the first coding's loss is in both sides and does not count against
        // the output.
        EXPECT_GE(psnr(out.samples, expected_samples(source, multiply(1.2f), 8)), 34) << p.photometric;
        // The quality is found from the input's tables, so they come back.
        auto tables = [](const std::string &tiff) {
            std::vector<std::vector<entry>> pages = directories(tiff);
            for (const entry &e : pages[0]) {
                if (e.tag == TIFFTAG_JPEGTABLES) {
                    return e.values;
                }
            }
            return std::string();
        };
        EXPECT_FALSE(tables(in).empty());
        EXPECT_EQ(tables(r.out), tables(in)) << p.photometric;
    }
}

// Given to make, which calls it with each page's index counted from 0. The mask is the second
// page, and its subfile type tells a reader that it belongs to an image and is not a picture of
// its own.
void mask_on_second_page(TIFF *tif, int page)
{
    if (page == 1) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_MASK);
    }
}

// A cloud-optimized GeoTIFF's mask beside its image says where there is
// data: it is copied as it is, not transformed, nor made part of the image.
TEST(Tiff, TransparencyMasksAreCopiedAsTheyAre)
{
    const page image = {40, 24, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 2, PLANARCONFIG_CONTIG, 16, 0};
    const page mask = {40, 24, 1, 1, PHOTOMETRIC_MASK, COMPRESSION_ADOBE_DEFLATE, 0, PLANARCONFIG_CONTIG, 16, 0};
    page overview = image;
    overview.width = 20;
    overview.height = 12;
    // The mask stands between two pictures on purpose: the reduced page after it must still be
    // transformed, which shows that copying one page leaves the work on the next in order.
    std::string in = make({image, mask, overview}, false, false, 8, mask_on_second_page);
    std::vector<decoded_page> source = decode(in);
    filtered r = filter(in, multiply(1.5f));
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<decoded_page> out = decode(r.out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].samples == expected_samples(source[0], multiply(1.5f), 8));
    EXPECT_EQ(out[1].layout.photometric, PHOTOMETRIC_MASK);
    // Compared with the input's own samples and not with expected_samples, since the operation
    // must leave a mask alone.
    EXPECT_TRUE(out[1].samples == source[1].samples);
    EXPECT_TRUE(out[2].samples == expected_samples(source[2], multiply(1.5f), 8));
}

// The middle page differs in size and also in being tiled, and the last one is like the first
// again. Anything carried over from one page to the next, such as a row width or a strip height,
// would show in the second or third page.
TEST(Tiff, PagesOfOtherSizesAreEachWrittenAtTheirOwn)
{
    const page big = {40, 30, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2, PLANARCONFIG_CONTIG, 0, 7};
    page half = big;
    half.width = 20;
    half.height = 15;
    half.tile = 16;
    // A tiled page has no rows per strip, so the value taken over from the striped page is
    // cleared.
    half.rows_per_strip = 0;
    std::string in = make({big, half, big}, false, false, 21);
    std::vector<decoded_page> source = decode(in);
    filtered r = filter(in, multiply(1.5f));
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<decoded_page> out = decode(r.out);
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(out[i].layout.width, source[i].layout.width) << "page " << i;
        EXPECT_EQ(out[i].layout.height, source[i].layout.height) << "page " << i;
        EXPECT_EQ(out[i].layout.tile, source[i].layout.tile) << "page " << i;
        EXPECT_TRUE(out[i].samples == expected_samples(source[i], multiply(1.5f), 8)) << "page " << i;
    }
}

// A tiled page of one file written again with its edge tiles' padding
// (past the last column and row) of other bytes, as vips and ImageMagick
// leave it.
std::string with_padding(const std::string &tiff)
{
    FILE *in_file = std::tmpfile();
    FILE *out_file = std::tmpfile();
    std::fwrite(tiff.data(), 1, tiff.size(), in_file);
    // libtiff reads through the descriptor and sees nothing of the stream's buffer. The bytes must
    // therefore be flushed to the file, and the position put back to the start, before it is
    // opened.
    std::fflush(in_file);
    std::fseek(in_file, 0, SEEK_SET);
    // libtiff closes the descriptors it is given.
    TIFF *in = TIFFFdOpen(dup(fileno(in_file)), "in", "r");
    // A duplicate descriptor is handed over, so that out_file stays open after TIFFClose and the
    // finished file can be read back through it.
    TIFF *out = TIFFFdOpen(dup(fileno(out_file)), "out", "w");
    if (in == nullptr || out == nullptr) {
        ADD_FAILURE() << "libtiff cannot open the files";
        return {};
    }
    // One variable serves for both tile sides: the width is read, and it is written below as width
    // and length. The input's tiles must therefore be square.
    uint32_t width = 0, height = 0, tile = 0;
    uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, planar = 0, predictor = 1;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(in, TIFFTAG_TILEWIDTH, &tile);
    TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(in, TIFFTAG_PREDICTOR, &predictor);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, planar);
    if (predictor != 1) {
        TIFFSetField(out, TIFFTAG_PREDICTOR, predictor);
    }
    uint16_t extra_count = 0;
    uint16_t *extra = nullptr;
    if (TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) == 1) {
        TIFFSetField(out, TIFFTAG_EXTRASAMPLES, extra_count, extra);
    }
    TIFFSetField(out, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(out, TIFFTAG_TILELENGTH, tile);
    std::vector<unsigned char> data(static_cast<size_t>(TIFFTileSize64(in)));
    size_t row_bytes = static_cast<size_t>(TIFFTileRowSize64(in));
    // How many samples lie side by side for each pixel in one tile: all of them when interleaved,
    // one when each sample has planes of tiles to itself.
    size_t in_pixel = planar == PLANARCONFIG_SEPARATE ? 1 : samples;
    // Rounded up, as a partly filled tile at the right edge counts too: 37 columns in tiles of 16
    // make 3.
    uint32_t across = (width + tile - 1) / tile;
    for (uint32_t t = 0; t < TIFFNumberOfTiles(in); t++) {
        EXPECT_GT(TIFFReadEncodedTile(in, t, data.data(), static_cast<tmsize_t>(data.size())), 0);
        // The columns of the picture in this tile. The third tile across starts at column 32 of
        // 37, so 5 are left; a full tile gives 16.
        uint32_t columns = std::min(tile, width - t % across * tile);
        // Tiles are numbered along the rows, then down, then on through the next plane. The
        // remainder brings later planes back to their own top: with 3 across and 2 down, tile 10
        // is in tile row 10 / 3 = 3, which is row 1 of the second plane, and 21 - 16 = 5 picture
        // rows are left in it.
        uint32_t rows = std::min(tile, height - t / across % ((height + tile - 1) / tile) * tile);
        // Rounded up to whole bytes, so a byte shared by picture and padding is left as it is: 5
        // pixels of 4 bits are 20 bits, which keeps 3 bytes.
        size_t used = (columns * in_pixel * bits + 7) / 8;
        for (uint32_t y = 0; y < tile; y++) {
            // Beside the picture the filling starts after the used bytes; in rows below the
            // picture it starts at byte 0. The value changes with byte, row and tile, so the
            // padding is not one flat run.
            for (size_t b = y < rows ? used : 0; b < row_bytes; b++) {
                data[y * row_bytes + b] = static_cast<unsigned char>(b * 37 + y * 11 + t);
            }
        }
        EXPECT_GE(TIFFWriteEncodedTile(out, t, data.data(), static_cast<tmsize_t>(data.size())), 0);
    }
    // Closing writes the directory and finishes the file, so it has to come before the size is
    // measured below.
    TIFFClose(out);
    TIFFClose(in);
    std::fclose(in_file);
    std::string bytes;
    std::fseek(out_file, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(std::ftell(out_file)));
    std::fseek(out_file, 0, SEEK_SET);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), out_file), bytes.size());
    std::fclose(out_file);
    return bytes;
}

// The padding of edge tiles is no part of the picture: it comes out as
// zeros, whatever the input had there, so it costs no more than libtiff's
// own writers' (the tiles as coded are those of the same picture with
// zeros there).
TEST(Tiff, EdgeTilesArePaddedWithZeros)
{
    // An interleaved, a planar and a 4-bit case: each takes another path through the padding
    // arithmetic above.
    const page cases[] = {
        {37, 21, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2, PLANARCONFIG_CONTIG, 16, 0},
        {37, 21, 16, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 2, PLANARCONFIG_SEPARATE, 16, 0},
        {37, 21, 4, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 0, PLANARCONFIG_CONTIG, 32, 0},
    };
    for (const page &p : cases) {
        std::string zeros = make({p}, false, false, 9);
        std::string padded = with_padding(zeros);
        // These two lines check the fixture before it is used: the tiles must differ as coded, and
        // the pictures must not. If the padding were already equal, the test would show nothing.
        ASSERT_NE(decode(padded)[0].coded, decode(zeros)[0].coded);
        ASSERT_TRUE(decode(padded)[0].samples == decode(zeros)[0].samples);
        filtered from_zeros = filter(zeros, multiply(1.5f));
        filtered from_padded = filter(padded, multiply(1.5f));
        ASSERT_TRUE(from_zeros.ok && from_padded.ok) << from_zeros.error << from_padded.error;
        std::vector<decoded_page> out = decode(from_padded.out);
        EXPECT_TRUE(out[0].samples == expected_samples(decode(padded)[0], multiply(1.5f), p.bits)) << p.bits;
        // Both outputs must have the same coded tiles, byte for byte, though the inputs differed
        // in their padding.
        EXPECT_EQ(out[0].coded, decode(from_zeros.out)[0].coded) << p.bits;
    }
}

// Page 0 names the two pages after it as its SubIFDs (libtiff writes the
// directories that follow as such); each page says which it is.
void two_subifds(TIFF *tif, int page)
{
    if (page == 0) {
        // One zero for each SubIFD announced. libtiff puts the real offsets in their place as it
        // writes the next two directories, so two more pages have to follow page 0.
        uint64_t placeholders[2] = {0, 0};
        TIFFSetField(tif, TIFFTAG_SUBIFD, 2, placeholders);
    }
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, ("page " + std::to_string(page)).c_str());
}

// The parents of each page, and the pages' samples through the operation.
void expect_pages_as_the_operation_says(const std::string &in, const std::string &out, filter_settings op)
{
    std::vector<decoded_page> source = decode(in);
    std::vector<decoded_page> got = decode(out);
    // The loop reads both lists by the same index, so the counts must agree first. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    ASSERT_EQ(got.size(), source.size());
    for (size_t i = 0; i < got.size(); i++) {
        // Parent and previous are compared as page indices, not as file offsets, which may move.
        // -1 means that there is none.
        EXPECT_EQ(got[i].parent, source[i].parent) << "page " << i;
        EXPECT_EQ(got[i].previous, source[i].previous) << "page " << i;
        EXPECT_EQ(got[i].subifds, source[i].subifds) << "page " << i;
        EXPECT_EQ(got[i].layout.width, source[i].layout.width) << "page " << i;
        EXPECT_EQ(got[i].layout.compression, source[i].layout.compression) << "page " << i;
        EXPECT_EQ(got[i].layout.tile, source[i].layout.tile) << "page " << i;
        EXPECT_EQ(got[i].description, source[i].description) << "page " << i;
        EXPECT_TRUE(got[i].samples == expected_samples(source[i], op, source[i].layout.bits)) << "page " << i;
    }
}

// A classic little-endian TIFF of 8-bit gray pages of one uncompressed
// strip each, made byte by byte (libtiff cannot write SubIFDs of SubIFDs):
// subs[i] are the SubIFDs page i's tag names, chains[i] the page SubIFD i's
// next-directory field names (or -1), the other pages the main chain, in
// order.
std::string hand_made(const std::vector<std::pair<int, int>> &sizes, const std::vector<std::vector<int>> &subs,
                      const std::vector<int> &chains = {})
{
    // The byte order mark, the number 42 and a 4-byte offset of the first directory, left at zero
    // until the main chain is linked at the end. The length is given because the text holds zero
    // bytes.
    std::string f("II*\0\0\0\0\0", 8);
    // Writes the low bytes of v in little-endian order over bytes already there. It does not
    // lengthen the string, so the space must exist before it is called.
    auto put = [&f](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) {
            f[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
        }
    };
    std::vector<uint32_t> strip(sizes.size());
    for (size_t p = 0; p < sizes.size(); p++) {
        strip[p] = static_cast<uint32_t>(f.size());
        for (int y = 0; y < sizes[p].second; y++) {
            for (int x = 0; x < sizes[p].first; x++) {
                // A slope that depends on the page as well as the position, so pages that were
                // swapped would show: on page 2, column 1 of row 1 is 80 + 3 + 7 = 90.
                f += static_cast<char>((p * 40 + static_cast<size_t>(x) * 3 + static_cast<size_t>(y) * 7) & 255);
            }
        }
        // TIFF wants directories at even offsets. The pixels are brought to an even length here,
        // and each directory size below is even, so they all land right.
        if (f.size() % 2 != 0) {
            f += '\0';
        }
    }
    // Starts with no next page for anyone and then takes over what chains gives. The list may be
    // shorter than sizes, or empty, but not longer.
    std::vector<int> next(sizes.size(), -1);
    std::copy(chains.begin(), chains.end(), next.begin());
    // Marks the pages that are reached through a SubIFD list or a chain. Those left unmarked make
    // up the main chain.
    std::vector<bool> is_sub(sizes.size(), false);
    for (const auto &list : subs) {
        for (int p : list) {
            is_sub[static_cast<size_t>(p)] = true;
        }
    }
    for (int p : next) {
        if (p >= 0) {
            is_sub[static_cast<size_t>(p)] = true;
        }
    }
    std::vector<uint32_t> ifd(sizes.size());
    size_t at = f.size();
    for (size_t p = 0; p < sizes.size(); p++) {
        ifd[p] = static_cast<uint32_t>(at);
        // A directory takes 2 bytes for the count, 12 per entry, 4 for the next offset, and 4 for
        // each SubIFD: 102 bytes with none, 122 with two. The offsets are all worked out before
        // anything is written, since directories point at later ones.
        at += 2 + 12 * (8 + (subs[p].empty() ? 0 : 1)) + 4 + 4 * subs[p].size();
    }
    // The new space is filled with zeros, so a next-directory field that is not written below
    // already reads as the end of its chain.
    f.resize(at);
    int previous_main = -1;
    for (size_t p = 0; p < sizes.size(); p++) {
        size_t d = ifd[p];
        uint32_t w = static_cast<uint32_t>(sizes[p].first), h = static_cast<uint32_t>(sizes[p].second);
        // Tag, type (4 for a 4-byte number, 3 for a 2-byte one) and value, in the rising order of
        // tags that TIFF asks for. Rows per strip equals the height, which makes the page one
        // strip of w * h bytes.
        const uint32_t entries[8][3] = {{256, 4, w}, {257, 4, h}, {258, 3, 8}, {259, 3, 1},
                                        {262, 3, 1}, {273, 4, strip[p]}, {278, 4, h}, {279, 4, w * h}};
        int n = 8 + (subs[p].empty() ? 0 : 1);
        put(d, static_cast<uint32_t>(n), 2);
        for (int e = 0; e < 8; e++) {
            put(d + 2 + 12 * static_cast<size_t>(e), entries[e][0], 2);
            put(d + 4 + 12 * static_cast<size_t>(e), entries[e][1], 2);
            put(d + 6 + 12 * static_cast<size_t>(e), 1, 4);
            // Four bytes are written for 2-byte values too. In little-endian order the value
            // stands in the first two of them, where a reader looks.
            put(d + 10 + 12 * static_cast<size_t>(e), entries[e][2], 4);
        }
        size_t next_field = d + 2 + 12 * static_cast<size_t>(n);
        if (!subs[p].empty()) {
            // The ninth entry, after the eight fixed ones. 330 is above 279, so the tags stay in
            // rising order.
            size_t e = d + 2 + 12 * 8;
            size_t array = next_field + 4;
            put(e, 330, 2);
            put(e + 2, 13, 2);
            put(e + 4, static_cast<uint32_t>(subs[p].size()), 4);
            // A value that fits in four bytes stands in the entry itself, so a single SubIFD is
            // named directly. With more, the entry holds the offset of the list, which follows the
            // next-directory field.
            put(e + 8, subs[p].size() == 1 ? ifd[static_cast<size_t>(subs[p][0])] : static_cast<uint32_t>(array), 4);
            for (size_t k = 0; k < subs[p].size(); k++) {
                put(array + 4 * k, ifd[static_cast<size_t>(subs[p][k])], 4);
            }
        }
        if (next[p] >= 0) {
            put(next_field, ifd[static_cast<size_t>(next[p])], 4);
        }
        if (!is_sub[p]) {
            // Links the main chain: the first of its pages goes into the header at byte 4, and
            // each later one into the next field of the page before it, whose place depends on
            // whether that page has the ninth entry.
            put(previous_main < 0 ? 4 : ifd[static_cast<size_t>(previous_main)] + 2 + 12 * (8 + (subs[static_cast<size_t>(previous_main)].empty() ? 0 : 1)),
                ifd[p], 4);
            previous_main = static_cast<int>(p);
        }
    }
    return f;
}

TEST(Tiff, SubIfdsAreTransformedAsPagesAndWrittenBackAsSubIfdsOfTheirPage)
{
    // An OME-TIFF-like pyramid: a page, its two reduced resolutions, in
    // other layouts, then a page of its own.
    const page full = {64, 48, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2, PLANARCONFIG_CONTIG, 0, 16};
    page half = full;
    half.width = 32;
    half.height = 24;
    half.tile = 16;
    half.rows_per_strip = 0;
    page quarter = full;
    quarter.width = 16;
    quarter.height = 12;
    quarter.compression = COMPRESSION_ADOBE_DEFLATE;
    page other = full;
    other.width = 40;
    other.height = 30;
    other.compression = COMPRESSION_NONE;
    other.predictor = 0;
    std::string in = make({full, half, quarter, other}, false, false, 5, two_subifds);
    // Shows that the input has the shape meant: the third page is read as a SubIFD of the first,
    // not as a page of the main chain.
    ASSERT_EQ(decode(in)[2].parent, 0);
    filtered r = filter(in, multiply(1.4f));
    ASSERT_TRUE(r.ok) << r.error;
    expect_pages_as_the_operation_says(in, r.out, multiply(1.4f));

    // SubIFDs of SubIFDs, and a page's second SubIFD after a nested one.
    std::string nested = hand_made({{16, 4}, {8, 4}, {4, 2}, {6, 2}, {10, 3}}, {{1, 3}, {2}, {}, {}, {}});
    // Page 0 names pages 1 and 3, and page 1 names page 2, so after the nested page the order has
    // to climb back to page 0's list.
    ASSERT_EQ(decode(nested)[2].parent, 1);
    r = filter(nested, add(30));
    ASSERT_TRUE(r.ok) << r.error;
    expect_pages_as_the_operation_says(nested, r.out, add(30));

}

TEST(Tiff, SubIfdChainsAreReadAsPagesAndWrittenBackChained)
{
    struct chain_case {
        std::vector<std::pair<int, int>> sizes;
        std::vector<std::vector<int>> subs;
        std::vector<int> chains;
        std::vector<int> parents;    // as libtiff reads the input
        std::vector<int> previous;
    };
    // In the first case page 0 names only page 1, whose next field leads to 2 and on to 3. All
    // three have page 0 as their parent, and their previous pages are -1, 1 and 2. Page 4 is
    // reached from the main chain, so it has neither.
    const chain_case cases[] = {
        // One SubIFD chaining to two more, then a page of the main chain.
        {{{16, 4}, {8, 4}, {4, 2}, {2, 2}, {10, 3}}, {{1}, {}, {}, {}, {}}, {-1, 2, 3, -1, -1},
         {-1, 0, 0, 0, -1}, {-1, -1, 1, 2, -1}},
        // Two SubIFDs, the first with a SubIFD of its own and a chain after
        // it; the second page's SubIFD chains too.
        {{{16, 4}, {8, 4}, {4, 2}, {6, 2}, {5, 3}, {12, 4}, {6, 4}, {3, 2}},
         {{1, 4}, {2}, {}, {}, {}, {6}, {}, {}},
         {-1, 3, -1, -1, -1, -1, 7, -1},
         {-1, 0, 1, 0, 0, -1, 5, 5},
         {-1, -1, -1, 1, -1, -1, -1, 6}},
    };
    for (const chain_case &c : cases) {
        std::string in = hand_made(c.sizes, c.subs, c.chains);
        std::vector<decoded_page> source = decode(in);
        ASSERT_EQ(source.size(), c.sizes.size());
        for (size_t i = 0; i < source.size(); i++) {
            // Checked on the input first, so that a mistake in the hand-made file is not taken for
            // one in the output.
            ASSERT_EQ(source[i].parent, c.parents[i]) << "page " << i;
            ASSERT_EQ(source[i].previous, c.previous[i]) << "page " << i;
        }
        filtered r = filter(in, add(30));
        ASSERT_TRUE(r.ok) << r.error;
        expect_pages_as_the_operation_says(in, r.out, add(30));
    }

    // libtiff's own layouts: page 0's one SubIFD made to chain to the page
    // after it, which leaves the main chain.
    auto one_subifd = [](TIFF *tif, int page) {
        if (page == 0) {
            uint64_t placeholder = 0;
            TIFFSetField(tif, TIFFTAG_SUBIFD, 1, &placeholder);
        }
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, ("page " + std::to_string(page)).c_str());
    };
    page p = {24, 10, 16, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2, PLANARCONFIG_CONTIG, 16, 0};
    for (bool big_endian : {false, true}) {
        for (bool big_tiff : {false, true}) {
            std::string in = make({p, p, p, p}, big_endian, big_tiff, 3, one_subifd);
            size_t offset_bytes = big_tiff ? 8 : 4;
            // Reads a number of the given length in the file's byte order. In a big-endian file
            // the first of 4 bytes is shifted by 24, in a little-endian one by 0.
            auto get = [&](uint64_t at, size_t bytes) {
                uint64_t v = 0;
                for (size_t i = 0; i < bytes; i++) {
                    v |= uint64_t{static_cast<unsigned char>(in[at + i])} << 8 * (big_endian ? bytes - 1 - i : i);
                }
                return v;
            };
            auto next_field = [&](uint64_t directory) {
                // The next-directory field follows the entries. A classic directory has a 2-byte
                // count and 12-byte entries, so one of 10 entries at offset 8 has it at 8 + 2 +
                // 120 = 130; BigTIFF has an 8-byte count and 20-byte entries.
                return directory + (big_tiff ? 8 : 2) + (big_tiff ? 20 : 12) * get(directory, big_tiff ? 8 : 2);
            };
            auto set = [&](uint64_t at, uint64_t v) {
                for (size_t i = 0; i < offset_bytes; i++) {
                    in[at + i] = static_cast<char>(v >> 8 * (big_endian ? offset_bytes - 1 - i : i));
                }
            };
            // The offsets are all read before any is written, because the writes below replace the
            // fields they come from. The SubIFD is made to lead to the second main page, that page
            // ends the chain, and the first main page skips to the third.
            uint64_t first = get(big_tiff ? 8 : 4, offset_bytes);
            uint64_t second = get(next_field(first), offset_bytes);
            uint64_t third = get(next_field(second), offset_bytes);
            uint64_t sub = 0;
            for (const entry &e : directory_at(in, first)) {
                sub = e.tag == TIFFTAG_SUBIFD ? value_of(in, e) : sub;
            }
            ASSERT_NE(sub, 0u);
            set(next_field(sub), second);
            set(next_field(second), 0);
            set(next_field(first), third);
            std::vector<decoded_page> source = decode(in);
            ASSERT_EQ(source.size(), 4u);
            ASSERT_EQ(source[2].parent, 0);
            ASSERT_EQ(source[2].previous, 1);
            filtered r = filter(in, add(300));
            ASSERT_TRUE(r.ok) << r.error;
            expect_pages_as_the_operation_says(in, r.out, add(300));
            // The description still names the page it was made for, which shows that the chained
            // page kept its own tags.
            EXPECT_EQ(decode(r.out)[2].description, "page 2");
        }
    }

    // A chain that comes back to its first SubIFD is damage.
    filtered r = filter(hand_made({{16, 4}, {8, 4}, {4, 2}}, {{1}, {}, {}}, {-1, 2, 1}), add(30));
    // The next fields lead from page 1 to 2 and back to 1. Followed without a check this would
    // never end, so the input has to be refused.
    EXPECT_FALSE(r.ok);
    // Finding the text at position 0 makes this a test of how the message begins; what follows the
    // prefix is left open.
    EXPECT_EQ(r.error.rfind("The TIFF input is damaged: ", 0), 0u) << r.error;
}

// A GeoTIFF's tags, a private tag libtiff does not know, an ICC profile
// and an EXIF directory with a rational that libtiff's own tag API would
// pass through a float.
void geo_tags(TIFF *tif, int page)
{
    // Describes the tags to libtiff. Where the second-last number is 1, TIFFSetField takes a count
    // and a pointer; where it is 0, as for the two texts, it takes the string alone.
    static const TIFFFieldInfo fields[] = {
        {33550, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelPixelScale")},
        {33922, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelTiepoint")},
        {34735, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char *>("GeoKeyDirectory")},
        {34737, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("GeoAsciiParams")},
        {42113, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("GDAL_NODATA")},
        {65000, -1, -1, TIFF_SRATIONAL, FIELD_CUSTOM, 1, 1, const_cast<char *>("Private")},
    };
    // This must come before the values are set, since libtiff refuses a tag that it has no
    // description of.
    TIFFMergeFieldInfo(tif, fields, sizeof fields / sizeof fields[0]);
    const double scale[3] = {0.5, 0.25, 0};
    const double tiepoint[6] = {0, 0, 0, 440720.0, 3751320.0, 0};
    const uint16_t keys[8] = {1, 1, 0, 1, 1024, 0, 1, 1};
    const float private_values[2] = {-2.5f, 0.125f};
    TIFFSetField(tif, 33550, 3, scale);
    TIFFSetField(tif, 33922, 6, tiepoint);
    TIFFSetField(tif, 34735, 8, keys);
    TIFFSetField(tif, 34737, "WGS 84|");
    TIFFSetField(tif, 42113, "0");
    TIFFSetField(tif, 65000, 2, private_values);
    // The size passed below includes the closing zero byte, which makes up the 40 bytes.
    const char icc[] = "not a real profile, but 40 bytes of one";
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(sizeof icc), icc);
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "a scanner");
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_LEFTBOT);
    // Only the first page points at an EXIF directory, which is why the test counts one tag more
    // there than on the second.
    if (page == 0) {
        TIFFSetField(tif, TIFFTAG_EXIFIFD, uint64_t{0});  // made to point at the directory below
    }
}

std::string with_exif(const std::string &made)
{
    // The EXIF directory, written raw after the image: an FNumber of 28/10
    // and a DateTimeOriginal, pointed to by the page's EXIFIFD entry.
    std::string tiff = made;
    // Rounded up to an even offset, as directories need one; the string is then lengthened to it.
    uint64_t exif_at = tiff.size() + tiff.size() % 2;
    tiff.resize(exif_at, '\0');
    auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    // The first byte after the directory: a 2-byte count, two entries of 12 and a 4-byte next
    // offset are 30 bytes, so a directory at 1000 has its data at 1030. The rational takes 8 bytes
    // there, and the text of 19 characters and a zero follows at 1038.
    uint32_t data_at = static_cast<uint32_t>(exif_at + 2 + 2 * 12 + 4);
    tiff += le16(2);
    tiff += le16(33437) + le16(TIFF_RATIONAL) + le32(1) + le32(data_at);
    tiff += le16(36867) + le16(TIFF_ASCII) + le32(20) + le32(data_at + 8);
    tiff += le32(0);
    tiff += le32(28) + le32(10);
    tiff += std::string("2026:12:18 10:00:00\0", 20);
    // Point the page's EXIFIFD entry there.
    std::vector<entry> page = directories(tiff)[0];
    // The offset of the first directory from the header, which is put together for a classic
    // little-endian file, the kind this test asks make for.
    uint32_t first = static_cast<uint32_t>(static_cast<unsigned char>(tiff[4])) |
                     static_cast<uint32_t>(static_cast<unsigned char>(tiff[5])) << 8 |
                     static_cast<uint32_t>(static_cast<unsigned char>(tiff[6])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(tiff[7])) << 24;
    for (size_t i = 0; i < page.size(); i++) {
        if (page[i].tag == TIFFTAG_EXIFIFD) {
            // Entry i starts 2 + 12 * i bytes into the directory and has its value 8 bytes further
            // on. This relies on the entries being listed in the order they have in the file.
            tiff.replace(first + 2 + i * 12 + 8, 4, le32(static_cast<uint32_t>(exif_at)));
        }
    }
    return tiff;
}

// Tells which tags the comparison passes over: those about the page's form and stored data, such
// as the strip offsets (273) and byte counts (279), which change when the samples are coded anew.
bool rebuilt(uint16_t tag)
{
    static const uint16_t tags[] = {254, 256, 257, 258, 259, 262, 266, 273, 277, 278, 279, 280, 281, 284, 288, 289,
                                    317, 320, 322, 323, 324, 325, 338, 339, 340, 341, 347, 530, 532};
    return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

TEST(Tiff, EveryOtherTagAndTheExifDirectoryAreKeptByteForByte)
{
    const page p = {24, 16, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 2, PLANARCONFIG_CONTIG, 0, 4};
    std::string in = with_exif(make({p, p}, false, false, 5, geo_tags));
    filtered r = filter(in, multiply(1.5f));
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::vector<entry>> before = directories(in);
    std::vector<std::vector<entry>> after = directories(r.out);
    ASSERT_EQ(after.size(), before.size());
    for (size_t page = 0; page < before.size(); page++) {
        size_t kept = 0;
        for (const entry &e : before[page]) {
            if (rebuilt(e.tag)) {
                continue;
            }
            auto found = std::find_if(after[page].begin(), after[page].end(), [&](const entry &o) { return o.tag == e.tag; });
            ASSERT_NE(found, after[page].end()) << "page " << page << " tag " << e.tag;
            EXPECT_EQ(found->type, e.type) << "tag " << e.tag;
            EXPECT_EQ(found->count, e.count) << "tag " << e.tag;
            // The value of this tag is an offset, which may rightly differ between the two files.
            // The directories it leads to are compared instead, entry by entry.
            if (e.tag == TIFFTAG_EXIFIFD) {
                std::vector<entry> exif_in = directory_at(in, value_of(in, e));
                std::vector<entry> exif_out = directory_at(r.out, value_of(r.out, *found));
                ASSERT_EQ(exif_out.size(), exif_in.size());
                for (size_t i = 0; i < exif_in.size(); i++) {
                    EXPECT_EQ(exif_out[i].tag, exif_in[i].tag);
                    EXPECT_EQ(exif_out[i].values, exif_in[i].values) << "EXIF tag " << exif_in[i].tag;
                }
            } else {
                EXPECT_EQ(found->values, e.values) << "page " << page << " tag " << e.tag;
            }
            kept++;
        }
        // A lower bound on what was compared, so the loop cannot pass by skipping too much.
        EXPECT_GE(kept, page == 0 ? 13u : 12u);  // every tag geo_tags sets, and the EXIF directory
    }
}

#if defined(WITH_JPEG_FIXTURE)

// Held here because the callback gets only the file and the page index. It must be filled before
// make is called.
std::string psd_block;  // what photoshop_tags gives the first page

void photoshop_tags(TIFF *tif, int page)
{
    if (page == 0) {
        TIFFSetField(tif, TIFFTAG_PHOTOSHOP, static_cast<uint32_t>(psd_block.size()), psd_block.data());
    }
}

// Photoshop's image resources (tag 34377) of the first page: their JPEG
// thumbnail transformed after the pages, as a JPEG's is, its resource's
// length and padding made true and the other resources byte for byte; in
// a gray image kept as it is; a resource that lies is damage.
TEST(Tiff, ThePhotoshopThumbnailIsTransformed)
{
    // The id tells the two kinds of thumbnail resource apart; lies gives the last resource a false
    // length; transformed says whether the thumbnail should change.
    struct psd_case {
        const char *what;
        int samples;
        uint16_t id;
        bool lies;
        bool transformed;
    };
    const std::string thumbnail = jpeg_fixture::make({16, 12, jpeg_fixture::S420, false, 85, 0, false});
    // Seven bytes, an odd length, so this resource needs a padding byte. The length is written out
    // because the text has zero bytes in it.
    const std::string iptc("\x1c\x02\x00\x00\x02\x00\x04", 7);
    const std::string digest(16, '\x5c');
    const std::vector<uint8_t> expected =
        jpeg_fixture::decode(jpeg_fixture::reencode(thumbnail, map_of(multiply(1.2f)).of)).samples;
    for (const psd_case &c : {psd_case{"RGB", 3, 0x040c, false, true}, psd_case{"RGB, blue first", 3, 0x0409, false, true},
                              psd_case{"gray", 1, 0x040c, false, false}, psd_case{"lying", 3, 0x040c, true, false},
                              psd_case{"lying, gray", 1, 0x040c, true, false}}) {
        // The thumbnail stands between two others, so when its length changes the last resource
        // moves and must still be found.
        std::vector<jpeg_fixture::psd_resource> resources = {
            {0x0404, iptc}, {c.id, jpeg_fixture::psd_thumbnail(thumbnail)}, {0x0425, digest}};
        psd_block = jpeg_fixture::psd_resources(resources);
        if (c.lies) {
            // The length field starts 8 bytes into the resource, after the signature, the id and
            // an empty name. It is big-endian, so setting its third byte turns 16 into 0x7f10, or
            // 32528, with only 16 bytes following. The gray case must be refused too, though its
            // thumbnail is not to be changed.
            psd_block[psd_block.find("8BIM\x04\x25") + 8 + 2] = '\x7f';
        }
        const page p = {24, 16, 8, c.samples, c.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK,
                        COMPRESSION_LZW, 0, PLANARCONFIG_CONTIG, 0, 8};
        std::string in = make({p, p}, false, false, 3, photoshop_tags);
        filtered r = filter(in, multiply(1.2f));
        if (c.lies) {
            EXPECT_FALSE(r.ok) << c.what;
            EXPECT_EQ(r.error, "The TIFF input is damaged: a Photoshop image resource runs past the end of its block");
            continue;
        }
        ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
        std::vector<decoded_page> before = decode(in);
        std::vector<decoded_page> after = decode(r.out);
        ASSERT_EQ(after.size(), 2u) << c.what;
        for (size_t i = 0; i < 2; i++) {
            EXPECT_EQ(after[i].samples, expected_samples(before[i], multiply(1.2f), 8)) << c.what << " page " << i;
        }
        std::vector<entry> first = directories(r.out).at(0);
        auto tag = std::find_if(first.begin(), first.end(), [](const entry &e) { return e.tag == TIFFTAG_PHOTOSHOP; });
        ASSERT_NE(tag, first.end()) << c.what;
        if (!c.transformed) {
            // Where nothing is transformed, the block must be the input's as a whole, and there is
            // no need to take it apart.
            EXPECT_TRUE(tag->values == psd_block) << c.what;
            continue;
        }
        EXPECT_EQ(tag->count, tag->values.size()) << c.what;
        std::vector<jpeg_fixture::psd_resource> got = jpeg_fixture::read_psd_resources(tag->values);
        // The resources are found by stepping over each length and its padding, so reading three
        // of them back depends on the new length being right.
        ASSERT_EQ(got.size(), 3u) << c.what;
        EXPECT_TRUE(got[0].data == iptc && got[2].data == digest) << c.what;
        ASSERT_EQ(got[1].id, c.id) << c.what;
        // Only the first 20 of the 28 header bytes are compared, because the compressed length
        // comes after them and changes with the new JPEG. The JPEG itself starts at byte 28, where
        // the next line decodes it.
        EXPECT_EQ(got[1].data.substr(0, 20), resources[1].data.substr(0, 20)) << c.what;
        EXPECT_EQ(jpeg_fixture::decode(got[1].data.substr(28)).samples, expected) << c.what;
    }
}

#endif

}  // namespace
