// Fuzz target: any bytes as an image, through the real header and row code,
// each row written back out as the filter would; plain rows written must
// read back as the samples they came from.
#include "tessel/tessel.h"
#include "tonecalc/tonecalc.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Rows larger than this only exercise the allocator; the library's own
// limit is tested elsewhere.
constexpr size_t harness_row_samples = size_t{1} << 20;
// Rows of no samples cost nothing to read; a claimed height of two billion
// would only make one input slow.
constexpr int32_t harness_empty_rows = 1000;

// Plain output, text[from, to) for one row, must say exactly what the row
// holds, in lines of at most 70 characters ending with the row.
void check_plain_row(const char *text, size_t from, size_t to, const img_sample *samples, size_t n,
                     bool bitmap)
{
    size_t at = from;
    size_t line = 0;
    for (size_t i = 0; i < n; i++) {
        if (i > 0) {
            if (!bitmap && text[at] == ' ') {
                line++;
            } else if (text[at] == '\n') {
                line = 0;
            } else if (!bitmap) {
                __builtin_trap();  // numbers are apart by one space or a line end
            }
            if (!bitmap || text[at] == '\n') {
                at++;
            }
        }
        uint64_t value = 0;
        size_t digits = 0;
        for (; at < to && text[at] >= '0' && text[at] <= '9' && (!bitmap || digits == 0); at++, digits++) {
            value = value * 10 + static_cast<uint64_t>(text[at] - '0');
        }
        line += digits;
        uint64_t expected = bitmap ? (samples[i] == 0 ? 1 : 0) : samples[i];
        if (digits == 0 || value != expected || line > 70) {
            __builtin_trap();
        }
    }
    if (at + 1 != to || text[at] != '\n') {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    FILE *input = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (input == nullptr) {
        return 0;
    }
    static char *output_text;
    static size_t output_size;
    output_text = nullptr;
    output_size = 0;
    static FILE *output;
    output = open_memstream(&output_text, &output_size);
    static img_desc in_desc;
    static img_desc out_desc;
    static img_row in_row;
    static img_row out_row;
    in_row = nullptr;
    out_row = nullptr;
    std::jmp_buf failed;
    img_error_jump_to(&failed);
    if (setjmp(failed) == 0) {
        img_read_header(input, &in_desc, sizeof in_desc);
        size_t samples = static_cast<size_t>(in_desc.width) * in_desc.depth;
        // An interlaced PNG, a progressive JPEG, a WebP and a HEIF picture
        // are held whole: the rows of a claimed height count too.
        bool whole = in_desc.format == IMG_FORMAT_PNG || in_desc.format == IMG_FORMAT_JPEG ||
                     in_desc.format == IMG_FORMAT_WEBP || in_desc.format == IMG_FORMAT_HEIF;
        bool small = samples <= harness_row_samples &&
                     (!whole ||
                      samples * static_cast<size_t>(in_desc.height) <= harness_row_samples * 16);
        if (small) {
            in_row = img_alloc_row(&in_desc);
            out_desc = in_desc;
            out_desc.stream = output;
            img_write_header(&out_desc);
            std::fflush(output);
            out_row = img_alloc_row(&out_desc);
            filter_settings settings{};
            settings.operation = OP_MULTIPLY;
            settings.param.factor = 1.5f;
            int32_t rows = samples == 0 && in_desc.height > harness_empty_rows ? harness_empty_rows
                                                                               : in_desc.height;
            for (int32_t row = 0; row < rows; row++) {
                img_read_row(&in_desc, in_row);
                transform_row(settings, in_desc, out_desc, in_row, out_row);
                size_t from = output_size;
                img_write_row(&out_desc, out_row);
                std::fflush(output);
                if (in_desc.format <= IMG_FORMAT_P3 && samples > 0) {
                    check_plain_row(output_text, from, output_size, out_row[0], samples,
                                    in_desc.format == IMG_FORMAT_P1);
                }
                // Keep the text of one row at a time.
                std::rewind(output);
                output_size = 0;
            }
        }
    }
    img_error_jump_to(nullptr);
    img_free_row(out_row);
    img_free_row(in_row);
    img_close(input);
    // Closing the output releases a PNG writer's state with it.
    img_close(output);
    std::free(output_text);
    return 0;
}
