// JPEG 2000 through the library as tonecalc's main drives it, checked
// against OpenJPEG's own reading of input and output.
#include "filter_in_memory.h"
#include "jp2_fixture.h"
#include "psnr.h"
#include "tessel/tessel.h"
#include "tonecalc/tonecalc.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace jp2_fixture;

// The expected picture: each sample goes through the same apply_operation that the library is
// asked for, then is clamped to the largest value its precision holds. At 8 bits top is 255, so
// 250 times 1.2, about 300, becomes 255; at 16 bits the 32-bit shift gives 65535 without overflow.
std::vector<uint16_t> exact(const std::vector<uint16_t> &in, const filter_settings &s, int precision)
{
    std::vector<uint16_t> out(in.size());
    uint32_t top = (uint32_t{1} << precision) - 1;
    for (size_t i = 0; i < in.size(); i++) {
        out[i] = static_cast<uint16_t>(std::min(apply_operation(s, in[i]), top));
    }
    return out;
}

// Every coding parameter that OpenJPEG reads back, and the markers it does not tell.
void expect_same_coding(const decoded &a, const decoded &b, const std::string &what)
{
    // EXPECT rather than ASSERT throughout, so one run reports every parameter that differs, each
    // with the case's name.
    EXPECT_EQ(a.width, b.width) << what;
    EXPECT_EQ(a.height, b.height) << what;
    EXPECT_EQ(a.x0, b.x0) << what;
    EXPECT_EQ(a.y0, b.y0) << what;
    EXPECT_EQ(a.components, b.components) << what;
    EXPECT_EQ(a.precision, b.precision) << what;
    EXPECT_EQ(a.tile_width, b.tile_width) << what;
    EXPECT_EQ(a.tile_height, b.tile_height) << what;
    EXPECT_EQ(a.tiles_across, b.tiles_across) << what;
    EXPECT_EQ(a.tiles_down, b.tiles_down) << what;
    EXPECT_EQ(a.tile_x0, b.tile_x0) << what;
    EXPECT_EQ(a.tile_y0, b.tile_y0) << what;
    EXPECT_EQ(a.progression, b.progression) << what;
    EXPECT_EQ(a.layers, b.layers) << what;
    EXPECT_EQ(a.mct, b.mct) << what;
    EXPECT_EQ(a.csty, b.csty) << what;
    EXPECT_EQ(a.resolutions, b.resolutions) << what;
    EXPECT_EQ(a.block_width, b.block_width) << what;
    EXPECT_EQ(a.block_height, b.block_height) << what;
    EXPECT_EQ(a.mode, b.mode) << what;
    EXPECT_EQ(a.reversible, b.reversible) << what;
    EXPECT_EQ(a.precincts, b.precincts) << what;
    EXPECT_EQ(a.tile_parts, b.tile_parts) << what;
    EXPECT_EQ(a.tlm, b.tlm) << what;
    EXPECT_EQ(a.plt, b.plt) << what;
    EXPECT_EQ(a.comments, b.comments) << what;
}

// Every box but the codestream's, byte for byte and in order.
void expect_same_boxes(const std::string &in, const std::string &out, const std::string &what)
{
    std::vector<box> a = boxes(in);
    std::vector<box> b = boxes(out);
    // The loop below indexes b by a's positions, so a differing count has to end the function
    // here. ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].type, b[i].type) << what;
        // The codestream is coded anew and may differ in bytes, so just its box's type and place
        // are compared.
        if (a[i].type != "jp2c") {
            EXPECT_TRUE(a[i].body == b[i].body) << what << ": box " << a[i].type;
        }
    }
}

// One coding to be kept. With jp2 false the codestream is fed raw and header_extra is not used;
// with jp2 true the codestream is wrapped and header_extra goes into the file's header.
struct lossless_case {
    const char *what;
    recipe r;
    bool jp2;
    std::vector<box> header_extra;
};

