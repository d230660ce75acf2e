// Per-thread and per-part state that several threads write at once: each part on cache lines of
// its own, so that one thread's stores never pull a line away from another core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace velto {

inline constexpr std::size_t cache_line = 64;

// One value per thread, alone on its line(s): std::vector<CacheLineSlot<T>> gives every thread
// its own slot.
template <class T>
struct alignas(cache_line) CacheLineSlot {
  T value{};
};

// Blocks of at least this many bytes start on a huge page and ask the kernel for huge pages
// (where it gives them only on request): a few faults in place of one per 4 KiB page when
// they are first written, and few translations for slabs read at large strides.
inline constexpr std::size_t huge_page = std::size_t(2) << 20, huge_block = std::size_t(4) << 20;

// An allocator whose blocks start on a cache line (slabs laid out with padded_stride then share
// no line), and large blocks on a huge page.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < huge_block) return static_cast<T*>(::operator new(bytes, std::align_val_t(cache_line)));
    void* block = ::operator new(bytes, std::align_val_t(huge_page));
    madvise(block, bytes / huge_page * huge_page, MADV_HUGEPAGE);  // the whole huge pages; only a hint
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    ::operator delete(p, std::align_val_t(n * sizeof(T) < huge_block ? cache_line : huge_page));
  }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const noexcept { return true; }
};

template <class T>
using cache_line_vector = std::vector<T, CacheLineAllocator<T>>;

// The number of elements of T from one slab to the next when each slab of `length` elements
// takes whole cache lines.
template <class T>
constexpr uint64_t padded_stride(uint64_t length) {
  constexpr uint64_t per_line = cache_line / sizeof(T);
  return (length + per_line - 1) / per_line * per_line;
}

// Asks for the lines of [data, data + bytes) ahead of their use (rows that a shuffled order
// visits, whose addresses the hardware cannot guess): into the first-level cache, or with
// `outer` into the second level only, for rows wanted after more work than the first holds.
// The instructions are written out: the compiler takes __builtin_prefetch to have no effect,
// so a function made of nothing but prefetches would be dropped where it is called.
template <bool outer = false>
inline void prefetch(const void* data, std::size_t bytes) {
  const char* p = static_cast<const char*>(data);
  for (std::size_t offset = 0; offset < bytes; offset += cache_line) {
    if constexpr (outer) {
      asm volatile("prefetcht1 %0" : : "m"(p[offset]));
    } else {
      asm volatile("prefetcht0 %0" : : "m"(p[offset]));
    }
  }
}

// As prefetch, for lines that will be written: they arrive owned by this core, so that the
// store does not wait on the other cores' copies being invalidated (rows that another core
// wrote last, as each pass of a shuffled order leaves them). CPUs without the instruction take
// it as a no-op.
inline void prefetch_for_writing(const void* data, std::size_t bytes) {
  const char* p = static_cast<const char*>(data);
  for (std::size_t offset = 0; offset < bytes; offset += cache_line) asm volatile("prefetchw %0" : : "m"(p[offset]));
}

}  // namespace velto
