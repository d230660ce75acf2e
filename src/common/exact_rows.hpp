// expf and logf over rows of values, and a row of scaled powers, bit for bit the maths
// library's own results, at vector speed where the level has 512-bit vectors.
//
// There each value's function is formed in double precision, far more exactly than a float
// holds, and rounded to single. That rounding is the correctly rounded result unless the exact
// value lies very near a midpoint between two floats; the library's own result, formed before
// its rounding to within a known error, rounds the same way whenever the midpoint lies farther
// away than that error. Values nearer a midpoint than a margin above the library's error, and
// values outside the ranges handled, are left to the library itself. So every value is the
// library's, and a result does not depend on the level or on which values share a row.
//  - expf: glibc's errs by less than 0.002 of a unit in the last place before rounding (0.502
//    units after it); the margin is 2^-8 units, about one value in 130.
//  - logf: glibc's errs by less than 5e-9 before rounding away from x = 1, where its error is
//    relative (measured over every float: its documented bound, 0.818 units, does not serve);
//    the margin is 2^-27 = 7.5e-9 absolute, one or two values in a hundred for the logarithms of small
//    weights. Values in [0.5, 2), whose logarithms are small, are all left to it.
//  - float(scale x pow(base, power)), the power and the product in double precision: glibc's
//    pow errs by less than a unit of a double, so the library's double lies within 2^-51 of the
//    exact value; the row's own, for |power| <= 8, within 2^-36.8. The margin is 2^-12 of the
//    float's unit, about one value in 2,000.
// The checker in tests/common runs every float through the first two against the library, and
// random and constructed bases through the third.
//
// The levels without 512-bit vectors call the library for every value: with half the lanes the
// double-precision forms cost about what the library's calls do.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "common/intrinsics.hpp"