TEST(Jp2, LosslessIsExactWithEveryCodingParameterKept)
{
    recipe rgb;
    recipe tiled16;
    tiled16.components = 1;
    tiled16.precision = 16;
    tiled16.tile_width = tiled16.tile_height = 24;
    tiled16.resolutions = 4;
    tiled16.x0 = 5;
    tiled16.y0 = 3;
    tiled16.progression = 2;
    tiled16.comment = "a sixteen-bit scan";
    recipe twelve;
    twelve.components = 1;
    twelve.precision = 12;
    twelve.resolutions = 3;
    twelve.block = 32;
    // Three of the six code-block style bits: bypass, vertically causal and segmentation symbols,
    // as the case's label says.
    twelve.mode = 1 | 8 | 32;
    recipe markers;
    markers.width = 70;
    markers.tile_width = markers.tile_height = 32;
    markers.tile_parts = 'R';
    markers.tlm = markers.plt = markers.sop = markers.eph = true;
    markers.precinct = 64;
    markers.block = 16;
    markers.resolutions = 4;
    markers.progression = 1;
    // The other three style bits. With 1 | 8 | 32 above, 41 + 22 = 63, so between the two recipes
    // each of the six bits is set once.
    markers.mode = 2 | 4 | 16;
    recipe alpha;
    alpha.components = 2;
    alpha.progression = 4;
    // Three layers, of which the last, at 0, is the lossless remainder. The source must decode to
    // its exact samples below, so the layers together may drop nothing.
    alpha.rates = {40, 10, 0};
    alpha.tile_width = 40;
    alpha.tile_height = 30;
    alpha.tile_parts = 'L';
    alpha.resolutions = 5;
    recipe nomct;
    nomct.components = 4;
    nomct.mct = false;
    nomct.progression = 3;
    // One-bit samples make top 1 in exact(), the narrowest clamp there is.
    nomct.precision = 1;
    // cdef: channel 0 gray, channel 1 its alpha.
    box cdef = {"cdef", std::string("\x00\x02\x00\x00\x00\x00\x00\x01\x00\x01\x00\x01\x00\x00", 14)};
    const std::vector<lossless_case> cases = {
        {"8-bit RGB, raw codestream", rgb, false, {}},
        {"16-bit gray, tiles at an offset, RPCL, a comment", tiled16, true, {}},
        {"12-bit gray, 3 resolutions, bypass, causal, segmentation", twelve, true, {}},
        {"tile-parts by resolution, TLM, PLT, SOP, EPH, precincts", markers, false, {}},
        {"gray and alpha, 3 layers, CPRL, tile-parts by layer", alpha, true, {cdef}},
        {"4 bitonal components, no MCT, PCRL", nomct, true, {}},
    };
    for (const lossless_case &c : cases) {
        std::vector<uint16_t> samples = picture(c.r);
        std::string cs = codestream(c.r, samples);
        // An empty codestream means that the fixture could not encode the recipe, which would say
        // nothing about the library.
        ASSERT_FALSE(cs.empty()) << c.what;
        std::string in = c.jp2 ? jp2_file(c.r, cs, c.header_extra) : cs;
        decoded source = decode(in);
        ASSERT_TRUE(source.ok) << c.what;
        // Shows that the input itself lost nothing. Without this, a mismatch after filtering could
        // come from the fixture's encoder instead of the library.
        ASSERT_TRUE(source.samples == samples) << c.what;
        // add(0) tests the plain round trip; multiply(1.2f) changes the samples, so the coding has
        // to be kept for a picture that is really new, with its brightest values clamped.
        for (filter_settings s : {add(0), multiply(1.2f)}) {
            filtered r = filter(in, s);
            ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
            decoded out = decode(r.out);
            ASSERT_TRUE(out.ok) << c.what;
            // Compared with a result computed from the original samples, not with another decoded
            // file, so an error shared by two passes through the library would still show.
            EXPECT_TRUE(out.samples == exact(samples, s, c.r.precision)) << c.what;
            expect_same_coding(source, out, c.what);
            if (c.jp2) {
                expect_same_boxes(in, r.out, c.what);
            }
        }
        // Nothing changed and the coding the same: so is every byte, where
        // one layer leaves no rate to choose.
        if (c.r.rates.size() == 1) {
            EXPECT_TRUE(filter(in, add(0)).out == in) << c.what;
        }
    }
}

