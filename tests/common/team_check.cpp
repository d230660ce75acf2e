// A test-only extension module, built by its test from the frame's headers: it drives the two
// kinds of region whose threads meet at barriers (a Team's loops; a barrier team's blocks, as
// harmony's assignment and correction run them) with one failure thrown in a chosen loop, so
// that the test can show that the failure ends the call with its exception at every team size.
//
//   team_loops(threads, loops, fail_loop, on_calling)
//       `loops` loops of a Team, each of items handed out in chunks of one and followed by a
//       loop on the calling thread alone. Loop fail_loop throws RuntimeError("loop <k>"): in
//       the first item taken (by the thread that left the barrier before first) or, with
//       on_calling, on the calling thread, as an interrupt poll's KeyboardInterrupt does.
//   barrier_blocks(threads, blocks, fail_block, split)
//       `blocks` blocks of a barrier team, each of items taken from a queue of its own and
//       followed by the barrier; with `split`, the barrier in two steps with work between
//       them. The first item taken in block fail_block throws RuntimeError("block <k>").
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

#include "common/dynamic.hpp"
#include "common/team.hpp"
#include "common/team_barrier.hpp"

namespace {

using namespace velto;

constexpr uint64_t items_per_thread = 4;

// Some microseconds of work, so that a loop lasts long enough for the threads to spread out.
void work_a_little() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
  while (std::chrono::steady_clock::now() < end) {
  }
}

[[noreturn]] void fail(const char* where, uint64_t k) { throw std::runtime_error(where + (" " + std::to_string(k))); }

void team_loops(uint32_t threads, uint64_t loops, uint64_t fail_loop, bool on_calling) {
  run_team(threads, [&](Team& team) {
    for (uint64_t loop = 0; loop < loops; ++loop) {
      team.each(items_per_thread * threads, 1, [&](uint64_t item, uint64_t) {
        if (!on_calling && loop == fail_loop && item == 0) fail("loop", loop);
        work_a_little();
      });
      team.calling([&] {
        if (on_calling && loop == fail_loop) fail("loop", loop);
      });
    }
  });
}

void barrier_blocks(uint32_t threads, uint64_t blocks, uint64_t fail_block, bool split) {
  std::deque<ChunkQueue> queues;
  for (uint64_t block = 0; block < blocks; ++block) queues.emplace_back(items_per_thread * threads, 1);
  run_barrier_team(threads, [&](BarrierTeam& team) {
    for (uint64_t block = 0; block < blocks; ++block) {
      team.attempt([&] {
        for (uint64_t item, end; queues[block].take(item, end);) {
          if (block == fail_block && item == 0) fail("block", block);
          work_a_little();
        }
      });
      if (split) {
        const uint32_t ticket = team.arrive();
        work_a_little();
        if (team.meet(ticket)) return;
      } else if (team.meet()) {
        return;
      }
    }
  });
}

// The arguments as four integers; the frame's own binding is not what is tested here.
template <class Run>
PyObject* call(PyObject* args, Run run) {
  unsigned int threads;
  unsigned long long loops, fail_at;
  int flag;
  if (!PyArg_ParseTuple(args, "IKKp", &threads, &loops, &fail_at, &flag)) return nullptr;
  try {
    run(threads, loops, fail_at, flag != 0);
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* team_loops_call(PyObject*, PyObject* args) { return call(args, team_loops); }
PyObject* barrier_blocks_call(PyObject*, PyObject* args) { return call(args, barrier_blocks); }

PyMethodDef methods[] = {
    {"team_loops", team_loops_call, METH_VARARGS, nullptr},
    {"barrier_blocks", barrier_blocks_call, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "team_check", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit_team_check() { return PyModule_Create(&definition); }
