// Histograms of small non-negative labels, plain or weighted. Each thread but the last counts
// into a private histogram; the last counts straight into the output; the private histograms
// are added afterwards in thread order, so the result does not depend on timing.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/parallel.hpp"

namespace velto::plimso {

// Integer sums wrap on overflow (done in unsigned arithmetic, where wrapping is defined).
template <class C>
inline void accumulate(C& total, C value) {
  if constexpr (std::is_integral_v<C>) {
    using U = std::make_unsigned_t<C>;
    total = static_cast<C>(static_cast<U>(total) + static_cast<U>(value));
  } else {
    total += value;
  }
}

// counts[arr[i]] += weights ? weights[i] : 1 over [begin, end). Unrolled: with one label an
// iteration the loop runs at the rate of its jump back, not of its loads and stores (GCC unrolls
// the serial route's copy by itself but not the threads').
template <class A, class C>
inline void count_into(const A* arr, const C* weights, uint64_t begin, uint64_t end, C* counts) {
  if (weights) {
#pragma GCC unroll 4
    for (uint64_t i = begin; i < end; ++i) accumulate(counts[arr[i]], weights[i]);
  } else {
#pragma GCC unroll 4
    for (uint64_t i = begin; i < end; ++i) accumulate(counts[arr[i]], C(1));
  }
}

// In:  arr[num_elements] labels in [0, num_bins), weights[num_elements] or null.
// Out: counts[num_bins], overwritten.
// Cost: one pass over arr; scratch (T-1) * num_bins, T at most the team cap. Integer results
// never depend on T.
template <class A, class C>
void bin_count(const A* arr, uint64_t num_elements, const C* weights, C* counts, uint64_t num_bins,
               uint32_t num_threads) {
  const uint64_t T = thread_count(num_threads, num_elements);
  if (T <= 1) {
    std::fill(counts, counts + num_bins, C(0));
    count_into(arr, weights, 0, num_elements, counts);
    return;
  }
  std::vector<std::vector<C>> thread_counts(T - 1);
  const uint64_t chunk_size = (num_elements + T - 1) / T;
  parallel(
      static_cast<uint32_t>(T),
      [&](uint32_t thread_index) {
        const uint64_t start = thread_index * chunk_size;
        if (thread_index == T - 1) {
          std::fill(counts, counts + num_bins, C(0));
          count_into(arr, weights, std::min(start, num_elements), num_elements, counts);
        } else {
          std::vector<C>& mine = thread_counts[thread_index];
          mine.assign(num_bins, C(0));
          count_into(arr, weights, start, std::min(num_elements, start + chunk_size), mine.data());
        }
      },
      OnError::finish_shares);
  for (const std::vector<C>& partial : thread_counts)
    for (uint64_t b = 0; b < num_bins; ++b) accumulate(counts[b], partial[b]);
}

}  // namespace velto::plimso
