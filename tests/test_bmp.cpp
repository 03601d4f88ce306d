// BMP, ICO and CUR through the library as tonecalc's main drives it, on
// files written here from the header layouts and read back by the
// fixture's own decoder.
#include "bmp_fixture.h"
#include "filter_in_memory.h"
#include "tessel/internal.h"
#include "tessel/tessel.h"
#include "tonecalc/tonecalc.h"

#if defined(WITH_PNG_FIXTURE)
#include "png_fixture.h"
#include <png.h>
#endif

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace bmp_fixture;

// Goes from the highest byte down, so the bytes 36 00 00 00 in hex give 54. The cast to uint8_t
// keeps bytes above 127 from being sign-extended, and at() throws where the four bytes run past
// the end.
uint32_t le32_at(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) {
        v = v << 8 | static_cast<uint8_t>(s.at(at + static_cast<size_t>(i)));
    }
    return v;
}

// Writes in place, lowest byte first, without a bounds check: the four bytes from at must already
// be in the string.
void set32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
}

struct kind {
    const char *what;
    recipe r;
};

// height follows BMP's sign rule: positive for rows stored bottom-up, negative for top-down. Masks
// go in the order red, green, blue, alpha, four at most. The width stays at the recipe's own
// default unless a test sets it.
recipe make_recipe(uint32_t header, uint32_t bits, uint32_t compression, int32_t height,
                   std::initializer_list<uint32_t> masks = {}, uint32_t colors_used = 0, uint32_t gap = 0,
                   const std::string &tail = "")
{
    recipe r;
    r.header = header;
    r.bits = bits;
    r.compression = compression;
    r.height = height;
    size_t i = 0;
    for (uint32_t m : masks) {
        r.masks[i++] = m;
    }
    r.colors_used = colors_used;
    r.gap = gap;
    r.tail = tail;
    return r;
}

// Header versions x depths x compressions x row orders.
const kind kinds[] = {
    {"OS/2 1.x 1-bit", make_recipe(12, 1, 0, 7)},
    {"OS/2 1.x 4-bit", make_recipe(12, 4, 0, 9)},
    {"OS/2 1.x 8-bit", make_recipe(12, 8, 0, 6)},
    {"OS/2 1.x 24-bit", make_recipe(12, 24, 0, 5)},
    {"OS/2 2.x 16-byte 8-bit", make_recipe(16, 8, 0, 6)},
    {"OS/2 2.x 64-byte 4-bit", make_recipe(64, 4, 0, 7, {}, 9)},
    {"OS/2 2.x 64-byte RLE8", make_recipe(64, 8, 1, 11)},
    {"Windows 3 1-bit top-down", make_recipe(40, 1, 0, -8)},
    {"Windows 3 2-bit", make_recipe(40, 2, 0, 6)},
    {"Windows 3 4-bit, 5 colors, gap", make_recipe(40, 4, 0, 7, {}, 5, 7)},
    {"Windows 3 8-bit top-down", make_recipe(40, 8, 0, -9)},
    {"Windows 3 RLE8", make_recipe(40, 8, 1, 12)},
    {"Windows 3 RLE4", make_recipe(40, 4, 2, 12)},
    {"Windows 3 RLE4, 7 colors", make_recipe(40, 4, 2, 10, {}, 7)},
    {"Windows 3 16-bit 5-5-5", make_recipe(40, 16, 0, 6)},
    {"Windows 3 16-bit 5-6-5 bit fields", make_recipe(40, 16, 3, 6, {0xf800, 0x7e0, 0x1f})},
    {"Windows 3 24-bit", make_recipe(40, 24, 0, 7)},
    {"Windows 3 24-bit top-down, tail", make_recipe(40, 24, 0, -7, {}, 0, 0, "after the pixels")},
    {"Windows 3 32-bit BGRX", make_recipe(40, 32, 0, 5)},
    {"Windows 3 32-bit 10-10-10 bit fields", make_recipe(40, 32, 3, 6, {0x3ff00000, 0xffc00, 0x3ff})},
    {"Windows 3 32-bit alpha bit fields", make_recipe(40, 32, 6, 6, {0xff0000, 0xff00, 0xff, 0xff000000})},
    {"Windows 3 24-bit with a color table", make_recipe(40, 24, 0, 4, {}, 3)},
    {"52-byte 16-bit 4-4-4", make_recipe(52, 16, 3, 6, {0xf00, 0xf0, 0xf})},
    {"56-byte 16-bit 4-4-4-4", make_recipe(56, 16, 3, -6, {0xf00, 0xf0, 0xf, 0xf000})},
    {"V4 32-bit BGRA bit fields", make_recipe(108, 32, 3, 5, {0xff0000, 0xff00, 0xff, 0xff000000})},
    {"V4 8-bit", make_recipe(108, 8, 0, 5)},
    {"V5 24-bit with a profile", make_recipe(124, 24, 0, 6, {}, 0, 0, "an ICC profile's bytes")},
    {"V5 RLE8 with a profile", make_recipe(124, 8, 1, 9, {}, 0, 0, "an ICC profile's bytes")},
    {"V5 16-bit 1-5-10 bit fields", make_recipe(124, 16, 3, -5, {0x8000, 0x7c00, 0x3ff})},
    {"V5 32-bit 2-10-10-10", make_recipe(124, 32, 3, 5, {0xffc00000u >> 2, 0xffc00 >> 0, 0x3ff, 0xc0000000})},
};

// Limits from above only; it keeps a result of the operation within the picture's maxval.
img_sample clamp(img_sample s, img_sample top)
{
    return s < top ? s : top;
}

// What the operation makes of a field value of bits bits in a picture of maxval top.
uint32_t field_through(filter_settings settings, uint32_t v, uint32_t bits, img_sample top)
{
    // The largest value a field of this width holds, such as 31 for 5 bits.
    uint64_t field_top = (uint64_t{1} << bits) - 1;
    // Scales the field to the maxval, rounded to nearest in whole numbers by doubling both sides.
    // In a 5-6-5 picture top is 63, so a red of 10 becomes (2 * 10 * 63 + 31) / 62 = 20.
    uint64_t up = (2 * v * uint64_t{top} + field_top) / (2 * field_top);
    uint64_t s = clamp(apply_operation(settings, static_cast<img_sample>(up)), top);
    // The same rounding back down. Adding 25 to that 20 gives 45, and (2 * 45 * 31 + 63) / 126 =
    // 22 is stored. Without a change the value returns exactly, because top is never smaller than
    // field_top and so the rounding error stays below one half.
    return static_cast<uint32_t>((2 * s * field_top + top) / (2 * uint64_t{top}));
}

