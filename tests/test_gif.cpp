// GIF through the library as tonecalc's main drives it, checked against
// giflib's own reading of input and output and against the input's bytes.
#include "filter_in_memory.h"
#include "gif_fixture.h"
#include "tessel/tessel.h"
#include "tonecalc/tonecalc.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace gif_fixture;

// The output the rule promises: the input's bytes, each table entry that a
// pixel uses through the operation, the unused ones as they were.
std::string expected(const std::string &in, filter_settings settings)
{
    // Works on the file's bytes instead of writing a new GIF: the copy in out changes only at
    // color table entries, so comparing it whole also holds the library to the input's block
    // order, frame data and every other byte.
    byte_map map = map_of(settings);
    decoded d = decode(in);
    std::vector<table_place> places = tables(in);
    std::string out = in;
    // A negative t.frame marks the table shared by the frames without one of their own. Its used
    // set is therefore the union over those frames, while a frame's own table counts that frame's
    // pixels alone.
    for (const table_place &t : places) {
        std::set<int> used;
        for (size_t f = 0; f < d.frames.size(); f++) {
            if (static_cast<int>(f) == t.frame || (t.frame < 0 && !d.frames[f].own_table)) {
                used.insert(d.frames[f].indices.begin(), d.frames[f].indices.end());
            }
        }
        // The set holds each index once however many pixels use it, and samples are read from in,
        // not out, so no entry goes through the map twice.
        for (int i : used) {
            for (size_t k = 0; k < 3; k++) {
                // Entries are 3 bytes each: with a table at offset 13, index 5 has its samples at
                // 28, 29 and 30.
                size_t at = t.offset + 3 * static_cast<size_t>(i) + k;
                out[at] = static_cast<char>(map.of[static_cast<uint8_t>(in[at])]);
            }
        }
    }
    return out;
}

// Later tests pick entries by position, kinds[3] for its four frames and kinds[4] for the trailer
// cases, so a new kind belongs at the end.
const recipe kinds[] = {
    {40, 30, 8, {{40, 30, 0, 0, 0}}},
    {48, 32, 7, {{48, 32, 0, 0, 0, true}}},
    {24, 16, 1, {{24, 16, 0, 0, 0, false, 1}}},
    {64, 48, 5,
     {{64, 48, 0, 0, 0, false, -1, 10, 1}, {30, 20, 4, 6, 6, true, 3, 20, 2}, {64, 48, 0, 0, 0, false, 0, 5, 3},
      {10, 40, 50, 8, 3, false, 7, 7}},
     true},
    {33, 21, 0, {{33, 21, 0, 0, 4}, {20, 21, 13, 0, 8, true, 255}}},
};

TEST(Gif, EveryKindKeepsItsIndicesBlocksAndDataWithTheTablesTransformed)
{
    for (filter_settings settings : {multiply(1.3f), add(-40), multiply(1.0f)}) {
        for (const recipe &r : kinds) {
            std::string in = make(r);
            filtered out = filter(in, settings);
            ASSERT_TRUE(out.ok) << out.error;
            // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not both
            // binary files.
            EXPECT_TRUE(out.out == expected(in, settings))
                << r.frames.size() << " frames, global " << r.global_bits << ": " << out.out.size() << " bytes of "
                << in.size();
        }
    }
}

// Blocks after the last frame are kept, and a file that ends after a
// complete block without its trailer is read as if it had one and written
// with it.
TEST(Gif, BlocksAfterTheLastFrameAndAMissingTrailer)
{
    const std::string in = make(kinds[4]);
    ASSERT_EQ(in.back(), ';');
    // Drops the one-byte trailer, so each ending below can put its own bytes after the last frame.
    const std::string frames = in.substr(0, in.size() - 1);
    // The length is given because the literal ends in a zero byte that belongs to the block:
    // introducer, label, count 5, five letters and terminator make 9.
    const std::string comment("!\xfe\x05hello\x00", 9);
    struct ending {
        const char *what;
        std::string file;
        std::string whole;  // the same with its trailer
    };
    const ending endings[] = {
        {"a comment before the trailer", frames + comment + ";", frames + comment + ";"},
        {"no trailer after the last frame", frames, in},
        {"no trailer after a comment", frames + comment, frames + comment + ";"},
    };
    for (const ending &e : endings) {
        filtered out = filter(e.file, add(25));
        ASSERT_TRUE(out.ok) << e.what << ": " << out.error;
        // The expectation is built from whole, not file, so the output must gain the trailer where
        // the input had none.
        EXPECT_TRUE(out.out == expected(e.whole, add(25))) << e.what << ": " << out.out.size() << " bytes";
    }
}

