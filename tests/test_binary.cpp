// Runs the built tonecalc as a user's pipeline would and checks what comes
// out: the image on standard output, one message on standard error, the
// exit status.
#include "run_tonecalc.h"
#if defined(TESSEL_WITH_TIFF)
#include "tiff_fixture.h"
#endif
#if defined(TESSEL_WITH_JPEG)
#include "jpeg_fixture.h"
#endif
#if defined(TESSEL_WITH_PNG)
#include "png_fixture.h"
#include <png.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace run_tonecalc;

// Small enough to work out by hand, with samples near both ends of the range, so that adding and
// subtracting run into 0 and 255.
const std::string gray = "P2\n3 2\n255\n0 100 250\n5 1 3\n";

// The message is given without the "tonecalc: " before it and the newline after it, which
// expect_failure adds.
struct message_case {
    std::vector<std::string> args;
    std::string message;
};

TEST(CommandLine, EachBadCommandLineGetsItsMessageBeforeTheInputIsRead)
{
    // Some lines hold several faults and so fix the order of the checks: with "-multiplier -2
    // -adder 1 a b" the second operation is reported, not the negative value or the two files, and
    // with "-multiplier -2 a b" the negative value comes before the file count. 1e39 is a valid
    // number but lies above the largest 32-bit float, about 3.4e38, so it gets the range message
    // and not the one for text that is no number.
    const message_case cases[] = {
        {{}, "You must specify one of -multiplier, -divisor, -adder, -subtractor, -min, or -max"},
        {{"-verbose"}, "You must specify one of -multiplier, -divisor, -adder, -subtractor, -min, or -max"},
        {{"-multiplier", "-2", "-adder", "1", "a", "b"},
         "You may specify at most one of -multiplier, -divisor,-adder, -subtractor, -min, and -max"},
        {{"-adder", "1", "-adder", "2"},
         "You may specify at most one of -multiplier, -divisor,-adder, -subtractor, -min, and -max"},
        {{"-multiplier", "-2", "a", "b"}, "Multiplier must be nonnegative.  You specified -2.000000"},
        {{"-divisor", "-0.5"}, "Divisor must be nonnegative.  You specified -0.500000"},
        {{"-adder", "1", "a", "b"}, "Too many arguments (2).  File spec is the only argument."},
        {{"-m", "1"}, "Option '-m' is ambiguous: it could be -multiplier, -min, -max"},
        {{"-foo"}, "Unknown option '-foo'"},
        {{"--foo=3"}, "Unknown option '--foo'"},
        {{"-multiplier"}, "Option -multiplier needs a value"},
        {{"-verbose=1"}, "Option -verbose takes no value"},
        {{"-multiplier", "abc"}, "The value 'abc' for option -multiplier is not a number"},
        {{"-mult="}, "The value '' for option -multiplier is not a number"},
        {{"-multiplier", "1.5x"}, "The value '1.5x' for option -multiplier is not a number"},
        {{"-multiplier", "nan"}, "The value 'nan' for option -multiplier is not a number"},
        {{"-multiplier", "inf"}, "The value 'inf' for option -multiplier is not a number"},
        {{"-multiplier", "0x10"}, "The value '0x10' for option -multiplier is not a number"},
        {{"-multiplier", "1e39"}, "The value '1e39' for option -multiplier is out of range for a 32-bit float"},
        {{"--adder", "1.5"}, "The value '1.5' for option --adder is not a whole number"},
        {{"-adder", "2147483648"},
         "The value '2147483648' for option -adder is out of range (-2147483648 to 2147483647)"},
        {{"-subtractor", "-2147483649"},
         "The value '-2147483649' for option -subtractor is out of range (-2147483648 to 2147483647)"},
        {{"-min", "-1"}, "The value '-1' for option -min is not a whole number of 0 or more"},
        {{"-max", "4294967296"}, "The value '4294967296' for option -max is out of range (0 to 4294967295)"},
        {{"-adder", "1", "no-such-file.pgm"}, "Cannot open 'no-such-file.pgm': No such file or directory"},
        {{"-adder", "1", "/"}, "Cannot open '/': Is a directory"},
    };
    for (const message_case &c : cases) {
        std::string what = "args:";
        for (const std::string &a : c.args) {
            what += " [" + a + "]";
        }
        // The image on standard input is a good one, so a failure can come only from the
        // arguments.
        expect_failure(run(c.args, gray), c.message, what);
    }
}

