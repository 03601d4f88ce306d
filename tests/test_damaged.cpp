// Bad input and failing output: every run ends with status 0 and a whole
// image, or with status 1, one message, and on standard output at most the
// header and the complete rows before the fault.
#include "run_tonecalc.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace run_tonecalc;

// A file whose structure lies, and the one message it must end with.
struct lie {
    // Names the case in a failing expectation's text; it never reaches tonecalc.
    std::string what;
    std::string in;
    // Held without the "tonecalc: " prefix and the final newline. expect_lies_fail adds both and
    // compares the entire error text, so a second message or an extra line fails the case.
    std::string message;
};

// Each lie, from a pipe and from a file named name: status 1, its message
// alone, and on the output never whole_end (a whole file's last marker).
[[maybe_unused]] void expect_lies_fail(const std::vector<lie> &lies, const char *name, const std::string &whole_end)
{
    // One path serves all the lies: each write_file replaces the previous content, and the file is
    // removed once after the loops. The name's extension is the caller's choice.
    std::string path = temp_path(name);
    for (const lie &l : lies) {
        write_file(path, l.in);
        for (bool pipe : {true, false}) {
            // Both routes carry the same bytes and must end with the same status and text. An
            // input whose length is not known in advance therefore has to be judged just like one
            // that can be measured and sought in.
            run_result r = pipe ? run({"-adder", "0"}, l.in, OUTPUT_CAPTURED, 65536) : run({"-adder", "0", path});
            std::string from = pipe ? " from a pipe" : " from a file";
            EXPECT_EQ(r.status, 1) << l.what << from;
            EXPECT_EQ(r.err, "tonecalc: " + l.message + "\n") << l.what << from;
            // An empty whole_end turns the marker check off. Without this guard the check would
            // always fail, because find("") returns 0 and not npos. The PNG caller passes "IEND";
            // the JPEG, GIF and JPEG 2000 callers pass "".
            if (!whole_end.empty()) {
                EXPECT_EQ(r.out.find(whole_end), std::string::npos) << l.what << from;
            }
        }
    }
    std::remove(path.c_str());
}