// All of these are wrapped as JP2, so unlike lossless_case there is no flag for it.
struct lossy_case {
    const char *what;
    recipe r;
};

TEST(Jp2, LossyKeepsEachLayersRate)
{
    recipe one;
    one.width = 160;
    one.height = 120;
    one.reversible = false;
    // Rates are compression ratios, as in OpenJPEG. 160 x 120 samples of three 8-bit components
    // are 57600 bytes, so 20 asks for about 2880.
    one.rates = {20};
    recipe marked = one;
    // Falling ratios are growing layers: about 720 bytes for the first layer, 1440 up to the
    // second and 2880 with the third. The last equals the single-layer recipe's size.
    marked.rates = {80, 40, 20};
    marked.plt = true;
    recipe sop = marked;
    sop.plt = false;
    sop.sop = true;
    sop.progression = 2;
    sop.tile_width = sop.tile_height = 64;
    recipe by_resolution = marked;
    by_resolution.progression = 1;
    by_resolution.tile_width = by_resolution.tile_height = 64;
    by_resolution.precinct = 32;
    by_resolution.block = 16;
    // With neither PLT nor SOP to mark the packets, their lengths have to be found from the packet
    // headers themselves.
    recipe unmarked = marked;
    unmarked.plt = false;
    // 5/3 cut to rates: not every pass of its code-blocks is there.
    recipe truncated = unmarked;
    truncated.reversible = true;
    const std::vector<lossy_case> cases = {
        {"one layer", one},
        {"three layers with PLT", marked},
        {"three layers with SOP, RPCL, tiles", sop},
        {"three layers with PLT, RLCP, tiles, precincts", by_resolution},
        {"three layers, packets unmarked", unmarked},
        {"5/3 in three layers at rates", truncated},
    };
    for (const lossy_case &c : cases) {
        std::vector<uint16_t> samples = picture(c.r);
        std::string in = jp2_file(c.r, codestream(c.r, samples));
        decoded source = decode(in);
        // add(0) leaves the decoded samples alone, so any difference in size or quality below
        // comes from coding them again.
        filtered r = filter(in, add(0));
        ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
        decoded out = decode(r.out);
        expect_same_coding(source, out, c.what);
        // Whole files are compared, boxes included. For an input of 3000 bytes the bounds allow
        // 2550 to 3150: more room to shrink than to grow.
        double ratio = static_cast<double>(r.out.size()) / static_cast<double>(in.size());
        EXPECT_GE(ratio, 0.85) << c.what;
        EXPECT_LE(ratio, 1.05) << c.what;
        // Each layer, decoded alone, is about as good as the input's.
        for (int layers = 1; layers <= static_cast<int>(c.r.rates.size()); layers++) {
            // Both figures are taken against the original picture, not against each other, so the
            // output may lose at most 1.5 dB to the input at the same number of layers. Checking
            // the total size alone would miss bytes moved from one layer to another.
            double before = psnr(decode(in, layers).samples, samples);
            double after = psnr(decode(r.out, layers).samples, samples);
            EXPECT_GE(after, before - 1.5) << c.what << ", layer " << layers;
        }
        filtered brighter = filter(in, multiply(1.2f));
        ASSERT_TRUE(brighter.ok) << brighter.error;
        // The reference starts from source.samples, the lossy input as decoded, because that is
        // what the operation is applied to; the original picture would add the input's own loss.
        // The literal 8 holds since none of these recipes changes the precision.
        EXPECT_GE(psnr(decode(brighter.out).samples, exact(source.samples, multiply(1.2f), 8)), 28) << c.what;
    }
}

