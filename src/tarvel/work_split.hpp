// How the selection kernels of tarvel spread one call over threads beyond the static blocks
// of blocks.hpp: row ranges balanced by stored entries, and the per-item tick that polls for
// interrupts.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "common/parallel.hpp"
#include "tarvel/row_pointer.hpp"

namespace velto::tarvel {

// After each item i: stop when another part of the region has failed (regions that stop
// all threads), and look for a pending signal after every 8192 items (i mod 8192 = 8191,
// i counted over the whole call, not per thread).
struct PollEvery8192 {
    bool operator()(const uint64_t i) const {
        if (velto::stopping()) return false;
        if ((i & 8191) == 8191) velto::poll_interrupts();
        return true;
    }
};

// The format flags of a call's rows, shared by its threads: each thread scans into its own
// RowFlags and merges them once; merging only clears (atomic AND with 0), so the result does
// not depend on timing.
struct SharedFlags {
    std::atomic<uint32_t> canonical{1}, sorted{1};

    void merge(const RowFlags& flags) {
        if (!flags.canonical) canonical.fetch_and(0);
        if (!flags.sorted) sorted.fetch_and(0);
    }
    // (has_canonical_format, has_sorted_indices)
    PyObject* tuple() const {
        return Py_BuildValue("(NN)", PyBool_FromLong(canonical.load()), PyBool_FromLong(sorted.load()));
    }
};

// For kernels that never poll.
struct NoPoll {
    bool operator()(uint64_t) const { return true; }
};

// body(first, end, serial) over the rows [0, n): once on the calling thread with the lock held
// when T <= 1, else in one region of T threads where part t takes the rows range(t) returns.
// A part that fails stops alone; the others finish their ranges.
template <class Range, class Body>
void over_row_ranges(const uint32_t T, const uint32_t n, Range&& range, Body&& body) {
    if (T <= 1) {
        body(uint32_t(0), n, true);
        return;
    }
    velto::parallel(T, [&](const uint32_t part) {
        const auto [first, end] = range(part);
        body(uint32_t(first), uint32_t(end), false);
    }, OnError::finish_shares);
}

}  // namespace velto::tarvel