// Masks are in the order red, green, blue, alpha; count says how many of them the picture has a
// place for, and top is the one maxval its samples share.
struct fields {
    uint32_t masks[4];
    uint32_t count;
    img_sample top;
};

fields fields_of(const std::string &bmp, const decoded &d)
{
    fields f{};
    if (d.compression == 3 || d.compression == 6) {
        // Compression 6 always brings an alpha mask, and headers of 56 bytes or more have a field
        // for one, which may be zero.
        f.count = d.compression == 6 || d.header >= 56 ? 4 : 3;
        for (uint32_t i = 0; i < f.count; i++) {
            // 54 is the 14 bytes of file header plus 40: the masks stand there whether they follow
            // a 40-byte header or are part of a longer one.
            f.masks[i] = le32_at(bmp, 54 + 4 * i);
        }
    } else if (d.bits == 16) {
        // Without masks, 16-bit pixels are 5-5-5 with the highest bit unused.
        f = fields{{0x7c00, 0x3e0, 0x1f, 0}, 3, 0};
    } else {
        // For 24 and 32 bits, 8 bits each; a fourth byte belongs to no field and so is kept as it
        // is.
        f = fields{{0xff0000, 0xff00, 0xff, 0}, 3, 0};
    }
    uint32_t widest = 0;
    for (uint32_t i = 0; i < f.count; i++) {
        widest = std::max(widest, static_cast<uint32_t>(__builtin_popcount(f.masks[i])));
    }
    // The widest field sets the maxval: 5-6-5 gives 63 and 1-5-10 gives 1023. A popcount of 0 from
    // an empty alpha mask has no effect.
    f.top = (img_sample{1} << widest) - 1;
    return f;
}

// The output the rules promise: the input's bytes with each used palette
// entry through the operation, or each pixel's fields through it, the bits
// in no field as they were.
std::string expected(const std::string &in, filter_settings settings)
{
    decoded d = decode(in);
    std::string out = in;
    byte_map map = map_of(settings);
    if (d.bits <= 8) {
        // Only entries that some pixel uses are expected to change; the others keep their bytes.
        std::set<uint32_t> used;
        for (const auto &row : d.rows) {
            used.insert(row.begin(), row.end());
        }
        for (uint32_t i : used) {
            // Three bytes are mapped even where an entry has four, and an index past the palette
            // has no entry to change.
            for (size_t k = 0; k < 3 && i < d.entries; k++) {
                size_t at = d.palette_at + i * d.entry_bytes + k;
                out[at] = static_cast<char>(map.of[static_cast<uint8_t>(in[at])]);
            }
        }
        // The pixel data are returned untouched, run-length codes included, since a change of
        // colors needs nothing but the palette.
        return out;
    }
    fields f = fields_of(in, d);
    // Rows are padded to whole 32-bit words: 11 pixels of 24 bits are 264 bits, which takes 9
    // words or 36 bytes, 3 of them padding.
    uint64_t row_bytes = (uint64_t{d.width} * d.bits + 31) / 32 * 4;
    uint32_t all = f.masks[0] | f.masks[1] | f.masks[2] | f.masks[3];
    for (uint32_t y = 0; y < d.height; y++) {
        for (uint32_t x = 0; x < d.width; x++) {
            uint32_t v = d.rows[y][x];
            // Starts from the bits that lie in no field, so they come out as they went in.
            uint32_t w = v & ~all;
            for (uint32_t i = 0; i < f.count; i++) {
                // An empty mask must be skipped, as __builtin_ctz has no defined result for 0.
                if (f.masks[i] == 0) {
                    continue;
                }
                // The mask 0x7e0, for example, gives a shift of 5 and a width of 6 bits.
                uint32_t shift = static_cast<uint32_t>(__builtin_ctz(f.masks[i]));
                uint32_t bits = static_cast<uint32_t>(__builtin_popcount(f.masks[i]));
                w |= field_through(settings, (v & f.masks[i]) >> shift, bits, f.top) << shift;
            }
            for (uint32_t b = 0; b < d.bits / 8; b++) {
                // d.rows is in stored order, so y counts rows from the start of the pixel data
                // whichever way up the picture is.
                out[d.offset + y * row_bytes + x * (d.bits / 8) + b] = static_cast<char>(w >> (8 * b));
            }
        }
    }
    return out;
}

TEST(Bmp, EveryKindComesOutAsTheOperationSaysWithItsHeadersAndCodedDataKept)
{
    // Besides the unchanged run there is one that brightens by adding, one that scales up, and one
    // that subtracts, so both ends of the range are reached.
    for (filter_settings settings : {multiply(1.0f), add(25), multiply(1.3f), add(-40)}) {
        for (const kind &k : kinds) {
            std::string in = make(k.r);
            filtered out = filter(in, settings);
            ASSERT_TRUE(out.ok) << k.what << ": " << out.error;
            EXPECT_TRUE(out.out == expected(in, settings)) << k.what << ": " << out.out.size() << " bytes of "
                                                           << in.size();
        }
    }
    // The unchanged picture is the input itself, byte for byte.
    for (const kind &k : kinds) {
        // Compared with the input itself and not with expected(), so this check does not rest on
        // the scaling done in field_through.
        std::string in = make(k.r);
        EXPECT_TRUE(filter(in, multiply(1.0f)).out == in) << k.what;
    }
}