TEST(CommandLine, EverySpellingOfAnOptionGivesTheSameRun)
{
    // Halves round up here: 5 becomes 2.5 and then 3, 1 becomes 0.5 and then 1, and 3 becomes 1.5
    // and then 2. Dividing by 2 has to agree with multiplying by 0.5.
    const std::string expected = "P2\n3 2\n255\n0 50 125\n3 1 2\n";
    const std::vector<std::vector<std::string>> spellings = {
        {"-multiplier", "0.5"},   {"-multiplier=0.5"}, {"--multiplier", "0.5"}, {"--multiplier=.5"},
        {"-mult", "5e-1"},        {"-divisor", "2"},   {"-multiplier", "0.5", "-verbose"},
        {"-verbose", "-mult", "0.5", "-"}, {"-multiplier", "0.5", "--", "-"},
    };
    for (const auto &args : spellings) {
        run_result r = run(args, gray);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, expected) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
    // An exact name wins over the longer one it begins; a value may start with '-'.
    EXPECT_EQ(run({"-min", "4"}, gray).out, "P2\n3 2\n255\n4 100 250\n5 4 4\n");
    // The second row, 5 1 3, would fall below zero and stops at 0.
    EXPECT_EQ(run({"-adder", "-10"}, gray).out, "P2\n3 2\n255\n0 90 240\n0 0 0\n");
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput)
{
    for (const char *option : {"-help", "--help"}) {
        run_result r = run({option});
        EXPECT_EQ(r.status, 0);
        // Fragments are looked for, not the whole text, so the wording of the help can change
        // without touching this test.
        EXPECT_NE(r.out.find("Usage: tonecalc"), std::string::npos);
        EXPECT_NE(r.out.find("-subtractor N"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    run_result r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    // rfind from position 0 can match only at the very start, so this checks what the output
    // begins with and leaves the version itself open.
    EXPECT_EQ(r.out.rfind("tonecalc ", 0), 0u);
}

TEST(Input, FileStandardInputAndDashGiveTheSameImage)
{
    std::string path = temp_path("input.pgm");
    write_file(path, gray);
    const std::string expected = "P2\n3 2\n255\n10 110 255\n15 11 13\n";
    // Standard input is empty in this run, so the image can come only from the named file. 250 +
    // 10 stops at the maxval, 255.
    EXPECT_EQ(run({"-adder", "10", path}).out, expected);
    EXPECT_EQ(run({"-adder", "10"}, gray).out, expected);
    EXPECT_EQ(run({"-adder", "10", "-"}, gray).out, expected);
    std::remove(path.c_str());
}

#if defined(TESSEL_WITH_PNG) && defined(TESSEL_WITH_JPEG)

// PNG and JPEG are told by their first bytes, which a pipe cannot give back.
TEST(Input, APngOrJpegFromAPipeGivesWhatItsFileGives)
{
    std::string jpeg = temp_path("input.jpg");
    write_file(jpeg, jpeg_fixture::make({40, 24, jpeg_fixture::S420, false, 90, 0, true}));
    std::vector<std::string> paths = {std::string(EXAMPLES_DIR) + "/sample.png", jpeg};
    // An animation, whose frames are learned before its first row.
    paths.push_back(temp_path("animation.png"));
    auto picture = [](int w, int h, unsigned seed) {
        return png_fixture::make({w, h, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false}, seed);
    };
    // The second frame, 10 by 8 at (5, 3), ends at column 15 and row 11 and so fits the 24 by 16
    // canvas. The empty string means there is no hidden image, so the first frame is the default
    // image too.
    write_file(paths.back(), png_fixture::make_apng({{picture(24, 16, 1), 0, 0, 1, 10, 0, 0},
                                                     {picture(10, 8, 2), 5, 3, 1, 10, 1, 1}},
                                                    "", 0));
    // A palette one, whose frames' data the output copies from the input.
    paths.push_back(temp_path("palette-animation.png"));
    auto indexed = [](int w, int h, unsigned seed) {
        return png_fixture::make({w, h, PNG_COLOR_TYPE_PALETTE, 4, false, true}, seed);
    };
    write_file(paths.back(), png_fixture::make_apng({{indexed(24, 16, 1), 0, 0, 1, 10, 0, 0},
                                                     {indexed(10, 8, 2), 5, 3, 1, 10, 1, 1}},
                                                    "", 0));
    // A phone's files of several images, which a pipe gives once.
    for (const char *kind : {"ultrahdr", "mpo", "motion", "thumbnail"}) {
        paths.push_back(temp_path((std::string(kind) + ".jpg").c_str()));
        write_file(paths.back(), jpeg_fixture::phone_file(kind));
    }
    // Tens of kilobytes whose last part is an image of type Undefined (a
    // gain map) that the MPF index lists: a pipe may give it whole in one read.
    paths.push_back(temp_path("gain-map-last.jpg"));
    std::string gain_map = jpeg_fixture::make({160, 120, jpeg_fixture::GRAY, false, 95, 0, false});
    write_file(paths.back(), jpeg_fixture::mpf_file(jpeg_fixture::make({320, 240, jpeg_fixture::S420, false, 95, 0, true}),
                                                    {}, {{gain_map, 0}}, ""));
    for (const std::string &path : paths) {
        // The file's run is the reference for the pipe's. A multiplier other than 1 makes sure the
        // samples really go through the operation.
        run_result from_file = run({"-multiplier", "1.5", path});
        EXPECT_EQ(from_file.status, 0) << path << ": " << from_file.err;
        // Without a lower bound, two empty outputs would pass as equal.
        EXPECT_GT(from_file.out.size(), 100u) << path;
        // However the pipe delivers it.
        for (size_t chunk : {size_t{1}, size_t{4096}, size_t{65536}}) {
            // In pieces of 1 byte even the few bytes that tell the format arrive in separate
            // writes; in pieces of 65536 a small file goes in with a single write.
            run_result from_pipe = run({"-multiplier", "1.5"}, read_file(path), OUTPUT_CAPTURED, chunk);
            EXPECT_EQ(from_pipe.status, 0) << path << " in pieces of " << chunk << ": " << from_pipe.err;
            // Compared inside EXPECT_TRUE so that a failure does not print the binary data.
            EXPECT_TRUE(from_pipe.out == from_file.out) << path << " in pieces of " << chunk;
        }
    }
    // Starts at 1 because paths[0] is the sample in the examples folder, which must stay; the
    // others were written by this test.
    for (size_t i = 1; i < paths.size(); i++) {
        std::remove(paths[i].c_str());
    }
}

#endif

#if defined(TESSEL_WITH_TIFF)

// libtiff seeks in what it reads and reads back what it writes: a file is
// used as it is and written in place, a pipe goes through temporary files.
// Either way, every page comes out, and the same bytes.
TEST(Input, ATiffOfSeveralPagesFromAndToAPipeGivesWhatItsFilesGive)
{
    using tiff_fixture::page;
    const page p = {30, 20, 16, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2, PLANARCONFIG_CONTIG, 0, 8};
    // The middle page has a size of its own, so pages that were swapped or repeated would show.
    page small = p;
    small.width = 15;
    small.height = 10;
    std::string in = temp_path("pages.tif");
    std::string out = temp_path("pages-out.tif");
    write_file(in, tiff_fixture::make({p, small, p}, true, false, 4));
    run_result from_file = run({"-multiplier", "1.5", in});
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    // run always sends standard output to a file or device, so a shell pipeline is used to make
    // both ends pipes. Its status is that of the last cat; a failure of tonecalc itself shows in
    // the comparison of the bytes below.
    std::string command = "cat '" + in + "' | '" + TONECALC_BINARY + "' -multiplier 1.5 | cat > '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string from_pipe = read_file(out);
    EXPECT_TRUE(from_pipe == from_file.out);
    // Equal bytes alone would not show a page lost in both runs, so the pages are counted as well.
    std::vector<tiff_fixture::decoded_page> pages = tiff_fixture::decode(from_pipe);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[1].layout.width, 15);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

#endif

// in and out are whole files, header included, so the form of the output is checked along with its
// samples.
struct image_case {
    const char *what;
    std::vector<std::string> args;
    std::string in;
    std::string out;
};

// The numbers show the rounding and the limits. With 0.7, 5 gives 3 and 255 gives 178, not 4 and
// 179, because the nearest 32-bit float lies just below 0.7 and the products just below 3.5 and
// 178.5. At 16 bits 0x03e8 is 1000 and becomes 2000, 0x07d0, while 65000 + 1000 stops at 65535.
TEST(Images, EachEncodingGivesItsKnownResult)
{
    // In P1 and P4 a 1 bit is black, which is sample 0: "-max 0" therefore turns all bits to 1 and
    // "-min 1" all to 0. Ten P4 pixels take two bytes, so an all-black row is 0xff 0xc0 with six
    // unused bits at zero. In P7 the operation reaches alpha too: "-max 100" takes 255 down to 100
    // in the last sample. Several TUPLTYPE lines come out as one, joined by a space.
    const image_case cases[] = {
        {"P1 with comments and packed pixels", {"-min", "1"},
         "P1\n# a comment\n4 2\n0 1 1 0\n1001", "P1\n4 2\n0000\n0000\n"},
        {"P1 black stays, white turns black", {"-max", "0"}, "P1 4 1 0110", "P1\n4 1\n1111\n"},
        {"P2", {"-adder", "10"}, "P2\n3 1\n255\n0 100 250\n", "P2\n3 1\n255\n10 110 255\n"},
        {"P2 multiplier 0.7", {"-multiplier", "0.7"}, "P2 3 1 255 5 1 255", "P2\n3 1\n255\n3 1 178\n"},
        {"P3 above 255", {"-multiplier", "1.5"}, "P3\n2 1\n1000\n0 500 1000\n1 2 3\n",
         "P3\n2 1\n1000\n0 750 1000 2 3 5\n"},
        {"P4, unused bits ignored", {"-max", "0"}, "P4\n10 2\n" + bytes({0x5a, 0x3f, 0x00, 0x40}),
         "P4\n10 2\n" + bytes({0xff, 0xc0, 0xff, 0xc0})},
        {"P4 inverted by a subtractor", {"-subtractor", "-1"}, "P4\n10 1\n" + bytes({0xff, 0xff}),
         "P4\n10 1\n" + bytes({0x00, 0x00})},
        {"P5", {"-multiplier", "0.7"}, "P5\n4 1\n255\n" + bytes({0, 5, 100, 255}),
         "P5\n4 1\n255\n" + bytes({0, 3, 70, 178})},
        {"P5 at 16 bits", {"-adder", "1000"}, "P5\n3 1\n65535\n" + bytes({0, 0, 3, 0xe8, 0xfd, 0xe8}),
         "P5\n3 1\n65535\n" + bytes({3, 0xe8, 7, 0xd0, 0xff, 0xff})},
        {"P6", {"-subtractor", "10"}, "P6\n2 1\n255\n" + bytes({5, 10, 20, 200, 255, 0}),
         "P6\n2 1\n255\n" + bytes({0, 0, 10, 190, 245, 0})},
        {"P6 with a damaged sample above maxval", {"-adder", "0"}, "P6\n1 1\n100\n" + bytes({50, 101, 255}),
         "P6\n1 1\n100\n" + bytes({50, 100, 100})},
        {"P7 with comments, any keyword order, two tuple types", {"-max", "100"},
         "P7\n# made by hand\nMAXVAL 255\n  DEPTH 2\nTUPLTYPE GRAYSCALE\nWIDTH 2\n\nHEIGHT 1\n"
         "TUPLTYPE _ALPHA\nENDHDR\n" + bytes({50, 150, 100, 255}),
         "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE _ALPHA\nENDHDR\n" +
             bytes({50, 100, 100, 100})},
        {"P7 without a tuple type", {"-min", "1"}, "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nENDHDR\n" +
             bytes({0}), "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nENDHDR\n" + bytes({1})},
        {"a second image after the first is ignored", {"-adder", "1"}, "P2 1 1 9 1\nP2 1 1 9 5\n",
         "P2\n1 1\n9\n2\n"},
        {"height 0 is the header alone", {"-adder", "1"}, "P6\n5 0\n255\n", "P6\n5 0\n255\n"},
        {"width 0", {"-adder", "1"}, "P5\n0 3\n255\n", "P5\n0 3\n255\n"},
        {"plain width 0 writes no empty lines", {"-adder", "1"}, "P2 0 3 255\n", "P2\n0 3\n255\n"},
    };
    for (const image_case &c : cases) {
        run_result r = run(c.args, c.in);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        // Holds for the damaged sample too: a value above the maxval is brought down to it without
        // a word.
        EXPECT_EQ(r.err, "") << c.what;
    }
}

TEST(Images, IdentityRunsKeepEveryEncodingByteForByte)
{
    struct identity_case {
        int format, depth, maxval;
    };
    // Maxval 256 is the smallest that needs two bytes a sample, and 255 the largest that needs
    // one.
    const identity_case cases[] = {{1, 1, 1},     {2, 1, 255}, {2, 1, 65535}, {3, 3, 1000}, {4, 1, 1},
                                   {5, 1, 255},   {5, 1, 65535}, {6, 3, 255}, {6, 3, 256},  {7, 4, 255},
                                   {7, 2, 65535}, {7, 1, 1}};
    for (const identity_case &c : cases) {
        // A width of 37 is no multiple of 8, so P4 rows end in a partly used byte, and it is wide
        // enough that the P2 and P3 rows with large values wrap at 70 characters. The tuple type
        // goes into P7 headers alone and does not fit depths 1 and 2, so it has to be copied
        // through as text.
        std::string image = canonical_image(c.format, 37, 3, c.depth, c.maxval, "RGB_ALPHA");
        for (const std::vector<std::string> &args : {std::vector<std::string>{"-multiplier", "1"},
                                                     std::vector<std::string>{"-adder", "0"}}) {
            run_result r = run(args, image);
            EXPECT_EQ(r.status, 0) << "P" << c.format << " maxval " << c.maxval << " " << args[0];
            EXPECT_TRUE(r.out == image) << "P" << c.format << " maxval " << c.maxval << " " << args[0];
        }
    }
}

}  // namespace