TEST(Jp2, EveryBoxIsKeptInItsOrderGeoreferencingIncluded)
{
    recipe r;
    r.components = 1;
    r.precision = 16;
    std::string geotiff = std::string("\xb1\x4b\xf8\xbd\x08\x3d\x4b\x43\xa5\xae\x8c\xd7\xd5\xa6\xce\x03", 16) +
                          "II*\0 a degenerate GeoTIFF";
    std::string gml = "<gml:FeatureCollection>a map sheet</gml:FeatureCollection>";
    // A box within a box: box_bytes makes the inner one, which becomes the outer one's body. The
    // length 10 is given because the bytes contain zeros, at which a plain C string would end.
    std::vector<box> header = {{"res ", box_bytes({"resc", std::string("\x00\x48\x00\x01\x00\x48\x00\x01\x02\x02", 10)})}};
    std::vector<box> before = {{"uuid", geotiff}, {"xml ", gml}, {"jp2i", "intellectual property"}};
    // The types xml and uuid stand on both sides of the codestream with different bodies, so boxes
    // that changed places across it would be caught by their bytes.
    std::vector<box> after = {{"xml ", "<after/>"}, {"uuid", std::string(16, '\x42') + "XMP"}};
    std::string in = jp2_file(r, codestream(r, picture(r)), header, before, after);
    filtered out = filter(in, multiply(0.5f));
    ASSERT_TRUE(out.ok) << out.error;
    expect_same_boxes(in, out.out, "GeoJP2-like");
    // Halving cannot pass the 16-bit top, so the clamp in exact() has no part here.
    EXPECT_TRUE(decode(out.out).samples == exact(picture(r), multiply(0.5f), 16));
}

TEST(Jp2, APaletteStaysAPaletteOfTheNewColors)
{
    recipe r;
    r.components = 1;
    r.precision = 4;
    std::vector<uint16_t> indices = picture(r);
    std::string cs = codestream(r, indices);
    // Six bytes of palette header come before the colors. A 4-bit index reaches 16 entries of
    // three colors, so 48 bytes follow, with color c of entry e at e * 3 + c.
    std::string pclr = std::string("\x00\x10\x03\x07\x07\x07", 6);
    std::vector<uint8_t> colors;
    for (int e = 0; e < 16; e++) {
        for (int c = 0; c < 3; c++) {
            // The cast wraps modulo 256: entry 15's third color is 225 + 80 = 305 and is stored as
            // 49. The expectation below starts from this stored value, so both sides agree.
            colors.push_back(static_cast<uint8_t>(e * 15 + c * 40));
            pclr += static_cast<char>(colors.back());
        }
    }
    std::string cmap = std::string("\x00\x00\x01\x00\x00\x00\x01\x01\x00\x00\x01\x02", 12);
    recipe header = r;
    header.components = 1;
    std::string in = jp2_file(header, cs, {{"pclr", pclr}, {"cmap", cmap}});
    filtered out = filter(in, multiply(1.5f));
    ASSERT_TRUE(out.ok) << out.error;
    // A palette with as many entries and an untouched codestream leave no reason for the size to
    // change.
    ASSERT_EQ(out.out.size(), in.size());
    // The coded samples are indices, not brightness: applying the operation to them would pick
    // other entries. They must therefore come through byte for byte.
    EXPECT_TRUE(codestream_of(out.out) == cs);
    // The new palette: every used entry's colors through the operation.
    std::string new_pclr = boxes(out.out)[2].body.substr(8 + 22 + 15 + 8 + 6);
    // Indexed directly by sample; 4-bit indices stay below 16.
    std::vector<bool> used(16);
    for (uint16_t i : indices) {
        used[i] = true;
    }
    for (int e = 0; e < 16; e++) {
        for (int c = 0; c < 3; c++) {
            uint8_t old = colors[e * 3 + c];
            // An entry that no pixel uses keeps its color. For a used one, 150 becomes 225, while
            // 180 becomes 270 and is clamped to 255. The explicit uint32_t is needed because the
            // literal 255 is an int, and std::min would not deduce one type.
            uint8_t want = used[e] ? static_cast<uint8_t>(std::min<uint32_t>(apply_operation(multiply(1.5f), old), 255))
                                   : old;
            // Plain char may be signed, so without the cast a color above 127 would compare as
            // negative.
            EXPECT_EQ(static_cast<uint8_t>(new_pclr[e * 3 + c]), want) << "entry " << e;
        }
    }
}