TEST(Gif, AFileAndAPipeGiveTheSameBytes)
{
    std::string in = make(kinds[3]);
    // The process id keeps test processes running at the same time off each other's file.
    std::string path = testing::TempDir() + "tessel_gif_" + std::to_string(getpid()) + ".gif";
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(in.data(), 1, in.size(), file);
    std::fclose(file);
    // Read from the file itself: the library opens it as tonecalc would.
    filtered from_file = filter_file(path, add(25));
    // Removed before the assertion, which would leave the function on failure and the file behind.
    std::remove(path.c_str());
    ASSERT_TRUE(from_file.ok) << from_file.error;
    EXPECT_TRUE(from_file.out == expected(in, add(25)));
    EXPECT_TRUE(filter(in, add(25)).out == from_file.out);
}

TEST(Gif, RowsWrittenAfterEveryRowIsReadComeOutTheSame)
{
    std::string in = make(kinds[3]);
    FILE *input = fmemopen(const_cast<char *>(in.data()), in.size(), "rb");
    img_desc desc;
    img_read_header(input, &desc, sizeof desc);
    std::vector<img_row> rows;
    // Every row is read into its own buffer before the output header is written, so writing cannot
    // lean on the reader standing at the matching row.
    for (int32_t y = 0; y < desc.height; y++) {
        rows.push_back(img_alloc_row(&desc));
        img_read_row(&desc, rows.back());
    }
    char *text = nullptr;
    size_t size = 0;
    FILE *output = open_memstream(&text, &size);
    // The copy carries over the input's stream and its count of rows done; both are reset before
    // the header is written.
    img_desc out_desc = desc;
    out_desc.stream = output;
    out_desc.rows_done = 0;
    img_write_header(&out_desc);
    img_row out_row = img_alloc_row(&out_desc);
    for (img_row row : rows) {
        transform_row(multiply(0.7f), desc, out_desc, row, out_row);
        img_write_row(&out_desc, out_row);
        img_free_row(row);
    }
    img_free_row(out_row);
    img_close(input);
    img_close(output);
    // open_memstream brings text and size up to date on a flush or close, so they are read after
    // img_close(output). The size is passed because the GIF holds zero bytes, and the buffer is
    // the caller's to free.
    std::string out(text, size);
    std::free(text);
    EXPECT_TRUE(out == expected(in, multiply(0.7f)));
}

// A caller's change that is not the same for every pixel of a color.
int32_t first_row_of_frame_2 = 0;
// The row callbacks have no parameter for the frame's place, so the test sets these two before
// filtering. Rows count on through the frames: in kinds[3], heights 48 and 20 put frame 2 at rows
// 68 to 115.
int32_t frame_2_rows = 0;

void mark_one_pixel(const img_desc *, img_row row, int32_t y)
{
    if (y == first_row_of_frame_2 + 3) {
        row[2][0] = 1;
        row[2][1] = 2;
        row[2][2] = 3;
    }
}

// Every pixel of frame 2 whose index is 0 another color, the same for all.
void recolor_index_0(const img_desc *, img_row row, int32_t y)
{
    if (y >= first_row_of_frame_2 && y < first_row_of_frame_2 + frame_2_rows) {
        static const img_sample mark[3] = {200, 100, 50};
        // Decoded once, on the first call, from the same recipe the test filters; the indices
        // would not match the rows of another input.
        static const decoded d = decode(make(kinds[3]));
        const decoded_frame &f = d.frames[2];
        for (int x = 0; x < f.width; x++) {
            if (f.indices[static_cast<size_t>(y - first_row_of_frame_2) * f.width + x] == 0) {
                std::copy(mark, mark + 3, row[x]);
            }
        }
    }
}

