// Dynamic hand-out: the items of a region in chunks taken first come, first served, for work
// whose items cost unequal amounts. Only for work whose results do not depend on which thread
// handles an item (each item written by whoever takes it, no sums across items).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#include "common/cache_line.hpp"
#include "common/parallel.hpp"

namespace velto {

// The next unclaimed item, alone on its cache line so that taking a chunk moves no other data.
class ChunkQueue {
 public:
  ChunkQueue(uint64_t items, uint64_t chunk) : items_(items), chunk_(std::max<uint64_t>(chunk, 1)) {}

  // Claims the next chunk [first, end); false once every item is claimed.
  bool take(uint64_t& first, uint64_t& end) {
    if (next_.load(std::memory_order_relaxed) >= items_) return false;
    first = next_.fetch_add(chunk_, std::memory_order_relaxed);
    if (first >= items_) return false;
    end = std::min(first + chunk_, items_);
    return true;
  }

 private:
  alignas(cache_line) std::atomic<uint64_t> next_{0};
  alignas(cache_line) const uint64_t items_;
  const uint64_t chunk_;
};

// body(item) for every item of [0, items): serially in item order with the lock held when
// parts <= 1, otherwise in one region of `parts` parts taking chunks of `chunk` items.
template <class Body>
void run_dynamic(uint32_t parts, uint64_t items, uint64_t chunk, Body body) {
  if (parts <= 1) {
    for (uint64_t item = 0; item < items; ++item) body(item);
    return;
  }
  ChunkQueue queue(items, chunk);
  parallel(parts, [&](uint32_t) {
    for (uint64_t first, end; queue.take(first, end);)
      for (uint64_t item = first; item < end; ++item) body(item);
  });
}

}  // namespace velto
