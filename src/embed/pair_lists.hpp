// Symmetric pair lists: a dense pair array [n, k] as compressed rows in which every pair (i, c)
// is listed twice, as c in the row of i and as i in the row of c, so that a cell's gradient can
// be summed from its own row alone.
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/parallel.hpp"
#include "embed/pair_sampling.hpp"
#include "embed/support.hpp"

namespace velto::embed {

// A symmetric list as the caller allocated it: the partners of cell c are
// indices[indptr[c] .. indptr[c+1]-1].
struct PairList {
    uint32_t* indices;
    uint64_t indices_size;  // at least 2 n k
    uint32_t* indptr;
    uint64_t indptr_size;  // at least n + 1
};

// Zeroes values[0 .. size-1] in a region of num_threads threads.
inline void zero_fill(uint32_t* values, uint64_t size, uint32_t num_threads) {
    if (size == 0) return;
    run_shares(static_cast<uint32_t>(runtime_threads(num_threads)), size,
               [&](uint64_t begin, uint64_t end) { std::fill(values + begin, values + end, 0u); });
}

// Counting pass, prefix sums and fill, in the scan order that fixes each row's order: the cells
// i < c whose rows name c (ascending i), then c's own partners in column order, then the cells
// i > c that name c.
// In:  dense [n, k]    Out: list.indptr[0 .. n], list.indices[0 .. 2nk-1]
// Pre: every partner is below n and no row names its own cell; 2nk < 2^32.
// Cost: O(nk) time; position holds n words.
inline void build_pair_list(const PairRows<const uint32_t>& dense, uint32_t n, const PairList& list,
                            std::vector<uint32_t>& position) {
    const uint32_t k = dense.width;
    uint32_t* indptr = list.indptr;
    indptr[0] = 0;
    std::fill(indptr + 1, indptr + list.indptr_size, k);
    for (uint64_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < k; ++j) ++indptr[dense.row(i)[j] + 1];
    for (uint64_t p = 2; p < list.indptr_size; ++p) indptr[p] += indptr[p - 1];
    std::copy(indptr, indptr + n, position.begin());
    for (uint64_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < k; ++j) {
            const uint32_t c = dense.row(i)[j];
            list.indices[position[i]++] = c;
            list.indices[position[c]++] = static_cast<uint32_t>(i);
        }
}

// build_pair_list by the lanes in B blocks of source cells, with the same entries in the same
// order: block b counts the partners that its sources name; row c's segment of block b starts
// after its segments of the blocks before it (c's own partners lie in the segment of c's block);
// then every block fills its segments in scan order. Entries past 2nk are zeroed, as the parallel
// rebuild does. `cursors` holds B * n words.
// Pre: as build_pair_list. Cost: O(nk + Bn) work; the fills in B parts, the prefix sum serial.
template <class Lanes>
void build_pair_list_in_blocks(const PairRows<const uint32_t>& dense, uint32_t n, const PairList& list,
                               uint32_t* cursors, uint32_t B, Lanes& lanes) {
    const uint32_t k = dense.width;
    uint32_t* indptr = list.indptr;
    const uint64_t entries = 2 * uint64_t(n) * k;
    auto sources = [&](uint64_t b, auto&& visit) {
        for (uint64_t i = split_point(n, uint32_t(b), B); i < split_point(n, uint32_t(b) + 1, B); ++i) visit(i);
    };
    lanes.each(B, 1, [&](uint64_t b, uint64_t) {
        uint32_t* count = cursors + b * n;
        std::fill(count, count + n, 0u);
        sources(b, [&](uint64_t i) {
            for (uint32_t j = 0; j < k; ++j) ++count[dense.row(i)[j]];
        });
        const uint64_t tail = list.indices_size - entries;  // zeroed in B parts
        std::fill(list.indices + entries + split_point(tail, uint32_t(b), B),
                  list.indices + entries + split_point(tail, uint32_t(b) + 1, B), 0u);
    });
    lanes.each(n, 8192, [&](uint64_t begin, uint64_t end) {
        for (uint64_t c = begin; c < end; ++c) {
            uint32_t length = k;
            for (uint64_t b = 0; b < B; ++b) length += cursors[b * n + c];
            indptr[c + 1] = length;
        }
    });
    lanes.calling([&] {
        indptr[0] = 0;
        std::fill(indptr + n + 1, indptr + list.indptr_size, k);
        for (uint64_t p = 2; p < list.indptr_size; ++p) indptr[p] += indptr[p - 1];
    });
    lanes.each(n, 8192, [&](uint64_t begin, uint64_t end) {
        for (uint64_t c = begin; c < end; ++c) {
            uint32_t next = indptr[c];
            for (uint64_t b = 0; b < B; ++b) {
                const bool own = c >= split_point(n, uint32_t(b), B) && c < split_point(n, uint32_t(b) + 1, B);
                const uint32_t count = cursors[b * n + c];
                cursors[b * n + c] = next;
                next += count + (own ? k : 0);
            }
        }
    });
    lanes.each(B, 1, [&](uint64_t b, uint64_t) {
        uint32_t* cursor = cursors + b * n;
        sources(b, [&](uint64_t i) {
            for (uint32_t j = 0; j < k; ++j) {
                const uint32_t c = dense.row(i)[j];
                list.indices[cursor[i]++] = c;
                list.indices[cursor[c]++] = static_cast<uint32_t>(i);
            }
        });
    });
}

// reformat_for_parallel: the list of `dense`, the outputs first zero-filled in parallel when
// num_threads > 1. Raises nothing: a failure (no memory for the write positions, before anything
// is written) is reported through the unraisable-error hook and the result is false. Callable
// with or without the lock, from any thread.
inline bool reformat_for_parallel(const PairRows<const uint32_t>& dense, uint32_t n, const PairList& list,
                                  uint32_t num_threads) noexcept {
    try {
        std::vector<uint32_t> position(n);  // first, so that a failure leaves the old list as it was
        if (num_threads > 1) {
            zero_fill(list.indices, list.indices_size, num_threads);
            zero_fill(list.indptr, list.indptr_size, num_threads);
        }
        build_pair_list(dense, n, list, position);
        return true;
    } catch (...) {
        const PyGILState_STATE state = PyGILState_Ensure();
        set_python_error_from_current_exception();
        report_unraisable((level_package() + "embed.reformat_for_parallel").c_str());
        PyGILState_Release(state);
        return false;
    }
}

}  // namespace velto::embed