// Shows that scaling a field up to the maxval and back loses nothing, for each value a field can
// have. The maxval is 32767 while green's 15 bits are the widest, and 65535 once red has 16.
TEST(Bmp, EveryFieldWidthFrom1To16ComesBackBitForBit)
{
    for (uint32_t w = 1; w <= 16; w++) {
        // Red of w bits, every value of it; green of 15 and blue of 1 share its maxval.
        recipe r = make_recipe(40, 32, 3, 0, {(1u << w) - 1, 0x7fff0000, 0x80000000});
        // Width times height is 2^w, one pixel for each red value: up to 8 bits they fit one row,
        // while 10 bits give 256 by 4.
        r.width = 1u << (w < 8 ? w : 8);
        r.height = static_cast<int32_t>(w > 8 ? 1u << (w - 8) : 1u);
        std::string in = make(r);
        decoded d = decode(in);
        for (uint32_t i = 0; i < r.width * static_cast<uint32_t>(r.height); i++) {
            // Pixel i gets red i. The factor 7919 is odd, so green runs through different values
            // before it repeats, and blue alternates. Rows of 32-bit pixels have no padding, which
            // is why pixel i lies at 4 * i.
            set32(in, d.offset + 4 * i, i | (i * 7919 % 32768) << 16 | (i % 2) << 31);
        }
        filtered same = filter(in, multiply(1.0f));
        ASSERT_TRUE(same.ok) << w << ": " << same.error;
        EXPECT_TRUE(same.out == in) << "red of " << w << " bits";
        filtered brighter = filter(in, multiply(1.25f));
        EXPECT_TRUE(brighter.out == expected(in, multiply(1.25f))) << "red of " << w << " bits";
    }
}

// A caller's change that gives one pixel of an index a color of its own.
void split_one_index(const img_desc *desc, img_row row, int32_t y)
{
    // Flips the lowest bit of the red sample of pixel 1 in the fourth row given. Other pixels of
    // the same index keep the old color, so one palette entry can no longer serve them all.
    if (y == 3) {
        row[1][0] = row[1][0] ^ 1;
        (void)desc;
    }
}

// Checks the fallback for palette pictures: the pixels are written as 24-bit colors, while the
// headers keep their length and the palette its place, so the offset to the pixels does not move.
TEST(Bmp, AnIndexThatCameOutAsTwoColorsGivesA24BitPictureWithTheSameHeaderFields)
{
    for (const kind &k : kinds) {
        if (k.r.bits > 8) {
            continue;
        }
        std::string in = make(k.r);
        filtered out = filter_with(in, add(10), split_one_index);
        ASSERT_TRUE(out.ok) << k.what << ": " << out.error;
        decoded d = decode(in);
        decoded o = decode(out.out);
        EXPECT_EQ(o.bits, 24u) << k.what;
        EXPECT_EQ(o.compression, 0u) << k.what;
        EXPECT_EQ(o.offset, d.offset) << k.what;
        EXPECT_EQ(o.width, d.width);
        EXPECT_EQ(o.height, d.height);
        // The header as it was but for the fields of a 24-bit picture, the sizes and the palette.
        std::string was = in.substr(0, d.offset);
        std::string now = out.out.substr(0, d.offset);
        // Collects the places of the fields that may differ: the file size at 2 and the bit count,
        // which is at 24 after the short 12-byte header and at 28 in the others.
        std::vector<size_t> changed = {2, size_t{d.header == 12 ? 24u : 28u}};
        // A header of n bytes ends at 14 + n, so the compression at 30 is there from 20 bytes on,
        // the image size at 34 from 24, and the color count at 46 from 36.
        if (d.header >= 20) {
            changed.push_back(30);
        }
        if (d.header >= 24) {
            changed.push_back(34);
            // The size of the new pixel data, each row rounded up to a multiple of 4 bytes.
            EXPECT_EQ(le32_at(now, 34), (d.width * 3 + 3) / 4 * 4 * d.height) << k.what;
        }
        if (d.header >= 36) {
            changed.push_back(46);
            // The count must now be written out: 0 stands for a full palette at 8 bits or fewer,
            // but not in a 24-bit picture, where the palette's bytes still lie before the pixels.
            EXPECT_EQ(le32_at(now, 46), d.entries) << k.what;
        }
        if (d.header >= 124) {
            changed.push_back(14 + 112);
            // A V5 header counts its profile offset from its own start, hence the 14. The profile
            // is in the bytes after the pixels, so it now begins where the output's last in.size()
            // - d.pixels_end bytes do.
            EXPECT_EQ(le32_at(now, 14 + 112) + 14, out.out.size() - (in.size() - d.pixels_end)) << k.what;
        }
        for (size_t at : changed) {
            // The new values are copied into the old header, so that what remains has to be equal.
            // The bit count takes two bytes, the other fields four.
            for (size_t i = 0; i < (at == 28 || at == 24 ? 2u : 4u); i++) {
                was[at + i] = now[at + i];
            }
        }
        for (uint32_t i = 0; i < d.entries; i++) {
            // Colors are taken over as well, but not an entry's fourth byte, which must not have
            // changed.
            was.replace(d.palette_at + i * d.entry_bytes, 3, now, d.palette_at + i * d.entry_bytes, 3);
        }
        EXPECT_TRUE(was == now) << k.what;
        EXPECT_EQ(le32_at(out.out, 2), out.out.size()) << k.what;
        // Every pixel as given: its index's color through the operation, one changed.
        byte_map map = map_of(add(10));
        for (uint32_t y = 0; y < d.height; y++) {
            for (uint32_t x = 0; x < d.width; x++) {
                size_t e = d.palette_at + d.rows[y][x] * d.entry_bytes;
                // Palette bytes are blue, green, red, so blue is the lowest byte of the color. An
                // index past the palette is black, and black plus 10 is 0x0a0a0a.
                uint32_t c = d.rows[y][x] < d.entries
                                 ? map.of[static_cast<uint8_t>(in[e])] | map.of[static_cast<uint8_t>(in[e + 1])] << 8 |
                                       map.of[static_cast<uint8_t>(in[e + 2])] << 16
                                 : 0x0a0a0a;
                // Bit 16 is the lowest bit of red, the one split_one_index flips.
                if (y == 3 && x == 1) {
                    c ^= 1 << 16;
                }
                ASSERT_EQ(o.rows[y][x], c) << k.what << " at " << x << ", " << y;
            }
        }
        std::string tail = in.substr(d.pixels_end);
        EXPECT_EQ(out.out.substr(out.out.size() - tail.size()), tail) << k.what;
    }
}