// The message is compared whole, so any rewording in the library has to be repeated here.
struct refused_case {
    const char *what;
    std::string in;
    std::string message;
};

TEST(Jp2, WhatIsNotReadIsRefusedWithItsReason)
{
    recipe r;
    std::string cs = codestream(r, picture(r));
    // The first component's Ssiz is byte 42, after SOC, SIZ's marker, length, Rsiz and eight sizes.
    std::string is_signed = cs;
    // Offsets count from the raw codestream's start: 2 + 2 + 2 + 2 + 32 bytes and the 2-byte
    // component count make 42. The top bit marks signed samples and the low seven hold the
    // precision less one, so 0x87 is signed 8-bit.
    is_signed[42] = static_cast<char>(0x87);
    std::string mixed = cs;
    // Each component takes three bytes in SIZ, so 45 is the second one's precision: 11 means 12
    // bits, against 8 in the first.
    mixed[45] = 11;
    std::string subsampled = cs;
    // The byte after Ssiz is the horizontal spacing of the component's samples; 2 halves its
    // width.
    subsampled[43] = 2;
    std::string deep = cs;
    // Stored less one, so 16 means 17 bits, the first depth beyond the range.
    deep[42] = 16;
    std::string high_throughput = cs;
    // The high byte of Rsiz, where 0x40 sets the bit that announces HTJ2K.
    high_throughput[6] = 0x40;
    recipe five = r;
    five.components = 5;
    recipe huge = r;
    huge.width = 4096;
    huge.height = 4096;
    std::string big = codestream(r, picture(r));
    // A SIZ of 200000 x 200000, untiled.
    for (int i = 0; i < 2; i++) {
        uint32_t v = 200000;
        for (int b = 0; b < 4; b++) {
            // Written big-endian: 200000 is 0x00030D40, so the bytes are 00 03 0D 40. Offsets 8
            // and 12 hold the image's size, 24 and 28 the tile's; setting both makes one tile of 4
            // x 10^10 samples a component, far over the limit of 2^28.
            big[8 + 4 * i + b] = static_cast<char>(v >> (24 - 8 * b));
            big[24 + 4 * i + b] = static_cast<char>(v >> (24 - 8 * b));
        }
    }
    const std::vector<refused_case> cases = {
        {"signed", is_signed, "The JPEG 2000 input has signed samples, which are not read"},
        {"mixed precision", mixed, "The JPEG 2000 input's components have different precisions, which are not read"},
        {"subsampled", subsampled, "The JPEG 2000 input has subsampled components, which are not read"},
        {"17 bits", deep, "The JPEG 2000 input has samples of 17 bits; 1 to 16 are read"},
        {"HTJ2K", high_throughput,
         "The JPEG 2000 input is a High-Throughput (HTJ2K) codestream, which OpenJPEG does not write"},
        {"5 components", codestream(five, picture(five)), "The JPEG 2000 input has 5 components; 1 to 4 are read"},
        {"JPX", jp2_file(r, cs, {}, {}, {}, "jpx "), "The JPEG 2000 input is a JPX file, which is not read"},
        {"a huge tile", big,
         "The JPEG 2000 input's tiles are 200000 x 200000 samples of 3 components; at most 268435456 samples a tile "
         "are decoded"},
    };
    for (const refused_case &c : cases) {
        filtered out = filter(c.in, add(1));
        EXPECT_FALSE(out.ok) << c.what;
        // The text is checked as well as the failure, so an input refused for some other reason
        // does not pass.
        EXPECT_EQ(out.error, c.message) << c.what;
    }
}

}  // namespace