TEST(Failures, DamagedInputEndsWithOneMessageAfterTheCompleteRows)
{
    // The header promises 3 rows of 2 pixels of 3 samples, so a row is 6 bytes. The input holds
    // one such row and then 2 bytes, so the fault is in row 2 of 3 and the output must stop after
    // the header and the first row.
    const std::string header = "P6\n2 3\n255\n";
    const std::string row = bytes({1, 2, 3, 4, 5, 6});
    run_result r = run({"-adder", "0"}, header + row + bytes({7, 8}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tonecalc: The input ends early, in row 2 of 3\n");
    EXPECT_EQ(r.out, header + row);

    // One bad input with its exact outcome. Output is compared for equality here, so a case pins
    // both that complete parts are written and that nothing of the faulty row is.
    struct damaged_case {
        const char *what;
        std::string in;
        std::string message;
        std::string out;  // what reached standard output before the fault
    };
    // Faults in the header expect an empty output, since no header can be written until it has
    // been accepted as a whole. Faults in a plain raster expect the rewritten header alone: "P2 2
    // 1 255 1 a" gives "P2\n2 1\n255\n", and the good sample 1 is held back because its row is not
    // complete.
    const damaged_case bad[] = {
        {"empty", "", "The input is empty", ""},
        {"not an image", "<?xml version=\"1.0\"?>", "The input is not a P1 to P7, PNG, JPEG, TIFF, WebP, HEIF, GIF, JPEG XL, JPEG 2000, BMP or ICO image: it starts with the bytes 0x3c 0x3f", ""},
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
        {"height 2^31", "P5 3 2147483648 255 ", "The height in the header is out of range (0 to 2147483647)", ""},
        {"height missing", "P5 3", "The header ends before the height", ""},
        {"maxval not decimal", "P6 1 1 2x5 ", "The maxval in the header is not a decimal number", ""},
        {"P7 depth 0", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 0\nMAXVAL 255\nENDHDR\n",
         "The DEPTH value in the P7 header is out of range (1 to 2147483647)", ""},
        {"P7 width not decimal", "P7\nWIDTH -1\n", "The WIDTH value '-1' in the P7 header is not a decimal number", ""},
        {"P7 tuple type of a megabyte", "P7\nTUPLTYPE " + std::string(1 << 20, 'A') + "\n",
         "The tuple type in the P7 header is longer than 255 characters", ""},
        {"P6 row beyond memory", "P6 2147483647 1 255 ",
         "A row of 2147483647 pixels of 3 samples needs more memory than the 1024 MiB allowed for one row", ""},
        {"row too large", "P7\nWIDTH 2147483647\nHEIGHT 1\nDEPTH 2147483647\nMAXVAL 255\nENDHDR\n",
         "A row of 2147483647 pixels of 2147483647 samples needs more memory than the 1024 MiB allowed for one row", ""},
    };
    // Each case is a run of its own, fed through standard input, and EXPECT rather than ASSERT
    // lets the later cases run after one fails.
    for (const damaged_case &c : bad) {
        run_result r = run({"-adder", "0"}, c.in);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "tonecalc: " + c.message + "\n") << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

TEST(Failures, OutputThatCannotBeWrittenNeverEndsWithSuccess)
{
    // The raster is 64 x 64 x 3 = 12288 bytes, in contrast to the header-only input further down,
    // so the two runs meet the write error with very different amounts of pending output.
    const std::string image = canonical_image(6, 64, 64, 3, 255, "");
    run_result full = run({"-adder", "1"}, image, OUTPUT_DEV_FULL);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "tonecalc: Cannot write the output: No space left on device\n");
    // A header alone stays in the buffer until the close, which must check it.
    run_result header_only = run({"-adder", "1"}, "P5 3 0 255\n", OUTPUT_DEV_FULL);
    // With a height of 0 there is no row to write. The header is the entire output, so success
    // here would mean that the error of the last flush was dropped.
    EXPECT_EQ(header_only.status, 1);
    EXPECT_EQ(header_only.err, "tonecalc: Cannot write the output: No space left on device\n");
    // Here the descriptor itself is unusable rather than the device full, so the reason at the end
    // of the message changes to the system's text for a bad descriptor.
    run_result closed = run({"-adder", "1"}, image, OUTPUT_CLOSED);
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "tonecalc: Cannot write the output: Bad file descriptor\n");
    // The help text goes to standard output too, so a failed write must turn its status into 1 as
    // it does for an image. The message is left unchecked here.
    run_result help = run({"--help"}, "", OUTPUT_DEV_FULL);
    EXPECT_EQ(help.status, 1);
}

// One Netpbm variant: format is the digit after the P, depth the samples per pixel, and maxval the
// largest sample value, which also decides between one and two bytes per raw sample.
struct encoding {
    int format, depth, maxval;
};

// The raw formats appear on both sides of the step from one byte to two per sample: P5 at 255 and
// 65535, P6 at 255 and at 256, the smallest two-byte maxval, and P7 at 255 and 65535. P1 and P4
// carry maxval 1 only to fill the field, as their headers have none.
const encoding every_encoding[] = {{1, 1, 1},   {2, 1, 255},   {2, 1, 65535}, {3, 3, 1000},
                                   {4, 1, 1},   {5, 1, 255},   {5, 1, 65535}, {6, 3, 255},
                                   {6, 3, 256}, {7, 4, 255},   {7, 2, 65535}};

// Formats 1 to 3 write samples as text, and 4 to 7 write them as bytes. The two groups differ in
// what a cut can leave usable, so layout_of and the truncation test both branch on this.
bool is_plain(int format)
{
    return format <= 3;
}

// Where the raster starts, and where each row's last sample starts: a plain
// row is complete once a byte of its last sample is there.
struct layout {
    size_t header;
    // For a raw format this is the row's last byte, which is the second byte when samples take
    // two. In both groups a row therefore counts as complete exactly when its entry is less than
    // the number of bytes kept.
    std::vector<size_t> last_sample;
};

// Finds the offsets by walking the image itself for plain formats and by arithmetic for raw ones.
// It expects an image from canonical_image, with one header item per line and no comments.
layout layout_of(const std::string &image, const encoding &e, int width, int height)
{
    layout l;
    // Counts header lines: seven for P7 (magic, WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE, ENDHDR),
    // two for P1 and P4 (magic, size), and three for the rest, which add a maxval line.
    size_t lines = e.format == 7 ? 7 : e.format == 1 || e.format == 4 ? 2 : 3;
    // Runs until the last header newline has been counted, leaving l.header one past it. For
    // "P6\n3 3\n255\n" the third newline is at offset 10, so l.header becomes 11. The image must
    // hold at least that many newlines.
    for (size_t i = 0; lines > 0; i++) {
        lines -= image[i] == '\n';
        l.header = i + 1;
    }
    size_t per_row = static_cast<size_t>(width) * static_cast<size_t>(e.depth);
    // P4 packs eight pixels to a byte and pads each row to a full byte, so width 3 takes (3 + 7) /
    // 8 = 1 byte. Otherwise it is samples times bytes per sample: P6 with maxval 256 and width 3
    // takes 9 x 2 = 18.
    size_t row_bytes = e.format == 4 ? (static_cast<size_t>(width) + 7) / 8 : per_row * (e.maxval > 255 ? 2 : 1);
    size_t token = 0;
    for (size_t i = l.header; is_plain(e.format) && i < image.size(); i++) {
        // A sample starts at a character that is not blank and follows a blank. P1 is different
        // because its digits may stand side by side, so there each digit is a sample. Looking at
        // image[i - 1] is in range, as the raster starts after at least one header newline.
        bool starts = image[i] != ' ' && image[i] != '\n' &&
                      (e.format == 1 || image[i - 1] == ' ' || image[i - 1] == '\n');
        // Each per_row-th sample ends a row, counted over the whole raster and not by line breaks.
        // With width 3 and depth 3 these are samples 9, 18 and 27.
        if (starts && ++token % per_row == 0) {
            l.last_sample.push_back(i);
        }
    }
    for (int row = 0; !is_plain(e.format) && row < height; row++) {
        // The offset of the row's last byte: with a header of 11 bytes and rows of 9, the rows end
        // at 19, 28 and 37.
        l.last_sample.push_back(l.header + (row + 1) * row_bytes - 1);
    }
    return l;
}

// Cuts each small image at every length short of the full one and works out from layout_of what
// must survive. Adding 0 leaves the samples as they were, so the input itself serves as the
// expected output.
TEST(Failures, EveryTruncationOfEveryEncodingEndsAsPromised)
{
    const int width = 3;
    const int height = 3;
    for (const encoding &e : every_encoding) {
        std::string image = canonical_image(e.format, width, height, e.depth, e.maxval, "RGB_ALPHA");
        layout l = layout_of(image, e, width, height);
        // The checks below index last_sample by row, so a layout with the wrong number of rows
        // must stop the test here and not give misleading failures later.
        ASSERT_EQ(l.last_sample.size(), static_cast<size_t>(height)) << "P" << e.format;
        // cut is the number of bytes kept, from 0 (an empty input) to one less than the full size.
        // The untouched image is not among the cases.
        for (size_t cut = 0; cut < image.size(); cut++) {
            char what[64];
            std::snprintf(what, sizeof what, "P%d maxval %d cut at %zu", e.format, e.maxval, cut);
            run_result r = run({"-adder", "0"}, image.substr(0, cut));
            // Rows the cut input still holds whole: all of them means success.
            size_t rows = 0;
            // Counts complete rows from the start. With rows ending at 19, 28 and 37, a cut at 19
            // keeps none, since byte 19 is the first one lost, and a cut at 20 keeps one.
            while (rows < l.last_sample.size() && l.last_sample[rows] < cut) {
                rows++;
            }
            // A plain image can lose its final newline, or the later digits of its last sample,
            // and still hold a readable number for each sample. It is then valid input, though
            // that last value may be smaller. A raw row has no such slack, as it needs its last
            // byte.
            if (rows == static_cast<size_t>(height) && is_plain(e.format)) {
                EXPECT_EQ(r.status, 0) << what;
                EXPECT_EQ(r.err, "") << what;
                continue;
            }
            ASSERT_EQ(r.status, 1) << what;
            // Also rules out an empty error text, which the next check would let through: there
            // find gives npos, and size() - 1 wraps to the same value.
            EXPECT_EQ(r.err.rfind("tonecalc: ", 0), 0u) << what;
            // The first newline must be the last character, so there is exactly one line of
            // message.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what;
            // A cut at exactly l.header falls through to the checks below: the header is then
            // complete and must have been written, with no rows after it.
            if (cut < l.header) {
                EXPECT_EQ(r.out, "") << what;
                continue;
            }
            // The header and the whole rows, unchanged up to the last
            // sample of the last whole row, which a cut may have shortened.
            size_t same = rows == 0 ? l.header : l.last_sample[rows - 1];
            EXPECT_TRUE(r.out.compare(0, same, image, 0, same) == 0) << what;
            // Plain output has one line per row, so newlines after the header count the rows
            // written. A partly written row would show as text after the last newline, which the
            // check of the final character excludes.
            if (is_plain(e.format)) {
                size_t lines = 0;
                for (size_t i = l.header; i < r.out.size(); i++) {
                    lines += r.out[i] == '\n';
                }
                EXPECT_EQ(lines, rows) << what;
                EXPECT_EQ(r.out.back(), '\n') << what;
            } else {
                // Raw rows have no separators, so the exact size is what proves that no byte of an
                // unfinished row was written. It also covers the last byte of the last row, which
                // the comparison above stops short of.
                EXPECT_EQ(r.out.size(), rows == 0 ? l.header : l.last_sample[rows - 1] + 1) << what;
            }
        }
    }
}

TEST(Failures, AFifoIsReadLikeAPipe)
{
    std::string fifo = temp_path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string image = canonical_image(6, 40, 30, 3, 255, "");
    // Opening a FIFO for writing waits until someone opens it for reading. The writer needs its
    // own thread, because run returns only after tonecalc has finished, and writing first on this
    // thread would wait forever.
    std::thread writer([&] { write_file(fifo, image); });
    run_result r = run({"-adder", "0", fifo});
    // The thread refers to fifo and image on this stack and must end before they do; a std::thread
    // destroyed while still joinable ends the whole program.
    writer.join();
    std::remove(fifo.c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == image);
    EXPECT_EQ(r.err, "");
}

// tonecalc -adder 0 big | head -c 100: the reader quits, and the run must
// not end as a success, whether SIGPIPE ends it or a write fails.
int run_into_early_close(bool ignore_sigpipe, std::string *err)
{
    // Both paths are made before the fork, so that the child, which writes the error file, and the
    // parent, which reads it, agree on them.
    std::string in_path = temp_path("big");
    std::string err_path = temp_path("early_err");
    // 2000 x 2000 samples of one byte are 4000000 bytes, far more than a pipe holds by default.
    // The child therefore still has output left when the reader goes away; a small image could fit
    // in the pipe and end as a success.
    write_file(in_path, canonical_image(5, 2000, 2000, 1, 255, ""));
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        // Set between fork and exec, because an ignored or default disposition survives exec.
        // Setting it explicitly in both cases keeps the result independent of what the test
        // program itself inherited.
        std::signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
        dup2(pipe_fds[1], 1);
        // The child's copy of the read end has to go. While it stayed open the pipe would still
        // have a reader, and a full pipe would block the child instead of raising SIGPIPE or
        // failing the write.
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::freopen(err_path.c_str(), "w", stderr);
        execl(TONECALC_BINARY, TONECALC_BINARY, "-adder", "0", in_path.c_str(), static_cast<char *>(nullptr));
        // Reached only if exec fails. _exit skips the stdio buffers and exit handlers copied from
        // the parent, and 127 matches neither status the test expects.
        _exit(127);
    }
    // With the parent's write end closed, the child holds the last one, so the read below sees end
    // of file, and does not hang, if the child ends before it has written 100 bytes.
    close(pipe_fds[1]);
    char first[100];
    size_t got = 0;
    while (got < sizeof first) {
        // A read from a pipe may return fewer bytes than asked for, so the loop collects up to
        // 100. End of file and an error both stop it.
        ssize_t n = read(pipe_fds[0], first + got, sizeof first - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    // This is where the reader quits. No read end is left, so the child's next write meets a
    // broken pipe. Waiting before this close could hang, with the child blocked on a full pipe.
    close(pipe_fds[0]);
    int status = 0;
    // The wait comes before the error file is read, so that the child has finished writing to it.
    waitpid(child, &status, 0);
    *err = read_file(err_path);
    std::remove(in_path.c_str());
    std::remove(err_path.c_str());
    // Follows the shell's convention of 128 plus the signal number for a child ended by a signal:
    // SIGPIPE is 13, which gives 141. Exit statuses pass through unchanged.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Failures, AReaderThatQuitsEarlyIsNeverASuccess)
{
    std::string err;
    // With the default disposition the signal ends the process in the middle of a write, so it
    // gets no chance to print a message and the error text is empty.
    EXPECT_EQ(run_into_early_close(false, &err), 128 + SIGPIPE);
    EXPECT_EQ(err, "");
    // With SIGPIPE ignored the write returns an error instead, and the program has to notice it,
    // report it and choose status 1 itself.
    EXPECT_EQ(run_into_early_close(true, &err), 1);
    EXPECT_EQ(err, "tonecalc: Cannot write the output: Broken pipe\n");
}

#if defined(TESSEL_WITH_PNG)

}  // namespace

#include "png_fixture.h"
#include <png.h>

namespace {

// A PNG chunk without its length and CRC. Both are left out because png_join builds each chunk
// anew, so a test can change the data and still get a well-formed chunk around it.
struct png_part {
    std::string name;
    std::string data;
};

std::vector<png_part> png_parts(const std::string &png)
{
    std::vector<png_part> parts;
    // Starts after the 8-byte signature. A chunk is 4 bytes of length, 4 of name, the data and 4
    // of CRC, so 12 bytes is the smallest there is, and anything shorter at the end stops the
    // loop.
    for (size_t at = 8; at + 12 <= png.size();) {
        // The length is big-endian. Each byte passes through unsigned char first, since a plain
        // char of 0x80 or more may be negative and would fill the higher bits of the sum.
        size_t length = static_cast<size_t>(static_cast<unsigned char>(png[at])) << 24 |
                        static_cast<size_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
                        static_cast<size_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
                        static_cast<unsigned char>(png[at + 3]);
        parts.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
        at += 12 + length;
    }
    return parts;
}

// The inverse of png_parts. Because chunks go through png_fixture::chunk again, an edited field is
// itself what the decoder objects to, not a checksum left over from the old data.
std::string png_join(const std::vector<png_part> &parts)
{
    std::string png = "\x89PNG\r\n\x1a\n";
    for (const png_part &p : parts) {
        png += png_fixture::chunk(p.name, p.data);
    }
    return png;
}

// Writes value big-endian into bytes bytes at offset at of the IHDR data, where width is at 0,
// height at 4 and bit depth at 8. IHDR must be parts[0]. The parts are taken by value, so the
// caller's list stays as it was for the next case.
std::string with_ihdr(std::vector<png_part> parts, size_t at, uint32_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++) {
        parts[0].data[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
    }
    return png_join(parts);
}

TEST(Failures, EveryDamagedPngEndsWithOneMessageAndNoEnd)
{
    png_fixture::recipe s = {6, 4, PNG_COLOR_TYPE_RGB, 8, false, false};
    // The text chunk's length is given explicitly, as a zero byte separates its keyword from its
    // text: 4 + 1 + 5 = 10. A plain literal would end after "Note".
    const std::string good = png_fixture::make(s, 5, {{"tEXt", std::string("Note\0after", 10), true}});
    const std::vector<png_part> parts = png_parts(good);
    // The undamaged file has to pass first; otherwise the failures below could come from the
    // fixture and not from the damage done to it.
    ASSERT_EQ(run({"-adder", "0"}, good).status, 0);

    struct damaged_png {
        std::string what;
        std::string in;
        std::string message;
    };
    std::vector<damaged_png> bad;
    // The offset of the current chunk's length field, moved on by 12 plus the data size each
    // round. Cutting there ends the file cleanly between two chunks.
    size_t boundary = 8;
    for (const png_part &p : parts) {
        // The expected place depends on what had been read: without a complete IHDR or any IDAT
        // the reader is still in the header, while a cut at a later chunk comes when all rows are
        // in.
        const char *where = p.name == "IHDR" || p.name == "IDAT" ? "in the header" : "after the image data";
        bad.push_back({"cut before " + p.name, good.substr(0, boundary), std::string("The input ends early, ") + where});
        const char *inside = p.name == "IHDR" ? "in the header" : p.name == "IDAT" ? "in row 1 of 4" : where;
        // Keeps the chunk's length and name (8 bytes) and half its data. IEND has no data, so
        // there the cut falls just before its CRC.
        bad.push_back({"cut inside " + p.name, good.substr(0, boundary + 8 + p.data.size() / 2),
                       std::string("The input ends early, ") + inside});
        boundary += 12 + p.data.size();
    }
    std::string flipped = good;
    // Ten bytes from the name is byte 6 of the data. After 2 bytes of zlib header and 1 of block
    // header, a stored block has its length in bytes 3 and 4 and the complement in 5 and 6, so the
    // flip makes the two disagree.
    flipped[good.find("IDAT") + 10] ^= 0x40;
    std::string bad_crc = good;
    // Skips the name, the data and three CRC bytes to reach the CRC's last byte. The image data
    // stay good, so only the checksum can reveal this one. It relies on IDAT being the second
    // chunk.
    bad_crc[good.find("IDAT") + 4 + parts[1].data.size() + 3] ^= 0x01;
    bad.push_back({"flipped IDAT byte", flipped, "The PNG input is damaged: IDAT: invalid stored block lengths"});
    bad.push_back({"IDAT CRC", bad_crc, "The PNG input is damaged: IDAT: CRC error"});
    bad.push_back({"bit depth 3", with_ihdr(parts, 8, 3, 1), "The PNG input is damaged: Invalid bit depth in IHDR"});
    bad.push_back({"width 2^31 - 1", with_ihdr(parts, 0, 0x7fffffff, 4),
                   "A row of 2147483647 pixels of 3 samples needs more memory than the 1024 MiB allowed for one row"});
    // The header now claims 8 rows while the data hold 4. The next case claims 2, so that the same
    // data become too many.
    bad.push_back({"too little image data", with_ihdr(parts, 4, 8, 4), "The PNG input is damaged: Not enough image data"});
    bad.push_back({"too much image data", with_ihdr(parts, 4, 2, 4), "The PNG input is damaged: IDAT: Too much image data"});
    std::vector<png_part> critical = parts;
    // Goes in right after IHDR. The capital first letter of its name marks a chunk as critical,
    // which a decoder may not skip when it does not know it.
    critical.insert(critical.begin() + 1, {"XBAD", "x"});
    bad.push_back({"unknown critical chunk", png_join(critical),
                   "The PNG input has a critical chunk 'XBAD' that this library does not know"});
    for (const damaged_png &c : bad) {
        run_result r = run({"-adder", "0"}, c.in);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "tonecalc: " + c.message + "\n") << c.what;
        // Whatever reached the output, it is never a whole PNG.
        EXPECT_EQ(r.out.find("IEND"), std::string::npos) << c.what;
    }
}

// An animation whose chunks lie is damage, from a pipe and from a file.
TEST(Failures, EveryLyingAnimatedPngEndsWithOneMessage)
{
    using namespace png_fixture;
    // In true color and with a palette, whose output is written after the last frame.
    for (int color_type : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_PALETTE}) {
        auto picture = [&](int w, int h, unsigned seed) { return make({w, h, color_type, 8, false, false}, seed); };
        // Three frames on a 20 x 16 canvas, the second 8 x 6 at column x. x = 4 fits; x = 15 would
        // reach column 23 and is one of the lies below.
        auto animation = [&](uint32_t x, const std::string &hidden) {
            return make_apng({{picture(20, 16, 1), 0, 0, 1, 10, 0, 0}, {picture(8, 6, 2), x, 3, 1, 10, 1, 1},
                              {picture(20, 16, 3), 0, 0, 1, 10, 2, 0}},
                             hidden, 0);
        };
        const std::string good = animation(4, "");
        ASSERT_EQ(run({"-adder", "0"}, good).status, 0);
        // Each chunk of good, to change one and make the file again.
        std::vector<png_part> parts = png_parts(good);
        // Applies change to the chunk number nth, counted from 0, among those called name, and
        // joins a copy again. With "fcTL" and 1 it reaches the second frame's control chunk. The
        // count rises only when the name matches, as && does not evaluate its right side
        // otherwise.
        auto with = [&](const std::string &name, int nth, auto change) {
            std::vector<png_part> changed = parts;
            int seen = 0;
            for (png_part &p : changed) {
                if (p.name == name && seen++ == nth) {
                    change(p);
                }
            }
            return png_join(changed);
        };
        // PNG numbers are big-endian. The braces build a string of exactly four characters, zero
        // bytes included.
        auto be32 = [](uint32_t v) {
            return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                               static_cast<char>(v)};
        };
        const std::string damaged = "The PNG input is damaged: ";
        std::string bad_crc = good;
        size_t fdat = good.find("fdAT");
        // Changes byte 6 of the fdAT data, past the 4-byte sequence number, so that the frame's
        // pixels and not its order are at fault. The chunk is not joined again and keeps its old
        // CRC, which no longer matches.
        bad_crc[fdat + 4 + 6] ^= 0x01;
        // Has a picture of its own outside the animation, so the first frame's pixels are in fdAT
        // and not in IDAT. With the first fcTL erased, an fdAT comes before any frame was
        // announced.
        std::string hidden = animation(4, picture(20, 16, 4));
        std::vector<png_part> hidden_parts = png_parts(hidden);
        for (size_t i = 0; i < hidden_parts.size(); i++) {
            if (hidden_parts[i].name == "fcTL") {
                hidden_parts.erase(hidden_parts.begin() + static_cast<long>(i));
                // Erasing shifts the later chunks down by one, and only the first fcTL is to go,
                // so the loop ends here.
                break;
            }
        }
        // Offsets are into the chunk's data: fcTL has its sequence number at 0 and its width at 4,
        // fdAT its sequence number at 0, and acTL its frame count at 0. The real count is 3, so 4
        // and 2 test both directions.
        const std::vector<lie> lies = {
            {"a frame outside the canvas", animation(15, ""), damaged + "a frame of its animation runs outside the canvas"},
            {"a frame of width 0", with("fcTL", 1, [&](png_part &p) { p.data.replace(4, 4, be32(0)); }),
             damaged + "a frame of its animation has no pixels"},
            {"sequence numbers out of order", with("fdAT", 0, [&](png_part &p) { p.data.replace(0, 4, be32(7)); }),
             damaged + "its animation's sequence numbers are out of order"},
            {"acTL counting more frames", with("acTL", 0, [&](png_part &p) { p.data.replace(0, 4, be32(4)); }),
             damaged + "its acTL counts 4 frames and it has 3"},
            {"acTL counting fewer frames", with("acTL", 0, [&](png_part &p) { p.data.replace(0, 4, be32(2)); }),
             damaged + "its acTL counts 2 frames and it has 3"},
            {"fdAT before any fcTL", png_join(hidden_parts), damaged + "it has fdAT before any fcTL"},
            {"a frame's data cut short", good.substr(0, fdat + 20), damaged + "a chunk runs past the end of the file"},
            {"a frame's CRC", bad_crc, damaged + "frame 2: CRC error"},
        };
        // "IEND" is what a whole PNG ends with, so it must be missing from the output even if some
        // chunks were already written when the damage was found.
        expect_lies_fail(lies, "lie.png", "IEND");
    }
}