TEST(Bmp, AnIndexPastThePaletteIsKeptAsCodedWhileItStaysBlack)
{
    // 16 indices coded, a palette of 6 entries and 10 entries' bytes of gap.
    std::string in = make(make_recipe(40, 4, 0, 8));
    // Offset 46 is the count of colors used.
    set32(in, 46, 6);
    decoded d = decode(in);
    std::set<uint32_t> used;
    for (const auto &row : d.rows) {
        used.insert(row.begin(), row.end());
    }
    // Makes sure the picture really has an index past the six entries; otherwise the test would
    // prove nothing.
    ASSERT_GT(*used.rbegin(), 6u);
    // Half of black is black, so such an index still means the right color and the coded pixels
    // can stay.
    filtered darker = filter(in, multiply(0.5f));
    ASSERT_TRUE(darker.ok) << darker.error;
    EXPECT_TRUE(darker.out == expected(in, multiply(0.5f)));
    // Black plus 20 is 0x141414, which no entry can hold for an index past the palette, so the
    // picture has to become 24-bit.
    filtered lighter = filter(in, add(20));
    ASSERT_TRUE(lighter.ok) << lighter.error;
    EXPECT_EQ(decode(lighter.out).bits, 24u);
    for (uint32_t y = 0; y < d.height; y++) {
        for (uint32_t x = 0; x < d.width; x++) {
            if (d.rows[y][x] >= 6) {
                EXPECT_EQ(decode(lighter.out).rows[y][x], 0x141414u);
            }
        }
    }
}

TEST(Bmp, AFileAndAPipeGiveTheSameBytes)
{
    // Places in the kinds table: RLE8, 24-bit top-down with a tail, and the two V5 pictures with a
    // profile. A kind added before one of them shifts these numbers.
    for (size_t i : {size_t{11}, size_t{17}, size_t{26}, size_t{27}}) {
        std::string in = make(kinds[i].r);
        std::string path = testing::TempDir() + "tessel_bmp_" + std::to_string(getpid()) + ".bmp";
        FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(in.data(), 1, in.size(), file);
        std::fclose(file);
        filtered from_file = filter_file(path, add(25));
        std::remove(path.c_str());
        filtered from_pipe = filter(in, add(25));
        ASSERT_TRUE(from_file.ok) << from_file.error;
        EXPECT_TRUE(from_file.out == from_pipe.out) << kinds[i].what;
        EXPECT_TRUE(from_file.out == expected(in, add(25))) << kinds[i].what;
    }
}

// ---- Rows top-down --------------------------------------------------------------

struct read_back {
    bool ok;
    // Set where the rows had to be turned round to come top-down, which is the case for pictures
    // stored bottom-up.
    bool turned;
    // Rows in the order they were given, each a flat run of samples: pixel x of an RGB row starts
    // at 3 * x.
    std::vector<std::vector<img_sample>> rows;
    std::string out;
    std::string error;
};

// tonecalc's loop with the rows asked for top-down, each row also kept,
// and changed as change says; from memory (a pipe) or from a file.
read_back filter_top_down(const std::string &in, filter_settings settings, row_change change, bool from_file)
{
    read_back result{false, false, {}, "", ""};
    std::string path = testing::TempDir() + "tessel_bmp_top_" + std::to_string(getpid()) + ".bmp";
    if (from_file) {
        FILE *file = std::fopen(path.c_str(), "wb");
        std::fwrite(in.data(), 1, in.size(), file);
        std::fclose(file);
    }
    // The file is opened through the library and can be read again from any place; the string is
    // read through a memory stream that stands in for a pipe.
    FILE *const input = from_file ? img_open_read(path.c_str()) : fmemopen(const_cast<char *>(in.data()), in.size(), "rb");
    filtered run = filter_stream(input, settings, change, &result.turned, &result.rows);
    result.ok = run.ok;
    result.out = run.out;
    result.error = run.error;
    std::remove(path.c_str());
    return result;
}

// A change of one pixel in the given row split_at.
int32_t split_at = 3;
// Does what split_one_index does, but in the row held by split_at. The test sets that before each
// run, because the same pixels have different row numbers in the two orders.
void split_given_row(const img_desc *, img_row row, int32_t y)
{
    if (y == split_at) {
        row[1][0] = row[1][0] ^ 1;
    }
}

TEST(Bmp, RowsAskedForTopDownComeTopDownAndAreWrittenBackAsStored)
{
    for (bool from_file : {false, true}) {
        for (const kind &k : kinds) {
            std::string in = make(k.r);
            // Asking for top-down rows must not show in the file: the output has to equal that of
            // the loop that takes rows as they are stored.
            read_back stored = filter_top_down(in, add(25), nullptr, from_file);
            ASSERT_TRUE(stored.ok) << k.what << ": " << stored.error;
            // The stored order, through the usual loop.
            filtered usual = filter(in, add(25));
            ASSERT_TRUE(usual.ok) << usual.error;
            // A negative height is already top-down, so nothing has to be turned.
            EXPECT_EQ(stored.turned, k.r.height > 0) << k.what;
            EXPECT_TRUE(stored.out == usual.out) << k.what << (from_file ? " from a file" : " from a pipe");
            if (k.r.bits <= 8) {
                // A split index: the 24-bit fallback, its rows turned round too.
                split_at = 3;
                read_back split = filter_top_down(in, add(10), split_given_row, from_file);
                // The same stored row changed, the rows in their stored order.
                split_at = k.r.height > 0 ? k.r.height - 1 - 3 : 3;
                // For a bottom-up picture of 12 rows, row 3 from the top is stored row 12 - 1 - 3
                // = 8, so both runs flip the same pixel.
                filtered expected_split = filter_with(in, add(10), split_given_row);
                ASSERT_TRUE(split.ok) << k.what << ": " << split.error;
                // The same file but for the palette, which holds the colors learnt
                // before the split, in whichever order the rows came.
                decoded d = decode(in);
                std::string a = split.out;
                std::string b = expected_split.out;
                ASSERT_EQ(a.size(), b.size()) << k.what;
                // Blanked in both files, the palette drops out of the comparison while the
                // headers, pixels and tail still count.
                a.replace(d.palette_at, d.entries * d.entry_bytes, d.entries * d.entry_bytes, '\0');
                b.replace(d.palette_at, d.entries * d.entry_bytes, d.entries * d.entry_bytes, '\0');
                EXPECT_EQ(decode(split.out).bits, 24u) << k.what;
                EXPECT_TRUE(a == b) << k.what;
            }
        }
    }
    // The rows themselves: a 24-bit picture's top row first, which is stored last.
    std::string in = make(make_recipe(40, 24, 0, 6));
    // A multiplier of 1 leaves the samples as stored, so the order of the rows is all that
    // differs.
    read_back turned = filter_top_down(in, multiply(1.0f), nullptr, false);
    decoded d = decode(in);
    ASSERT_EQ(turned.rows.size(), 6u);
    for (uint32_t y = 0; y < 6; y++) {
        // The decoder's rows are in stored order, so the top row of six is its row 5. Pixel 2 has
        // samples 6 to 8, red first, while the packed color has red in its highest byte.
        uint32_t v = d.rows[5 - y][2];
        EXPECT_EQ(turned.rows[y][6], v >> 16) << y;
        EXPECT_EQ(turned.rows[y][7], v >> 8 & 0xff) << y;
        EXPECT_EQ(turned.rows[y][8], v & 0xff) << y;
    }
}

