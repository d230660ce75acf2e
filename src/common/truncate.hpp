// Float-to-integer truncation with a defined result for every input.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace velto {

// The low 32 bits of x truncated toward zero to int64. A C++ cast is undefined outside
// (-2^63, 2^63); the truncating conversion instruction is defined everywhere and gives
// 0x8000000000000000 for NaN, infinities and magnitudes of 2^63 or more, so those give 0
// (as does -2^63, which converts exactly). Negative values wrap modulo 2^32. Branch-free.
inline uint32_t truncate_low32(float x) {
  return static_cast<uint32_t>(_mm_cvttss_si64(_mm_set_ss(x)));
}
inline uint32_t truncate_low32(double x) {
  return static_cast<uint32_t>(_mm_cvttsd_si64(_mm_set_sd(x)));
}

// x truncated toward zero as an unsigned 64-bit count: exact on [0, 2^64), negatives above
// -2^63 wrap modulo 2^64, and NaN, infinities, values of 2^64 or more and of -2^63 or less
// give 2^63 (the conversion instruction's own result). [2^63, 2^64) is converted shifted
// down by 2^63, which is exact in that binade.
template <class F>
inline uint64_t truncate_u64(F x) {
  static_assert(sizeof(F) == 4 || sizeof(F) == 8);
  constexpr F two_to_63 = F(9223372036854775808.0), two_to_64 = F(18446744073709551616.0);
  auto convert = [](F v) -> uint64_t {
    if constexpr (sizeof(F) == 4) return static_cast<uint64_t>(_mm_cvttss_si64(_mm_set_ss(v)));
    else return static_cast<uint64_t>(_mm_cvttsd_si64(_mm_set_sd(v)));
  };
  // Below 2^63 (every negative and -inf too) the instruction's result is already the one
  // wanted; NaN fails both comparisons.
  if (x < two_to_63) return convert(x);
  return x < two_to_64 ? (convert(x - two_to_63) | (uint64_t(1) << 63)) : uint64_t(1) << 63;
}

}  // namespace velto
