// Neighbour pairs: each cell's candidates ranked by their squared distance over the candidate's
// own distance scale, the K smallest kept, with the faults of the neighbour lists reported as
// flags for the entry's messages.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/parallel.hpp"
#include "embed/support.hpp"

namespace velto::embed {

// The faults a neighbour list can have, in the order the entry reports them. Flags are only
// ever set (atomic OR), so their final values do not depend on timing.
struct NeighborFaults {
    std::atomic<int> too_large{0};      // a candidate number is not below the number of cells
    std::atomic<int> self_neighbors{0};  // a cell is listed as its own neighbour
    std::atomic<int> short_rows{0};     // a row kept fewer than K candidates (NaN or huge keys, C < K)
};

// Rows of the neighbour arrays: candidates [n, C] (numbers and squared distances, nearest first)
// and the chosen pairs [n, K]. All rows are packed (row step = columns).
struct NeighborLists {
    const uint32_t* neighbors;
    uint64_t neighbors_step;
    const float* distances;
    uint32_t candidates;  // C, the columns of distances
    uint32_t* pairs;
    uint32_t width;  // K >= 1
    uint32_t num_cells;
};

// The distance scale of a cell: the mean Euclidean distance to its 4th to 6th candidates,
// floored at 1e-10 (NaN included). float32 throughout; the factor is the float nearest 1/3.
// Pre: C >= 6.
inline float distance_scale(const float* d) {
    float s = ((std::sqrt(d[3]) + std::sqrt(d[4])) + std::sqrt(d[5])) * 0.33333334f;
    if (!(static_cast<double>(s) >= 1e-10)) s = static_cast<float>(1e-10);
    return s;
}

enum class RowFault { none, too_large, self_neighbor, short_row };

// The K candidates of cell i with the smallest keys distance / scale[candidate], ascending.
// In:  row i of the lists, the scales of all cells    Out: row i of pairs; keys[K] scratch
// Pre: K >= 1. A fault ends the row at once (unsorted); a bound test precedes every scale read.
// Cost: O(C log K).
inline RowFault select_neighbor_row(const NeighborLists& lists, const float* scales, uint32_t i, float* keys) {
    const uint32_t K = lists.width;
    const uint32_t* candidates = lists.neighbors + uint64_t(i) * lists.neighbors_step;
    const float* distances = lists.distances + uint64_t(i) * lists.candidates;
    uint32_t* row = lists.pairs + uint64_t(i) * K;
    for (uint32_t k = 0; k < K; ++k) keys[k] = largest_key;
    float top = largest_key;
    for (uint32_t j = 0; j < lists.candidates; ++j) {
        const uint32_t c = candidates[j];
        if (c >= lists.num_cells) return RowFault::too_large;
        if (c == i) return RowFault::self_neighbor;
        const float key = distances[j] / scales[c];
        if (key < top) {
            max_heap_replace_top(row, keys, c, key, K);
            top = keys[0];
        }
    }
    max_heap_sort(row, keys, K);
    // Every kept key is below the start value, so a largest key still there is an unfilled slot
    // whose identifier is whatever the row held before.
    return keys[K - 1] < largest_key ? RowFault::none : RowFault::short_row;
}

inline void set_fault(NeighborFaults& faults, RowFault fault) {
    switch (fault) {
        case RowFault::too_large: faults.too_large.fetch_or(1); break;
        case RowFault::self_neighbor: faults.self_neighbors.fetch_or(1); break;
        case RowFault::short_row: faults.short_rows.fetch_or(1); break;
        case RowFault::none: break;
    }
}

// get_neighbor_pairs: scales into average_distances for every cell, then the pairs of every
// cell. T = min(num_cells, num_threads); T <= 1 runs on the calling thread and stops at the first
// fault in row order; otherwise each pass is a region of T threads and a thread stops its own
// share at its first fault while the others finish theirs.
inline void get_neighbor_pairs(const NeighborLists& lists, float* average_distances, uint32_t num_threads,
                               NeighborFaults& faults) {
    const uint32_t n = lists.num_cells;
    const uint32_t T = thread_count(num_threads, n);
    run_shares(T, n, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) average_distances[i] = distance_scale(lists.distances + i * lists.candidates);
    });
    // Pass 2 reads the scale of any cell: pass 1's region has ended for every cell.
    run_shares(
        T, n,
        [&](uint64_t begin, uint64_t end) {
            std::vector<float> keys(lists.width);  // sized by its own thread
            for (uint64_t i = begin; i < end; ++i) {
                const RowFault fault = select_neighbor_row(lists, average_distances, uint32_t(i), keys.data());
                if (fault != RowFault::none) return set_fault(faults, fault);
            }
        },
        OnError::finish_shares);
}

}  // namespace velto::embed
