// A barrier among the threads of one OpenMP region whose waiters spin only briefly, then give
// their core away for a while, then sleep in the kernel. On a machine with more runnable
// threads than cores, the thread the others wait for may itself be waiting for a core;
// spinning waiters would keep it from one.
#pragma once

#include <omp.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/cache_line.hpp"
#include "common/parallel.hpp"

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

// One thread's view of a region whose threads meet at a TeamBarrier and hand their items out
// among themselves: its number, the team's size, the barrier and the stop rule. Work between
// barriers goes through attempt(); after each barrier every thread asks whether to stop.
class BarrierTeam {
 public:
  BarrierTeam(uint32_t thread, uint32_t size, TeamBarrier& barrier, Region& failures)
      : thread(thread), size(size), barrier_(barrier), count_(failures) {}

  template <class Work>
  void attempt(Work&& work) noexcept {
    count_.attempt(work);
  }
  bool failed() const noexcept { return count_.failed(); }

  // Waits for every thread; true when all stop there.
  [[nodiscard]] bool meet() { return meet(arrive()); }
  // meet() in two steps, with work between them that the others need not wait for (a failure
  // there would reach them too late: such work must not record one).
  uint32_t arrive() { return barrier_.arrive(size); }
  [[nodiscard]] bool meet(uint32_t ticket) {
    barrier_.wait_for(ticket);
    return count_.stop_here();
  }

  const uint32_t thread, size;

 private:
  TeamBarrier& barrier_;
  BarrierCount count_;
};

// body(team) on every thread of one region of `threads` threads (a runtime that grants fewer
// shares all of the work among the granted ones: team.size is their number) with the lock
// released; the first failure recorded through attempt() is rethrown after the region. Outside
// attempt() body must not throw.
template <class Body>
void run_barrier_team(uint32_t threads, Body&& body) {
  Region failures(OnError::finish_shares);
  TeamBarrier barrier;
  parallel(threads, [&](uint32_t part) {
    if (part != uint32_t(omp_get_thread_num())) return;
    BarrierTeam team(part, uint32_t(omp_get_num_threads()), barrier, failures);
    body(team);
  });
  failures.rethrow();
}

}  // namespace velto
