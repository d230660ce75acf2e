// Row ranges of the threads of a region, balanced by stored entries rather than by rows.
#pragma once
#include <cstdint>
#include <type_traits>

#include "common/arrays.hpp"
#include "plimso/table.hpp"

namespace velto::plimso {

// Boundaries b(k) of a split of a row pointer into T parts: row r goes to the part t with
// t*s <= indptr[r] < (t+1)*s, s = floor(nnz / T); the last part also takes the trailing rows.
// Pre: indptr non-decreasing, at least one entry, T >= 1.
template <class I>
class RowSplit {
 public:
  RowSplit(const ArrayView& indptr, uint32_t num_threads)
      : indptr_(reinterpret_cast<const I*>(indptr.data)),
        rows_(static_cast<uint32_t>(indptr.shape[0]) - 1u),
        extent_(uint64_t(rows_) + 1) {
    if constexpr (std::is_same_v<I, int32_t>) {
      step_ = static_cast<uint32_t>(indptr_[rows_]) / num_threads;
    } else {
      step_ = static_cast<uint64_t>(static_cast<int64_t>(indptr_[rows_]) / static_cast<int64_t>(num_threads));
    }
  }

  uint32_t rows() const { return rows_; }

  uint32_t boundary(uint32_t k) const {
    const uint64_t target = uint64_t(k) * step_;
    uint64_t low = 0, count = extent_;
    while (count > 0) {  // first position whose entry is not below the target
      const uint64_t half = count / 2;
      if (static_cast<uint64_t>(static_cast<int64_t>(indptr_[low + half])) < target) {
        low += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return low < rows_ ? static_cast<uint32_t>(low) : rows_;
  }

 private:
  const I* indptr_;
  uint32_t rows_;
  uint64_t extent_;
  uint64_t step_;
};

template <class I>
ThreadRange thread_offset(ArrayView indptr, const uint32_t thread_index, const uint32_t num_threads) {
  RowSplit<I> split(indptr, num_threads);
  return {thread_index == 0 ? 0u : split.boundary(thread_index),
          thread_index == num_threads - 1 ? split.rows() : split.boundary(thread_index + 1)};
}

template <class I>
void thread_offsets(ArrayView indptr, uint32_t* boundaries, const uint32_t num_threads) {
  RowSplit<I> split(indptr, num_threads);
  boundaries[0] = 0;
  for (uint32_t k = 1; k < num_threads; ++k) boundaries[k] = split.boundary(k);
  boundaries[num_threads] = split.rows();
}

}  // namespace velto::plimso
