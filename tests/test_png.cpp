// PNG through the library as tonecalc's main drives it, checked against
// libpng's own reading of input and output.
#include "filter_in_memory.h"
#include "png_fixture.h"
#if defined(WITH_JPEG_FIXTURE)
#include "jpeg_fixture.h"
#include "psnr.h"
#endif
#include "tessel/formats/png/filter.h"
#include "tessel/tessel.h"
#include "tonecalc/tonecalc.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <png.h>
#include <string>
#include <vector>

namespace {

using namespace png_fixture;

// Declared here because the palette test below uses it, while its definition stands with the
// animation tests further down. Both are in the unnamed namespace, so they name one function.
std::vector<uint32_t> exact(const decoded &d, const filter_settings &op);

TEST(Png, EveryColorTypeAndDepthComesOutAsTheOperationSays)
{
    // A width of 13 leaves rows that end inside a byte at the low depths: 13 samples of 1 bit take
    // two bytes with three bits spare. The one-pixel interlaced image leaves all but the first
    // Adam7 pass empty.
    const recipe recipes[] = {
        {13, 7, PNG_COLOR_TYPE_GRAY, 1, false, false},      {13, 7, PNG_COLOR_TYPE_GRAY, 2, true, false},
        {13, 7, PNG_COLOR_TYPE_GRAY, 4, false, true},       {13, 7, PNG_COLOR_TYPE_GRAY, 8, true, true},
        {13, 7, PNG_COLOR_TYPE_GRAY, 16, false, false},     {13, 7, PNG_COLOR_TYPE_GRAY, 16, true, true},
        {13, 7, PNG_COLOR_TYPE_RGB, 8, false, false},       {13, 7, PNG_COLOR_TYPE_RGB, 8, true, true},
        {13, 7, PNG_COLOR_TYPE_RGB, 16, false, true},       {13, 7, PNG_COLOR_TYPE_RGB, 16, true, false},
        {13, 7, PNG_COLOR_TYPE_PALETTE, 1, false, false},   {13, 7, PNG_COLOR_TYPE_PALETTE, 2, true, true},
        {13, 7, PNG_COLOR_TYPE_PALETTE, 4, false, true},    {13, 7, PNG_COLOR_TYPE_PALETTE, 8, true, false},
        {13, 7, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false}, {13, 7, PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, false},
        {13, 7, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false},  {13, 7, PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
        {1, 1, PNG_COLOR_TYPE_RGB, 8, true, false},
    };
    // The factor above 1 pushes bright samples past the largest value, so the upper limit is
    // tested too; the factor below 1 and the subtraction move samples down.
    const filter_settings operations[] = {multiply(1.5f), multiply(0.7f), add(-3)};
    unsigned seed = 1;
    for (const recipe &s : recipes) {
        std::string in = make(s, seed++);
        decoded source = decode(in);
        for (const filter_settings &op : operations) {
            std::string what = "color type " + std::to_string(s.color_type) + " depth " +
                               std::to_string(s.bit_depth) + (s.interlaced ? " interlaced" : "") +
                               (s.transparent_key ? " tRNS" : "") + " op " + std::to_string(op.operation);
            filtered r = filter(in, op);
            ASSERT_TRUE(r.ok) << what << ": " << r.error;
            decoded out = decode(r.out);
            // A tRNS key becomes alpha; a palette stays one, and all else.
            int color_type = s.color_type;
            // Setting the alpha bit turns gray, 0, into gray with alpha, 4, and RGB, 2, into RGB
            // with alpha, 6. A palette image is left out, as 3 with that bit would be no PNG color
            // type; its transparency stays in tRNS.
            if (s.transparent_key && s.color_type != PNG_COLOR_TYPE_PALETTE) {
                color_type |= PNG_COLOR_MASK_ALPHA;
            }
            EXPECT_EQ(out.color_type, color_type) << what;
            EXPECT_EQ(out.interlace, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE) << what;
            EXPECT_EQ(out.width, source.width) << what;
            EXPECT_EQ(out.height, source.height) << what;
            // The sizes are asserted, not merely expected, since the loop below pairs the samples
            // of both images by index. They are compared with the decoded source, so a tRNS key
            // must count as a channel there too.
            ASSERT_EQ(out.channels, source.channels) << what;
            ASSERT_EQ(out.bit_depth, source.bit_depth) << what;
            ASSERT_EQ(out.samples.size(), source.samples.size()) << what;
            // Taken from the depth that decode reports, not from the recipe: 8 bits give 255, 16
            // bits give 65535.
            uint32_t max_sample = (uint32_t{1} << source.bit_depth) - 1;
            for (size_t i = 0; i < source.samples.size(); i++) {
                // Alpha samples are in this list as well and are held to the same operation as the
                // colors. In 8 bits, a sample of 200 times 1.5 is 300 and must come out as 255.
                uint32_t expected = std::min(apply_operation(op, source.samples[i]), max_sample);
                ASSERT_EQ(out.samples[i], expected) << what << " sample " << i;
            }
        }
    }
}

// tessel chooses each row's filter itself, by libpng's rule, so the file
// must be the one libpng's own heuristic writes: on rows of every width
// around the 32 bytes the vector loop takes, in 8 and 16 bits, on smooth,
// flat, striped and noisy rows, which each favour another filter.
TEST(Png, RowFiltersAreTheOnesLibpngWouldChoose)
{
    // Multiplied by the pixel size these give short and long rows: 2 gray pixels are 2 bytes, 11
    // pixels of 8-bit RGB are 33 bytes, one more than the vector takes, and 70 pixels of 16-bit
    // RGBA are 560.
    const int widths[] = {2, 3, 11, 33, 70};
    // Color type and depth, which together give pixels of 1, 3, 4, 6 and 8 bytes. That is the
    // distance back to the left neighbor that the Sub, Average and Paeth filters use.
    const int kinds[][2] = {{PNG_COLOR_TYPE_GRAY, 8},       {PNG_COLOR_TYPE_GRAY_ALPHA, 16},
                            {PNG_COLOR_TYPE_RGB, 8},        {PNG_COLOR_TYPE_RGB, 16},
                            {PNG_COLOR_TYPE_RGB_ALPHA, 8},  {PNG_COLOR_TYPE_RGB_ALPHA, 16}};
    unsigned seed = 40;
    for (int width : widths) {
        for (const auto &kind : kinds) {
            std::string in = make({width, 24, kind[0], kind[1], false, false}, seed++);
            decoded image = decode(in);
            uint32_t max_sample = (uint32_t{1} << image.bit_depth) - 1;
            size_t samples = static_cast<size_t>(width) * image.channels;
            // The made picture serves only as a start: three rows of each four are painted over,
            // and the result is encoded anew as the input. With 24 rows, each kind of row comes
            // six times.
            for (int y = 0; y < image.height; y++) {
                for (size_t i = 0; i < samples; i++) {
                    uint32_t &v = image.samples[y * samples + i];
                    switch (y % 4) {
                    case 0:  // noise, as made
                        break;
                    case 1:  // smooth across
                        // A ramp from 0 to just below the maximum: with 33 samples of 8 bits, the
                        // last is 32 * 255 / 33 = 247.
                        v = static_cast<uint32_t>(i * max_sample / samples);
                        break;
                    case 2:  // the row above, with a step
                        // This reads a row that must already be final, so rows have to be filled
                        // from the top down. Since y is at least 2 here, there always is a row
                        // above, and it is the smooth one.
                        v = image.samples[(y - 1) * samples + i] + (i > samples / 2 ? 1 : 0);
                        break;
                    default:  // flat
                        v = max_sample / 3;
                    }
                    v = std::min(v, max_sample);
                }
            }
            // With all filters allowed, libpng picks one for each row by its own heuristic, for
            // the input here and for the comparison below.
            std::string source = encode(image, PNG_ALL_FILTERS);
            filtered r = filter(source, add(1));
            ASSERT_TRUE(r.ok) << r.error;
            decoded result = decode(r.out);
            // The output's samples are encoded again by libpng and the whole files compared, so a
            // different filter on a single row shows. Comparing inside EXPECT_TRUE keeps a failure
            // from printing both files.
            EXPECT_TRUE(r.out == encode(result, PNG_ALL_FILTERS))
                << "width " << width << " color type " << kind[0] << " depth " << kind[1];
        }
    }
}

// The vector sums against the plain loop's, on rows of every pixel size
// and of lengths around the vector's 32 bytes, where a wrong lane or a
// rounding of the average would show.
TEST(Png, FilterSumsOfTheVectorLoopAreThePlainLoops)
{
    // Both buffers have the greatest length tried below; shorter rows use their first n bytes.
    std::vector<uint8_t> row(300), prev(300);
    unsigned seed = 5;
    // The whole-byte pixel sizes PNG can have: one to four samples of one or two bytes never make
    // 5 or 7.
    for (size_t bpp : {1, 2, 3, 4, 6, 8}) {
        // The first bpp bytes have no left neighbor, so the lengths count from there: none after
        // them, one short of a vector, exactly one, and one byte over. For bpp 4 that is 4, 35, 36
        // and 37, and then two longer rows.
        for (size_t n : {bpp, bpp + 31, bpp + 32, bpp + 33, size_t{100}, size_t{300}}) {
            for (size_t i = 0; i < n; i++) {
                // A linear congruential step whose unsigned overflow is wanted. The bytes come
                // from the upper half of the state because the low bits of such a generator repeat
                // after few steps.
                seed = seed * 1103515245u + 12345u;
                row[i] = static_cast<uint8_t>(seed >> 16);
                prev[i] = static_cast<uint8_t>(seed >> 24);
            }
            // Called without the last argument for the vector loop, and with false for the plain
            // one. Both get the same bytes, so the sums of all five filters must agree exactly.
            png_filter::sums vector = png_filter::sums_of(row.data(), prev.data(), n, bpp);
            png_filter::sums plain = png_filter::sums_of(row.data(), prev.data(), n, bpp, false);
            for (int f = 0; f < 5; f++) {
                EXPECT_EQ(vector.of[f], plain.of[f]) << "filter " << f << " bpp " << bpp << " bytes " << n;
            }
        }
    }
}

// Chunks the library need not understand must come through unchanged and on the same side of the
// image data, with the one exception whose meaning the operation destroys.
TEST(Png, TextAndColorChunksSurviveWhereTheyStood)
{
    recipe s = {9, 4, PNG_COLOR_TYPE_RGB, 8, false, false};
    // The last member says whether the chunk goes after the image data. Data with zero bytes is
    // given its length, since a string made from the bare literal would end at the first zero. The
    // small last letter of prVt marks a chunk that is safe to copy into a changed image.
    const std::vector<extra_chunk> chunks = {
        {"gAMA", std::string("\x00\x00\xb1\x8f", 4), false},
        {"tEXt", std::string("Title\0A sunset", 14), false},
        {"prVt", "private, safe to copy", false},
        {"sBIT", "\x05\x05\x05", false},
        {"zTXt", std::string("Comment\0\0x\x9c\x03\x00\x00\x00\x00\x01", 17), true},
        {"tEXt", std::string("Author\0Someone", 14), true},
    };
    std::string in = make(s, 7, chunks);
    filtered r = filter(in, multiply(1.5f));
    ASSERT_TRUE(r.ok) << r.error;
    // sBIT no longer holds once samples change; the rest is copied.
    const std::vector<std::string> expected = {"IHDR", "gAMA", "tEXt", "prVt", "IDAT", "zTXt", "tEXt", "IEND"};
    std::vector<std::string> names = chunk_names(r.out);
    // Only neighbors that are equal are merged, so a run of IDAT chunks becomes one name, while
    // the two tEXt chunks, which have others between them, both stay in the list.
    names.erase(std::unique(names.begin(), names.end()), names.end());  // one IDAT or many
    EXPECT_EQ(names, expected);
    for (const extra_chunk &c : chunks) {
        if (c.name != "sBIT") {
            // The names alone would not show damaged contents, so each chunk is also looked for as
            // the fixture codes it.
            EXPECT_NE(r.out.find(chunk(c.name, c.data)), std::string::npos) << c.name << " changed";
        }
    }
}

// The operation changes each sample alone, so a palette image's pixels all
// change as their palette entries do: the output keeps the indices, the
// bit depth and the coded image data, with a palette of the new colors.
TEST(Png, APaletteImageStaysOneWithItsImageDataAsCoded)
{
    // Every palette depth occurs, with interlacing and tRNS in different mixes. The 300 by 200
    // image holds 60,000 indices of a byte each, far more image data than the others have.
    const recipe recipes[] = {
        {13, 7, PNG_COLOR_TYPE_PALETTE, 1, false, false}, {40, 9, PNG_COLOR_TYPE_PALETTE, 2, true, true},
        {13, 7, PNG_COLOR_TYPE_PALETTE, 4, false, true},  {300, 200, PNG_COLOR_TYPE_PALETTE, 8, false, true},
        {33, 17, PNG_COLOR_TYPE_PALETTE, 8, true, false},
    };
    unsigned seed = 40;
    for (const recipe &s : recipes) {
        std::string what = "depth " + std::to_string(s.bit_depth) + (s.interlaced ? " interlaced" : "") +
                           (s.transparent_key ? " tRNS" : "");
        // bKGD names an index and hIST counts them: both stay as they were.
        std::string in = make(s, seed++, {{"gAMA", std::string("\0\0\xb1\x8f", 4), false},
                                          {"bKGD", std::string(1, '\1'), false},
                                          {"hIST", std::string(2 << s.bit_depth, '\3'), false},
                                          {"tEXt", std::string("Comment\0after", 13), true}});
        decoded source = decode(in);
        filtered r = filter(in, multiply(1.2f));
        ASSERT_TRUE(r.ok) << what << ": " << r.error;
        decoded out = decode(r.out);
        EXPECT_EQ(out.color_type, PNG_COLOR_TYPE_PALETTE) << what;
        EXPECT_EQ(out.interlace, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE) << what;
        EXPECT_EQ(chunks_named(r.out, "IHDR"), chunks_named(in, "IHDR")) << what;
        // Equal coded bytes mean that the image data was neither decoded and compressed again nor
        // split into chunks differently in its contents. The changed colors can then come only
        // from the palette.
        EXPECT_EQ(chunks_named(r.out, "IDAT"), chunks_named(in, "IDAT")) << what;
        for (const char *kept : {"gAMA", "bKGD", "hIST", "tEXt"}) {
            EXPECT_EQ(chunks_named(r.out, kept), chunks_named(in, kept)) << what << " " << kept;
        }
        std::vector<std::string> names = chunk_names(r.out);
        // PNG wants gAMA before the palette and bKGD after it. A copy that kept every chunk but
        // moved it across PLTE would pass the loop above and fail here.
        EXPECT_LT(std::find(names.begin(), names.end(), "gAMA"), std::find(names.begin(), names.end(), "PLTE"));
        EXPECT_GT(std::find(names.begin(), names.end(), "bKGD"), std::find(names.begin(), names.end(), "PLTE"));
        EXPECT_LE(r.out.size(), in.size() + 8) << what;  // a tRNS may grow
        ASSERT_EQ(out.samples.size(), source.samples.size()) << what;
        // Decoding looks the indices up in the palette, so this compares colors: the new palette
        // must give each pixel what the operation makes of its old color.
        EXPECT_EQ(out.samples, exact(source, multiply(1.2f))) << what;
    }
}

// A caller whose change is not the same for every pixel of a color still
// gets every pixel: the output is then in true color, bKGD its color.
TEST(Png, APaletteImageWhoseIndexCameOutAsTwoColorsIsWrittenInTrueColor)
{
    recipe s = {13, 7, PNG_COLOR_TYPE_PALETTE, 1, false, false};
    std::string in = make(s, 3, {{"bKGD", std::string(1, '\1'), false}, {"hIST", std::string(4, '\3'), false}});
    decoded source = decode(in);
    // Adding 0 leaves all colors alone, so the callback makes the only change: it flips the lowest
    // bit of red in one pixel. Other pixels of the same index keep the old color, which one
    // palette entry cannot express.
    filtered r = filter_with(in, add(0), [](const img_desc *, img_row row, int32_t y) {
        if (y == 2) {
            row[5][0] ^= 1;
        }
    });
    ASSERT_TRUE(r.ok) << r.error;
    decoded out = decode(r.out);
    EXPECT_EQ(out.color_type, PNG_COLOR_TYPE_RGB);
    std::vector<uint32_t> expected = source.samples;
    // Row 2, pixel 5, with three samples to a pixel: (2 * 13 + 5) * 3 = 93 is that pixel's red.
    expected[(2 * 13 + 5) * 3] ^= 1;
    EXPECT_EQ(out.samples, expected);
    // The palette's second color, read back through libpng from the fixture.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    FILE *f = fmemopen(const_cast<char *>(in.data()), in.size(), "rb");
    png_init_io(png, f);
    png_read_info(png, info);
    png_colorp palette = nullptr;
    int entries = 0;
    png_get_PLTE(png, info, &palette, &entries);
    // In true color bKGD holds three 16-bit numbers, high byte first, so each 8-bit color gets a
    // zero byte before it. The palette belongs to the info structure and must be read before that
    // is destroyed.
    std::string rgb = {0, static_cast<char>(palette[1].red), 0, static_cast<char>(palette[1].green), 0,
                       static_cast<char>(palette[1].blue)};
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    EXPECT_EQ(chunks_named(r.out, "bKGD"), chunk("bKGD", rgb));
    // A histogram counts palette entries, so it has no meaning once the palette is gone and must
    // not be copied.
    EXPECT_EQ(chunks_named(r.out, "hIST"), "");
}

}  // namespace

namespace {

// The output description is a copy of the one the reader filled in, and img_write_header is left
// out on purpose. Writing a row must then end in an error message.
TEST(Png, RowsWrittenBeforeTheHeaderFailInsteadOfReachingTheReader)
{
    std::string in = png_fixture::make({4, 2, PNG_COLOR_TYPE_RGB, 8, false, false}, 2);
    FILE *input = fmemopen(const_cast<char *>(in.data()), in.size(), "rb");
    img_desc in_desc;
    img_read_header(input, &in_desc, sizeof in_desc);
    img_desc out_desc = in_desc;
    out_desc.stream = stdout;
    img_row row = img_alloc_row(&out_desc);
    std::jmp_buf failed;
    img_error_jump_to(&failed);
    // The library reports failure by jumping to the registered buffer, so setjmp has to fill it
    // before the next library call. It returns 0 at first and another value when the error jumps
    // back.
    if (setjmp(failed) == 0) {
        img_write_row(&out_desc, row);
        ADD_FAILURE() << "a row was written before the header";
    } else {
        EXPECT_STREQ(img_last_error(), "The header of a PNG image must be written before its rows");
    }
    // The buffer is local to this test, so the library must forget it before the function returns.
    // The row and the input were set before setjmp and not changed since, so they can still be
    // released after the jump.
    img_error_jump_to(nullptr);
    img_free_row(row);
    img_close(input);
}

// ---- Animated PNG ----------------------------------------------------------

std::vector<uint32_t> exact(const decoded &d, const filter_settings &op)
{
    std::vector<uint32_t> out;
    // The limit for the depth of the decoded samples, 255 for 8 bits. The shift needs a depth
    // below 32, which PNG's 16 at most keeps to.
    uint32_t max = (1u << d.bit_depth) - 1;
    for (uint32_t s : d.samples) {
        out.push_back(std::min<uint32_t>(apply_operation(op, s), max));
    }
    return out;
}

// Frames cropped to what changed, every disposal and blending, a default
// image outside the animation, a palette, interlacing: every frame exact,
// every fcTL and the acTL as the input's, sequence numbers from 0 in order.
TEST(Png, AnAnimationKeepsEveryFrameAndItsControls)
{
    struct kind {
        int color_type;
        int bit_depth;
        bool interlaced;
        bool transparent_key;
        bool hidden_default;
    };
    const kind kinds[] = {
        {PNG_COLOR_TYPE_RGB, 8, false, false, false},     {PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false, false},
        {PNG_COLOR_TYPE_PALETTE, 8, false, true, false},  {PNG_COLOR_TYPE_GRAY, 4, true, false, false},
        {PNG_COLOR_TYPE_RGB, 8, false, false, true},
    };
    unsigned seed = 100;
    for (const kind &k : kinds) {
        std::string what = "color type " + std::to_string(k.color_type) + " depth " + std::to_string(k.bit_depth) +
                           (k.interlaced ? " interlaced" : "") + (k.hidden_default ? " hidden default" : "");
        auto picture = [&](int w, int h) {
            return make({w, h, k.color_type, k.bit_depth, k.interlaced, k.transparent_key}, seed++);
        };
        std::vector<frame> frames = {
            {picture(40, 30), 0, 0, 1, 10, 0, 0},
            {picture(12, 10), 3, 4, 2, 25, 0, 1},
            {picture(40, 30), 0, 0, 0, 0, 1, 1},
            {picture(7, 5), 33, 25, 65535, 1000, 2, 0},
        };
        std::string in = make_apng(frames, k.hidden_default ? picture(40, 30) : "", 3);
        animation source = read_apng(in);
        ASSERT_EQ(source.frames.size(), frames.size()) << what;
        filtered r = filter(in, multiply(1.2f));
        ASSERT_TRUE(r.ok) << what << ": " << r.error;
        animation out = read_apng(r.out);
        EXPECT_EQ(out.actl, source.actl) << what;
        ASSERT_EQ(out.controls.size(), source.controls.size()) << what;
        for (size_t i = 0; i < source.controls.size(); i++) {
            EXPECT_EQ(out.controls[i].substr(4), source.controls[i].substr(4)) << what << " frame " << i;
        }
        for (size_t i = 0; i < out.sequence.size(); i++) {
            EXPECT_EQ(out.sequence[i], i) << what;
        }
        ASSERT_EQ(out.frames.size(), source.frames.size()) << what;
        for (size_t i = 0; i < source.frames.size(); i++) {
            EXPECT_EQ(out.frames[i].width, source.frames[i].width) << what << " frame " << i;
            EXPECT_EQ(out.frames[i].samples, exact(source.frames[i], multiply(1.2f))) << what << " frame " << i;
        }
        EXPECT_EQ(out.hidden, source.hidden) << what;
        if (source.hidden) {
            EXPECT_EQ(out.hidden_image.samples, exact(source.hidden_image, multiply(1.2f))) << what;
        }
    }
}

// The chunks given, put before an APNG's first frame (after its palette
// chunks) or before its IEND.
std::string with_chunks(const std::string &apng, const std::string &before_image, const std::string &after_image)
{
    std::vector<std::string> names = chunk_names(apng);
    size_t at = 8;
    for (const std::string &name : names) {
        if (name == "fcTL" || name == "IDAT") {
            break;
        }
        at += chunks_named(apng, name).size();
    }
    std::string out = apng;
    out.insert(out.size() - 12, after_image);
    return out.insert(at, before_image);
}

// bKGD is a sample of the image, made true of the output as a still
// image's is: gray below 8 bits with a tRNS key becomes 8-bit, and its
// background is scaled with it.
TEST(Png, AnAnimationsBackgroundIsScaledAsItsSamplesAre)
{
    auto picture = [](int w, int h, unsigned seed) { return make({w, h, PNG_COLOR_TYPE_GRAY, 4, false, true}, seed); };
    std::string in = with_chunks(
        make_apng({{picture(20, 16, 1), 0, 0, 1, 10, 0, 0}, {picture(8, 6, 2), 4, 3, 1, 10, 1, 1}}, "", 0),
        chunk("bKGD", std::string("\0\5", 2)), "");
    filtered r = filter(in, add(0));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read_apng(r.out).frames.at(0).color_type, PNG_COLOR_TYPE_GRAY_ALPHA);
    EXPECT_EQ(chunks_named(r.out, "bKGD"), chunk("bKGD", std::string("\0\x55", 2)));  // 5 of 15 is 85 of 255
}

// A palette animation stays one as a still palette image does: every
// frame's indices and data chunks as coded, the palette chunks of the new
// colors, and so the input's size; every frame exact.
TEST(Png, APaletteAnimationKeepsEveryFramesDataAsCoded)
{
    struct kind {
        int bit_depth;
        bool transparent_key;
        bool hidden_default;
        bool interlaced;
        int width;  // of the canvas; a frame of 200 x 150 needs several data chunks
        int height;
    };
    const kind kinds[] = {
        {1, false, false, false, 40, 30}, {2, true, true, false, 40, 30},  {4, true, false, true, 40, 30},
        {8, false, true, false, 40, 30},  {8, true, false, false, 200, 150},
    };
    unsigned seed = 200;
    for (const kind &k : kinds) {
        std::string what = "depth " + std::to_string(k.bit_depth) + (k.transparent_key ? " tRNS" : "") +
                           (k.hidden_default ? " hidden default" : "") + (k.interlaced ? " interlaced" : "");
        auto picture = [&](int w, int h) {
            return make({w, h, PNG_COLOR_TYPE_PALETTE, k.bit_depth, k.interlaced, k.transparent_key}, seed++);
        };
        // Full frames and cropped ones, as encoders crop to what changed.
        std::vector<frame> frames = {
            {picture(k.width, k.height), 0, 0, 1, 10, 0, 0},
            {picture(12, 10), 3, 4, 2, 25, 0, 1},
            {picture(k.width, k.height), 0, 0, 0, 0, 1, 1},
            {picture(7, 5), 33, 25, 65535, 1000, 2, 0},
        };
        int entries = 1 << k.bit_depth;
        std::string in = with_chunks(make_apng(frames, k.hidden_default ? picture(k.width, k.height) : "", 0),
                                     chunk("bKGD", std::string(1, '\1')) + chunk("hIST", std::string(2 * entries, '\3')),
                                     chunk("tEXt", std::string("Comment\0after", 13)));
        animation source = read_apng(in);
        ASSERT_EQ(source.frames.size(), frames.size()) << what;
        filtered r = filter(in, multiply(1.2f));
        ASSERT_TRUE(r.ok) << what << ": " << r.error;
        EXPECT_EQ(r.out.size(), in.size()) << what;
        for (const char *same : {"IHDR", "acTL", "fcTL", "IDAT", "fdAT", "bKGD", "hIST", "tEXt"}) {
            EXPECT_EQ(chunks_named(r.out, same), chunks_named(in, same)) << what << " " << same;
        }
        animation out = read_apng(r.out);
        ASSERT_EQ(out.frames.size(), source.frames.size()) << what;
        for (size_t i = 0; i < source.frames.size(); i++) {
            EXPECT_EQ(out.frames[i].color_type, PNG_COLOR_TYPE_PALETTE) << what << " frame " << i;
            EXPECT_EQ(out.frames[i].samples, exact(source.frames[i], multiply(1.2f))) << what << " frame " << i;
        }
        ASSERT_EQ(out.hidden, source.hidden) << what;
        if (source.hidden) {
            EXPECT_EQ(out.hidden_image.samples, exact(source.hidden_image, multiply(1.2f))) << what;
        }
    }
}

// A caller whose change gives one index two colors still gets every pixel
// of every frame: the animation is then in true color, its bKGD the color
// its index named. The rows before that change are decoded again from the
// input: none, some of a frame, whole frames, interlaced ones.
TEST(Png, APaletteAnimationWhoseIndexCameOutAsTwoColorsIsWrittenInTrueColor)
{
    struct kind {
        int32_t changed_row;  // of the frames one after another, the default image first
        bool interlaced;
        bool hidden_default;
    };
    const kind kinds[] = {{0, false, false}, {16 + 2, false, false}, {16 + 16 + 6 + 3, true, true}};
    for (const kind &k : kinds) {
        std::string what = "row " + std::to_string(k.changed_row) + (k.interlaced ? " interlaced" : "") +
                           (k.hidden_default ? " hidden default" : "");
        auto picture = [&](int w, int h, unsigned seed) {
            return make({w, h, PNG_COLOR_TYPE_PALETTE, 2, k.interlaced, true}, seed);
        };
        std::string in = with_chunks(
            make_apng({{picture(20, 16, 1), 0, 0, 1, 10, 0, 0}, {picture(8, 6, 2), 4, 3, 1, 10, 1, 1},
                       {picture(20, 16, 3), 0, 0, 1, 10, 2, 0}},
                      k.hidden_default ? picture(20, 16, 4) : "", 0),
            chunk("bKGD", std::string(1, '\0')) + chunk("hIST", std::string(8, '\3')), "");
        animation source = read_apng(in);
        static int32_t changed;  // for the change, which takes no captures
        changed = k.changed_row;
        filtered r = filter_with(in, add(0), [](const img_desc *, img_row row, int32_t y) {
            if (y == changed) {
                row[5][0] ^= 1;
            }
        });
        ASSERT_TRUE(r.ok) << what << ": " << r.error;
        animation out = read_apng(r.out);
        std::vector<decoded *> images;
        std::vector<decoded *> outputs;
        if (source.hidden) {
            images.push_back(&source.hidden_image);
            outputs.push_back(&out.hidden_image);
        }
        ASSERT_EQ(out.frames.size(), source.frames.size()) << what;
        for (size_t i = 0; i < source.frames.size(); i++) {
            images.push_back(&source.frames[i]);
            outputs.push_back(&out.frames[i]);
        }
        int32_t y = changed;
        for (decoded *d : images) {
            if (y >= 0 && y < d->height) {
                d->samples[(static_cast<size_t>(y) * d->width + 5) * 4] ^= 1;
            }
            y -= d->height;
        }
        for (size_t i = 0; i < images.size(); i++) {
            EXPECT_EQ(outputs[i]->color_type, PNG_COLOR_TYPE_RGB_ALPHA) << what << " image " << i;
            EXPECT_EQ(outputs[i]->samples, images[i]->samples) << what << " image " << i;
        }
        EXPECT_EQ(chunks_named(r.out, "PLTE"), "") << what;
        EXPECT_EQ(chunks_named(r.out, "hIST"), "") << what;
        std::string plte = chunks_named(in, "PLTE");
        std::string rgb = {0, plte[8], 0, plte[9], 0, plte[10]};
        EXPECT_EQ(chunks_named(r.out, "bKGD"), chunk("bKGD", rgb)) << what;
    }
}

#if defined(WITH_JPEG_FIXTURE)

// The eXIf chunk's JPEG thumbnail gets the operation too: exactly as
// libjpeg's own re-encode where the image is 8-bit, within rounding where
// its samples are scaled to 16 bits and back; the image stays exact.
TEST(Png, TheExifThumbnailIsTransformed)
{
    std::string thumbnail = jpeg_fixture::make({16, 12, jpeg_fixture::S420, false, 85, 0, false});
    std::vector<uint8_t> expected =
        jpeg_fixture::decode(jpeg_fixture::reencode(thumbnail, map_of(multiply(1.2f)).of)).samples;
    // In a JPEG file the EXIF block starts with six bytes, "Exif" and two zeros, that a PNG eXIf
    // chunk does not have. They are cut off here and put back below, before the thumbnail is
    // looked for.
    std::string exif = jpeg_fixture::exif_block(thumbnail, false).substr(6);
    for (const recipe &s : {recipe{24, 20, PNG_COLOR_TYPE_RGB, 8, false, false},
                            recipe{24, 20, PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false}}) {
        std::string in = make(s, 7, {{"eXIf", exif, false}});
        filtered r = filter(in, multiply(1.2f));
        ASSERT_TRUE(r.ok) << r.error;
        decoded source = decode(in);
        decoded out = decode(r.out);
        ASSERT_EQ(out.height, source.height);
        EXPECT_EQ(out.samples, exact(source, multiply(1.2f)));
        std::vector<std::string> names = chunk_names(r.out);
        ASSERT_LT(std::find(names.begin(), names.end(), "eXIf"), std::find(names.begin(), names.end(), "IDAT"));
        // The four bytes before a chunk's name are its length, high byte first, and the data
        // starts four bytes after the name's start. The casts to unsigned char keep bytes above
        // 127 from turning negative. That the chunk exists was asserted just before.
        size_t at = r.out.find("eXIf");
        uint32_t length = static_cast<uint32_t>(static_cast<unsigned char>(r.out[at - 4]) << 24 |
                                                static_cast<unsigned char>(r.out[at - 3]) << 16 |
                                                static_cast<unsigned char>(r.out[at - 2]) << 8 |
                                                static_cast<unsigned char>(r.out[at - 1]));
        std::string block = r.out.substr(at + 4, length);
        std::vector<uint8_t> got = jpeg_fixture::decode(jpeg_fixture::thumbnail_of(std::string("Exif\0\0", 6) + block)).samples;
        if (s.bit_depth == 8) {
            EXPECT_EQ(got, expected);
        } else {
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_GE(psnr(got, expected), 40);
        }
    }
}

#endif

}  // namespace
