// The choice of a PNG row's filter, made before libpng filters the row, so
// that libpng filters it once instead of trying all five. The rule is
// libpng's own: the filter whose bytes, taken as signed, have the least sum
// of magnitudes, ties to the earlier of None, Sub, Up, Average, Paeth; the
// output is the file libpng's heuristic makes. Self-contained, so that the
// benchmark's bare libpng loop can make the same choice.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && !defined(TESSEL_PORTABLE)
#include <immintrin.h>
#define TESSEL_PNG_FILTER_AVX2 1
#endif

namespace png_filter {

// PNG's filter types, as the row's first byte gives them.
enum { NONE = 0, SUB = 1, UP = 2, AVERAGE = 3, PAETH = 4 };

inline unsigned magnitude(uint8_t v)
{
    return v < 128 ? v : 256u - v;
}

inline uint8_t paeth_predictor(uint8_t a, uint8_t b, uint8_t c)
{
    int pa = b > c ? b - c : c - b;
    int pb = a > c ? a - c : c - a;
    int pc = (b - c) + (a - c);
    pc = pc < 0 ? -pc : pc;
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

struct sums {
    uint64_t of[5];
};

// Adds bytes [from, to) of row, whose pixels are bpp bytes apart, to s;
// prev is the row above (zeros above the first), from >= bpp.
inline void add_sums(const uint8_t *row, const uint8_t *prev, size_t from, size_t to, size_t bpp, sums *s)
{
    for (size_t i = from; i < to; i++) {
        uint8_t x = row[i], a = row[i - bpp], b = prev[i], c = prev[i - bpp];
        s->of[NONE] += magnitude(x);
        s->of[SUB] += magnitude(static_cast<uint8_t>(x - a));
        s->of[UP] += magnitude(static_cast<uint8_t>(x - b));
        s->of[AVERAGE] += magnitude(static_cast<uint8_t>(x - ((a + b) >> 1)));
        s->of[PAETH] += magnitude(static_cast<uint8_t>(x - paeth_predictor(a, b, c)));
    }
}

#if defined(TESSEL_PNG_FILTER_AVX2)
// The same sums 32 bytes at a time; returns where it stopped.
[[gnu::target("avx2")]] inline size_t add_sums_avx2(const uint8_t *row, const uint8_t *prev, size_t from,
                                                    size_t to, size_t bpp, sums *s)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    __m256i total[5] = {zero, zero, zero, zero, zero};
    size_t i = from;
    for (; i + 32 <= to; i += 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + i));
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + i - bpp));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(prev + i));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(prev + i - bpp));
        // The floor of (a + b) / 2: avg rounds up where a + b is odd.
        __m256i average = _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), one));
        // Paeth in 16-bit lanes, whose sums need nine bits and a sign.
        __m256i predicted[2];
        for (int half = 0; half < 2; half++) {
            __m256i a16 = _mm256_cvtepu8_epi16(half == 0 ? _mm256_castsi256_si128(a) : _mm256_extracti128_si256(a, 1));
            __m256i b16 = _mm256_cvtepu8_epi16(half == 0 ? _mm256_castsi256_si128(b) : _mm256_extracti128_si256(b, 1));
            __m256i c16 = _mm256_cvtepu8_epi16(half == 0 ? _mm256_castsi256_si128(c) : _mm256_extracti128_si256(c, 1));
            __m256i bc = _mm256_sub_epi16(b16, c16);
            __m256i ac = _mm256_sub_epi16(a16, c16);
            __m256i pa = _mm256_abs_epi16(bc);
            __m256i pb = _mm256_abs_epi16(ac);
            __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(bc, ac));
            __m256i least = _mm256_min_epi16(pa, _mm256_min_epi16(pb, pc));
            __m256i pick = _mm256_blendv_epi8(c16, b16, _mm256_cmpeq_epi16(pb, least));
            predicted[half] = _mm256_blendv_epi8(pick, a16, _mm256_cmpeq_epi16(pa, least));
        }
        // packus works within 128-bit lanes: put the quarters back in order.
        __m256i paeth = _mm256_permute4x64_epi64(_mm256_packus_epi16(predicted[0], predicted[1]), 0xd8);
        const __m256i filtered[5] = {x, _mm256_sub_epi8(x, a), _mm256_sub_epi8(x, b), _mm256_sub_epi8(x, average),
                                     _mm256_sub_epi8(x, paeth)};
        for (int f = 0; f < 5; f++) {
            // |v| of a signed byte is its magnitude, -128 giving 128.
            total[f] = _mm256_add_epi64(total[f], _mm256_sad_epu8(_mm256_abs_epi8(filtered[f]), zero));
        }
    }
    for (int f = 0; f < 5; f++) {
        alignas(32) uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), total[f]);
        s->of[f] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    return i;
}

inline bool have_avx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

// The five sums for row, n bytes of pixels bpp bytes wide, under prev
// (all zeros for the first row); with vector false, without AVX2.
inline sums sums_of(const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp, bool vector = true)
{
    sums s = {};
    // The first pixel has nothing to its left: a and c are 0.
    for (size_t i = 0; i < bpp && i < n; i++) {
        s.of[NONE] += magnitude(row[i]);
        s.of[SUB] += magnitude(row[i]);
        s.of[UP] += magnitude(static_cast<uint8_t>(row[i] - prev[i]));
        s.of[AVERAGE] += magnitude(static_cast<uint8_t>(row[i] - (prev[i] >> 1)));
        s.of[PAETH] += magnitude(static_cast<uint8_t>(row[i] - prev[i]));
    }
    size_t i = bpp < n ? bpp : n;
#if defined(TESSEL_PNG_FILTER_AVX2)
    if (vector && have_avx2()) {
        i = add_sums_avx2(row, prev, i, n, bpp, &s);
    }
#else
    (void)vector;
#endif
    add_sums(row, prev, i, n, bpp, &s);
    return s;
}

// The filter for that row.
inline int choose(const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp)
{
    sums s = sums_of(row, prev, n, bpp);
    int best = NONE;
    for (int f = SUB; f <= PAETH; f++) {
        best = s.of[f] < s.of[best] ? f : best;
    }
    return best;
}

}  // namespace png_filter
