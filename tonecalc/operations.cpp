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

// Products and quotients of samples in integers: for every sample s up to
// reach, ((s << spread) + offset) * multiplier + add, shifted right by
// shift, fits in 32 bits and, once limited to the maxval, is exactly what
// round_to_sample and the limit give for the double product or quotient.
// No conversions, and the multiplication is one 32 x 32 -> 64 bit step.
struct integer_ratio {
    int spread;
    uint32_t offset;
    uint32_t multiplier;
    uint64_t add;
    int shift;
};

// The numerator of the largest sample up to reach.
uint64_t largest_numerator(const integer_ratio &ratio, img_sample reach)
{
    return (uint64_t{reach} << ratio.spread) + ratio.offset;
}

// A positive finite float as an odd integer times a power of two.
struct odd_times_power {
    uint64_t odd;
    int exponent;
};

odd_times_power split_float(float value)
{
    // Read from the bits, which needs nothing from the maths library.
    auto bits = std::bit_cast<uint32_t>(value);
    uint32_t biased = bits >> 23 & 0xff;
    odd_times_power split = {bits & 0x7fffff, -149};
    if (biased != 0) {
        split.odd |= 0x800000;
        split.exponent = static_cast<int>(biased) - 150;
    }
    int zeros = std::countr_zero(split.odd);
    split.odd >>= zeros;
    split.exponent += zeros;
    return split;
}

// s * factor + 0.5 is exact in doubles (at most 41 bits), and so in
// integers: s * odd * 2^exponent, plus a half when the power is a fraction.
bool product_as_ratio(float factor, integer_ratio *ratio)
{
    *ratio = {0, 0, 0, 0, 0};
    if (!std::isfinite(factor)) {
        return false;
    }
    if (!(factor > 0.0f)) {
        return true;  // every product rounds to 0
    }
    if (factor >= 65536.0f) {
        // Every sample but 0 ends at the limit anyway.
        ratio->multiplier = 65536;
        return true;
    }
    odd_times_power f = split_float(factor);
    if (f.exponent >= 0) {
        ratio->multiplier = static_cast<uint32_t>(f.odd << f.exponent);
        return true;
    }
    int shift = -f.exponent;
    if (shift > 42) {
        return true;  // s * odd < 2^41: every product rounds to 0
    }
    *ratio = {0, 0, static_cast<uint32_t>(f.odd), uint64_t{1} << (shift - 1), shift};
    return true;
}

// s / divisor + 0.5 is a fraction numerator / denominator of integers; one
// that is not a whole number lies at least 1 / denominator from one, far
// more than the error of the double quotient, so rounding either down gives
// the same. numerator / denominator rounded down is numerator *
// ceil(2^shift / denominator) >> shift, exact while numerator *
// denominator stays within 2^shift.
bool quotient_as_ratio(float divisor, img_sample reach, integer_ratio *ratio)
{
    *ratio = {0, 0, 0, 0, 0};
    if (!std::isfinite(divisor) || divisor == 0.0f) {
        return false;
    }
    if (divisor < 0.0f || divisor > 2.0f * 65535) {
        return true;  // every quotient rounds to 0
    }
    odd_times_power d = split_float(divisor);
    uint64_t denominator = 0;
    if (d.exponent <= 0) {
        // (s * 2^(1 - exponent) + odd) / (2 * odd)
        if (1 - d.exponent > 15) {
            return false;
        }
        ratio->spread = 1 - d.exponent;
        ratio->offset = static_cast<uint32_t>(d.odd);
        denominator = 2 * d.odd;
    } else {
        // (2 * s + odd * 2^exponent) / (odd * 2^(exponent + 1)), within
        // 2^18 for a divisor up to 131070.
        ratio->spread = 1;
        ratio->offset = static_cast<uint32_t>(d.odd << d.exponent);
        denominator = d.odd << (d.exponent + 1);
    }
    uint64_t most = largest_numerator(*ratio, reach);
    if (most >= uint64_t{1} << 31) {
        return false;
    }
    ratio->shift = 64 - std::countl_zero(most * denominator - 1);
    ratio->multiplier = static_cast<uint32_t>(((uint64_t{1} << ratio->shift) + denominator - 1) / denominator);
    return true;
}

// A whole row as one flat array, the operation chosen once per row so that
// each loop vectorizes. Every result equals limited(): products and
// quotients are exact integers (or, for tiny divisors, the same double
// arithmetic, limited before the truncation, which gives the same integer
// as limiting after it). Relies on max_sample <= flat_sample_max; returns
// false if a sample was larger (only a damaged file has one, and with the
// integer steps, any sample above the next power of two less one), and the
// caller then redoes the row.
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
    case OP_MULTIPLY:
    case OP_DIVIDE: {
        bool divide = settings.operation == OP_DIVIDE;
        if (divide && settings.param.factor == 0.0f) {
            for (size_t i = 0; i < n; i++) {
                out[i] = in[i] == 0 ? 0 : max_sample;
            }
            return true;
        }
        img_sample reach = std::bit_ceil(max_sample + 1) - 1;
        integer_ratio ratio;
        if (divide ? quotient_as_ratio(settings.param.factor, reach, &ratio)
                   : product_as_ratio(settings.param.factor, &ratio)) {
            uint64_t most = largest_numerator(ratio, reach);
            if (ratio.shift < 32 && most * ratio.multiplier + ratio.add <= UINT32_MAX) {
                // Every step within 32 bits: twice the samples an instruction.
                auto add = static_cast<uint32_t>(ratio.add);
                for (size_t i = 0; i < n; i++) {
                    seen |= in[i];
                    uint32_t numerator = (in[i] << ratio.spread) + ratio.offset;
                    uint32_t r = (numerator * ratio.multiplier + add) >> ratio.shift;
                    out[i] = r < max_sample ? r : max_sample;
                }
            } else {
                for (size_t i = 0; i < n; i++) {
                    seen |= in[i];
                    uint64_t numerator = (in[i] << ratio.spread) + ratio.offset;
                    auto r = static_cast<uint32_t>((numerator * ratio.multiplier + ratio.add) >> ratio.shift);
                    out[i] = r < max_sample ? r : max_sample;
                }
            }
            // No sample above reach means no step overflowed.
            return seen <= reach;
        }
        // Left: divisors with more than 14 bits after the binary point (0.7
        // is one), whose numerators would not fit in 31 bits, and factors
        // that are not finite.
        double factor = settings.param.factor;
        if (!divide || !std::isfinite(factor)) {
            return false;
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