#else

TEST(Failures, APngSaysPngIsNotBuiltIn)
{
    run_result r = run({"-adder", "0"}, "\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
    expect_failure(r, "The input is a PNG image, and PNG support is not built in", "PNG without libpng");
}

#endif

#if defined(TESSEL_WITH_JPEG)

}  // namespace

#include "jpeg_fixture.h"

namespace {

TEST(Failures, EveryDamagedJpegEndsWithOneMessage)
{
    const std::string good = jpeg_fixture::make({64, 48, jpeg_fixture::S420, false, 90, 0, true});
    ASSERT_EQ(run({"-adder", "0"}, good).status, 0);
    struct damaged_jpeg {
        std::string what;
        std::string in;
        std::string message;
    };
    // An input that simply stops is told apart from one that is complete but wrong inside: the
    // first gives this text and a place, the second libjpeg's own words.
    const std::string short_in = "The input ends early, ";
    const std::string segment = "The JPEG input is damaged: Corrupt JPEG data: premature end of data segment";
    std::vector<damaged_jpeg> bad = {
        {"cut at 1%", good.substr(0, good.size() / 100), short_in + "in the header"},
        {"cut at 10%", good.substr(0, good.size() / 10), short_in + "in the header"},
        {"cut at 50%", good.substr(0, good.size() / 2), short_in + "in row 1 of 48"},
        {"cut at 99%", good.substr(0, good.size() * 99 / 100), short_in + "in row 31 of 48"},
        {"start of image only", "\xff\xd8", short_in + "in the header"},
    };
    size_t scan = good.find("\xff\xda");
    // Keeps half of what follows the start-of-scan marker and closes it with an end-of-image
    // marker. The decoder then meets a proper end too soon instead of the end of the input, hence
    // the other message.
    bad.push_back({"end of image in mid-scan", good.substr(0, scan + (good.size() - scan) / 2) + "\xff\xd9", segment});
    // The frame header's height and width follow its length and precision.
    std::string huge = good;
    // From the marker, 2 bytes of marker, 2 of length and 1 of precision lead to the height at +5
    // and the width after it. 0xffdc is 65500. The scan data stay those of a 64 x 48 picture and
    // so run out.
    huge.replace(huge.find("\xff\xc0") + 5, 4, "\xff\xdc\xff\xdc");
    bad.push_back({"65500 x 65500", huge, segment});
    // Progressive, every coefficient would be held: refused before any is.
    std::string huge_progressive = jpeg_fixture::make({16, 8, jpeg_fixture::S444, true, 90, 0, false});
    huge_progressive.replace(huge_progressive.find("\xff\xc2") + 5, 4, "\xff\xdc\xff\xdc");
    bad.push_back({"progressive 65500 x 65500", huge_progressive, "The JPEG image needs more memory than the 2048 MiB allowed"});
    // What libjpeg cannot decode, or this library does not read, says why.
    std::string twelve = good;
    // The precision byte comes after the marker and the length, at +4. The value 12 is written as
    // a number, not as a digit.
    twelve[twelve.find("\xff\xc0") + 4] = 12;
    bad.push_back({"12-bit", twelve, "The JPEG input has samples of 12 bits, and only 8-bit JPEG can be decoded"});
    std::string lossless = good;
    // Only the marker's second byte changes: 0xc0 announces a baseline frame and 0xc3 a lossless
    // one, so the type alone must lead to the refusal.
    lossless[lossless.find("\xff\xc0") + 1] = '\xc3';
    bad.push_back({"lossless", lossless,
                   "The JPEG input is lossless or hierarchical, which cannot be decoded: Unsupported JPEG process: SOF type 0xc3"});
    bad.push_back({"2 channels", jpeg_fixture::make({8, 8, jpeg_fixture::TWO, false, 90, 0, false}),
                   "The JPEG input has 2 channels; only gray, color and CMYK JPEG can be read"});
    // A Photoshop resource whose length lies, before or after the thumbnail,
    // and in a CMYK file, whose thumbnail is kept.
    std::string thumbnail = jpeg_fixture::psd_thumbnail(jpeg_fixture::make({16, 12, jpeg_fixture::S420, false, 85, 0, false}));
    const std::string cmyk = jpeg_fixture::make({16, 8, jpeg_fixture::CMYK, false, 90, 0, false});
    for (int kind = 0; kind < 3; kind++) {
        std::string block = jpeg_fixture::photoshop_block({{0x0404, std::string(10, '\x1c')}, {0x040c, thumbnail}});
        // Finds the resource's 4-byte length. The block opens with a 14-byte identifier, and each
        // resource has 4 bytes of "8BIM", 2 of number and 2 of empty name before its length: 14 +
        // 8 = 22 for the first. Kind 1 searches for the thumbnail's own resource instead.
        size_t length_at = kind == 1 ? block.find("8BIM\x04\x0c") + 8 : 14 + 8;
        // The third byte of a big-endian length counts in units of 256, so 0x7f turns a length of
        // 10 into 0x7f0a, or 32522, well past the end of this block.
        block[length_at + 2] = '\x7f';
        const char *what[] = {"a lying resource before the thumbnail", "a lying thumbnail resource", "a lying resource, CMYK"};
        bad.push_back({what[kind], jpeg_fixture::with_segments(kind == 2 ? cmyk : good, {{0xed, block}}),
                       "The JPEG input is damaged: a Photoshop image resource runs past the end of its block"});
    }
    for (const damaged_jpeg &c : bad) {
        run_result r = run({"-adder", "0"}, c.in);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "tonecalc: " + c.message + "\n") << c.what;
    }
}

