// A barrier among the threads of one OpenMP region whose waiters spin only briefly and then
// sleep in the kernel. On a machine with more runnable threads than cores, the thread the
// others wait for may itself be waiting for a core; spinning waiters would keep it from one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/cache_line.hpp"

namespace velto {

class TeamBarrier {
 public:
  // Every one of the region's `team` threads calls wait(team) the same number of times; each
  // call returns once all of them have arrived. Stores made before the call are visible to
  // every thread after it.
  void wait(uint32_t team) {
    const uint32_t phase = phase_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == team) {
      arrived_.store(0, std::memory_order_relaxed);
      phase_.store(phase + 1, std::memory_order_release);
      phase_.notify_all();
      return;
    }
    const auto give_up = std::chrono::steady_clock::now() + spin_time;
    for (uint32_t spin = 1;; ++spin) {
      if (phase_.load(std::memory_order_acquire) != phase) return;
#if defined(__x86_64__)
      _mm_pause();
#endif
      if (spin % clock_period == 0 && std::chrono::steady_clock::now() >= give_up) break;
    }
    while (phase_.load(std::memory_order_acquire) == phase) phase_.wait(phase, std::memory_order_acquire);
  }

 private:
  // Waiters spin for a fixed time, not a fixed count (a pause takes from about ten to over a
  // hundred cycles, by processor), then sleep. A fifth of a millisecond: longer than the usual
  // imbalance of a quiet machine and than a sleeper's wake-up, which can take tens of
  // microseconds in a virtual machine; far shorter than a scheduler's time slice.
  static constexpr std::chrono::microseconds spin_time{200};
  static constexpr uint32_t clock_period = 64;  // pauses between two reads of the clock
  alignas(cache_line) std::atomic<uint32_t> arrived_{0};
  alignas(cache_line) std::atomic<uint32_t> phase_{0};
};

}  // namespace velto
