// Fuzz target: any bytes as a JPEG XL codestream through the reader of its
// quantizer, which walks the headers bit by bit; what it gives back must be
// what the codestream's fields can hold.
#include "tessel/formats/jxl/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tessel_internal::jxl_quantizer q;
    if (tessel_internal::jxl_read_quantizer(data, size, &q)) {
        bool fields = q.x_qm_scale < 8 && q.b_qm_scale < 8 && q.epf_iters < 4 && q.passes >= 1 && q.passes <= 11;
        bool scale = !q.has_scale || (q.global_scale >= 1 && q.global_scale <= 8193 + 65535 && q.quant_lf >= 1 &&
                                      q.quant_lf <= 65536);
        if (!fields || !scale) {
            __builtin_trap();
        }
    }
    return 0;
}