// ---- Damaged files -----------------------------------------------------------

struct damage {
    const char *what;
    std::string in;
    std::string message;
};

// Takes a copy, so the base picture stays whole for the next case and calls can be nested.
std::string with32(std::string s, size_t at, uint32_t v)
{
    set32(s, at, v);
    return s;
}

// Keeps the headers and palette of a good RLE8 file and puts data in place of its own. The file
// size and the image size are set to match, so that the run-length data are the one thing wrong.
std::string rle_file(const std::string &data, uint32_t width, uint32_t height)
{
    recipe r = make_recipe(40, 8, 1, static_cast<int32_t>(height));
    r.width = width;
    std::string f = make(r);
    uint32_t offset = le32_at(f, 10);
    f = f.substr(0, offset) + data;
    set32(f, 2, static_cast<uint32_t>(f.size()));
    set32(f, 34, static_cast<uint32_t>(data.size()));
    return f;
}

TEST(Bmp, DamagedFilesFailWithOneMessageNamingTheFaultAndNothingWritten)
{
    std::string rgb = make(make_recipe(40, 24, 0, 4));
    std::string pal = make(make_recipe(40, 8, 0, 4));
    std::string fields = make(make_recipe(40, 16, 3, 4, {0xf800, 0x7e0, 0x1f}));
    std::string os2 = make(make_recipe(64, 1, 0, 4));
    std::string top_rle = make(make_recipe(40, 8, 1, 4));
    // The height, at offset 22, is made negative afterwards, so the data are those of a good
    // bottom-up picture.
    set32(top_rle, 22, static_cast<uint32_t>(-4));
    std::string cut = make(make_recipe(40, 8, 1, 12));
    cut.resize(cut.size() - 40);
    // With both sizes at 0 the headers do not tell that 40 bytes are gone, and the fault can be
    // found only where the data end.
    set32(cut, 2, 0);
    set32(cut, 34, 0);
    // The numbers follow from the layout: rgb has 54 bytes of headers and 4 rows of 40, together
    // 214. A write of 32 bits at 28 also clears the low half of the compression at 30, so nested
    // calls set the bit count first. In the run-length cases, rows are 13 wide: 14 01 in hex is a
    // run of 20 pixels, 00 11 starts 17 literal ones, and 00 02 is a delta, moving right by the
    // next byte and up by the one after.
    const damage cases[] = {
        {"header of no BMP", with32(rgb, 14, 100), "The BMP image has a header of 100 bytes, which no BMP has"},
        {"offset inside the headers", with32(rgb, 10, 20), "The BMP image's offset to its pixels, 20, lies inside its headers"},
        {"header past the offset", with32(rgb, 10, 40), "The BMP image's header of 40 bytes runs past the offset to the pixels"},
        {"file size too small", with32(rgb, 2, 60), "The BMP header gives a file size of 60 bytes; its headers and pixels take 214"},
        {"file size past the end of a pipe", with32(pal, 2, 5000),
         "The BMP header gives a file size of 5000 bytes; the input has 1142"},
        {"image size too small", with32(rgb, 34, 100),
         "The BMP image's pixels are given 100 bytes; its 4 rows of 40 bytes need 160"},
        {"palette past the gap", with32(pal, 10, 14 + 40 + 100), "The BMP image's palette of 256 entries runs past the offset to the pixels"},
        {"masks overlap", with32(fields, 58, 0xff00), "The BMP image's green mask 0x0000ff00 overlaps another"},
        {"mask not one run", with32(fields, 54, 0x5000), "The BMP image's red mask 0x00005000 is not one run of bits within its 16-bit pixels"},
        {"mask past the pixel", with32(fields, 54, 0x10000), "The BMP image's red mask 0x00010000 is not one run of bits within its 16-bit pixels"},
        {"width 0", with32(rgb, 18, 0), "The BMP image has a width of 0"},
        {"negative width", with32(rgb, 18, static_cast<uint32_t>(-5)), "The BMP image has a width of -5"},
        {"height 0", with32(rgb, 22, 0), "The BMP image has a height of 0"},
        {"width past memory", with32(rgb, 18, 0x7fffffff),
         "A row of 2147483647 pixels of 24 bits needs more memory than the 1024 MiB allowed for one row"},
        {"two planes", with32(rgb, 26, 2), "The BMP image has 2 planes, not 1"},
        {"64 bits", with32(rgb, 28, 64), "The BMP image has 64 bits a pixel with compression 0, which is not a kind BMP has"},
        {"OS/2 Huffman", with32(os2, 30, 3), "The BMP image is coded in OS/2's Huffman 1-D, which is not read"},
        {"OS/2 RLE24", with32(with32(os2, 28, 24), 30, 4), "The BMP image is coded in OS/2's RLE24, which is not read"},
        {"JPEG inside", with32(with32(rgb, 28, 0), 30, 4), "The BMP image holds a JPEG picture, a printer's BMP, which is not read"},
        {"PNG inside", with32(with32(rgb, 28, 0), 30, 5), "The BMP image holds a PNG picture, a printer's BMP, which is not read"},
        {"top-down RLE", top_rle, "The BMP image is run-length coded and top-down, which BMP does not allow"},
        {"run past the row", rle_file(std::string("\x14\x01\x00\x01", 4), 13, 2),
         "The BMP image's run-length data have a run past the end of row 1 of 2"},
        {"absolute past the row", rle_file(std::string("\x00\x11", 2) + std::string(18, '\1'), 13, 2),
         "The BMP image's run-length data have an absolute run past the end of row 1 of 2"},
        {"delta past the row", rle_file(std::string("\x00\x02\x14\x00", 4), 13, 2),
         "The BMP image's run-length data have a delta past the end of row 1 of 2"},
        {"delta past the picture", rle_file(std::string("\x00\x02\x01\x05", 4), 13, 2),
         "The BMP image's run-length data have a delta past the last row, in row 1 of 2"},
        {"RLE data that end early", cut, "The BMP image's run-length data end in row 10 of 12"},
        {"headers cut", rgb.substr(0, 40), "The input ends early, in the BMP header"},
    };
    for (const damage &c : cases) {
        filtered out = filter(c.in, add(10));
        EXPECT_FALSE(out.ok) << c.what;
        EXPECT_EQ(out.error, c.message) << c.what;
        // Expected even for the data that end in row 10 of 12, long after the headers were found
        // good.
        EXPECT_EQ(out.out.size(), 0u) << c.what;
    }
}

