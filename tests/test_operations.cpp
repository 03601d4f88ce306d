// The sample arithmetic, through the row routine so that the limit to the
// maxval is part of every case.
#include "tonecalc/tonecalc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>

namespace {

filter_settings with_factor(filter_op op, float factor)
{
    // The braces zero every other field. Callers pair this helper with OP_MULTIPLY and OP_DIVIDE,
    // with_offset with the adder and subtractor, and with_bound with the two limits.
    filter_settings settings{};
    settings.operation = op;
    settings.param.factor = factor;
    return settings;
}

filter_settings with_offset(filter_op op, int32_t offset)
{
    filter_settings settings{};
    settings.operation = op;
    settings.param.offset = offset;
    return settings;
}

filter_settings with_bound(filter_op op, uint32_t bound)
{
    filter_settings settings{};
    settings.operation = op;
    settings.param.bound = bound;
    return settings;
}

img_desc image(int32_t width, uint32_t depth, img_sample max_sample)
{
    // One row is enough for transform_row. Fields not set here stay 0, among them
    // bytes_per_sample, which image_for_rows fills in for rows that are allocated.
    img_desc desc{};
    desc.format = IMG_FORMAT_P7;
    desc.height = 1;
    desc.width = width;
    desc.depth = depth;
    desc.max_sample = max_sample;
    return desc;
}

img_sample transform_one(filter_settings settings, img_sample max_sample, img_sample s)
{
    img_sample in_sample = s;
    // No case expects this value, so a routine that leaves the output unwritten fails instead of
    // passing by luck.
    img_sample out_sample = 0xdeadbeef;
    img_tuple in_tuple = &in_sample;
    img_tuple out_tuple = &out_sample;
    img_desc desc = image(1, 1, max_sample);
    // A row is an array of tuples and a tuple points to its samples, so the address of a single
    // tuple serves as a row one pixel wide.
    transform_row(settings, desc, desc, &in_tuple, &out_tuple);
    return out_sample;
}

struct sample_case {
    const char *what;
    filter_settings settings;
    img_sample max_sample;
    // May lie above max_sample, to stand for a damaged file; the expected result never does.
    img_sample in;
    img_sample out;
};

TEST(Operations, EachCaseGivesItsLimitedResult)
{
    // Halves round up: 3 times 0.5 is 1.5 and gives 2. The 0.7 and 0.9 cases also demand more than
    // float precision. 0.7f is slightly below 0.7, so 5 times it is just under 3.5 and gives 3,
    // but a product rounded to float would be exactly 3.5 and give 4. Likewise 5 times 0.9f is
    // just under 4.5 and gives 4, not 5.
    const sample_case cases[] = {
        {"multiplier 1 keeps 0", with_factor(OP_MULTIPLY, 1), 255, 0, 0},
        {"multiplier 1 keeps 255", with_factor(OP_MULTIPLY, 1), 255, 255, 255},
        {"multiplier 1 keeps 65535", with_factor(OP_MULTIPLY, 1), 65535, 65535, 65535},
        {"multiplier 0.5, half goes up", with_factor(OP_MULTIPLY, 0.5f), 255, 3, 2},
        {"multiplier 0.5 of 1", with_factor(OP_MULTIPLY, 0.5f), 255, 1, 1},
        {"multiplier 0.7 is a float below 0.7", with_factor(OP_MULTIPLY, 0.7f), 255, 5, 3},
        {"multiplier 0.9", with_factor(OP_MULTIPLY, 0.9f), 255, 5, 4},
        {"multiplier 2 is limited", with_factor(OP_MULTIPLY, 2), 255, 200, 255},
        {"multiplier 0", with_factor(OP_MULTIPLY, 0), 255, 255, 0},
        {"multiplier 1.5 at 16 bits", with_factor(OP_MULTIPLY, 1.5f), 65535, 40001, 60002},
        {"multiplier 1e30 whitens", with_factor(OP_MULTIPLY, 1e30f), 255, 1, 255},
        {"multiplier 1e30 keeps 0", with_factor(OP_MULTIPLY, 1e30f), 255, 0, 0},
        {"divisor 2, half goes up", with_factor(OP_DIVIDE, 2), 255, 5, 3},
        {"divisor 4", with_factor(OP_DIVIDE, 4), 255, 1, 0},
        {"divisor 0 whitens", with_factor(OP_DIVIDE, 0), 255, 7, 255},
        {"divisor 0 keeps 0", with_factor(OP_DIVIDE, 0), 255, 0, 0},
        {"divisor -0 whitens like 0", with_factor(OP_DIVIDE, -0.0f), 255, 7, 255},
        {"divisor 1e-30 whitens", with_factor(OP_DIVIDE, 1e-30f), 65535, 3, 65535},
        {"adder 10 is limited", with_offset(OP_ADD, 10), 255, 250, 255},
        {"adder 10", with_offset(OP_ADD, 10), 255, 100, 110},
        {"adder -10", with_offset(OP_ADD, -10), 255, 100, 90},
        {"adder -10 stops at 0", with_offset(OP_ADD, -10), 255, 3, 0},
        {"adder INT_MAX on a huge damaged sample", with_offset(OP_ADD, INT32_MAX), 255, UINT32_MAX, 255},
        {"subtractor 10", with_offset(OP_SUBTRACT, 10), 255, 100, 90},
        {"subtractor 10 stops at 0", with_offset(OP_SUBTRACT, 10), 255, 3, 0},
        {"subtractor -10", with_offset(OP_SUBTRACT, -10), 255, 100, 110},
        {"subtractor INT_MIN", with_offset(OP_SUBTRACT, INT32_MIN), 255, 0, 255},
        {"min 50 raises", with_bound(OP_LOWER_BOUND, 50), 255, 30, 50},
        {"min 50 keeps", with_bound(OP_LOWER_BOUND, 50), 255, 80, 80},
        {"min above maxval", with_bound(OP_LOWER_BOUND, 300), 255, 0, 255},
        {"max 50 lowers", with_bound(OP_UPPER_BOUND, 50), 255, 80, 50},
        {"max 50 keeps", with_bound(OP_UPPER_BOUND, 50), 255, 30, 30},
        {"max 50 at 50", with_bound(OP_UPPER_BOUND, 50), 255, 50, 50},
        {"a damaged sample above maxval is limited", with_offset(OP_ADD, 0), 255, 300, 255},
        {"a damaged bitmap sample is limited", with_factor(OP_MULTIPLY, 1), 1, 2, 1},
    };
    for (const sample_case &c : cases) {
        EXPECT_EQ(transform_one(c.settings, c.max_sample, c.in), c.out) << c.what;
    }
}

TEST(Operations, ResultsBeforeTheLimitSaturateInsteadOfWrapping)
{
    // These calls bypass the row routine, so no maxval hides a wrapped result. Here 3 minus 10
    // would wrap to 4294967289, which the row's limit would turn into white instead of black.
    EXPECT_EQ(apply_operation(with_offset(OP_SUBTRACT, 10), 3), 0u);
    EXPECT_EQ(apply_operation(with_offset(OP_ADD, INT32_MAX), UINT32_MAX), UINT32_MAX);
    EXPECT_EQ(apply_operation(with_factor(OP_MULTIPLY, 1e30f), 1), UINT32_MAX);
    // The product is exactly 2^32, one more than 32 bits hold, and would wrap to 0.
    EXPECT_EQ(apply_operation(with_factor(OP_MULTIPLY, 2), 2147483648u), UINT32_MAX);
    // A float cannot hold this sample exactly and rounds it to 2^32, so even a factor of 1 needs
    // care at the top of the range.
    EXPECT_EQ(apply_operation(with_factor(OP_MULTIPLY, 1), UINT32_MAX), UINT32_MAX);
    EXPECT_EQ(apply_operation(with_factor(OP_DIVIDE, 0), 1), UINT32_MAX);
    EXPECT_EQ(apply_operation(with_factor(OP_DIVIDE, 0), 0), 0u);
    // Only a direct caller can pass a negative factor; it still converts in range.
    EXPECT_EQ(apply_operation(with_factor(OP_MULTIPLY, -2), 7), 0u);
}

TEST(Operations, RowMapsEverySampleToItsOwnPlace)
{
    // All six samples differ, so one that is swapped, skipped or repeated shows up at its index.
    // The two tuples point into one flat array, three samples apart.
    img_sample in_samples[6] = {10, 20, 30, 40, 50, 60};
    img_sample out_samples[6] = {};
    img_tuple in_row[2] = {in_samples, in_samples + 3};
    img_tuple out_row[2] = {out_samples, out_samples + 3};
    img_desc desc = image(2, 3, 255);
    transform_row(with_offset(OP_ADD, 1), desc, desc, in_row, out_row);
    const img_sample expected[6] = {11, 21, 31, 41, 51, 61};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(out_samples[i], expected[i]) << "sample " << i;
    }
}

