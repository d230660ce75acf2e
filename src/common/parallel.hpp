// Parallel regions: the thread-count rule, regions that release the interpreter lock and hand
// the first error back after they end, and interrupt polls that work from inside regions.
#pragma once
#include <Python.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "common/errors.hpp"
#include "common/wakeup.hpp"
#include "common/worker_signals.hpp"

namespace velto {


// Start of part `part` of `parts` in the static split of n items, [t*n/T, (t+1)*n/T); the
// product is formed without overflow.
inline uint64_t split_point(uint64_t n, uint32_t part, uint32_t parts) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(n) * part / parts);
}

// The largest team a region forks. Asking the runtime for far more threads than it can create
// aborts the process; regions run all their parts on however many threads they get, so capping
// the team changes no result.
inline constexpr uint64_t max_team_size = 1024;

// T = min(num_threads, work items), compared unsigned, and at most the team cap: the parts of a
// split and their per-thread scratch follow the team, so a huge num_threads costs what the
// largest team costs (results for counts up to the cap are unchanged).
inline uint32_t thread_count(uint64_t num_threads, uint64_t work_items) {
  return static_cast<uint32_t>(std::min({num_threads, work_items, max_team_size}));
}

// OpenMP needs a positive count: 0 asks for every thread the runtime offers. Either way at most
// the team cap: the runtime's maximum is whatever OMP_NUM_THREADS says, however large.
inline int runtime_threads(uint64_t requested) {
  if (requested == 0) requested = static_cast<uint64_t>(omp_get_max_threads());
  return static_cast<int>(std::min(requested, max_team_size));
}

// A team of at most num_threads (0: every thread the runtime offers) that forks only for
// enough work: every thread gets at least min_work_per_thread units, and work below that runs
// on one. For regions whose results do not depend on the team, so the cap changes nothing but
// what forking and joining cost: on a quiet machine microseconds, on a busy one a scheduler
// slice for each thread the region has to wait for.
inline uint32_t threads_for_work(uint64_t num_threads, uint64_t work, uint64_t min_work_per_thread) {
  const auto T = static_cast<uint64_t>(runtime_threads(num_threads));
  return static_cast<uint32_t>(std::clamp<uint64_t>(work / min_work_per_thread, 1, T));
}

// How a region reacts to a failed part: stop every thread at its next check, or let each
// thread finish its own share (the first error is raised after the region either way).
// An interrupt is not such a failure: whatever the mode, once a poll on the calling thread has
// run a signal handler that raised, every part stops at its next poll point or part boundary.
enum class OnError { stop_all, finish_shares };

// Thrown at a poll point of a thread that should give up because another part failed.
struct region_stopped {};

class Region {
 public:
  explicit Region(OnError mode) : mode_(mode) {}

  void record(std::exception_ptr error) noexcept { record(std::move(error), 0); }
  // A failure of a region whose threads meet at barriers, stamped with the number of barriers
  // its thread had passed (BarrierCount below). Such failures come in the order of their
  // stamps, so the first one kept is also the earliest.
  void record(std::exception_ptr error, uint64_t barriers_passed) noexcept {
    uint64_t stamp = failed_at_.load(std::memory_order_relaxed);
    while (barriers_passed < stamp && !failed_at_.compare_exchange_weak(stamp, barriers_passed)) {
    }
    bool expected = false;
    if (failed_.compare_exchange_strong(expected, true)) first_ = std::move(error);
  }
  // Marks the region interrupted; the handler's exception itself goes through record().
  void interrupt() noexcept { interrupted_.store(true, std::memory_order_relaxed); }
  // Marks the region as one that polls (its callers expect KeyboardInterrupt from it).
  void polled() noexcept {
    if (!polls_.load(std::memory_order_relaxed)) polls_.store(true, std::memory_order_relaxed);
  }
  bool polls() const noexcept { return polls_.load(std::memory_order_relaxed); }
  bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
  // Whether a failure was recorded before barrier `barrier` (numbered from 0) was passed.
  bool failed_before(uint64_t barrier) const noexcept {
    return failed_at_.load(std::memory_order_relaxed) <= barrier;
  }
  bool interrupted() const noexcept { return interrupted_.load(std::memory_order_relaxed); }
  bool stopping() const noexcept { return interrupted() || (mode_ == OnError::stop_all && failed()); }
  void rethrow() {
    if (first_) std::rethrow_exception(std::exchange(first_, nullptr));
  }

