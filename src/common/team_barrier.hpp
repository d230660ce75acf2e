// A barrier among the threads of one OpenMP region whose waiters spin only briefly, then give
// their core away for a while, then sleep in the kernel. On a machine with more runnable
// threads than cores, the thread the others wait for may itself be waiting for a core;
// spinning waiters would keep it from one.
#pragma once

#include <sched.h>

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
  void wait(uint32_t team) { wait_for(arrive(team)); }

  // wait(team) in two steps, with work between them that the others need not wait for:
  // arrive(team) counts the thread in and returns its ticket, wait_for(ticket) returns once all
  // have arrived. Only stores made before arrive() are visible to every thread after it.
  uint32_t arrive(uint32_t team) {
    const uint32_t phase = phase_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == team) {
      arrived_.store(0, std::memory_order_relaxed);
      phase_.store(phase + 1, std::memory_order_release);
      phase_.notify_all();
    }
    return phase;
  }

  void wait_for(uint32_t ticket) {
    for (int spin = 0; spin < spins; ++spin) {
      if (phase_.load(std::memory_order_acquire) != ticket) return;
#if defined(__x86_64__)
      _mm_pause();
#endif
    }
    const auto give_up = std::chrono::steady_clock::now() + yield_time;
    while (std::chrono::steady_clock::now() < give_up) {
      if (phase_.load(std::memory_order_acquire) != ticket) return;
      sched_yield();
    }
    while (phase_.load(std::memory_order_acquire) == ticket) phase_.wait(ticket, std::memory_order_acquire);
  }

 private:
  // A waiter spins for a thousand pauses (some ten to fifty microseconds, by processor), then
  // yields its core until a fifth of a millisecond has passed, then sleeps.
  // Yielding keeps a waiter awake through the usual imbalance of a quiet machine, where a
  // sleeper's wake-up can take tens of microseconds (longer in a virtual machine), while on a
  // busy one it hands the core to whoever needs it, the thread waited for among them.
  static constexpr int spins = 1000;
  static constexpr std::chrono::microseconds yield_time{200};
  alignas(cache_line) std::atomic<uint32_t> arrived_{0};
  alignas(cache_line) std::atomic<uint32_t> phase_{0};
};

}  // namespace velto
