// expf over a row of values, bit for bit the maths library's own result, at vector speed where
// the level has 512-bit vectors.
//
// There each value's exponential is formed in double precision, to a relative error below
// 2^-40, and rounded to single. That rounding is the correctly rounded expf unless the exact
// value lies within 2^-40 of a midpoint between two floats. The library's expf errs by less than
// 0.002 of a unit in the last place before its own rounding (glibc's: 0.502 units after it), so
// away from midpoints it rounds correctly too, to the same float. Where the double lies within
// 2^-8 units of a midpoint (about one value in 130), or outside the range where the result is a
// normal float, the library's expf is called instead. So every value is the library's, and a
// result does not depend on the level or on which values share a row.
//
// The levels without 512-bit vectors call the library for every value: with half the lanes the
// double-precision series costs about what the library's call does.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>

#ifdef __AVX512F__
#include <immintrin.h>
#endif

namespace velto {

#ifdef __AVX512F__
namespace exact_exp_detail {

// x = (16 m + j) ln 2 / 16 + r with |r| <= ln 2 / 32, so exp(x) = 2^m 2^(j/16) exp(r): the
// sixteen powers from a table of two vectors, exp(r) from its series to r^5 / 5!, whose first
// term left out is below 2^-42 of the result.
inline constexpr double sixteen_over_ln_2 = 23.083120654223414;
inline constexpr double ln_2_over_16 = 0.043321698784996581;
// Adding 1.5 * 2^52 rounds a double below 2^51 in magnitude to an integer, held in the low bits.
inline constexpr double round_shift = 6755399441055744.0;
// Inside [-87, 88] expf is a normal, finite float.
inline constexpr double lowest = -87.0, highest = 88.0;
// A float's significand ends 29 bits above a double's: the low 29 bits of the double say where
// it lies between two floats, 2^28 being the midpoint. 2^21 of them are 2^-8 units of a float.
inline constexpr int64_t below_float = (int64_t(1) << 29) - 1;
inline constexpr int64_t near_midpoint = int64_t(1) << 21;
inline constexpr int64_t midpoint = int64_t(1) << 28;

struct PowersOfTwo {
    __m512d low, high;  // 2^(j/16) for j in [0, 8) and [8, 16)
    PowersOfTwo() {
        alignas(64) double powers[16];
        for (int j = 0; j < 16; ++j) powers[j] = std::exp2(double(j) / 16);
        low = _mm512_load_pd(powers), high = _mm512_load_pd(powers + 8);
    }
};
inline const PowersOfTwo powers_of_two;

// exp(x) of eight values in double precision, to a relative error below 2^-40 for x in
// [lowest, highest]; elsewhere a value of no meaning.
inline __m512d exp_double(__m512d x) {
    const __m512d shift = _mm512_set1_pd(round_shift);
    const __m512d shifted = _mm512_fmadd_pd(x, _mm512_set1_pd(sixteen_over_ln_2), shift);
    const __m512d n = _mm512_sub_pd(shifted, shift);
    const __m512d r = _mm512_fnmadd_pd(n, _mm512_set1_pd(ln_2_over_16), x);
    // The low four bits of n pick the table entry; the rest, shifted into the exponent, scale it.
    const __m512i steps = _mm512_castpd_si512(shifted);
    const __m512d table = _mm512_permutex2var_pd(powers_of_two.low, steps, powers_of_two.high);
    const __m512i scaled = _mm512_add_epi64(_mm512_castpd_si512(table), (steps >> 4) << 52);
    __m512d series = _mm512_set1_pd(1.0 / 120);
    for (const double c : {1.0 / 24, 1.0 / 6, 1.0 / 2, 1.0, 1.0}) series = _mm512_fmadd_pd(series, r, _mm512_set1_pd(c));
    return _mm512_mul_pd(series, _mm512_castsi512_pd(scaled));
}

// Eight exponentials, with -1 (a value no exponential takes) in the lanes left to the library:
// a value out of range or NaN, or one whose double lies too near a midpoint between floats.
// Their lanes are added to `hard`.
inline __m256 exp_or_flag(__m256 x, __mmask8& hard) {
    const __m512d v = __builtin_convertvector(x, __m512d);
    const __m512d e = exp_double(v);
    const __m512i low = _mm512_and_si512(_mm512_castpd_si512(e), _mm512_set1_epi64(below_float));
    const __mmask8 flags = _mm512_cmp_pd_mask(v, _mm512_set1_pd(lowest), _CMP_NGE_UQ) |
                           _mm512_cmp_pd_mask(v, _mm512_set1_pd(highest), _CMP_NLE_UQ) |
                           _mm512_cmplt_epu64_mask(_mm512_sub_epi64(low, _mm512_set1_epi64(midpoint - near_midpoint)),
                                                   _mm512_set1_epi64(2 * near_midpoint));
    hard |= flags;
    return __builtin_convertvector(_mm512_mask_blend_pd(flags, e, _mm512_set1_pd(-1.0)), __m256);
}

}  // namespace exact_exp_detail

// y[i] = expf(x[i]) for i < n; y must not overlap x. The flagged values are taken from the
// library in a second pass that skips whole vectors without one, so the first runs unbranched.
inline void exp_row(const float* x, float* y, uint64_t n) {
    using namespace exact_exp_detail;
    __mmask8 hard = 0;
    uint64_t first = 0;
    for (; first + 8 <= n; first += 8) _mm256_storeu_ps(y + first, exp_or_flag(_mm256_loadu_ps(x + first), hard));
    const __mmask8 tail = __mmask8((1u << (n - first)) - 1);
    if (tail != 0) _mm256_mask_storeu_ps(y + first, tail, exp_or_flag(_mm256_maskz_loadu_ps(tail, x + first), hard));
    if (hard == 0) return;
    for (first = 0; first < n; first += 8) {
        const __mmask8 lanes = first + 8 <= n ? __mmask8(0xff) : tail;
        if (_mm256_mask_cmp_ps_mask(lanes, _mm256_maskz_loadu_ps(lanes, y + first), _mm256_setzero_ps(), _CMP_LT_OQ) == 0)
            continue;
        for (uint64_t i = first; i < n && i < first + 8; ++i)
            if (y[i] < 0.0f) y[i] = std::exp(x[i]);
    }
}

#else

// y[i] = expf(x[i]) for i < n.
inline void exp_row(const float* x, float* y, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

#endif

}  // namespace velto