 private:
  OnError mode_;
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> failed_at_{UINT64_MAX};  // the smallest stamp recorded
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> polls_{false};
  std::exception_ptr first_;
};

// One thread's side of the stop rule of a region whose threads meet at barriers: at each
// barrier every thread takes the same decision, to go on or to stop. A thread counts the
// barriers it has passed and stamps its failures with that count; right after barrier b it
// stops when a failure stamped b or less was recorded. Every thread has arrived at barrier b
// before any leaves it, so no failure stamped b or less can be recorded once one has left, and
// every thread reads the same answer, however late. (Reading the region's failure flag instead,
// a thread slow to leave the barrier could see a failure that a faster one recorded in the next
// loop, and stop alone: the others would then wait at the next barrier for good.)
class BarrierCount {
 public:
  explicit BarrierCount(Region& region) : region_(region) {}

  // work(), unless the region has failed; what work throws is recorded as a failure before the
  // next barrier (region_stopped only means that its thread gave up).
  template <class Work>
  void attempt(Work&& work) noexcept {
    if (region_.failed()) return;
    try {
      work();
    } catch (const region_stopped&) {
    } catch (...) {
      region_.record(std::current_exception(), passed_);
    }
  }
  // Call right after every barrier of the region, on every thread: whether all stop there.
  [[nodiscard]] bool stop_here() noexcept { return region_.failed_before(passed_++); }
  // Whether any thread has failed so far: a hint to skip work, never a decision to stop.
  bool failed() const noexcept { return region_.failed(); }

 private:
  Region& region_;
  uint64_t passed_ = 0;
};

namespace detail {
// The region the current thread works in (null outside regions).
inline thread_local Region* current_region = nullptr;
// True on the thread that called into the module: the only one on which the interpreter runs
// signal handlers, so the only one whose polls can see a Ctrl-C.
inline thread_local bool is_calling_thread = false;
// While an interrupt watcher is open on this thread (common/watcher.hpp), the read end of its
// socket pair and the caller's wake-up descriptor, else a read end of -1. The interpreter's
// signal handler writes a byte to the other end for every signal, so a poll that finds no byte
// there has no handler to run and leaves the lock alone: a poll costs a system call, not a wait
// for the lock behind other Python threads.
inline thread_local WatchedSocket watched;

// Reads every wake-up byte waiting on the watcher's socket and hands it on to the caller's
// descriptor; true when there was one. The bytes go before the handlers run, so that a signal
// arriving while they run leaves a byte for the next poll.
inline bool take_wakeup_bytes() noexcept { return hand_on_wakeup_bytes(watched); }
}  // namespace detail

// True when the current region has failed or was interrupted and this thread should stop
// early. A relaxed load: cheap enough for a kernel's chunk boundaries.
inline bool stopping() noexcept {
  return detail::current_region && detail::current_region->stopping();
}

namespace detail {
// A pending call of the interpreter's: the handlers of the signals still pending.
inline int run_pending_handlers(void*) { return PyErr_CheckSignals(); }
}  // namespace detail

// Runs the pending signal handlers (the lock held); the exception of the first that raised is
// thrown as python_error. The handlers of other signals pending then run at the interpreter's
// next check, as after a handler that raised in Python code: the check here ends at the first
// exception, and the interpreter would not look again before another signal came.
inline void check_signals() {
  if (PyErr_CheckSignals() >= 0) return;
  python_error error;
  Py_AddPendingCall(detail::run_pending_handlers, nullptr);
  throw std::move(error);
}

