// The 512-bit intrinsics on CPUs without AVX-512, for the emulated test build of that level:
// SIMDe's portable versions, exact to Intel's descriptions, under the intrinsics' own names;
// and beside them lane-by-lane versions, written from Intel's descriptions, of those SIMDe
// 0.8.2 lacks or does not do as the hardware does:
//  - nine intrinsics it does not have (six 512-bit ones, three on 256 bits with a mask);
//  - the masked loads and stores, which it forms from whole-vector accesses. The hardware
//    reads and writes only the lanes of the mask: a masked load at a buffer's end never touches
//    the bytes past it, where a whole-vector read can cross into an unmapped page, and a masked
//    store leaves the other lanes' memory as it was, where SIMDe's writes zeros into it.
// A masked load or store that a kernel comes to use needs its lane-wise version here too.
// tests/common/test_intrinsics_emulated.py checks each against cases worked by hand, and the
// masked accesses at the end of a readable page.
#pragma once

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace velto::emulated {

using U64x8 = uint64_t __attribute__((vector_size(64)));
using I64x8 = int64_t __attribute__((vector_size(64)));
using U32x8 = uint32_t __attribute__((vector_size(32)));
using I32x8 = int32_t __attribute__((vector_size(32)));

template <class Lanes>
using LaneOf = std::remove_cvref_t<decltype(Lanes{}[0])>;
template <class Lanes>
inline constexpr unsigned lanes_in = sizeof(Lanes) / sizeof(LaneOf<Lanes>);

// Lane j of `mask` from memory at from + j lanes (no alignment needed), the other lanes 0;
// only the mask's lanes are read.
template <class Lanes, class Mask>
inline Lanes masked_load(Mask mask, const void* from) {
    Lanes v{};
    for (unsigned j = 0; j < lanes_in<Lanes>; ++j)
        if (mask >> j & 1) {
            LaneOf<Lanes> x;
            std::memcpy(&x, static_cast<const char*>(from) + j * sizeof x, sizeof x);
            v[j] = x;
        }
    return v;
}

// Lane j of `mask` to memory at to + j lanes; the other lanes' memory is not touched.
template <class Lanes, class Mask>
inline void masked_store(void* to, Mask mask, Lanes v) {
    for (unsigned j = 0; j < lanes_in<Lanes>; ++j)
        if (mask >> j & 1) {
            const LaneOf<Lanes> x = v[j];
            std::memcpy(static_cast<char*>(to) + j * sizeof x, &x, sizeof x);
        }
}

inline __m256 mm256_maskz_loadu_ps(__mmask8 k, const void* from) { return masked_load<__m256>(k, from); }
inline __m512 mm512_maskz_loadu_ps(__mmask16 k, const void* from) { return masked_load<__m512>(k, from); }
inline __m512d mm512_maskz_loadu_pd(__mmask8 k, const void* from) { return masked_load<__m512d>(k, from); }
inline __m256i mm256_maskz_loadu_epi32(__mmask8 k, const void* from) { return __m256i(masked_load<I32x8>(k, from)); }
inline void mm256_mask_storeu_ps(void* to, __mmask8 k, __m256 a) { masked_store(to, k, a); }
inline void mm512_mask_storeu_ps(void* to, __mmask16 k, __m512 a) { masked_store(to, k, a); }

// k[j] = a[j] < b[j] as unsigned 64-bit integers.
inline __mmask8 mm512_cmplt_epu64_mask(__m512i a, __m512i b) {
    const U64x8 x = U64x8(a), y = U64x8(b);
    unsigned k = 0;
    for (unsigned j = 0; j < 8; ++j) k |= unsigned(x[j] < y[j]) << j;
    return __mmask8(k);
}

// k[j] = k1[j] and a[j] == b[j], over eight 32-bit lanes.
inline __mmask8 mm256_mask_cmpeq_epi32_mask(__mmask8 k1, __m256i a, __m256i b) {
    const I32x8 x = I32x8(a), y = I32x8(b);
    unsigned k = 0;
    for (unsigned j = 0; j < 8; ++j) k |= unsigned((k1 >> j & 1) && x[j] == y[j]) << j;
    return __mmask8(k);
}

// Signed 64-bit integers to doubles, rounded as the current rounding mode says (as the
// instruction does under the default MXCSR, and as a C++ conversion does).
inline __m512d mm512_cvtepi64_pd(__m512i a) {
    const I64x8 x = I64x8(a);
    __m512d d;
    for (unsigned j = 0; j < 8; ++j) d[j] = double(x[j]);
    return d;
}

// Eight unsigned 32-bit integers zero-extended to 64 bits.
inline __m512i mm512_cvtepu32_epi64(__m256i a) {
    const U32x8 x = U32x8(a);
    U64x8 r;
    for (unsigned j = 0; j < 8; ++j) r[j] = x[j];
    return __m512i(r);
}

// a[j] << count in the lanes of k, 0 in the others; a count above 63 gives 0 (the
// instruction reads the immediate's low eight bits).
inline __m512i mm512_maskz_slli_epi64(__mmask8 k, __m512i a, unsigned int imm8) {
    const U64x8 x = U64x8(a);
    const unsigned count = imm8 & 0xff;
    U64x8 r{};
    for (unsigned j = 0; j < 8; ++j)
        if ((k >> j & 1) && count <= 63) r[j] = x[j] << count;
    return __m512i(r);
}

// a[j] << count[j] in the lanes of k, 0 in the others; a count above 63 gives 0.
inline __m512i mm512_maskz_sllv_epi64(__mmask8 k, __m512i a, __m512i count) {
    const U64x8 x = U64x8(a), c = U64x8(count);
    U64x8 r{};
    for (unsigned j = 0; j < 8; ++j)
        if ((k >> j & 1) && c[j] <= 63) r[j] = x[j] << c[j];
    return __m512i(r);
}

// 64 bytes to a 64-byte aligned address by non-temporal stores, eight lanes of 8 bytes. The
// instruction faults on an address off that alignment; so does this, rather than hide it.
inline void mm512_stream_si512(void* to, __m512i a) {
    if (reinterpret_cast<uintptr_t>(to) % 64 != 0) __builtin_trap();
    const I64x8 x = I64x8(a);
    for (unsigned j = 0; j < 8; ++j) _mm_stream_si64(static_cast<long long*>(to) + j, x[j]);
}

}  // namespace velto::emulated

