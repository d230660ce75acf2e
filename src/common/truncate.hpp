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

}  // namespace velto