namespace {

// Every cut and a changed byte at each place of the headers: a whole image,
// or one line, never a crash (the sanitizer build runs this too).
TEST(Jp2, CutAndChangedFilesEndInOneLineOrAnImage)
{
    // A small picture keeps the many runs quick, while tiles, layers, tile-parts and every kind of
    // marker give the damage many different fields to hit.
    recipe r;
    r.width = 40;
    r.height = 30;
    r.tile_width = r.tile_height = 16;
    r.resolutions = 3;
    r.rates = {30, 10};
    r.reversible = false;
    r.sop = r.eph = true;
    r.plt = r.tlm = true;
    r.tile_parts = 'R';
    std::string in = jp2_file(r, codestream(r, picture(r)));
    std::vector<std::string> damaged;
    // Starts at 0, so the empty input is among the cuts. The step of 11 lets the cuts fall at
    // varying places within fields.
    for (size_t n = 0; n < in.size(); n += 11) {
        damaged.push_back(in.substr(0, n));
    }
    // Up to and including the first SOD marker: the boxes ahead of the codestream, its main header
    // and the first tile-part's header. Packet data after it is not altered, only cut.
    size_t headers = in.find("\xff\x93") + 2;
    for (size_t at = 0; at < headers; at++) {
        // 0xff inverts all eight bits of the byte, so the value is certain to change. Further
        // patterns can be added to the list.
        for (unsigned char flip : {0xff}) {
            std::string changed = in;
            changed[at] = static_cast<char>(changed[at] ^ flip);
            damaged.push_back(changed);
        }
    }
    for (const std::string &d : damaged) {
        filtered out = filter(d, add(3));
        // Either outcome is accepted, and a picture that does come out is not examined; a failure
        // must give a message without a line break.
        if (!out.ok) {
            EXPECT_FALSE(out.error.empty());
            EXPECT_EQ(out.error.find('\n'), std::string::npos) << out.error;
        }
    }
}

}  // namespace

namespace {

// The bytes run from the SOT marker to the end of the part's data, so parts can be joined in
// another order without rewriting them.
struct tile_part {
    int tile;
    std::string bytes;
};

// The codestream's main header, its tile-parts and what follows them.
void split(const std::string &cs, std::string *main, std::vector<tile_part> *parts, std::string *tail)
{
    // Reads n bytes big-endian, n at most 4. The cast to unsigned char keeps bytes above 127 from
    // setting the higher bits of v.
    auto get = [&cs](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            v = v << 8 | static_cast<unsigned char>(cs[at + i]);
        }
        return v;
    };
    // The first SOT marker ends the main header.
    size_t at = cs.find("\xff\x90");
    *main = cs.substr(0, at);
    while (cs.compare(at, 2, "\xff\x90") == 0) {
        // SOT holds the tile's index at offset 4 and the part's length at 6. That length counts
        // from the marker itself, so adding it lands on the next SOT, or on the end marker, which
        // stops the loop. It relies on lengths being written out, not left at zero.
        uint32_t length = get(at + 6, 4);
        parts->push_back({static_cast<int>(get(at + 4, 2)), cs.substr(at, length)});
        at += length;
    }
    *tail = cs.substr(at);
}

// Tiles whose row comes later in the codestream are held until theirs; a
// tile's parts may lie between another's.
TEST(Jp2, TilesOutOfOrderAndInterleavedTilePartsAreReadInPlace)
{
    recipe r;
    r.width = 80;
    r.height = 64;
    r.tile_width = 40;
    r.tile_height = 32;
    r.resolutions = 3;
    r.tile_parts = 'R';
    std::vector<uint16_t> samples = picture(r);
    std::string main, tail;
    std::vector<tile_part> parts;
    split(codestream(r, samples), &main, &parts, &tail);
    // Two by two tiles of 40 x 32, each with one part for each of three resolutions: 4 x 3 = 12.
    // The index arithmetic below depends on it.
    ASSERT_EQ(parts.size(), 12u);
    // The second row of tiles first.
    std::string rows = main;
    for (int second : {1, 0}) {
        for (const tile_part &p : parts) {
            // Tiles are numbered by rows, so 2 and 3 are the second row. The first pass takes
            // those, the next takes 0 and 1; within a pass the parts keep their order.
            if ((p.tile >= 2) == (second == 1)) {
                rows += p.bytes;
            }
        }
    }
    // Each tile's first part, then each tile's second, then its third.
    std::string interleaved = main;
    for (size_t k = 0; k < 3; k++) {
        for (int t = 0; t < 4; t++) {
            // The encoder's parts lie tile after tile, three to each, so tile 2's second part is
            // parts[7]. A tile's own parts still follow one another in order, as the format
            // requires.
            interleaved += parts[static_cast<size_t>(t) * 3 + k].bytes;
        }
    }
    for (const std::string &in : {rows + tail, interleaved + tail}) {
        filtered out = filter(in, multiply(0.8f));
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_TRUE(decode(out.out).samples == exact(samples, multiply(0.8f), 8));
    }
}

}  // namespace

