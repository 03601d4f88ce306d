// The peak signal-to-noise ratio of two equally long runs of 8-bit samples,
// in dB; 99 where they are the same.
#pragma once

#include <cmath>
#include <vector>

template <typename sample>
double psnr(const std::vector<sample> &a, const std::vector<sample> &b)
{
    double squares = 0;
    for (size_t i = 0; i < a.size(); i++) {
        double e = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        squares += e * e;
    }
    return squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / squares);
}
