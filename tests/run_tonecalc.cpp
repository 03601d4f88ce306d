/*
 * Starts the tonecalc binary as a child process with its standard streams redirected, and returns
 * its exit status and what it wrote as strings for the tests to compare. Input reaches the child
 * from a temporary file or through a pipe fed in pieces, while its output goes to temporary files
 * read after the child has ended, so a long output cannot block it. The file names depend on the
 * process id alone, so two runs in one process must not overlap. Other helpers build the images
 * and byte strings that the tests feed in and expect.
 */
#include "run_tonecalc.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace run_tonecalc {

std::string read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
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

run_result run(const std::vector<std::string> &args, const std::string &input, output_target target,
               size_t pipe_chunk)
{
    std::string in_path = temp_path("stdin");
    std::string out_path = temp_path("stdout");
    std::string err_path = temp_path("stderr");
    write_file(in_path, input);
    int feed[2] = {-1, -1};
    if (pipe_chunk > 0 && pipe(feed) != 0) {
        return {-1, "", "no pipe"};
    }
    pid_t child = fork();
    if (child == 0) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(TONECALC_BINARY));
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        if (pipe_chunk > 0) {
            dup2(feed[0], 0);
            close(feed[0]);
            // The child must drop its own copy of the write end, or it would never see the end of
            // its input.
            close(feed[1]);
        } else {
            dup2(open(in_path.c_str(), O_RDONLY), 0);
        }
        dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        // This comes after the opens above: with descriptor 1 free earlier, open would have
        // returned it and left standard output pointing at another file.
        if (target == OUTPUT_CLOSED) {
            close(1);
        } else {
            const char *out = target == OUTPUT_DEV_FULL ? "/dev/full" : out_path.c_str();
            dup2(open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        }
        execv(argv[0], argv.data());
        // _exit leaves the test program's buffers and exit handlers, copied by fork, alone; 127 is
        // the shell's status for a command that could not be run.
        _exit(127);
    }
    if (pipe_chunk > 0) {
        // Where tonecalc stops reading early, the rest is not wanted.
        signal(SIGPIPE, SIG_IGN);
        close(feed[0]);
        // write may take fewer bytes than asked, so the position moves by what it took: 10 bytes
        // in pieces of 4 go as 4, 4 and 2.
        for (size_t at = 0; at < input.size();) {
            size_t n = std::min(pipe_chunk, input.size() - at);
            ssize_t wrote = write(feed[1], input.data() + at, n);
            if (wrote <= 0) {
                break;
            }
            at += static_cast<size_t>(wrote);
        }
        // Ends the child's input. Waiting for the child first would hang, as it would still be
        // waiting for more bytes.
        close(feed[1]);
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

std::string canonical_image(int format, int width, int height, int depth, int maxval, const char *tuple_type)
{
    std::mt19937 random(static_cast<unsigned>(format * 100000 + maxval));
    char header[256];
    if (format == 7) {
        std::snprintf(header, sizeof header, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n",
                      width, height, depth, maxval, tuple_type);
    } else if (format == 1 || format == 4) {
        std::snprintf(header, sizeof header, "P%d\n%d %d\n", format, width, height);
    } else {
        std::snprintf(header, sizeof header, "P%d\n%d %d\n%d\n", format, width, height, maxval);
    }
    std::string out = header;
    for (int y = 0; y < height; y++) {
        std::string line;
        int bits = 0;
        int bit_count = 0;
        for (int i = 0; i < width * depth; i++) {
            int v = static_cast<int>(random() % static_cast<unsigned>(maxval + 1));
            if (format == 4) {
                bits = bits << 1 | v;
                // Bits are packed from the highest down and a row's last byte is filled up with
                // zeros: 37 pixels give four full bytes and one whose 5 bits are shifted left by
                // 3.
                if (++bit_count == 8 || i == width - 1) {
                    out.push_back(static_cast<char>(bits << (8 - bit_count)));
                    bits = bit_count = 0;
                }
            } else if (format <= 3) {
                std::string token = std::to_string(v);
                if (format != 1 && !line.empty()) {
                    token.insert(token.begin(), ' ');
                }
                // The token counts with its leading space; where it would pass 70 characters, the
                // value starts the next line without one.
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

}  // namespace run_tonecalc