// An MPF index or Exif block that lies is damage: one message, status 1,
// from a pipe and from a file alike.
TEST(Failures, EveryLyingMpfIndexOrExifThumbnailEndsWithOneMessage)
{
    using namespace jpeg_fixture;
    std::string thumbnail = make({16, 12, S420, false, 85, 0, false});
    std::string view = make({32, 24, S420, false, 88, 0, false});
    const std::string good =
        mpf_file(make({64, 48, S420, false, 90, 0, false}), {{0xe1, exif_block(thumbnail, true)}},
                 {{make({32, 24, GRAY, false, 85, 0, false}), 0}, {view, 0x020002}}, "");
    ASSERT_EQ(run({"-adder", "0"}, good).status, 0);
    size_t base = 0;
    std::vector<mpf_entry> entries = read_mpf(good, &base);
    // The offsets below use entries[1] and entries[2], so the index must really list the primary
    // image and the two after it.
    ASSERT_EQ(entries.size(), 3u);
    // The fixture's index: its IFD at 8, the entries 50 bytes into it.
    auto with = [&](size_t at, uint32_t v) {
        // Copies the good file and overwrites four bytes at an absolute offset, high byte first.
        // No length changes, so the other offsets in the index stay true and each case has a
        // single lie.
        std::string s = good;
        for (int i = 0; i < 4; i++) {
            s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
        }
        return s;
    };
    // An entry is 16 bytes of four 4-byte fields, of which field 1 is the size and field 2 the
    // offset. Entries count from 0 and messages from 1, so entry(1, 2), at base + 74, is the
    // offset of "image 2".
    auto entry = [&](int i, int field) { return base + 50 + 16 * static_cast<size_t>(i) + 4 * static_cast<size_t>(field); };
    const std::string damaged = "The JPEG input is damaged: ";
    // Searches for the directory entry with tag 0x0201, type 4 and count 1; the value follows
    // those 8 bytes. The explicit length keeps the zero bytes in the search text.
    size_t ifd1_offset_value = good.find(std::string("\x02\x01\0\x04\0\0\0\x01", 8)) + 8;
    size_t view_at = base + entries[2].offset;
    std::string broken_view = good;
    // Puts an end-of-image marker 20 bytes before the view's end, inside its scan data. The file's
    // size and index stay correct, so only decoding the view can find the fault.
    broken_view.replace(view_at + view.size() - 20, 2, "\xff\xd9");
    // The sums follow the IFD at 8: 2 bytes of count, then 12-byte entries. The second entry's
    // value, at 8 + 2 + 12 + 8, is the number of images; the link to the next IFD comes after
    // three entries, at 8 + 2 + 36, and the value 8 leads back to the same IFD.
    const std::vector<lie> lies = {
        {"an entry past the end", with(entry(1, 2), 1u << 30), damaged + "its MPF index puts image 2 past the end of the file"},
        {"an entry inside the primary", with(entry(1, 2), 40), damaged + "its MPF index puts image 2 inside the primary image"},
        {"an entry on another", with(entry(2, 2), entries[1].offset), damaged + "its MPF index puts image 3 inside image 2"},
        {"an entry of size 0", with(entry(1, 1), 0), damaged + "its MPF index gives image 2 a size of 0"},
        {"an entry where no image starts", with(entry(2, 2), entries[2].offset - 7),
         damaged + "its MPF index puts image 3 where no image starts"},
        {"65535 images", with(base + 8 + 2 + 12 + 8, 65535), "The JPEG input's MPF index lists 65535 images; at most 64 are read"},
        {"an IFD that loops", with(base + 8 + 2 + 36, 8), damaged + "the IFDs of its MPF index run in a loop"},
        {"a thumbnail outside its block", with(ifd1_offset_value, 60000), damaged + "its Exif thumbnail lies outside its Exif block"},
        {"a view cut in its scan", broken_view, damaged + "Corrupt JPEG data: premature end of data segment"},
    };
    expect_lies_fail(lies, "lie.jpg", "");
}