#include "tessel/formats/jp2/codec.h"

namespace {

// Each layer's bytes, read from the packets' headers, are those that PLT
// markers give for the same packets, in every progression, with tiles at an
// offset, precincts, and the code-block styles that split passes into
// segments.
TEST(Jp2, PacketHeadersGiveEachLayersBytesAsPltDoes)
{
    recipe base;
    base.width = 150;
    base.height = 110;
    base.reversible = false;
    // Three layers; the loop over l below counts on that number.
    base.rates = {60, 25, 10};
    base.resolutions = 4;
    std::vector<recipe> cases;
    for (int progression = 0; progression < 5; progression++) {
        recipe r = base;
        r.progression = progression;
        r.tile_width = 64;
        r.tile_height = 48;
        r.x0 = 7;
        r.y0 = 5;
        // Precincts of 32 for progressions 0, 2 and 4, none set for 1 and 3, so both ways of
        // dividing packets are met.
        r.precinct = progression % 2 == 0 ? 32 : 0;
        r.block = 16;
        // Bypass alone for progression 3, bypass with termination of every pass for 4. Both end
        // segments within a code-block, and each segment has its own length in the packet header,
        // which the reader must add up.
        r.mode = progression == 3 ? 1 : progression == 4 ? 4 | 1 : 0;
        r.eph = progression == 1;
        cases.push_back(r);
    }
    for (const recipe &r : cases) {
        std::vector<uint16_t> samples = picture(r);
        // Apart from PLT the two codestreams are coded alike from the same samples, so their
        // packets have the same sizes and one can check the other.
        recipe with_plt = r;
        with_plt.plt = true;
        std::string plain = codestream(r, samples);
        std::string marked = codestream(with_plt, samples);
        ASSERT_FALSE(plain.empty());
        ASSERT_FALSE(marked.empty());
        tessel_jp2::jp2_codestream a, b;
        tessel_jp2::read_codestream(reinterpret_cast<const unsigned char *>(plain.data()), plain.size(), &a);
        tessel_jp2::read_codestream(reinterpret_cast<const unsigned char *>(marked.data()), marked.size(), &b);
        // Asserted apart from the counts, because two sets of unfilled counts could also be equal.
        EXPECT_TRUE(a.layer_bytes_known) << "progression " << r.progression;
        EXPECT_TRUE(b.layer_bytes_known) << "progression " << r.progression;
        for (int l = 0; l < 3; l++) {
            EXPECT_EQ(a.layer_bytes[l], b.layer_bytes[l]) << "progression " << r.progression << ", layer " << l;
        }
        EXPECT_GT(a.layer_bytes[0], 0u);
        // Guards against counts that agree but are meaningless. Of 49500 raw bytes, 60 allows
        // about 825 and 25 about 1980; even the second layer's own share, 1155, exceeds the first.
        EXPECT_LT(a.layer_bytes[0], a.layer_bytes[1]);
        // The reader leaves tile_bytes to its caller, so each of the two results is freed here.
        std::free(a.tile_bytes);
        std::free(b.tile_bytes);
    }
}

}  // namespace