// The intrinsics' names for the versions above, in place of SIMDe's.
#undef _mm256_maskz_loadu_ps
#undef _mm512_maskz_loadu_ps
#undef _mm512_maskz_loadu_pd
#undef _mm256_maskz_loadu_epi32
#undef _mm256_mask_storeu_ps
#undef _mm512_mask_storeu_ps
#undef _mm512_cmplt_epu64_mask
#undef _mm256_mask_cmpeq_epi32_mask
#undef _mm512_cvtepi64_pd
#undef _mm512_cvtepu32_epi64
#undef _mm512_maskz_slli_epi64
#undef _mm512_maskz_sllv_epi64
#undef _mm512_stream_si512
#define _mm256_maskz_loadu_ps(k, from) ::velto::emulated::mm256_maskz_loadu_ps(k, from)
#define _mm512_maskz_loadu_ps(k, from) ::velto::emulated::mm512_maskz_loadu_ps(k, from)
#define _mm512_maskz_loadu_pd(k, from) ::velto::emulated::mm512_maskz_loadu_pd(k, from)
#define _mm256_maskz_loadu_epi32(k, from) ::velto::emulated::mm256_maskz_loadu_epi32(k, from)
#define _mm256_mask_storeu_ps(to, k, a) ::velto::emulated::mm256_mask_storeu_ps(to, k, a)
#define _mm512_mask_storeu_ps(to, k, a) ::velto::emulated::mm512_mask_storeu_ps(to, k, a)
#define _mm512_cmplt_epu64_mask(a, b) ::velto::emulated::mm512_cmplt_epu64_mask(a, b)
#define _mm256_mask_cmpeq_epi32_mask(k1, a, b) ::velto::emulated::mm256_mask_cmpeq_epi32_mask(k1, a, b)
#define _mm512_cvtepi64_pd(a) ::velto::emulated::mm512_cvtepi64_pd(a)
#define _mm512_cvtepu32_epi64(a) ::velto::emulated::mm512_cvtepu32_epi64(a)
#define _mm512_maskz_slli_epi64(k, a, imm8) ::velto::emulated::mm512_maskz_slli_epi64(k, a, imm8)
#define _mm512_maskz_sllv_epi64(k, a, count) ::velto::emulated::mm512_maskz_sllv_epi64(k, a, count)
#define _mm512_stream_si512(to, a) ::velto::emulated::mm512_stream_si512(to, a)
