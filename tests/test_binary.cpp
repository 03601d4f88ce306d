// Runs the built tonecalc as a user's pipeline would and checks what comes
// out: the image on standard output, one message on standard error, the
// exit status.
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

enum output_target { OUTPUT_CAPTURED, OUTPUT_DEV_FULL, OUTPUT_CLOSED };

struct run_result {
    int status;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string temp_path(const char *name)
{
    return ::testing::TempDir() + "tonecalc_" + std::to_string(getpid()) + "_" + name;
}

run_result run(const std::vector<std::string> &args, const std::string &input = "",
               output_target target = OUTPUT_CAPTURED)
{
    std::string in_path = temp_path("stdin");
    std::string out_path = temp_path("stdout");
    std::string err_path = temp_path("stderr");
    write_file(in_path, input);
    pid_t child = fork();
    if (child == 0) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(TONECALC_BINARY));
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        dup2(open(in_path.c_str(), O_RDONLY), 0);
        dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        if (target == OUTPUT_CLOSED) {
            close(1);
        } else {
            const char *out = target == OUTPUT_DEV_FULL ? "/dev/full" : out_path.c_str();
            dup2(open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    run_result result;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = target == OUTPUT_CAPTURED ? read_file(out_path) : "";
    result.err = read_file(err_path);
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return result;
}

void expect_failure(const run_result &r, const std::string &message, const std::string &what)
{
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, "tonecalc: " + message + "\n") << what;
    EXPECT_EQ(r.out, "") << what;
}

std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

const std::string gray = "P2\n3 2\n255\n0 100 250\n5 1 3\n";

struct message_case {
    std::vector<std::string> args;
    std::string message;
};

TEST(CommandLine, EachBadCommandLineGetsItsMessageBeforeTheInputIsRead)
{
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
        expect_failure(run(c.args, gray), c.message, what);
    }
}

