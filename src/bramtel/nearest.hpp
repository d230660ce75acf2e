// The nearest of a row of distances: the inner loop of every assignment, so it is written to
// run lane-parallel while giving exactly the answer of the plain sequential scan.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/lanes.hpp"

namespace velto::bramtel {

// Puts the smallest of the 16 lanes of v into every lane, by a tree of lane rotations. Passed
// by reference: 64-byte vectors by value would need a build-level dependent calling convention.
template <class V>
void smallest_in_all_lanes(V& v) {
  auto keep_smaller = [&v](const V& other) { v = other < v ? other : v; };
  keep_smaller(__builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
  keep_smaller(__builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11));
  keep_smaller(__builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  keep_smaller(__builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
}

// The position of the first smallest value of row[0, n) if that value is below `best`, else -1.
// This is what the scan `for j: if (row[j] < best) { best = row[j]; at = j; }` ends with: NaN
// never replaces, and among equal values the earliest position stays.
//
// Sixteen lanes each run that scan over every 16th value (the last block padded with NaN). A
// lane's result is the first position of its own minimum; the earliest position of the overall
// minimum is the first position of its lane's minimum, so the lanes are merged by the smaller
// value and, between equal values, the smaller position (-0 and +0 compare equal everywhere,
// as in the scan).
// Pre: best is not NaN. Cost: n / 16 vector steps and a merge of 16 lanes.
inline int64_t first_below(const float* row, uint64_t n, float best) {
  constexpr int lanes = int(vector_lanes);
  if (n > uint64_t(std::numeric_limits<int32_t>::max())) {
    int64_t at = -1;
    for (uint64_t j = 0; j < n; ++j)
      if (row[j] < best) best = row[j], at = int64_t(j);
    return at;
  }
  FloatLanes value;
  IntLanes at, position;
  for (int l = 0; l < lanes; ++l) value[l] = best, at[l] = -1, position[l] = l;
  auto offer = [&](const FloatLanes& x) {
    const auto lower = x < value;
    value = lower ? x : value;
    at = lower ? position : at;
    position += lanes;
  };
  uint64_t j = 0;
  for (; j + lanes <= n; j += lanes) {
    FloatLanes x;
    std::memcpy(&x, row + j, sizeof x);
    offer(x);
  }
  if (j < n) {
    FloatLanes x;
    for (int l = 0; l < lanes; ++l) x[l] = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(&x, row + j, sizeof(float) * (n - j));
    offer(x);
  }
  // Every lane ends with the overall minimum, then with the first position holding it. Lanes
  // that never went below `best` still hold it; they take part only when nothing did.
  FloatLanes smallest = value;
  smallest_in_all_lanes(smallest);
  const IntLanes unset = position - position + std::numeric_limits<int32_t>::max();
  IntLanes first = value == smallest ? at : unset;
  smallest_in_all_lanes(first);
  return smallest[0] < best ? first[0] : -1;
}

}  // namespace velto::bramtel