TEST(Bmp, SizesPastTheEndOfAFileAreRefusedBeforeAnythingIsWritten)
{
    std::string rgb = make(make_recipe(40, 24, 0, 4));
    // A real file has a known length, so these messages can name it and come from the headers
    // alone. For the last case 200 - 54 leaves 146 bytes, less than the 160 needed.
    const damage cases[] = {
        {"file size past the end", with32(rgb, 2, 1000), "The BMP header gives a file size of 1000 bytes; the file has 214"},
        {"offset past the end", with32(rgb, 10, 1000), "The BMP image's offset to its pixels, 1000, is past the end of the file of 214 bytes"},
        {"pixels past the end", rgb.substr(0, 200), "The BMP image's pixels need 160 bytes; the file has 146 after its headers"},
    };
    for (const damage &c : cases) {
        std::string in = c.in;
        // The size field still says 214 for a file cut to 200, and would be reported first; 0 lets
        // the check of the pixels be reached.
        if (std::string(c.what) == "pixels past the end") {
            set32(in, 2, 0);
        }
        std::string path = testing::TempDir() + "tessel_bmp_damaged_" + std::to_string(getpid()) + ".bmp";
        FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(in.data(), 1, in.size(), file);
        std::fclose(file);
        filtered out = filter_file(path, add(10));
        std::remove(path.c_str());
        EXPECT_FALSE(out.ok) << c.what;
        EXPECT_EQ(out.error, c.message) << c.what;
        EXPECT_EQ(out.out.size(), 0u) << c.what;
    }
}

// ---- ICO and CUR ---------------------------------------------------------------

std::vector<entry> icon_entries()
{
    std::vector<entry> entries;
    // The five DIB entries must come first, as the test of every entry takes them as begin() to
    // begin() + 5 to get an icon without PNG.
    for (recipe r : {make_recipe(40, 32, 0, 16), make_recipe(40, 8, 0, 12), make_recipe(40, 4, 0, 10),
                     make_recipe(40, 1, 0, 9), make_recipe(40, 24, 0, 8)}) {
        // 11 pixels leave padding at the end of the rows of 1, 4, 8 and 24 bits, which must come
        // through unchanged.
        r.width = r.bits == 32 ? 16 : 11;
        entries.push_back(icon_entry(r));
    }
#if defined(WITH_PNG_FIXTURE)
    entries.push_back({png_fixture::make({20, 18, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false}, 5), 20, 18, 0, 1, 32});
    entries.push_back({png_fixture::make({9, 7, PNG_COLOR_TYPE_PALETTE, 4, false, true}, 6), 9, 7, 16, 1, 4});
#endif
    return entries;
}

// A DIB entry as a BMP file, for the fixture's decoder: a file header that
// points at its pixels, and its XOR bitmap's height.
decoded decode_dib(const std::string &dib, uint32_t *pixels_at)
{
    uint32_t header = le32_at(dib, 0);
    // The low byte of the bit count is enough, since it goes no higher than 32.
    uint32_t bits = static_cast<uint8_t>(dib[14]);
    uint32_t used = le32_at(dib, 32);
    // A count of 0 means a full palette up to 8 bits, 16 entries at 4 bits; deeper pictures have
    // only the entries they name.
    uint32_t entries = bits <= 8 ? (used != 0 ? used : 1u << bits) : used;
    *pixels_at = header + entries * 4;
    // "BM" and 12 zero bytes make up the 14-byte file header. Each offset inside the DIB is
    // therefore 14 higher in the file.
    std::string file = "BM" + std::string(12, '\0') + dib;
    set32(file, 10, 14 + *pixels_at);
    // An icon's height counts the colors and the AND mask together, so a picture of 10 rows says
    // 20.
    set32(file, 22, le32_at(dib, 8) / 2);
    return decode(file);
}

