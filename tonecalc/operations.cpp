// The arithmetic: one input sample to one result.
#include "tonecalc/tonecalc.h"

#include <cmath>

namespace {

// Rounds a nonnegative product or quotient (halves up) into 32 bits. NaN,
// which only 0 / 0 gives, counts as 0; anything at 2^32 or more, infinity
// included, saturates, so no conversion is ever out of range.
uint32_t round_to_sample(double value)
{
    double sum = value + 0.5;
    if (!(sum >= 1.0)) {
        return 0;
    }
    if (sum >= 4294967296.0) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(sum);
}

// Sums and differences below 0 are black, not wrapped round to white.
uint32_t clamp_to_sample(int64_t value)
{
    if (value < 0) {
        return 0;
    }
    if (value > UINT32_MAX) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

uint32_t apply_operation(filter_settings settings, img_sample s)
{
    switch (settings.operation) {
    case OP_MULTIPLY:
        return round_to_sample(static_cast<double>(s) * static_cast<double>(settings.param.factor));
    case OP_DIVIDE:
        // Either zero, -0 too: every nonzero sample goes to white, 0 stays 0.
        if (settings.param.factor == 0.0f) {
            return s == 0 ? 0 : UINT32_MAX;
        }
        return round_to_sample(static_cast<double>(s) / static_cast<double>(settings.param.factor));
    case OP_ADD:
        return clamp_to_sample(int64_t{s} + settings.param.offset);
    case OP_SUBTRACT:
        return clamp_to_sample(int64_t{s} - settings.param.offset);
    case OP_UPPER_BOUND:
        return settings.param.bound <= s ? settings.param.bound : s;
    case OP_LOWER_BOUND:
        return settings.param.bound >= s ? settings.param.bound : s;
    }
    return s;
}

void transform_row(filter_settings settings, img_desc in_desc, img_desc out_desc, img_row in_row,
                   img_row out_row)
{
    for (int32_t column = 0; column < in_desc.width; column++) {
        for (uint32_t plane = 0; plane < in_desc.depth; plane++) {
            uint32_t r = apply_operation(settings, in_row[column][plane]);
            out_row[column][plane] = r <= out_desc.max_sample ? r : out_desc.max_sample;
        }
    }
}