#else

TEST(Failures, AJpegSaysJpegIsNotBuiltIn)
{
    run_result r = run({"-adder", "0"}, "\xff\xd8\xff\xe0");
    expect_failure(r, "The input is a JPEG image, and JPEG support is not built in", "JPEG without libjpeg");
}

#endif

#if defined(TESSEL_WITH_TIFF)

}  // namespace

#include "tiff_fixture.h"

namespace {

// Reads four bytes as a little-endian number. It goes through unsigned char, so that bytes of 0x80
// and above do not spread their sign into the higher bits.
uint32_t le32_at(const std::string &s, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// The counterpart of le32_at. It changes the string in place, at an offset that must leave room
// for four bytes.
void put_le32(std::string *s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        (*s)[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
}

// Where the entry of tag lies in the first directory of a little-endian
// classic TIFF.
size_t entry_at(const std::string &tiff, uint16_t tag)
{
    // The header's bytes 4 to 7 hold the offset of the first directory, which starts with a
    // two-byte count of 12-byte entries.
    size_t ifd = le32_at(tiff, 4);
    size_t count = static_cast<unsigned char>(tiff[ifd]) | static_cast<size_t>(static_cast<unsigned char>(tiff[ifd + 1])) << 8;
    for (size_t i = 0; i < count; i++) {
        size_t at = ifd + 2 + 12 * i;
        if ((static_cast<unsigned char>(tiff[at]) | static_cast<unsigned char>(tiff[at + 1]) << 8) == tag) {
            return at;
        }
    }
    // npos means the tag is absent. with_entry uses the result without a test, so it may be called
    // only with tags that the file has.
    return std::string::npos;
}

// Lowercase and without "0x" or padding, to match the way the offset is written in the message
// about looping directories.
std::string hex(size_t v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%zx", v);
    return text;
}

// Replaces a value stored in the entry itself, 8 bytes in, after the tag, type and count. For an
// entry whose values do not fit in four bytes, that field is an offset to them, and this would
// move the offset instead.
std::string with_entry(std::string tiff, uint16_t tag, uint32_t value)
{
    size_t at = entry_at(tiff, tag);
    uint16_t type = static_cast<uint16_t>(static_cast<unsigned char>(tiff[at + 2]));
    // A SHORT occupies only the first two of the four value bytes; other types get all four.
    if (type == TIFF_SHORT) {
        tiff[at + 8] = static_cast<char>(value);
        tiff[at + 9] = static_cast<char>(value >> 8);
    } else {
        put_le32(&tiff, at + 8, value);
    }
    return tiff;
}

TEST(Failures, EveryDamagedTiffEndsWithOneMessage)
{
    using tiff_fixture::page;
    const page strips = {16, 12, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0, PLANARCONFIG_CONTIG, 0, 12};
    const std::string good = tiff_fixture::make({strips, strips}, false, false, 9);
    ASSERT_EQ(run({"-adder", "0"}, good).status, 0);
    const std::string deflate = tiff_fixture::make(
        {{16, 12, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 0, PLANARCONFIG_CONTIG, 0, 12}}, false, false, 9);
    const std::string lzw = tiff_fixture::make(
        {{16, 12, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 0, PLANARCONFIG_CONTIG, 0, 12}}, false, false, 9);
    size_t first_ifd = le32_at(good, 4);
    // The first directory's link to the second, pointed back at the first.
    size_t count = static_cast<unsigned char>(good[first_ifd]);
    std::string loop = good;
    // The link to the next directory follows the last entry, at 2 + 12 x count from the
    // directory's start.
    size_t second_ifd = le32_at(good, first_ifd + 2 + 12 * count);
    size_t second_count = static_cast<unsigned char>(good[second_ifd]);
    // The second directory normally ends the chain. Its link now leads to the first, so a reader
    // that follows links would go 0, 1, 0 without end unless it remembers where it has been.
    put_le32(&loop, second_ifd + 2 + 12 * second_count, static_cast<uint32_t>(first_ifd));
    std::string past_end = good;
    put_le32(&past_end, 4, 0x7ffffff0);
    const std::string damaged = "The TIFF input is damaged: ";
    // Gray, so that BitsPerSample is one value, inline; its directory before
    // its strip, so that a cut in the strip leaves the directory whole.
    const page gray = {16, 12, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0, PLANARCONFIG_CONTIG, 0, 12};
    const std::string first = tiff_fixture::make({gray}, false, false, 9, nullptr, true);
    // Checks that the fixture really put the directory before the strip. In the other order,
    // cutting off the last 50 bytes would damage the directory and the case would test something
    // else.
    ASSERT_LT(le32_at(first, 4), le32_at(first, entry_at(first, TIFFTAG_STRIPOFFSETS) + 8));
    struct damaged_tiff {
        std::string what;
        std::string in;
        std::string message;
    } bad[] = {
        {"cut inside the header", good.substr(0, 6), damaged + "Cannot read TIFF header"},
        {"cut inside the first directory", good.substr(0, first_ifd + 20),
         damaged + "TIFFFetchDirectory: input: Can not read TIFF directory"},
        {"cut inside a strip", first.substr(0, first.size() - 50),
         damaged + "TIFFReadDirectory: Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength"},
        {"directory past the end", past_end, damaged + "TIFFFetchDirectory: input: Can not read TIFF directory count"},
        {"a loop of directories", loop,
         damaged + "_TIFFCheckDirNumberAndOffset: TIFF directory 1 has IFD looping to directory 0 at offset 0x" +
             hex(first_ifd) + " (" + std::to_string(first_ifd) + ")"},
        {"strip past the end", with_entry(good, TIFFTAG_STRIPOFFSETS, 0x7ffffff0),
         damaged + "strip 1 of page 1 lies past the end of the file"},
        {"StripByteCounts 0", with_entry(good, TIFFTAG_STRIPBYTECOUNTS, 0),
         damaged + "TIFFReadDirectory: Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength"},
        {"3 bits a sample", with_entry(first, TIFFTAG_BITSPERSAMPLE, 3),
         "The TIFF input's page 1 has samples of 3 bits; only 1, 2, 4, 8, 16 and 32 bits can be read"},
        {"width 2^31 - 1", with_entry(first, TIFFTAG_IMAGEWIDTH, 0x7fffffff),
         damaged + "TIFFReadDirectory: Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength"},
        {"a small Deflate strip for a huge page", with_entry(with_entry(deflate, TIFFTAG_IMAGELENGTH, 1000000), TIFFTAG_ROWSPERSTRIP, 1000000),
         damaged + "ZIPDecode: Decoding error at scanline 0"},
        // Large enough a strip for tessel's own decoder.
        {"a small LZW strip for a huge page",
         with_entry(with_entry(with_entry(lzw, TIFFTAG_IMAGEWIDTH, 3000), TIFFTAG_IMAGELENGTH, 3000), TIFFTAG_ROWSPERSTRIP, 3000),
         damaged + "a strip ends before its rows"},
    };
    // Output is not compared here, only the status and the single message.
    for (const damaged_tiff &c : bad) {
        run_result r = run({"-adder", "0"}, c.in);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "tonecalc: " + c.message + "\n") << c.what;
    }
}

#else

TEST(Failures, ATiffSaysTiffIsNotBuiltIn)
{
    // The length is explicit because the header contains zero bytes: "II", the number 42 and an
    // offset of 8 make 8 bytes.
    run_result r = run({"-adder", "0"}, std::string("II*\0\x08\0\0\0", 8));
    expect_failure(r, "The input is a TIFF image, and TIFF support is not built in", "TIFF without libtiff");
}

#endif

#if defined(TESSEL_WITH_WEBP)

}  // namespace

#include "webp_fixture.h"

namespace {

// Does the same as put_le32, which exists only when TIFF support is built in. A build with WebP
// alone needs its own.
void put_le32_at(std::string *s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        (*s)[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
}

TEST(Failures, EveryDamagedWebpEndsWithOneMessage)
{
    using webp_fixture::frame_recipe;
    const std::string still = webp_fixture::make({{24, 16, 0, 0, false, 80, true, 0}}, false, 24, 16, "icc");
    const std::string anim =
        webp_fixture::make({{24, 16, 0, 0, true, 0, false, 50}, {8, 8, 4, 4, true, 0, false, 50}}, true, 24, 16);
    ASSERT_EQ(run({"-adder", "0"}, still).status, 0);
    ASSERT_EQ(run({"-adder", "0"}, anim).status, 0);
    size_t vp8x = still.find("VP8X");
    size_t bitstream = still.find("VP8 ");
    // The offsets are used for cuts and patches below, and npos plus a small number would wrap
    // round to a position near the start of the file.
    ASSERT_NE(vp8x, std::string::npos);
    ASSERT_NE(bitstream, std::string::npos);
    std::string riff_past_end = still;
    // The RIFF size does not count its own 8-byte header, so writing the full file size there
    // claims 8 bytes more than the file has. That is where the + 8 in the expected message comes
    // from.
    put_le32_at(&riff_past_end, 4, static_cast<uint32_t>(still.size()));
    std::string chunk_past_end = still;
    put_le32_at(&chunk_past_end, bitstream + 4, 0x00ffffff);
    // The second frame, moved to lie partly outside the canvas: ANMF's
    // offsets are the first 6 bytes of its data, in units of 2 pixels.
    std::string outside = anim;
    // The search restarts after the first ANMF, so it finds the second frame, the smaller one,
    // which can be moved without also changing its size.
    size_t second = outside.find("ANMF", outside.find("ANMF") + 4);
    outside[second + 8] = 10;  // x = 20 of a canvas 24 wide, for a frame 8 wide
    const std::string damaged = "The WebP input is damaged: ";
    const std::string wrong = damaged + "a chunk's size, a chunk, or a frame's place on the canvas is wrong";
    // For a cut file the RIFF size still names the full length, so the message gives that number
    // first and then what is really there.
    auto riff = [&](const std::string &cut) {
        return damaged + "its RIFF size says " + std::to_string(still.size()) + " bytes and it has " +
               std::to_string(cut.size());
    };
    const struct {
        std::string what;
        std::string in;
        std::string message;
    } bad[] = {
        {"cut inside the RIFF header", still.substr(0, 14), riff(still.substr(0, 14))},
        {"cut inside VP8X", still.substr(0, vp8x + 12), riff(still.substr(0, vp8x + 12))},
        {"cut inside the bitstream", still.substr(0, bitstream + 30), riff(still.substr(0, bitstream + 30))},
        {"RIFF size past the end", riff_past_end,
         damaged + "its RIFF size says " + std::to_string(still.size() + 8) + " bytes and it has " +
             std::to_string(still.size())},
        {"chunk size past the end", chunk_past_end, wrong},
        {"a frame outside its canvas", outside, wrong},
    };
    for (const auto &c : bad) {
        run_result r = run({"-adder", "0"}, c.in);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "tonecalc: " + c.message + "\n") << c.what;
    }
}

#else

TEST(Failures, AWebpSaysWebpIsNotBuiltIn)
{
    run_result r = run({"-adder", "0"}, std::string("RIFF\x04\0\0\0WEBP", 12));
    expect_failure(r, "The input is a WebP image, and WebP support is not built in", "WebP without libwebp");
}

#endif

#if defined(TESSEL_WITH_GIF)

}  // namespace

#include "gif_fixture.h"

namespace {

TEST(Failures, EveryDamagedGifEndsWithOneMessageFromAFileAndAPipe)
{
    gif_fixture::recipe recipe = {64, 48, 5, {{64, 48, 0, 0, 0}, {30, 20, 4, 6, 6, true, 3, 20}}};
    const std::string good = gif_fixture::make(recipe);
    run_result pipe = run({"-adder", "9"}, good);
    std::string path = temp_path("good.gif");
    write_file(path, good);
    run_result file = run({"-adder", "9", path});
    std::remove(path.c_str());
    ASSERT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_EQ(file.status, 0) << file.err;
    // The colors change under an adder of 9 but the length must not, and a file and a pipe must
    // give the same bytes.
    EXPECT_EQ(pipe.out.size(), good.size());
    EXPECT_TRUE(pipe.out == file.out);
    // The second frame's own table, then its descriptor before it and its
    // LZW code size after it.
    const gif_fixture::table_place own = gif_fixture::tables(good)[1];
    // Frames count from 0 here and from 1 in the messages. The cuts and patches below must hit the
    // second frame's table, the one with a descriptor directly before it.
    ASSERT_EQ(own.frame, 1);
    // An image descriptor is 10 bytes: its marker, then x, y, width and height in 2 bytes each,
    // then flags. So desc + 1 is the low byte of x.
    const size_t desc = own.offset - 10;
    const size_t code_size = own.offset + own.length;
    std::string outside = good;
    outside[desc + 1] = 60;  // x = 60 for a frame 30 wide on a screen 64 wide
    std::string code_12 = good;
    code_12[code_size] = 12;
    std::string code_2 = good;  // 6-bit data read as 2-bit codes
    code_2[code_size] = 2;
    const std::string damaged = "The GIF input is damaged: ";
    // The offsets follow the format: 6 bytes of signature and 7 of screen descriptor make 13, and
    // the global table of 32 colors takes 96 more. A semicolon is the trailer, so the last case is
    // a complete file without a frame. The extension case drops the trailer and then promises 5
    // bytes but gives 3.
    const std::vector<lie> lies = {
        {"cut in the screen descriptor", good.substr(0, 10), damaged + "it ends in its logical screen descriptor"},
        {"cut in the global table", good.substr(0, 40), damaged + "it ends in its global color table"},
        {"cut in a frame's table", good.substr(0, own.offset + 7), damaged + "it ends in frame 2's color table"},
        {"cut in a frame's LZW data", good.substr(0, code_size + 30), damaged + "it ends in frame 2's image data"},
        {"cut in an extension after the last frame", good.substr(0, good.size() - 1) + "!\xfe\x05hel",
         damaged + "it ends in an extension"},
        {"a frame outside the screen", outside,
         damaged + "frame 2, 30 x 20 at 60, 6, is not within its 64 x 48 screen"},
        {"an LZW code size of 12", code_12, damaged + "frame 2 has an LZW code size of 12 (1 to 8 are GIF's)"},
        {"LZW data that do not decode", code_2, damaged + "frame 2 does not decode (Image EOF detected before image complete)"},
        {"a block of no kind", good.substr(0, desc) + "\x07",
         damaged + "byte " + std::to_string(desc) + " is 0x07, where an extension, a frame or the trailer belongs"},
        {"no frames", good.substr(0, 13 + 96) + ";", "The GIF input has no frames"},
    };
    expect_lies_fail(lies, "lie.gif", "");
}

#else

TEST(Failures, AGifSaysGifIsNotBuiltIn)
{
    run_result r = run({"-adder", "0"}, "GIF89a\x01\0\x01\0\0\0\0;");
    expect_failure(r, "The input is a GIF image, and GIF support is not built in", "GIF without giflib");
}

#endif

#if defined(TESSEL_WITH_JP2)

}  // namespace

#include "jp2_fixture.h"

namespace {

TEST(Failures, EveryDamagedJpeg2000EndsWithOneMessage)
{
    jp2_fixture::recipe r;
    r.tile_width = r.tile_height = 32;
    r.reversible = false;
    r.rates = {20};
    r.resolutions = 4;
    const std::string cs = jp2_fixture::codestream(r, jp2_fixture::picture(r));
    const std::string good = jp2_fixture::jp2_file(r, cs);
    ASSERT_EQ(run({"-adder", "0"}, good).status, 0);
    // A box starts with its 4-byte length, directly before its name, and the messages count from
    // that start.
    const size_t jp2c = good.find("jp2c") - 4;
    const size_t sot = cs.find("\xff\x90");
    ASSERT_EQ(cs.substr(51, 2), "\xff\x52");  // after SIZ of 3 components
    // Overwrites as many bytes as it is given, so the length of the data never changes and the
    // offsets of the other fields stay valid. The string comes in by value, which lets calls be
    // nested.
    auto patched = [](std::string s, size_t at, const std::string &bytes) { return s.replace(at, bytes.size(), bytes); };
    // SIZ's sizes are bytes 8 to 39; COD is at 51, its layers at 57, its levels at 60.
    const std::string tiny_tiles = patched(patched(cs, 8, std::string("\0\0\x03\xe8\0\0\x03\xe8", 8)), 24,
                                           std::string("\0\0\0\x01\0\0\0\x01", 8));
    const std::string d = "The JPEG 2000 input is damaged: ";
    const std::string boxes = d + "its 'jp2c' box at byte " + std::to_string(jp2c) + " is " +
                              std::to_string(good.size() - jp2c) + " bytes long, and ";
    // In a tile-part header the tile number is at 4 and the length at 6. A length of 13 is one
    // short of the 12 bytes of that header plus the 2-byte marker that starts the data. A first
    // byte of 0x7f on the 45-byte 'jp2h' box gives 0x7f00002d, or 2130706477.
    const std::vector<lie> lies = {
        {"cut in the file type box", good.substr(0, 20), d + "its 'ftyp' box at byte 12 is 20 bytes long, and 8 are left"},
        {"cut in the main header", good.substr(0, jp2c + 60), boxes + "60 are left"},
        {"cut in a tile", good.substr(0, good.size() - 100), boxes + std::to_string(good.size() - jp2c - 100) + " are left"},
        {"a box longer than the file", patched(good, 32, "\x7f"),
         d + "its 'jp2h' box at byte 32 is 2130706477 bytes long, and " + std::to_string(good.size() - 32) + " are left"},
        {"a codestream cut before EOC", cs.substr(0, cs.size() - 2), d + "its codestream ends before EOC"},
        {"a codestream cut in a tile", cs.substr(0, cs.size() / 2),
         d + "a tile-part is longer than the codestream, or too short for its header"},
        {"a tile-part longer than the codestream", patched(cs, sot + 6, "\x7f"),
         d + "a tile-part is longer than the codestream, or too short for its header"},
        {"a tile-part shorter than its header", patched(cs, sot + 6, std::string("\0\0\0\x0d", 4)),
         d + "a tile-part is longer than the codestream, or too short for its header"},
        {"a tile-part that names no tile", patched(cs, sot + 4, "\x63"),
         d + "a tile-part names a tile the image does not have"},
        {"not a marker in the main header", patched(cs, 51, std::string("\0", 1)),
         d + "its main header holds something that is not a marker"},
        {"no COD", patched(cs, 51, "\xff\x6f"), d + "its main header has no COD or no QCD"},
        {"33 levels", patched(cs, 60, "\x21"), d + "its coding style has levels, code-blocks or a transform out of range"},
        {"200 layers", patched(cs, 57, std::string("\0\xc8", 2)),
         "The JPEG 2000 input has 200 quality layers; at most 100 are written"},
        {"a million tiles", tiny_tiles, "The JPEG 2000 input has 1000000 tiles; at most 65535 are read"},
        {"ihdr and SIZ disagree", patched(good, good.find("ihdr") + 4, "\x01"),
         d + "its ihdr box and its codestream disagree on its size"},
        {"a signature box and nothing else", good.substr(0, 12), d + "it has no file type box after its signature"},
    };
    expect_lies_fail(lies, "lie.jp2", "");
}

#else

TEST(Failures, AJpeg2000SaysJpeg2000IsNotBuiltIn)
{
    run_result r = run({"-adder", "0"}, "\xff\x4f\xff\x51\0\x29");
    expect_failure(r, "The input is a JPEG 2000 image, and JPEG 2000 support is not built in", "JPEG 2000 without OpenJPEG");
}

#endif

#if defined(TESSEL_WITH_HEIF)

}  // namespace

#include "heif_fixture.h"

namespace {

TEST(Failures, EveryDamagedHeifEndsWithOneMessage)
{
    // Alpha and EXIF: a grid of tiles, an alpha picture and a metadata item
    // that refer to one another.
    heif_fixture::recipe recipe;
    recipe.width = 24;
    recipe.height = 16;
    recipe.alpha = true;
    // An Exif prefix of 6 bytes, a big-endian TIFF header of 8 and a directory with no entries.
    // The length of 16 is explicit because of the zero bytes.
    recipe.exif = std::string("Exif\0\0MM\0*\0\0\0\x08\0\0", 16);
    const std::string good = heif_fixture::make(recipe);
    ASSERT_EQ(run({"-adder", "0"}, good).status, 0);
    // The name follows a 4-byte size, so the box begins 4 bytes earlier. The messages give that
    // offset, and patches to the size go there.
    size_t meta = good.find("meta") - 4;
    size_t mdat = good.find("mdat") - 4;
    size_t iref = good.find("iref") - 4;
    // The cut inside meta is meant to hit meta first, and the cut inside mdat needs meta complete
    // before it. Both depend on this order.
    ASSERT_LT(meta, mdat);
    std::string past_end = good;  // meta's size, past the end
    past_end[meta] = 0x7f;
    // The grid's first tile, as its dimg reference names it, is an item
    // that is not there.
    std::string missing = good;
    // Checks the layout before patching: 12 bytes of iref header, then the first reference's size
    // at 12 and its type at 16. The referring item is at 20, the count at 22, and the first item
    // referred to at 24, which becomes item 9.
    ASSERT_EQ(missing.substr(iref + 16, 4), "dimg");
    missing[iref + 24] = 0;
    missing[iref + 25] = 9;
    // Cut inside the image data, its mdat said to run to the end of the
    // file as a box may: libheif finds the extents past it.
    std::string cut_to_end = good.substr(0, mdat + 40);
    // A size of 0 means that the box runs to the end of the file, so the check on box sizes has
    // nothing to object to and the fault is left for libheif to find.
    cut_to_end.replace(mdat, 4, std::string(4, '\0'));
    const std::string damaged = "The HEIF input is damaged: libheif error ";
    const std::string past = "The HEIF input is damaged: its ";
    const struct {
        std::string what;
        std::string in;
        std::string message;
    } bad[] = {
        {"cut inside ftyp", good.substr(0, 16), past + "ftyp box at byte 0 runs past the end of the file"},
        {"cut inside meta", good.substr(0, meta + 60),
         past + "meta box at byte " + std::to_string(meta) + " runs past the end of the file"},
        {"cut inside the image data", good.substr(0, mdat + 40),
         past + "mdat box at byte " + std::to_string(mdat) + " runs past the end of the file"},
        {"cut inside the image data, mdat to the end", cut_to_end,
         damaged + "2.100 (Invalid input: Unexpected end of file: Extent in iloc box references data outside of "
                   "file bounds (points to file position "},
        {"a box size past the end", past_end,
         past + "meta box at byte " + std::to_string(meta) + " runs past the end of the file"},
        {"cut inside a box header", good.substr(0, meta + 5), past + "box at byte " + std::to_string(meta) +
                                                                   " runs past the end of the file"},
        {"an auxiliary image's data past the end", heif_fixture::make_phone({false, true}),
         damaged + "2.100 (Invalid input: Unexpected end of file: Extent in iloc box references data outside of "
                   "file bounds (points to file position "},
        {"an item that names a missing item", missing,
         "The HEIF input is damaged: its primary image's coded picture cannot be found"},
    };
    for (const auto &c : bad) {
        run_result r = run({"-adder", "0"}, c.in);
        // A message ending in a space is only the beginning of the expected text, as libheif goes
        // on with file positions. Such a case is compared as a prefix, together with the one-line
        // and empty-output checks; the others go to expect_failure with their full text.
        if (c.message.back() == ' ') {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.err.rfind("tonecalc: " + c.message, 0), 0u) << c.what << ": " << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what;
            EXPECT_EQ(r.out, "") << c.what;
        } else {
            expect_failure(r, c.message, c.what);
        }
    }
}

#else

TEST(Failures, AHeifSaysHeifIsNotBuiltIn)
{
    // The literal is split after \x18 because the f of "ftyp" is a hexadecimal digit and would be
    // read as part of the escape. 0x18 is 24, the size of the box and the length passed.
    run_result r = run({"-adder", "0"}, std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24));
    expect_failure(r, "The input is a HEIF image, and HEIF support is not built in", "HEIF without libheif");
}

#endif

}  // namespace
