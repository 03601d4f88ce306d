// Running the built tonecalc the way a shell would, and images to feed it.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace run_tonecalc {

enum output_target { OUTPUT_CAPTURED, OUTPUT_DEV_FULL, OUTPUT_CLOSED };

struct run_result {
    int status;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
// A path in the test's temporary folder, unique to this process.
std::string temp_path(const char *name);

// Runs tonecalc with args, input on standard input, standard output as target says.
// Standard input is a file, or with pipe_chunk a pipe written that many bytes at a time.
run_result run(const std::vector<std::string> &args, const std::string &input = "",
               output_target target = OUTPUT_CAPTURED, size_t pipe_chunk = 0);

// Status 1, exactly "tonecalc: message" on standard error, nothing on standard output.
void expect_failure(const run_result &r, const std::string &message, const std::string &what);

std::string bytes(std::initializer_list<int> values);

// A random image in the form tonecalc writes it: header without comments,
// plain rows starting a line, plain lines of at most 70 characters.
std::string canonical_image(int format, int width, int height, int depth, int maxval, const char *tuple_type);

}  // namespace run_tonecalc