// Red is the column and green the row, so the 64 x 48 pixels of frame 2 take 3072 different
// colors, far past the 256 a table can hold.
void every_pixel_its_own(const img_desc *, img_row row, int32_t y)
{
    if (y >= first_row_of_frame_2 && y < first_row_of_frame_2 + frame_2_rows) {
        for (int x = 0; x < 64; x++) {
            row[x][0] = static_cast<img_sample>(x);
            row[x][1] = static_cast<img_sample>(y);
        }
    }
}

// The colors a decoded frame shows, 3 bytes a pixel.
std::vector<uint8_t> colors_of(const decoded_frame &f)
{
    // Looks indices up in the frame's table, so two codings can be compared by what they show even
    // when their indices differ. Index 5 appends bytes 15 to 17.
    std::vector<uint8_t> c;
    for (uint8_t i : f.indices) {
        c.insert(c.end(), f.table.begin() + 3 * i, f.table.begin() + 3 * i + 3);
    }
    return c;
}

TEST(Gif, AChangeThatSplitsAColorCodesThatFrameAgainAndLosesNoPixel)
{
    const recipe &r = kinds[3];
    std::string in = make(r);
    decoded source = decode(in);
    first_row_of_frame_2 = r.frames[0].height + r.frames[1].height;
    frame_2_rows = r.frames[2].height;
    byte_map map = map_of(multiply(1.2f));
    for (row_change change : {mark_one_pixel, recolor_index_0}) {
        filtered out = filter_with(in, multiply(1.2f), change);
        ASSERT_TRUE(out.ok) << out.error;
        decoded d = decode(out.out);
        ASSERT_EQ(d.frames.size(), source.frames.size());
        for (size_t i = 0; i < d.frames.size(); i++) {
            std::vector<uint8_t> want = colors_of(source.frames[i]);
            // The operation goes first and the marks below overwrite its result: a callback's
            // change acts on samples already transformed and must come out exactly as set.
            for (uint8_t &v : want) {
                v = map.of[v];
            }
            const decoded_frame &f = d.frames[i];
            if (i == 2) {
                for (int y = 0; y < f.height; y++) {
                    for (int x = 0; x < f.width; x++) {
                        size_t p = static_cast<size_t>(y) * f.width + x;
                        // Picks the pixels the callback changed: one at row 3, column 2, which is
                        // p = 3 * 64 + 2 = 194 and bytes 582 to 584 of want, or each pixel whose
                        // source index is 0.
                        if (change == mark_one_pixel ? (y == 3 && x == 2) : source.frames[2].indices[p] == 0) {
                            const uint8_t mark[2][3] = {{1, 2, 3}, {200, 100, 50}};
                            std::copy(mark[change == mark_one_pixel ? 0 : 1], mark[change == mark_one_pixel ? 0 : 1] + 3,
                                      want.begin() + 3 * p);
                        }
                    }
                }
                // The changed frame needs a table of its own, since new colors in a shared one
                // could alter what other frames show.
                EXPECT_TRUE(f.own_table);
                // A split color is coded again; a color changed alike keeps its indices.
                EXPECT_EQ(f.indices == source.frames[2].indices, change == recolor_index_0);
            } else {
                // The other frames keep their indices, so a change in one frame does not have them
                // coded again.
                EXPECT_TRUE(f.indices == source.frames[i].indices) << "frame " << i;
            }
            EXPECT_TRUE(colors_of(f) == want) << "frame " << i;
            EXPECT_EQ(f.x, source.frames[i].x);
            EXPECT_EQ(f.interlaced, source.frames[i].interlaced);
        }
    }
    filtered full = filter_with(in, multiply(1.2f), every_pixel_its_own);
    EXPECT_FALSE(full.ok);
    // The message counts frames from 1, so index 2 is its frame 3.
    EXPECT_EQ(full.error,
              "Cannot write the GIF output: frame 3 comes out in more than 256 colors, which a GIF frame cannot hold");
}

}  // namespace
