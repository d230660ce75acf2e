// Asynchronous signals stay blocked on the OpenMP runtime's worker threads. The kernel runs the
// interpreter's low-level signal handler on any thread of the process that does not block the
// signal. On a worker that handler would race the calling thread's teardown of an interrupt
// watcher: having read the watcher's descriptor just before the caller's is registered again,
// it writes to that descriptor a moment after it closed (and the interpreter reports the failed
// write, or the byte lands in a file that took the number). Workers run no Python code, so
// nothing is lost by blocking: the kernel hands the signal to a thread that takes it, in a
// program of one Python thread the calling thread itself, which cannot race its own teardown.
// The pool's threads keep the mask between regions, while teardowns run. Faults of a thread's
// own instructions (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) and SIGABRT stay
// deliverable, so a crash on a worker still ends the process with its own report.
#pragma once
#include <pthread.h>
#include <signal.h>

namespace velto::detail {

inline thread_local bool asynchronous_signals_blocked = false;

// Blocks them on the current thread; once per thread, so a region pays a thread-local test.
inline void block_asynchronous_signals() noexcept {
  if (asynchronous_signals_blocked) return;
  asynchronous_signals_blocked = true;
  sigset_t blocked;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&blocked, fault);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

}  // namespace velto::detail
