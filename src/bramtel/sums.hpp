// The single-precision sums every step of the k-means call shares. Each is accumulated one term
// at a time in index order from 0 (no reordering, no fused multiply-add: the build forbids
// contraction), so that every route and thread count forms the same bits.
#pragma once

#include <cstdint>

namespace velto::bramtel {

// x_0^2 + x_1^2 + ... + x_(d-1)^2, each square rounded to float32.
inline float squared_norm(const float* x, uint32_t d) {
  float sum = 0.0f;
  for (uint32_t k = 0; k < d; ++k) sum += x[k] * x[k];
  return sum;
}

// (x_0 - y_0)^2 + ... + (x_(d-1) - y_(d-1))^2, each difference formed directly.
inline float squared_distance(const float* x, const float* y, uint32_t d) {
  float sum = 0.0f;
  for (uint32_t k = 0; k < d; ++k) {
    const float difference = x[k] - y[k];
    sum += difference * difference;
  }
  return sum;
}

// values[0] + values[1] + ... + values[n-1], added to `start`.
inline float ordered_sum(const float* values, uint64_t n, float start = 0.0f) {
  float sum = start;
  for (uint64_t i = 0; i < n; ++i) sum += values[i];
  return sum;
}

}  // namespace velto::bramtel