TEST(Operations, EmptyRowsWriteNothing)
{
    img_sample in_sample = 5;
    img_sample out_sample = 77;
    img_tuple in_tuple = &in_sample;
    img_tuple out_tuple = &out_sample;
    // Width is signed, so a negative one must count as empty, not as a huge row. One real pixel
    // stands behind the pointers, so a stray write would turn 77 into 6.
    const img_desc empty[] = {image(0, 1, 255), image(-1, 1, 255), image(1, 0, 255)};
    for (const img_desc &desc : empty) {
        transform_row(with_offset(OP_ADD, 1), desc, desc, &in_tuple, &out_tuple);
        EXPECT_EQ(out_sample, 77u) << "width " << desc.width << " depth " << desc.depth;
    }
}

}  // namespace

namespace {

img_desc image_for_rows(int32_t width, img_sample max_sample)
{
    img_desc desc = image(width, 1, max_sample);
    // Samples up to 255 take one byte and those from 256 take two.
    desc.bytes_per_sample = max_sample < 256 ? 1 : 2;
    return desc;
}

// The fast row loops must give what apply_operation and the limit give, for
// every sample a file can hold and for the damaged ones beyond.
TEST(Operations, RowResultsEqualTheOperationForEverySample)
{
    std::vector<filter_settings> all;
    // Several factors sit at edges of rounding or range. Dividing 65535 by 131070 is exactly 0.5
    // and gives 1, while by 131072 it is just below and gives 0. 1.0f / 65536 is paired with the
    // next float above it, and 1e-45f is a subnormal.
    for (float f : {0.0f, -0.0f, 0.7f, 1.0f, 1.5f, 3.0f, 3.3e-5f, 1e-30f, 1e30f, 0.5f, 2.0f, 1.25f, 0.1f,
                    256.0f, 65536.0f, 1.0f / 65536, 1e-45f, 7.0f, 255.0f, 1e5f, 131070.0f, 131072.0f, 2e-5f,
                    65000.0f, std::nextafter(1.0f / 65536, 1.0f)}) {
        all.push_back(with_factor(OP_MULTIPLY, f));
        all.push_back(with_factor(OP_DIVIDE, f));
    }
    // INT32_MIN has no positive counterpart in 32 bits, so a subtractor that simply negated its
    // offset would overflow.
    for (int32_t o : {0, 10, -10, 70000, -70000, INT32_MAX, INT32_MIN}) {
        all.push_back(with_offset(OP_ADD, o));
        all.push_back(with_offset(OP_SUBTRACT, o));
    }
    for (uint32_t b : {0u, 50u, 300u, 65535u, 70000u, UINT32_MAX}) {
        all.push_back(with_bound(OP_LOWER_BOUND, b));
        all.push_back(with_bound(OP_UPPER_BOUND, b));
    }
    // The closing 7 is an ordinary sample for maxvals of 255 and up, so sound samples that follow
    // damaged ones are checked too.
    const std::vector<img_sample> damaged = {65536, 100000, 2147483648u, UINT32_MAX, 7};
    // The smallest maxval, the last that fits one byte, the first that needs two, and the largest.
    for (img_sample max_sample : {1u, 255u, 256u, 65535u}) {
        // For maxvals below 65535 this row also holds samples above the maxval, which must come
        // out limited.
        img_desc every = image_for_rows(65536, max_sample);
        img_desc beyond = image_for_rows(static_cast<int32_t>(damaged.size()), max_sample);
        // Only the samples a sound file of this maxval can have, so that
        // no damaged one sends the row the careful way.
        img_desc sound = image_for_rows(static_cast<int32_t>(max_sample) + 1, max_sample);
        img_row every_in = img_alloc_row(&every);
        img_row every_out = img_alloc_row(&every);
        img_row beyond_in = img_alloc_row(&beyond);
        img_row beyond_out = img_alloc_row(&beyond);
        img_row sound_in = img_alloc_row(&sound);
        img_row sound_out = img_alloc_row(&sound);
        for (img_sample s = 0; s < 65536; s++) {
            every_in[s][0] = s;
        }
        for (img_sample s = 0; s <= max_sample; s++) {
            sound_in[s][0] = s;
        }
        for (size_t i = 0; i < damaged.size(); i++) {
            beyond_in[i][0] = damaged[i];
        }
        for (const filter_settings &settings : all) {
            // The same rows serve every setting in turn, so transform_row must leave its input as
            // it was; a changed input would upset the settings that follow.
            for (auto [desc, in, out] : {std::tuple{every, every_in, every_out},
                                         std::tuple{beyond, beyond_in, beyond_out},
                                         std::tuple{sound, sound_in, sound_out}}) {
                transform_row(settings, desc, desc, in, out);
                int wrong = 0;
                // Stops after three wrong samples in a row of pixels, so that one faulty setting
                // does not report up to 65536 failures.
                for (int32_t i = 0; i < desc.width && wrong < 3; i++) {
                    img_sample s = in[i][0];
                    // The expected value takes the plain path, one sample at a time and then the
                    // limit, independent of any shortcut for whole rows.
                    img_sample expected = std::min(apply_operation(settings, s), max_sample);
                    if (out[i][0] != expected) {
                        wrong++;
                        ADD_FAILURE() << "operation " << settings.operation << " param "
                                      << settings.param.bound << " maxval " << max_sample << " sample "
                                      << s << ": " << out[i][0] << ", not " << expected;
                    }
                }
            }
        }
        // Reached even after failures, because ADD_FAILURE does not leave the function as an
        // ASSERT would. The rows are allocated anew for each maxval, so they are freed inside the
        // loop.
        img_free_row(sound_out);
        img_free_row(sound_in);
        img_free_row(beyond_out);
        img_free_row(beyond_in);
        img_free_row(every_out);
        img_free_row(every_in);
    }
}

}  // namespace
