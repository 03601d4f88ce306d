// Fuzz target: any bytes as an image, through the real header and row code,
// each row written back out as the filter would.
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

FILE *null_output()
{
    static FILE *output = std::fopen("/dev/null", "wb");
    return output;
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
        if (samples <= harness_row_samples) {
            in_row = img_alloc_row(&in_desc);
            out_desc = in_desc;
            out_desc.stream = null_output();
            img_write_header(&out_desc);
            out_row = img_alloc_row(&out_desc);
            filter_settings settings{};
            settings.operation = OP_MULTIPLY;
            settings.param.factor = 1.5f;
            int32_t rows = samples == 0 && in_desc.height > harness_empty_rows ? harness_empty_rows
                                                                               : in_desc.height;
            for (int32_t row = 0; row < rows; row++) {
                img_read_row(&in_desc, in_row);
                transform_row(settings, in_desc, out_desc, in_row, out_row);
                img_write_row(&out_desc, out_row);
            }
        }
    }
    img_error_jump_to(nullptr);
    img_free_row(out_row);
    img_free_row(in_row);
    img_close(input);
    return 0;
}