// An entry through the operation as the rules say: a DIB's used palette
// entries or its pixels (alpha too), the AND mask as it was; a PNG's
// pixels exactly, in its color type.
void expect_entry(const std::string &in, const std::string &out, filter_settings settings, const std::string &what)
{
    byte_map map = map_of(settings);
    if (in.compare(0, 4, "\x89PNG") == 0) {
#if defined(WITH_PNG_FIXTURE)
        png_fixture::decoded a = png_fixture::decode(in);
        png_fixture::decoded b = png_fixture::decode(out);
        ASSERT_EQ(a.samples.size(), b.samples.size()) << what;
        EXPECT_EQ(a.color_type, b.color_type) << what;
        for (size_t i = 0; i < a.samples.size(); i++) {
            // Samples index the map directly, alpha included. That works because both PNG entries
            // decode to 8-bit samples.
            ASSERT_EQ(b.samples[i], map.of[a.samples[i]]) << what << " sample " << i;
        }
#endif
        return;
    }
    ASSERT_EQ(in.size(), out.size()) << what;
    uint32_t pixels_at = 0;
    decoded d = decode_dib(in, &pixels_at);
    std::string want = in;
    if (d.bits <= 8) {
        std::set<uint32_t> used;
        for (const auto &row : d.rows) {
            used.insert(row.begin(), row.end());
        }
        for (uint32_t i : used) {
            for (size_t k = 0; k < 3; k++) {
                // palette_at counts from the start of the file that decode_dib builds, so its
                // 14-byte header is taken off again.
                size_t at = d.palette_at - 14 + i * 4 + k;
                want[at] = static_cast<char>(map.of[static_cast<uint8_t>(in[at])]);
            }
        }
    } else {
        uint64_t row_bytes = (uint64_t{d.width} * d.bits + 31) / 32 * 4;
        for (uint32_t y = 0; y < d.height; y++) {
            // Goes over the bytes of the pixels and stops before the row's padding. At 32 bits the
            // fourth byte goes through the operation too, unlike in a BMP file without an alpha
            // mask.
            for (size_t i = 0; i < d.width * (d.bits / 8); i++) {
                size_t at = pixels_at + y * row_bytes + i;
                want[at] = static_cast<char>(map.of[static_cast<uint8_t>(in[at])]);
            }
        }
    }
    // want began as a copy of the input, so this also checks the header, unused palette entries,
    // padding and AND mask.
    EXPECT_TRUE(out == want) << what;
}

TEST(Ico, EveryEntryComesOutAsItsRulesSayWithTheDirectoryKeptAndMadeTrue)
{
    std::vector<entry> entries = icon_entries();
    for (bool cursor : {false, true}) {
        if (cursor) {
            for (size_t i = 0; i < entries.size(); i++) {
                // In a cursor's directory these two fields hold the hotspot instead. The values
                // fit no planes or bit count, so a writer that filled them in as for an icon would
                // be caught. The entries are changed in place, which is why the icon has to come
                // first.
                entries[i].planes = static_cast<uint16_t>(3 + i);  // hotspot
                entries[i].bits = static_cast<uint16_t>(7 * i);
            }
        }
        std::string in = make_icon(entries, cursor);
        // Without PNG entries, which libpng codes again, the unchanged icon is the input.
        std::string dibs = make_icon(std::vector<entry>(entries.begin(), entries.begin() + 5), cursor);
        EXPECT_TRUE(filter(dibs, multiply(1.0f)).out == dibs) << cursor;
        for (filter_settings settings : {add(20), multiply(0.7f), multiply(1.0f)}) {
            filtered out = filter(in, settings);
            ASSERT_TRUE(out.ok) << out.error;
            ASSERT_GE(out.out.size(), 6 + 16 * entries.size());
            EXPECT_EQ(out.out.substr(0, 6), in.substr(0, 6));
            // Where the first entry must start: after 6 bytes of header and 16 for each directory
            // entry, 118 for seven entries.
            uint32_t at = static_cast<uint32_t>(6 + 16 * entries.size());
            for (size_t i = 0; i < entries.size(); i++) {
                size_t dir = 6 + 16 * i;
                EXPECT_EQ(out.out.substr(dir, 8), in.substr(dir, 8)) << i;  // sizes, colors, planes or hotspot
                uint32_t size = le32_at(out.out, dir + 8);
                // Entries have to follow one another without gaps. A PNG entry may change its
                // length when coded again, so the offsets after it cannot just be copied.
                EXPECT_EQ(le32_at(out.out, dir + 12), at) << i;
                // Added in 64 bits so that a wrong size cannot wrap round and pass.
                ASSERT_LE(uint64_t{at} + size, out.out.size());
                expect_entry(entries[i].data, out.out.substr(at, size), settings, "entry " + std::to_string(i + 1));
                at += size;
            }
            EXPECT_EQ(at, out.out.size());
        }
    }
}

TEST(Ico, AnIconEntryWhoseIndexCameOutAsTwoColorsBecomes24Bit)
{
    recipe r = make_recipe(40, 4, 0, 10);
    r.width = 11;
    entry e = icon_entry(r);
    std::string in = make_icon({e}, false);
    filtered out = filter_with(in, add(10), split_one_index);
    ASSERT_TRUE(out.ok) << out.error;
    // The single entry starts after the 6-byte header and one directory entry of 16 bytes.
    std::string dib = out.out.substr(22);
    EXPECT_EQ(static_cast<uint8_t>(dib[14]), 24);
    EXPECT_EQ(static_cast<uint8_t>(out.out[6 + 6]), 24);  // the directory's bit count
    EXPECT_EQ(out.out[6 + 2], 0);                          // and its colors
    // The AND mask, last, as it was.
    size_t and_bytes = 4 * 10;
    EXPECT_EQ(dib.substr(dib.size() - and_bytes), e.data.substr(e.data.size() - and_bytes));
    uint32_t pixels_at = 0;
    uint32_t in_at = 0;
    decoded o = decode_dib(dib, &pixels_at);
    decoded d = decode_dib(e.data, &in_at);
    byte_map map = map_of(add(10));
    for (uint32_t y = 0; y < d.height; y++) {
        for (uint32_t x = 0; x < d.width; x++) {
            // The palette follows the 40-byte header, with 4 bytes an entry.
            size_t p = 40 + d.rows[y][x] * 4;
            uint32_t c = map.of[static_cast<uint8_t>(e.data[p])] | map.of[static_cast<uint8_t>(e.data[p + 1])] << 8 |
                         map.of[static_cast<uint8_t>(e.data[p + 2])] << 16;
            // The shift binds tighter than the exclusive or, so this flips bit 16, red's lowest,
            // in the one pixel that was changed.
            ASSERT_EQ(o.rows[y][x], y == 3 && x == 1 ? c ^ 1u << 16 : c) << x << ", " << y;
        }
    }
}

