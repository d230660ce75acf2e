// Sixteen 32-bit lanes in GCC's vector extension, one 512-bit register's worth. Values held in
// these rather than in arrays stay in registers (indexed arrays went through memory on every
// step), and unlike __m512 they alias only their own element type. Levels with narrower vectors
// split each operation.
#pragma once

#include <cstdint>

namespace velto {

inline constexpr uint32_t vector_lanes = 16;
using FloatLanes = float __attribute__((vector_size(64)));
using IntLanes = int32_t __attribute__((vector_size(64)));
using UintLanes = uint32_t __attribute__((vector_size(64)));

}  // namespace velto