namespace velto {

#ifdef VELTO_WIDE_VECTORS
namespace exact_rows_detail {

inline __m512d broadcast(double value) { return _mm512_set1_pd(value); }
inline __m512i broadcast(int64_t value) { return _mm512_set1_epi64(value); }
// Integer lanes wrap and shift as the instructions do (a shift of 64 or more gives 0) through
// the intrinsics; the masked forms with every lane set, since the unmasked ones read an
// undefined vector that the compiler warns of.
inline constexpr __mmask8 all = 0xff;

// A float's significand ends 29 bits above a double's: the low 29 bits of a double say where it
// lies between two floats, 2^28 being the midpoint. The lanes of `value` whose distance from
// the midpoint is below `margin` units of the double's last place.
inline __mmask8 near_midpoint(__m512d value, __m512i margin) {
    const __m512i low = _mm512_and_si512(_mm512_castpd_si512(value), broadcast((int64_t(1) << 29) - 1));
    const __m512i offset = _mm512_sub_epi64(_mm512_add_epi64(low, margin), broadcast(int64_t(1) << 28));
    return _mm512_cmplt_epu64_mask(offset, _mm512_add_epi64(margin, margin));
}

// A table of sixteen doubles, and the lookup by the low four bits of an index. Its entries are
// formed by the compiler (GCC folds __builtin_exp2 and __builtin_log of constants), so the
// table is constant data: the level's sources run no code at load (module.hpp).
struct Table16 {
    alignas(64) double values[16];
    template <class F>
    constexpr explicit Table16(F entry) : values{} {
        for (int j = 0; j < 16; ++j) values[j] = entry(j);
    }
    __m512d operator[](__m512i index) const {
        return _mm512_permutex2var_pd(_mm512_load_pd(values), index, _mm512_load_pd(values + 8));
    }
};

// Adding 1.5 * 2^52 rounds a double below 2^51 in magnitude to an integer, held in the low bits.
inline constexpr double round_shift = 6755399441055744.0;

// exp: x = (16 m + j) ln 2 / 16 + r with |r| <= ln 2 / 32, so exp(x) = 2^m 2^(j/16) exp(r),
// exp(r) by its series to r^5 / 5!, whose first term left out is below 2^-42 of the result.
// Relative error below 2^-40 for x in [-87, 88], where expf is a normal, finite float.
inline constexpr Table16 powers_of_two([](int j) { return __builtin_exp2(double(j) / 16); });
inline __m512d exp_double(__m512d x) {
    const __m512d shifted = _mm512_fmadd_pd(x, broadcast(23.083120654223414), broadcast(round_shift));
    const __m512d n = _mm512_sub_pd(shifted, broadcast(round_shift));
    const __m512d r = _mm512_fnmadd_pd(n, broadcast(0.043321698784996581), x);
    // The low four bits of n pick the table entry; the rest, shifted into the exponent, scale it.
    const __m512i steps = _mm512_castpd_si512(shifted);
    const __m512i scaled = _mm512_add_epi64(_mm512_castpd_si512(powers_of_two[steps]), _mm512_maskz_slli_epi64(all, steps >> 4, 52));
    __m512d series = broadcast(1.0 / 120);
    for (const double c : {1.0 / 24, 1.0 / 6, 1.0 / 2, 1.0, 1.0}) series = _mm512_fmadd_pd(series, r, broadcast(c));
    return _mm512_mul_pd(series, _mm512_castsi512_pd(scaled));
}

// Eight expf values, and the lanes left to the library: out of range or NaN (exponentiated all
// the same, and discarded), or within 2^-8 units of a float of a midpoint.
inline __m512d exp_lanes(__m512d v, __mmask8& hard) {
    const __m512d e = exp_double(v);
    hard = _mm512_cmp_pd_mask(v, broadcast(-87.0), _CMP_NGE_UQ) | _mm512_cmp_pd_mask(v, broadcast(88.0), _CMP_NLE_UQ) |
           near_midpoint(e, broadcast(int64_t(1) << 21));
    return e;
}

// log: x = 2^k m with m in [1, 2), m's top four bits j; with c_j = 1 / (1 + (j + 1/2) / 16),
// log x = k ln 2 - log c_j + log1p(z), z = m c_j - 1 in [-1/33, 1/33], log1p(z) by its series
// to z^7 / 7, whose first term left out is below 2^-43. Absolute error below 2^-40 for
// positive x.
inline constexpr Table16 reciprocals([](int j) { return 1.0 / (1.0 + (j + 0.5) / 16); });
inline constexpr Table16 minus_logs([](int j) { return -__builtin_log(1.0 / (1.0 + (j + 0.5) / 16)); });
inline __m512d log_double(__m512d x) {
    const __m512i bits = _mm512_castpd_si512(x);
    const __m512i index = bits >> 48;
    const __m512d m = _mm512_castsi512_pd((bits & broadcast((int64_t(1) << 52) - 1)) | broadcast(int64_t(1023) << 52));
    const __m512d z = _mm512_fmsub_pd(m, reciprocals[index], broadcast(1.0));
    __m512d series = broadcast(1.0 / 7);
    for (const double c : {-1.0 / 6, 1.0 / 5, -1.0 / 4, 1.0 / 3, -1.0 / 2, 1.0}) series = _mm512_fmadd_pd(series, z, broadcast(c));
    const __m512d k = _mm512_cvtepi64_pd(_mm512_sub_epi64(bits >> 52, broadcast(int64_t(1023))));
    return _mm512_fmadd_pd(k, broadcast(0.69314718055994531), _mm512_fmadd_pd(series, z, minus_logs[index]));
}

// Eight logf values, and the lanes left to the library: not positive and finite, or NaN, or in
// [0.5, 2), or within 2^-27 of a midpoint. In units of the double's last place that margin is
// 2^(25 - e) for a logarithm in [2^e, 2^(e+1)), e >= -1 outside [0.5, 2).
inline __m512d log_lanes(__m512d v, __mmask8& hard) {
    const __m512d l = log_double(v);
    const __m512i exponent = (_mm512_castpd_si512(l) >> 52) & broadcast(int64_t(2047));
    const __m512i margin = _mm512_maskz_sllv_epi64(all, broadcast(int64_t(1)), _mm512_sub_epi64(broadcast(int64_t(25 + 1023)), exponent));
    hard = _mm512_cmp_pd_mask(v, broadcast(0.0), _CMP_NGT_UQ) | _mm512_cmp_pd_mask(v, broadcast(HUGE_VAL), _CMP_EQ_OQ) |
           (_mm512_cmp_pd_mask(v, broadcast(0.5), _CMP_GE_OQ) & _mm512_cmp_pd_mask(v, broadcast(2.0), _CMP_LT_OQ)) |
           near_midpoint(l, margin);
    return l;
}

// Eight floats or doubles from x as doubles; the masked form reads only the lanes in `present`
// (the others are 0).
inline __m512d load(const float* x) { return __builtin_convertvector(_mm256_loadu_ps(x), __m512d); }
inline __m512d load(const double* x) { return _mm512_loadu_pd(x); }
inline __m512d load(const float* x, __mmask8 present) {
    return __builtin_convertvector(_mm256_maskz_loadu_ps(present, x), __m512d);
}
inline __m512d load(const double* x, __mmask8 present) { return _mm512_maskz_loadu_pd(present, x); }

// y[i] = library(x[i]) for i < n, from lanes(v, hard) eight at a time (both passed as lambdas,
// so that they are inlined). Lanes left to the library
// are marked with a NaN, which no value the lanes keep is (those are finite); a second pass
// takes them from the library, skipping whole vectors without one, so that the first runs
// without branches. A library result that happens to carry the marker's bits is written once
// and passed over. y must not overlap x.
inline constexpr uint32_t marker = 0xffc00001u;
template <class In, class Lanes, class Library>
inline void fill_row(const In* x, float* y, uint64_t n, Lanes lanes, Library library) {
    const __m256 mark = _mm256_castsi256_ps(_mm256_set1_epi32(int32_t(marker)));
    __mmask8 any = 0;
    auto eight = [&](__m512d in) {
        __mmask8 hard;
        const __m512d values = lanes(in, hard);
        any |= hard;
        return _mm256_mask_blend_ps(hard, __builtin_convertvector(values, __m256), mark);
    };
    uint64_t first = 0;
    for (; first + 8 <= n; first += 8) _mm256_storeu_ps(y + first, eight(load(x + first)));
    const __mmask8 tail = __mmask8((1u << (n - first)) - 1);
    if (tail != 0) _mm256_mask_storeu_ps(y + first, tail, eight(load(x + first, tail)));
    if (any == 0) return;
    for (first = 0; first < n; first += 8) {
        const __mmask8 present = first + 8 <= n ? __mmask8(0xff) : tail;
        const __m256i got = _mm256_maskz_loadu_epi32(present, y + first);
        if (_mm256_mask_cmpeq_epi32_mask(present, got, _mm256_set1_epi32(int32_t(marker))) == 0) continue;
        for (uint64_t i = first; i < n && i < first + 8; ++i) {
            uint32_t bits;
            std::memcpy(&bits, y + i, sizeof bits);
            if (bits == marker) y[i] = library(x[i]);
        }
    }
}

// The row's own powers serve for exponents up to this magnitude: the logarithm's absolute error,
// below 2^-40, is multiplied by the exponent.
inline constexpr double largest_power = 8.0;

// Eight values of scale x base^power = scale x exp(power log base), and the lanes left to the
// library: bases not positive, normal and finite (or NaN), exponents formed beyond +-100,
// results outside the normal floats, and results within 2^17 units of a double (2^-12 of a
// float's) of a midpoint. The row's error: 8 x 2^-40 in the exponent, 2^-40 in the exponential,
// a rounding each in the exponent's and the scale's products, below 2^-36.8 relative in all;
// the library's below 2^-51; together below 2^16.2 units of the double.
inline __m512d scaled_pow_lanes(__m512d base, __m512d power, __m512d scale, __mmask8& hard) {
    const __m512d t = _mm512_mul_pd(power, log_double(base));
    const __m512d q = _mm512_mul_pd(scale, exp_double(t));
    hard = _mm512_cmp_pd_mask(base, broadcast(0x1p-1022), _CMP_NGE_UQ) |
           _mm512_cmp_pd_mask(base, broadcast(0x1.fffffffffffffp+1023), _CMP_NLE_UQ) |
           _mm512_cmp_pd_mask(t, broadcast(-100.0), _CMP_NGE_UQ) | _mm512_cmp_pd_mask(t, broadcast(100.0), _CMP_NLE_UQ) |
           _mm512_cmp_pd_mask(q, broadcast(0x1p-126), _CMP_NGE_UQ) |
           _mm512_cmp_pd_mask(q, broadcast(0x1.fffffep+127), _CMP_NLE_UQ) | near_midpoint(q, broadcast(int64_t(1) << 17));
    return q;
}

}  // namespace exact_rows_detail

// y[i] = expf(x[i]) for i < n; y must not overlap x.
inline void exp_row(const float* x, float* y, uint64_t n) {
    using namespace exact_rows_detail;
    fill_row(x, y, n, [](__m512d v, __mmask8& hard) { return exp_lanes(v, hard); }, [](float v) { return std::exp(v); });
}

// y[i] = logf(x[i]) for i < n; y must not overlap x.
inline void log_row(const float* x, float* y, uint64_t n) {
    using namespace exact_rows_detail;
    fill_row(x, y, n, [](__m512d v, __mmask8& hard) { return log_lanes(v, hard); }, [](float v) { return std::log(v); });
}

// y[i] = float(scale x pow(base[i], power)), the product in double precision, for i < n; the
// values the row does not form are library(base[i]), which must give that value wherever it
// is real (a negative base's power may be complex: `library` decides).
template <class Library>
inline void scaled_pow_row(const double* base, double power, double scale, float* y, uint64_t n, Library library) {
    using namespace exact_rows_detail;
    if (!(std::fabs(power) <= largest_power)) {
        for (uint64_t i = 0; i < n; ++i) y[i] = library(base[i]);
        return;
    }
    const __m512d p = broadcast(power), s = broadcast(scale);
    fill_row(base, y, n, [&](__m512d v, __mmask8& hard) { return scaled_pow_lanes(v, p, s, hard); }, library);
}

#else

inline void exp_row(const float* x, float* y, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

inline void log_row(const float* x, float* y, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) y[i] = std::log(x[i]);
}

template <class Library>
inline void scaled_pow_row(const double* base, double, double, float* y, uint64_t n, Library library) {
    for (uint64_t i = 0; i < n; ++i) y[i] = library(base[i]);
}

#endif

}  // namespace velto
