// The arithmetic: one input sample to one result.
#include "tonecalc/tonecalc.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

// Rounds a product or quotient (halves up) into 32 bits. Anything below 1
// after the half is added, NaN included, gives 0; anything at 2^32 or more,
// infinity included, saturates: no conversion is ever out of range.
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

namespace {

img_sample limited(filter_settings settings, img_sample max_sample, img_sample s)
{
    uint32_t r = apply_operation(settings, s);
    return r <= max_sample ? r : max_sample;
}

// The largest sample any file can hold; the flat loops below are exact up to it.
constexpr img_sample flat_sample_max = 65535;

// A sample as a double by way of int32_t, which vectorizes where a direct
// unsigned conversion does not; exact for every sample up to flat_sample_max.
inline double as_double(img_sample s)
{
    return static_cast<double>(static_cast<int32_t>(s & 0x1ffff));
}

// round_to_sample and the limit in one, for a limit within int32_t: the
// value is kept within 0 and the limit before it is truncated.
inline uint32_t rounded_within(double value, double limit)
{
    double d = value + 0.5;
    d = d > 0.0 ? d : 0.0;
    d = d < limit ? d : limit;
    return static_cast<uint32_t>(static_cast<int32_t>(d));
}

// A positive factor as an integer multiplier and a right shift, when every
// product of a sample up to reach fits in 32 bits with the half added. Then
// (s * multiplier + half) >> shift is exactly what round_to_sample gives:
// the double product and the sum with 0.5 are both exact.
struct integer_product {
    uint32_t multiplier;
    uint32_t half;
    int shift;
};

bool as_integer_product(float factor, img_sample reach, integer_product *product)
{
    if (!(factor > 0.0f) || !std::isfinite(factor)) {
        return false;
    }
    int exponent = 0;
    float fraction = std::frexp(factor, &exponent);
    auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 24));
    exponent -= 24;
    while (mantissa % 2 == 0) {
        mantissa /= 2;
        exponent++;
    }
    if (exponent >= 0) {
        if (exponent >= 32) {
            return false;
        }
        mantissa <<= exponent;
        exponent = 0;
    }
    int shift = -exponent;
    if (shift > 31) {
        return false;
    }
    uint64_t half = shift == 0 ? 0 : uint64_t{1} << (shift - 1);
    if (uint64_t{reach} * mantissa + half > UINT32_MAX) {
        return false;
    }
    *product = {static_cast<uint32_t>(mantissa), static_cast<uint32_t>(half), shift};
    return true;
}

// A whole row as one flat array, the operation chosen once per row so that
// each loop vectorizes. Every result equals limited(): the multiply and
// divide loops keep the same double arithmetic, and limiting before the
// truncation gives the same integer as limiting after it. Relies on
// max_sample <= flat_sample_max; returns false if a sample was larger
// (only a damaged file has one), and the caller then redoes the row.
[[gnu::target_clones("avx2", "default")]] bool transform_flat(filter_settings settings,
                                                             const img_sample *in, img_sample *out,
                                                             size_t n, img_sample max_sample)
{
    uint32_t seen = 0;
    if (max_sample == 1) {
        // Bitmaps: two results, whatever the operation.
        img_sample black = limited(settings, 1, 0);
        img_sample white = limited(settings, 1, 1);
        for (size_t i = 0; i < n; i++) {
            seen |= in[i];
            out[i] = in[i] == 0 ? black : white;
        }
        return seen <= 1;
    }
    double limit = max_sample;
    switch (settings.operation) {
    case OP_MULTIPLY: {
        // Integer products where they fit: a third of the work of the
        // conversions to double and back.
        img_sample reach = std::bit_ceil(max_sample + 1) - 1;
        integer_product product;
        if (as_integer_product(settings.param.factor, reach, &product)) {
            for (size_t i = 0; i < n; i++) {
                seen |= in[i];
                uint32_t r = (in[i] * product.multiplier + product.half) >> product.shift;
                out[i] = r < max_sample ? r : max_sample;
            }
            // No sample above reach means no product overflowed.
            return seen <= reach;
        }
        double factor = settings.param.factor;
        if (!std::isfinite(factor)) {
            return false;
        }
        for (size_t i = 0; i < n; i++) {
            seen |= in[i];
            out[i] = rounded_within(as_double(in[i]) * factor, limit);
        }
        break;
    }
    case OP_DIVIDE: {
        double factor = settings.param.factor;
        if (!std::isfinite(factor)) {
            return false;
        }
        if (factor == 0.0) {
            for (size_t i = 0; i < n; i++) {
                out[i] = in[i] == 0 ? 0 : max_sample;
            }
            return true;
        }
        for (size_t i = 0; i < n; i++) {
            seen |= in[i];
            out[i] = rounded_within(as_double(in[i]) / factor, limit);
        }
        break;
    }
    case OP_ADD:
    case OP_SUBTRACT: {
        // Past +-65536 every result is the limit or 0 anyway; clamping the
        // offset keeps the sums within 32 bits.
        int64_t offset = settings.operation == OP_ADD ? int64_t{settings.param.offset}
                                                      : -int64_t{settings.param.offset};
        int32_t delta = static_cast<int32_t>(std::clamp<int64_t>(offset, -65536, 65536));
        int32_t top = static_cast<int32_t>(max_sample);
        for (size_t i = 0; i < n; i++) {
            seen |= in[i];
            int32_t v = static_cast<int32_t>(in[i] & 0x1ffff) + delta;
            v = v > 0 ? v : 0;
            out[i] = static_cast<uint32_t>(v < top ? v : top);
        }
        break;
    }
    case OP_UPPER_BOUND: {
        img_sample top = std::min(settings.param.bound, max_sample);
        for (size_t i = 0; i < n; i++) {
            out[i] = in[i] < top ? in[i] : top;
        }
        break;
    }
    case OP_LOWER_BOUND: {
        img_sample bound = settings.param.bound;
        for (size_t i = 0; i < n; i++) {
            img_sample r = in[i] > bound ? in[i] : bound;
            out[i] = r < max_sample ? r : max_sample;
        }
        break;
    }
    default:
        return false;
    }
    return seen <= flat_sample_max;
}

}  // namespace

void transform_row(filter_settings settings, img_desc in_desc, img_desc out_desc, img_row in_row,
                   img_row out_row)
{
    if (in_desc.width <= 0 || in_desc.depth == 0) {
        return;
    }
    size_t width = static_cast<size_t>(in_desc.width);
    size_t depth = in_desc.depth;
    img_sample max_sample = out_desc.max_sample;

    // img_alloc_row lays a row's tuples back to back, so row[0] addresses all
    // of its samples. Checking every pointer would cost as much as the
    // arithmetic; a row whose ends do not line up is taken tuple by tuple.
    // A row that is its own output could not be redone, so it goes that way too.
    const img_sample *in = in_row[0];
    img_sample *out = out_row[0];
    size_t last = width - 1;
    bool flat = in != out && max_sample <= flat_sample_max && in_row[last] == in + last * depth &&
                out_row[last] == out + last * depth;
    if (flat && transform_flat(settings, in, out, width * depth, max_sample)) {
        return;
    }
    for (size_t column = 0; column < width; column++) {
        for (size_t plane = 0; plane < depth; plane++) {
            out_row[column][plane] = limited(settings, max_sample, in_row[column][plane]);
        }
    }
}