TEST(CommandLine, EverySpellingOfAnOptionGivesTheSameRun)
{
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
    EXPECT_EQ(run({"-adder", "-10"}, gray).out, "P2\n3 2\n255\n0 90 240\n0 0 0\n");
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput)
{
    for (const char *option : {"-help", "--help"}) {
        run_result r = run({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Usage: tonecalc"), std::string::npos);
        EXPECT_NE(r.out.find("-subtractor N"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    run_result r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("tonecalc ", 0), 0u);
}

TEST(Input, FileStandardInputAndDashGiveTheSameImage)
{
    std::string path = temp_path("input.pgm");
    write_file(path, gray);
    const std::string expected = "P2\n3 2\n255\n10 110 255\n15 11 13\n";
    EXPECT_EQ(run({"-adder", "10", path}).out, expected);
    EXPECT_EQ(run({"-adder", "10"}, gray).out, expected);
    EXPECT_EQ(run({"-adder", "10", "-"}, gray).out, expected);
    std::remove(path.c_str());
}

struct image_case {
    const char *what;
    std::vector<std::string> args;
    std::string in;
    std::string out;
};

TEST(Images, EachEncodingGivesItsKnownResult)
{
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
    };
    for (const image_case &c : cases) {
        run_result r = run(c.args, c.in);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

// An image in the form tonecalc writes it: header without comments, plain
// rows starting a line, plain lines of at most 70 characters.
std::string canonical_image(int format, int width, int height, int depth, int maxval, const char *tuple_type)
{
    std::mt19937 random(static_cast<unsigned>(format * 100000 + maxval));
    std::string out = "P" + std::to_string(format) + "\n";
    if (format == 7) {
        out += "WIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
               std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + tuple_type +
               "\nENDHDR\n";
    } else {
        out += std::to_string(width) + " " + std::to_string(height) + "\n";
        if (format != 1 && format != 4) {
            out += std::to_string(maxval) + "\n";
        }
    }
    for (int y = 0; y < height; y++) {
        std::string line;
        int bits = 0;
        int bit_count = 0;
        for (int i = 0; i < width * depth; i++) {
            int v = static_cast<int>(random() % static_cast<unsigned>(maxval + 1));
            if (format == 4) {
                bits = bits << 1 | v;
                if (++bit_count == 8 || i == width - 1) {
                    out.push_back(static_cast<char>(bits << (8 - bit_count)));
                    bits = bit_count = 0;
                }
            } else if (format <= 3) {
                std::string token = std::to_string(v);
                if (format != 1 && !line.empty()) {
                    token.insert(token.begin(), ' ');
                }
                if (line.size() + token.size() > 70) {
                    out += line + "\n";
                    line = std::to_string(v);
                } else {
                    line += token;
                }
            } else if (maxval > 255) {
                out.push_back(static_cast<char>(v >> 8));
                out.push_back(static_cast<char>(v & 0xff));
            } else {
                out.push_back(static_cast<char>(v));
            }
        }
        if (format <= 3) {
            out += line + "\n";
        }
    }
    return out;
}

TEST(Images, IdentityRunsKeepEveryEncodingByteForByte)
{
    struct identity_case {
        int format, depth, maxval;
    };
    const identity_case cases[] = {{1, 1, 1},     {2, 1, 255}, {2, 1, 65535}, {3, 3, 1000}, {4, 1, 1},
                                   {5, 1, 255},   {5, 1, 65535}, {6, 3, 255}, {6, 3, 256},  {7, 4, 255},
                                   {7, 2, 65535}, {7, 1, 1}};
    for (const identity_case &c : cases) {
        std::string image = canonical_image(c.format, 37, 3, c.depth, c.maxval, "RGB_ALPHA");
        for (const std::vector<std::string> &args : {std::vector<std::string>{"-multiplier", "1"},
                                                     std::vector<std::string>{"-adder", "0"}}) {
            run_result r = run(args, image);
            EXPECT_EQ(r.status, 0) << "P" << c.format << " maxval " << c.maxval << " " << args[0];
            EXPECT_TRUE(r.out == image) << "P" << c.format << " maxval " << c.maxval << " " << args[0];
        }
    }
}

TEST(Failures, DamagedInputEndsWithOneMessageAfterTheCompleteRows)
{
    const std::string header = "P6\n2 3\n255\n";
    const std::string row = bytes({1, 2, 3, 4, 5, 6});
    run_result r = run({"-adder", "0"}, header + row + bytes({7, 8}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tonecalc: The input ends early, in row 2 of 3\n");
    EXPECT_EQ(r.out, header + row);

    struct damaged_case {
        const char *what;
        std::string in;
        std::string message;
        std::string out;  // what reached standard output before the fault
    };
    const damaged_case bad[] = {
        {"empty", "", "The input is empty", ""},
        {"not an image", "GIF89a", "The input is not a P1 to P7 image: it starts with the bytes 0x47 0x49", ""},
        {"negative width", "P5 -3 2 255 ", "The width in the header is not a decimal number", ""},
        {"width 2^31", "P5 2147483648 2 255 ", "The width in the header is out of range (0 to 2147483647)", ""},
        {"maxval 0", "P2 1 1 0 0", "The maxval in the header is out of range (1 to 65535)", ""},
        {"maxval 65536", "P2 1 1 65536 0", "The maxval in the header is out of range (1 to 65535)", ""},
        {"header cut short", "P3 1 1", "The header ends before the maxval", ""},
        {"P7 without depth", "P7\nWIDTH 1\nHEIGHT 1\nMAXVAL 255\nENDHDR\nx", "The P7 header has no DEPTH", ""},
        {"P7 repeated width", "P7\nWIDTH 1\nWIDTH 1\n", "The P7 header has WIDTH twice", ""},
        {"P7 unknown keyword", "P7\nCOLORS 3\n", "The P7 header has an unknown keyword 'COLORS'", ""},
        {"P7 without ENDHDR", "P7\nWIDTH 1\n", "The P7 header ends before ENDHDR", ""},
        {"plain letter", "P2 2 1 255 1 a", "The input has 'a' where a sample (a decimal number) belongs, in row 1 of 1", "P2\n2 1\n255\n"},
        {"plain sign", "P2 2 1 255 1 -1", "The input has '-' where a sample (a decimal number) belongs, in row 1 of 1", "P2\n2 1\n255\n"},
        {"plain above 32 bits", "P2 1 1 255 4294967296", "The input has a sample that does not fit in 32 bits, in row 1 of 1", "P2\n1 1\n255\n"},
        {"bitmap digit", "P1 2 1 0 2", "The input has '2' where a bitmap pixel (0 or 1) belongs, in row 1 of 1", "P1\n2 1\n"},
        {"row too large", "P7\nWIDTH 2147483647\nHEIGHT 1\nDEPTH 2147483647\nMAXVAL 255\nENDHDR\n",
         "A row of 2147483647 pixels of 2147483647 samples needs more memory than the 1024 MiB allowed for one row", ""},
    };
    for (const damaged_case &c : bad) {
        run_result r = run({"-adder", "0"}, c.in);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "tonecalc: " + c.message + "\n") << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

TEST(Failures, OutputThatCannotBeWrittenNeverEndsWithSuccess)
{
    const std::string image = canonical_image(6, 64, 64, 3, 255, "");
    run_result full = run({"-adder", "1"}, image, OUTPUT_DEV_FULL);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "tonecalc: Cannot write the output: No space left on device\n");
    // A header alone stays in the buffer until the close, which must check it.
    run_result header_only = run({"-adder", "1"}, "P5 3 0 255\n", OUTPUT_DEV_FULL);
    EXPECT_EQ(header_only.status, 1);
    EXPECT_EQ(header_only.err, "tonecalc: Cannot write the output: No space left on device\n");
    run_result closed = run({"-adder", "1"}, image, OUTPUT_CLOSED);
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "tonecalc: Cannot write the output: Bad file descriptor\n");
    run_result help = run({"--help"}, "", OUTPUT_DEV_FULL);
    EXPECT_EQ(help.status, 1);
}

}  // namespace