TEST(Ico, DamagedIconsFailWithOneMessageAndNothingWritten)
{
    std::vector<entry> two = {icon_entry(make_recipe(40, 8, 0, 4)), icon_entry(make_recipe(40, 24, 0, 4))};
    std::string in = make_icon(two, false);
    std::string overlap = in;
    // A directory entry has its data's size at 8 and offset at 12. The second entry now starts 8
    // bytes into the first one's data.
    set32(overlap, 6 + 16 + 12, le32_at(in, 6 + 12) + 8);
    std::string past = in;
    set32(past, 6 + 16 + 8, 100000);
    std::string none = in;
    none[4] = 0;
    // Two entries need 6 + 2 * 16 = 38 bytes of directory, and 30 are left.
    std::string cut_directory = in.substr(0, 30);
    std::string short_rows = in;
    // The entry needs 216 bytes: a header of 40, 4 rows of 40, and 4 mask rows of 4.
    set32(short_rows, 6 + 16 + 8, 60);
    const damage cases[] = {
        {"entries overlap", overlap, "The ICO image's entries 1 and 2 overlap"},
        {"entry past the end", past, "The ICO image's entry 2 lies outside the file (100000 bytes at " +
                                         std::to_string(le32_at(in, 6 + 16 + 12)) + ")"},
        {"no entries", none, "The ICO image's directory has no entries"},
        {"directory cut", cut_directory, "The ICO image's directory of 2 entries runs past the end of the file"},
        {"rows past the entry", short_rows, "The ICO image's entry 2's rows and mask need 216 bytes; the entry has 60"},
    };
    for (const damage &c : cases) {
        filtered out = filter(c.in, add(10));
        EXPECT_FALSE(out.ok) << c.what;
        EXPECT_EQ(out.error, c.message) << c.what;
        EXPECT_EQ(out.out.size(), 0u) << c.what;
    }
#if defined(WITH_PNG_FIXTURE)
    std::string png = png_fixture::make({20, 18, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false}, 5);
    // The last 16 bytes are the IEND chunk of 12 and the CRC of the IDAT before it, so a byte 30
    // from the end is image data. The exclusive or with 0x55 changes it whatever its value.
    png[png.size() - 30] = static_cast<char>(png[png.size() - 30] ^ 0x55);  // inside IDAT
    // A good entry comes before the damaged one, and still nothing may be written. Of the message,
    // only the format's name is checked.
    filtered out = filter(make_icon({two[0], {png, 20, 18, 0, 1, 32}}, false), add(10));
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.error.find("PNG"), std::string::npos) << out.error;
    EXPECT_EQ(out.out.size(), 0u);
#endif
}

// ---- Telling the format -------------------------------------------------------------

// The codec the list picks for in, or null where it refused naming the format.
const tessel_internal::format_codec *told(const std::string &in, std::string *error)
{
    FILE *stream = fmemopen(const_cast<char *>(in.data()), in.size(), "rb");
    unsigned char start[32];
    size_t got = 0;
    const tessel_internal::format_codec *codec = nullptr;
    std::jmp_buf failed;
    img_error_jump_to(&failed);
    // setjmp returns 0 at first and something else when the library reports an error by jumping
    // back here. codec is assigned only when tell_format returns, so after a jump it is still
    // null.
    if (setjmp(failed) == 0) {
        codec = tessel_internal::tell_format(stream, start, sizeof start, &got);
    } else {
        *error = img_last_error();
    }
    // Has to be cleared before the function returns, because failed is a local and a later jump to
    // it would land in a frame that is gone.
    img_error_jump_to(nullptr);
    std::fclose(stream);
    return codec;
}

TEST(Formats, NoBoxOfAnySizeIsTakenForAnIconAndEveryIconIsOne)
{
    // ftyp boxes of 256 and 512 bytes start as an icon and a cursor do.
    for (uint32_t size : {0x100u, 0x200u, 0x1000u, 0x10000u, 0x01000000u}) {
        for (const char *brand : {"heic", "avif", "mif1", "jxl ", "jp2 "}) {
            // The string holds 64 bytes at most although the box claims more, so the format has to
            // be told from the start alone.
            std::string box(size < 64 ? size : 64, '\0');
            for (int i = 0; i < 4; i++) {
                // A box size is stored highest byte first: 0x100 gives 00 00 01 00, the first four
                // bytes of an icon, and 0x200 gives 00 00 02 00, those of a cursor.
                box[static_cast<size_t>(i)] = static_cast<char>(size >> (8 * (3 - i)));
            }
            box.replace(4, 8, std::string("ftyp") + brand);
            std::string error;
            const tessel_internal::format_codec *codec = told(box, &error);
            // A null codec passes here too: a build without a codec for the brand may refuse the
            // input, as long as it does not take it for an icon.
            EXPECT_NE(codec, &tessel_internal::ico_codec) << size << " " << brand << ": " << error;
            if (std::string(brand) == "heic" || std::string(brand) == "avif" || std::string(brand) == "mif1") {
                EXPECT_TRUE(codec != nullptr ? codec == tessel_internal::codec_for(IMG_FORMAT_HEIF)
                                             : error.find("HEIF") != std::string::npos)
                    << size << " " << brand << ": " << error;
            }
        }
    }
    for (uint32_t count : {1u, 2u, 255u}) {
        for (char type : {'\1', '\2'}) {
            // The 6 bytes of an icon's header and 26 zeros make 32, as many as told has room for.
            // The first literal is given its length because it would otherwise end at its first
            // zero byte.
            std::string icon = std::string("\0\0", 2) + type + '\0' + static_cast<char>(count) + '\0' + std::string(26, '\0');
            std::string error;
            EXPECT_EQ(told(icon, &error), &tessel_internal::ico_codec) << count << " " << error;
        }
    }
    std::string error;
    // The two letters alone are enough to be told as a BMP, even with nothing after them.
    EXPECT_EQ(told("BM", &error), &tessel_internal::bmp_codec) << error;
}

}  // namespace
