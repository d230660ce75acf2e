// The nearest of a row of distances: the inner loop of every assignment, so it is written to
// run lane-parallel while giving exactly the answer of the plain sequential scan.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/lanes.hpp"

namespace velto::bramtel {

// Puts the smallest of the lanes of v into every lane, by a tree of lane rotations. Passed
// by reference: wide vectors by value would need a build-level dependent calling convention.
template <class V>
void smallest_in_all_lanes(V& v) {
  auto keep_smaller = [&v](const V& other) { v = other < v ? other : v; };
  if constexpr (sizeof(V) / sizeof(v[0]) == 16) {
    keep_smaller(__builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
    keep_smaller(__builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11));
    keep_smaller(__builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    keep_smaller(__builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
  } else {
    static_assert(sizeof(V) / sizeof(v[0]) == 4);
    keep_smaller(__builtin_shufflevector(v, v, 2, 3, 0, 1));
    keep_smaller(__builtin_shufflevector(v, v, 1, 0, 3, 2));
  }
}

// The position of the first smallest value of row[0, n) if that value is below `best`, else -1.
// This is what the scan `for j: if (row[j] < best) { best = row[j]; at = j; }` ends with: NaN
// never replaces, and among equal values the earliest position stays.
//
// Sixteen lanes each run that scan over every 16th value (the last block padded with NaN). A
// lane's result is the first position of its own minimum; the earliest position of the overall
// minimum is the first position of its lane's minimum, so the lanes are merged by the smaller
// value and, between equal values, the smaller position (-0 and +0 compare equal everywhere,
// as in the scan). The sixteen lanes are held in registers of the level's width: one of 16, or
// four of 4 on the narrower level (where a 16-lane vector lived in memory between operations).
// Pre: best is not NaN. Cost: n / 16 vector steps and a merge of 16 lanes.
inline int64_t first_below(const float* row, uint64_t n, float best) {
  constexpr int lanes = int(vector_lanes), width = int(register_lanes), ways = lanes / width;
  using Floats = RegisterFloats;
  using Ints = RegisterInts;
  if (n > uint64_t(std::numeric_limits<int32_t>::max())) {
    int64_t at = -1;
    for (uint64_t j = 0; j < n; ++j)
      if (row[j] < best) best = row[j], at = int64_t(j);
    return at;
  }
  Floats value[ways];
  Ints at[ways], position[ways];
  for (int w = 0; w < ways; ++w)
    for (int l = 0; l < width; ++l) value[w][l] = best, at[w][l] = -1, position[w][l] = w * width + l;
  auto offer = [&](const float* block) {
    for (int w = 0; w < ways; ++w) {
      Floats x;
      std::memcpy(&x, block + w * width, sizeof x);
      const auto lower = x < value[w];
      value[w] = lower ? x : value[w];
      at[w] = lower ? position[w] : at[w];
      position[w] += lanes;
    }
  };
  uint64_t j = 0;
  for (; j + lanes <= n; j += lanes) offer(row + j);
  if (j < n) {
    float padded[lanes];
    for (int l = 0; l < lanes; ++l) padded[l] = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(padded, row + j, sizeof(float) * (n - j));
    offer(padded);
  }
  // Lanes a register apart scan disjoint positions: the smaller value, or between equal values
  // the earlier position, stands for both (a position of -1 only ever meets another -1, as only
  // lanes that never went below `best` hold it).
  for (int w = 1; w < ways; ++w) {
    const auto take = (value[w] < value[0]) | ((value[w] == value[0]) & (at[w] < at[0]));
    value[0] = take ? value[w] : value[0];
    at[0] = take ? at[w] : at[0];
  }
  // Every lane ends with the overall minimum, then with the first position holding it. Lanes
  // that never went below `best` still hold it; they take part only when nothing did.
  Floats smallest = value[0];
  smallest_in_all_lanes(smallest);
  const Ints unset = position[0] - position[0] + std::numeric_limits<int32_t>::max();
  Ints first = value[0] == smallest ? at[0] : unset;
  smallest_in_all_lanes(first);
  return smallest[0] < best ? first[0] : -1;
}

}  // namespace velto::bramtel