// Runs pending signal handlers; a handler's exception (KeyboardInterrupt for Ctrl-C, or
// whatever it raised) is thrown as python_error. Callable anywhere: with the lock held it
// checks directly; inside a region only the calling thread takes the lock for the check (under
// an interrupt watcher only once a wake-up byte came) and, when a handler raised, marks the
// region interrupted; the other threads stop at their next poll once the region is interrupted
// (or has failed, in a region that stops all). A handler that raises nothing stops nothing.
inline void poll_interrupts() {
  if (holds_lock()) {
    check_signals();
    return;
  }
  if (detail::current_region) detail::current_region->polled();
  if (stopping()) throw region_stopped{};
  if (!detail::is_calling_thread) return;
  if (detail::watched.read_fd >= 0 && !detail::take_wakeup_bytes()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  try {
    check_signals();
  } catch (python_error&) {
    PyGILState_Release(state);
    if (detail::current_region) detail::current_region->interrupt();
    throw;
  }
  PyGILState_Release(state);
}

namespace detail {
// When the calling thread's next poll at a chunk boundary is due.
inline thread_local std::chrono::steady_clock::time_point next_poll_due{};
}  // namespace detail

// The shortest time between two polls of poll_interrupts_when_due() on the calling thread.
inline constexpr std::chrono::milliseconds poll_period{4};

// For the chunk boundaries of long regions whose counted polls come seldom: on the calling
// thread a poll once poll_period has passed since its last one here (else one clock read), on
// every other thread the test of stopping() (a relaxed load). So a Ctrl-C stops the whole team
// within about a chunk plus poll_period, whatever the chunk count between counted polls.
inline void poll_interrupts_when_due() {
  if (!detail::is_calling_thread && !holds_lock()) {
    if (!detail::current_region) return;
    detail::current_region->polled();
    if (detail::current_region->stopping()) throw region_stopped{};
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < detail::next_poll_due) return;
  detail::next_poll_due = now + poll_period;
  poll_interrupts();
}

// Releases the interpreter lock for its lifetime, if the calling thread holds it. While it is
// released, this thread is the calling thread: its polls take the lock to run signal handlers,
// also between regions.
class WithoutLock {
 public:
  WithoutLock() : state_(holds_lock() ? PyEval_SaveThread() : nullptr), was_calling_(detail::is_calling_thread) {
    if (state_) detail::is_calling_thread = true;
  }
  ~WithoutLock() {
    detail::is_calling_thread = was_calling_;
    if (state_) PyEval_RestoreThread(state_);
  }
  WithoutLock(const WithoutLock&) = delete;
  WithoutLock& operator=(const WithoutLock&) = delete;

 private:
  PyThreadState* state_;
  bool was_calling_;
};

namespace detail {
// The end of a region's parts. The calling thread, done with its own parts, would otherwise
// wait at the region's barrier while the others work on, and no thread would run the signal
// handlers: so it waits here instead and, in a region whose parts poll or under an interrupt
// watcher (only there do callers expect a KeyboardInterrupt), polls every poll period until
// the others are done.
class TeamEnd {
 public:
  static constexpr std::chrono::microseconds spin_time{500};

  // Called by every thread but the calling one when its parts are done.
  void leave() {
    done_.fetch_add(1);
    if (!waiting_.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    all_done_.notify_one();
  }

  // Called by the calling thread when its parts are done; returns once the `others` threads
  // have left. A spin of up to spin_time first: most regions end within it, and waking from a
  // sleep costs more than the wait itself on short regions (the runtime's own barrier spins
  // about as long). (Sequentially consistent: a thread that leaves after the last check here
  // sees `waiting_`.)
  void wait_polling(Region& region, uint32_t others) {
    auto others_done = [&] { return done_.load() == others; };
    const auto spin_end = std::chrono::steady_clock::now() + spin_time;
    for (uint32_t spin = 1;; ++spin) {
      if (others_done()) return;
      if (spin % 256 == 0 && std::chrono::steady_clock::now() >= spin_end) break;
    }
    waiting_.store(true);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!all_done_.wait_for(lock, poll_period, others_done)) {
      if (!(region.polls() || watched.read_fd >= 0) || region.stopping()) continue;
      lock.unlock();
      try {
        poll_interrupts();
      } catch (const region_stopped&) {
      } catch (...) {
        region.record(std::current_exception());
      }
      lock.lock();
    }
  }

 private:
  std::atomic<uint32_t> done_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  std::condition_variable all_done_;
};
}  // namespace detail

// Runs thread_body() on every thread of one OpenMP region of `threads` threads (0: all
// available) with the interpreter lock released, each thread working in `region`; the first
// error recorded there is rethrown after the region, with the lock held again.
template <class ThreadBody>
void fork_team(Region& region, uint64_t threads, ThreadBody&& thread_body) {
  {
    WithoutLock unlocked;
    const bool was_calling = std::exchange(detail::is_calling_thread, true);
#pragma omp parallel num_threads(runtime_threads(threads))
    {
      if (omp_get_thread_num() != 0) detail::block_asynchronous_signals();
      Region* outer = std::exchange(detail::current_region, &region);
      thread_body();
      detail::current_region = outer;
    }
    detail::is_calling_thread = was_calling;
  }
  region.rethrow();
}

namespace detail {
// body(part) as a function of its own. Inlined into the region's outlined function, a kernel's
// loop shares the registers with the region's own bookkeeping, and GCC then keeps the loop's
// bounds and running values on the stack (a CSC group sum ran 1.8x slower per entry there
// than as the same loop on the serial route).
template <class Body>
[[gnu::noinline]] void run_part(Body& body, uint32_t part) {
  body(part);
}
}  // namespace detail

// Runs body(part) for every part 0 .. parts-1 in one OpenMP region of `parts` threads with the
// interpreter lock released (callers that do not hold it may call too). If the runtime grants fewer threads, each runs several parts, so
// no part is ever skipped. Exceptions thrown by a part are caught; the first one is rethrown
// after the region, with the lock held again. The calling thread keeps polling for signals
// until the other threads are done (detail::TeamEnd).
template <class Body>
void parallel(uint32_t parts, Body&& body, OnError mode = OnError::stop_all) {
  Region region(mode);
  detail::TeamEnd end;
  fork_team(region, parts, [&] {
    const uint32_t granted = static_cast<uint32_t>(omp_get_num_threads());
    const auto thread = static_cast<uint32_t>(omp_get_thread_num());
    for (uint32_t part = thread; part < parts; part += granted) {
      if (region.stopping()) break;
      try {
        detail::run_part(body, part);
      } catch (const region_stopped&) {
      } catch (...) {
        region.record(std::current_exception());
      }
    }
    if (thread != 0) end.leave();
    else if (granted > 1) end.wait_polling(region, granted - 1);
  });
}

// The common shape of a kernel call: serially with the lock held when parts <= 1, otherwise
// as a parallel region of `parts` threads.
template <class Body>
void run(uint32_t parts, Body&& body, OnError mode = OnError::stop_all) {
  if (parts <= 1) {
    body(0u);
    return;
  }
  parallel(parts, body, mode);
}

// body(begin, end) for the static split of n items into `parts` parts ([t*n/T, (t+1)*n/T)):
// one call over [0, n) with the lock held when parts <= 1, otherwise one region of `parts`
// threads, each part its own share.
template <class Body>
void run_shares(uint32_t parts, uint64_t n, Body&& body, OnError mode = OnError::stop_all) {
  if (parts <= 1) {
    body(uint64_t(0), n);
    return;
  }
  parallel(parts, [&](uint32_t part) { body(split_point(n, part, parts), split_point(n, part + 1, parts)); }, mode);
}

}  // namespace velto