namespace {

// Rows of an untiled picture read and written in the order given: 'r' reads
// the next row and checks it against the picture, 'w' writes the next row
// of the picture's negative, whether or not it has been read yet.
std::string reorder(const std::string &in, const std::vector<uint16_t> &samples, const std::string &order,
                    std::string *error)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *input = fmemopen(const_cast<char *>(in.data()), in.size(), "rb");
    FILE *output = open_memstream(&text, &size);
    // Static because a library error leaves by longjmp: automatic variables changed after setjmp
    // would then have indeterminate values, and these are needed for the clean-up.
    static img_desc in_desc;
    static img_desc out_desc;
    static img_row row;
    // Being static, row still holds the pointer freed by the previous call. It is cleared before
    // anything can fail, so the clean-up never sees it again.
    row = nullptr;
    std::jmp_buf failed;
    img_error_jump_to(&failed);
    // Zero on the first pass; an error in any img_ call below comes back here with another value
    // and takes the else branch.
    if (setjmp(failed) == 0) {
        img_read_header(input, &in_desc, sizeof in_desc);
        row = img_alloc_row(&in_desc);
        // The output takes over the whole descriptor as the header read left it, and only the
        // stream is replaced. This is how the writer comes to know the reader's picture.
        out_desc = in_desc;
        out_desc.stream = output;
        img_write_header(&out_desc);
        size_t n = static_cast<size_t>(in_desc.width) * in_desc.depth;
        int32_t read = 0;
        int32_t written = 0;
        for (char step : order) {
            if (step == 'r') {
                img_read_row(&in_desc, row);
                for (size_t i = 0; i < n; i++) {
                    // The break leaves only the sample loop. The remaining steps still run, and
                    // error names the last row that differed.
                    if (row[0][i] != samples[read * n + i]) {
                        *error = "row " + std::to_string(read) + " read changed";
                        break;
                    }
                }
                read++;
            } else {
                for (size_t i = 0; i < n; i++) {
                    // Made from samples, not from what row held, so a row can be written before it
                    // has been read. The buffer is shared by both steps, and each fills it anew.
                    row[0][i] = 255 - samples[written * n + i];
                }
                img_write_row(&out_desc, row);
                written++;
            }
        }
    } else {
        *error = img_last_error();
    }
    // The jump buffer lives in this function's frame, so the library must forget it before the
    // function returns.
    img_error_jump_to(nullptr);
    img_free_row(row);
    img_close(input);
    // The memory stream sets text and size when it is flushed or closed, so the string may be
    // built only after this. The buffer was allocated by the stream and is freed by hand.
    img_close(output);
    std::string out(text, size);
    std::free(text);
    return out;
}

}  // namespace

// An untiled picture's planes are shared between reader and writer: a row
// written before it is read leaves the input as it was.
TEST(Jp2, UntiledRowsMayBeWrittenAheadOfOrLongAfterReading)
{
    recipe r;
    // Six rows, so each order string below needs six r and six w.
    r.height = 6;
    r.resolutions = 2;
    std::vector<uint16_t> samples = picture(r);
    std::string in = jp2_file(r, codestream(r, samples));
    const std::vector<std::pair<std::string, std::string>> orders = {
        {"in step", "rwrwrwrwrwrw"},
        {"all read first", "rrrrrrwwwwww"},
        {"written ahead", "rwwwrrwwrrrw"},
        {"all written first", "wwwwwwrrrrrr"},
    };
    for (const auto &[what, order] : orders) {
        std::string error;
        std::string out = reorder(in, samples, order, &error);
        // Empty only if no library call failed and no row was read changed; the comparison further
        // down covers the written side.
        ASSERT_EQ(error, "") << what;
        decoded d = decode(out);
        ASSERT_TRUE(d.ok) << what;
        std::vector<uint16_t> negative(samples.size());
        for (size_t i = 0; i < samples.size(); i++) {
            negative[i] = static_cast<uint16_t>(255 - samples[i]);
        }
        EXPECT_EQ(d.samples, negative) << what;
    }
}
