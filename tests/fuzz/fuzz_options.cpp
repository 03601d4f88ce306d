// Fuzz target: any argument vector through tonecalc's command line, and the
// settings it accepts through the sample arithmetic.
#include "tessel/tessel.h"
#include "tonecalc/tonecalc.h"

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
        const img_sample samples[] = {0, 1, 2, 127, 255, 256, 65534, 65535, 65536, 2147483647u, 4294967295u};
        constexpr int32_t width = sizeof samples / sizeof samples[0];
        img_sample in[width];
        img_sample out[width];
        img_tuple in_row[width];
        img_tuple out_row[width];
        for (int32_t i = 0; i < width; i++) {
            in[i] = samples[i];
            in_row[i] = &in[i];
            out_row[i] = &out[i];
        }
        for (img_sample max_sample : {1u, 255u, 65535u}) {
            img_desc desc{};
            desc.width = width;
            desc.depth = 1;
            desc.max_sample = max_sample;
            transform_row(settings, desc, desc, in_row, out_row);
            for (int32_t i = 0; i < width; i++) {
                if (out[i] > max_sample) {
                    __builtin_trap();
                }
            }
        }
    }
    img_error_jump_to(nullptr);
    return 0;
}
