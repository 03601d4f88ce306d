// Fuzz target: any argument vector through tonecalc's command line, and the
// settings it accepts through the sample arithmetic.
#include "tessel/tessel.h"
#include "tonecalc/tonecalc.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Arguments are the NUL-separated pieces of the input.
    static std::vector<char> text;
    text.assign(data, data + size);
    text.push_back('\0');
    static std::vector<char *> argv;
    argv.clear();
    static char program[] = "tonecalc";
    argv.push_back(program);
    for (size_t start = 0; start < text.size() && argv.size() < 64; start += std::strlen(&text[start]) + 1) {
        char *arg = &text[start];
        // -help and -version print and exit, by design.
        const char *name = arg[0] == '-' && arg[1] == '-' ? arg + 2 : arg + 1;
        if (arg[0] == '-' && (std::strcmp(name, "help") == 0 || std::strcmp(name, "version") == 0)) {
            return 0;
        }
        argv.push_back(arg);
    }
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    static filter_settings settings;
    std::jmp_buf failed;
    img_error_jump_to(&failed);
    if (setjmp(failed) == 0) {
        read_settings(argc, argv.data(), &settings);
        // Damaged samples beyond any maxval, and rows of sound ones only, which
        // take the fast loops; every result must be the operation's, limited.
        static std::vector<img_sample> in;
        static std::vector<img_sample> out;
        static std::vector<img_tuple> in_row;
        static std::vector<img_tuple> out_row;
        for (img_sample max_sample : {1u, 255u, 65535u}) {
            for (bool damaged : {true, false}) {
                in.clear();
                if (damaged) {
                    in = {0, 1, 2, 127, 255, 256, 65534, 65535, 65536, 2147483647u, 4294967295u};
                } else {
                    for (img_sample s = 0; s <= max_sample; s += s < 512 || s + 251 > max_sample ? 1 : 251) {
                        in.push_back(s);
                    }
                }
                out.assign(in.size(), 0);
                in_row.clear();
                out_row.clear();
                for (size_t i = 0; i < in.size(); i++) {
                    in_row.push_back(&in[i]);
                    out_row.push_back(&out[i]);
                }
                img_desc desc{};
                desc.width = static_cast<int32_t>(in.size());
                desc.depth = 1;
                desc.max_sample = max_sample;
                transform_row(settings, desc, desc, in_row.data(), out_row.data());
                for (size_t i = 0; i < in.size(); i++) {
                    if (out[i] != std::min(apply_operation(settings, in[i]), max_sample)) {
                        __builtin_trap();
                    }
                }
            }
        }
    }
    img_error_jump_to(nullptr);
    return 0;
}
