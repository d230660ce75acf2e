// Vector types in GCC's vector extension. Values held in these rather than in arrays stay in
// registers (indexed arrays went through memory on every step), and unlike __m512 they alias
// only their own element type. The sixteen-lane types are one 512-bit register's worth, for
// kernels whose lane count is part of their result or which only the 512-bit level runs; the
// register types below follow the level being compiled.
#pragma once

#include <cstdint>

#include "common/intrinsics.hpp"

namespace velto {

inline constexpr uint32_t vector_lanes = 16;
using FloatLanes = float __attribute__((vector_size(64)));
using IntLanes = int32_t __attribute__((vector_size(64)));
using UintLanes = uint32_t __attribute__((vector_size(64)));

// One register of floats, or of 32-bit integers, of the level being compiled, for kernels
// whose results do not depend on how many lanes go at once. On the narrower level the 16-lane
// types above live in memory between operations, and a scalar times such a vector is built by
// four scalar stores and a reload at every use.
#ifdef VELTO_WIDE_VECTORS
inline constexpr uint32_t register_lanes = 16;
#else
inline constexpr uint32_t register_lanes = 4;
#endif
using RegisterFloats = float __attribute__((vector_size(4 * register_lanes)));
using RegisterInts = int32_t __attribute__((vector_size(4 * register_lanes)));

}  // namespace velto
