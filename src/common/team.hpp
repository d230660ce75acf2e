// A team: one parallel region whose threads work through a sequence of loops together. Each
// loop's items are handed out in chunks as threads come free and every loop ends with a barrier,
// so a sequence of loops costs one fork instead of one per loop, and a thread that is slow or
// preempted holds the others up by one chunk, not by its whole static share. Only for loops whose
// items are independent: which thread runs an item never changes its result.
#pragma once
#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "common/parallel.hpp"

namespace velto {

class Team {
 public:
  explicit Team(Region& region) : barriers_(region) {}

  // body(begin, end) for the chunks [c * chunk, min((c + 1) * chunk, n)) of [0, n), in any order
  // and on any thread, then a barrier. Every thread of the team must call it.
  template <class Body>
  void each(uint64_t n, uint64_t chunk, Body&& body) {
    const uint64_t chunks = (n + chunk - 1) / chunk;
#pragma omp for schedule(dynamic, 1) nowait
    for (uint64_t c = 0; c < chunks; ++c) barriers_.attempt([&] { body(c * chunk, std::min(n, (c + 1) * chunk)); });
    sync();
  }

  // body() on the calling thread alone (interrupt polls, serial steps), then a barrier.
  template <class Body>
  void calling(Body&& body) {
#pragma omp master
    barriers_.attempt(body);
    sync();
  }

 private:
  // Every thread leaves at the same barrier, the one that followed the first failure.
  void sync() {
#pragma omp barrier
    if (barriers_.stop_here()) throw region_stopped{};
  }

  BarrierCount barriers_;  // this thread's
};

// The team's serial counterpart: each loop in one piece on the calling thread, failures thrown
// at once.
struct Solo {
  template <class Body>
  void each(uint64_t n, uint64_t, Body&& body) {
    body(uint64_t(0), n);
  }
  template <class Body>
  void calling(Body&& body) {
    body();
  }
};

// body(team) on every thread of one region of `threads` threads (0: all available) with the
// interpreter lock released; the first failure of a loop is rethrown after the region, with the
// lock held again. Between the team's loops body must not throw.
template <class Body>
void run_team(uint32_t threads, Body&& body) {
  Region region(OnError::stop_all);
  fork_team(region, threads, [&] {
    Team team(region);
    try {
      body(team);
    } catch (const region_stopped&) {
    }
  });
}

}  // namespace velto
