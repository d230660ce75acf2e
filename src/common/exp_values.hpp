// expf over an array, eight values at a time where the instruction set allows, with the same
// bits as the C library's expf.
//
// glibc's expf (since 2.27; on a processor with FMA, the form every x86-64-v4 machine runs)
// computes exp(x) = 2^(k/32) 2^(r/32) in double precision: k = round(x 32/ln 2) by adding
// 1.5 x 2^52, r = x 32/ln 2 - k, a cubic in r times 2^(k/32) from a 32-entry table, rounded
// once to single precision. The vector form below performs the same double-precision
// operations with the same fused multiply-adds, so every result has the same bits; inputs
// with |x| >= 88, infinities and NaNs (whose results need the library's overflow, underflow
// and NaN handling) go to the library itself. Without AVX-512 every value goes to the
// library.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__FMA__)
#include <immintrin.h>
#define VELTO_VECTOR_EXPF 1
#endif

namespace velto {

#ifdef VELTO_VECTOR_EXPF
namespace detail {

// 2^(i/32) rounded to double, less i << 47 (added back with k << 47, which also supplies the
// exponent k / 32).
alignas(64) inline constexpr uint64_t exp2_32_table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

// Eight results; lanes with |x| >= 88 (or not finite) are flagged in the returned mask. The
// all-lane masked forms of two conversions and the shift spare GCC 12 a false warning about
// the unmasked forms' undefined source.
inline __mmask8 exp8(__m256 x, __m256* result) {
    const __m256i top = _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 20), _mm256_set1_epi32(0x7ff));
    const __mmask8 special = _mm256_cmpge_epu32_mask(top, _mm256_set1_epi32(0x42b));
    const __m512d inv_ln2_32 = _mm512_set1_pd(0x1.71547652b82fep+5), shift = _mm512_set1_pd(0x1.8p+52);
    const __m512d xd = _mm512_maskz_cvtps_pd(0xff, x);
    __m512d kd = _mm512_fmadd_pd(inv_ln2_32, xd, shift);
    const __m512i ki = _mm512_castpd_si512(kd);
    kd = _mm512_sub_pd(kd, shift);
    const __m512d r = _mm512_fmsub_pd(inv_ln2_32, xd, kd);
    const __m512i low = _mm512_load_si512(exp2_32_table), high = _mm512_load_si512(exp2_32_table + 8);
    const __m512i low2 = _mm512_load_si512(exp2_32_table + 16), high2 = _mm512_load_si512(exp2_32_table + 24);
    // Entry ki mod 32: bits 0-3 pick within a pair of registers, bit 4 the pair.
    const __m512i index = _mm512_and_si512(ki, _mm512_set1_epi64(31));
    const __m512i first = _mm512_permutex2var_epi64(low, index, high);
    const __m512i second = _mm512_permutex2var_epi64(low2, index, high2);
    const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
    const __m512i entry = _mm512_mask_blend_epi64(upper, first, second);
    const __m512d s = _mm512_castsi512_pd(_mm512_add_epi64(entry, _mm512_maskz_slli_epi64(0xff, ki, 47)));
    const __m512d z = _mm512_fmadd_pd(_mm512_set1_pd(0x1.c6af84b912394p-20), r, _mm512_set1_pd(0x1.ebfce50fac4f3p-13));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(r, _mm512_set1_pd(0x1.62e42ff0c52d6p-6), _mm512_set1_pd(1.0));
    y = _mm512_fmadd_pd(z, r2, y);
    *result = _mm512_maskz_cvtpd_ps(0xff, _mm512_mul_pd(y, s));
    return special;
}

}  // namespace detail
#endif

// out[i] = expf(in[i]) for i in [0, n), bit for bit; `out` may be `in`.
inline void exp_values(const float* in, float* out, uint64_t n) {
    uint64_t i = 0;
#ifdef VELTO_VECTOR_EXPF
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(in + i);
        __m256 y;
        const __mmask8 special = detail::exp8(x, &y);
        _mm256_storeu_ps(out + i, y);
        if (special) {
            alignas(32) float x_lanes[8];  // `in` may be overwritten by now
            _mm256_store_ps(x_lanes, x);
            for (int lane = 0; lane < 8; ++lane)
                if (special & (1u << lane)) out[i + lane] = std::exp(x_lanes[lane]);
        }
    }
#endif
    for (; i < n; ++i) out[i] = std::exp(in[i]);
}

}  // namespace velto
