// The shared-neighbour count of a cell with each of its candidates, and the Jaccard weight of
// a kept pair. N+(x) is row x of `neighbors` together with x itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "yarrok/reverse_neighbors.hpp"

namespace velto::yarrok {

// |N+(i) & N+(c)| / |N+(i) | N+(c)|, with |N+(i)| + |N+(c)| = 2K + 2: one float32 division.
inline float jaccard(uint32_t num_shared, int64_t twice_num_neighbors_plus_one) {
    return static_cast<float>(num_shared) / static_cast<float>(twice_num_neighbors_plus_one - int64_t(num_shared));
}

// One thread's scratch for the candidates of one cell after another: a count per cell (zero
// between cells) and the list of the cells counted, emptied after each cell with its capacity
// kept. Counting replaces sorting the candidate list with its repeats: only the distinct
// candidates are sorted, and the count of each is the length its run would have.
class SharedNeighbors {
 public:
    SharedNeighbors(uint64_t num_cells, uint64_t reserve_size) : counts_(num_cells, 0) {
        candidates_.reserve(reserve_size);
    }

    // How many candidates c of cell i have |N+(i) & N+(c)| >= min_shared_neighbors (pass 1: the
    // order does not matter, so nothing is sorted).
    // In:  row i of neighbors (K cell numbers), the reverse lists
    // Cost: O(L) for L = |reverse(i)| + K + sum of |reverse(j)| entries.
    uint32_t count_kept(uint32_t i, const uint32_t* row, uint32_t K, const ReverseNeighbors& reverse,
                        uint32_t min_shared_neighbors) {
        gather(i, row, K, reverse);
        uint32_t kept = 0;
        for (const uint32_t c : candidates_) kept += take(c) >= min_shared_neighbors;
        candidates_.clear();
        return kept;
    }

    // The same candidates in ascending order (pass 2): emit(c, num_shared) for each.
    // Cost: O(L + U log U) for U distinct candidates.
    template <class Emit>
    void each_kept(uint32_t i, const uint32_t* row, uint32_t K, const ReverseNeighbors& reverse,
                   uint32_t min_shared_neighbors, Emit emit) {
        gather(i, row, K, reverse);
        std::sort(candidates_.begin(), candidates_.end());
        for (const uint32_t c : candidates_)
            if (const uint32_t num_shared = take(c); num_shared >= min_shared_neighbors) emit(c, num_shared);
        candidates_.clear();
    }

 private:
    // c is counted once for i in N+(c) (c lists i), once for c in N+(i) (i lists c) and once for
    // every j of row i that c lists: together, the cells the two neighbourhoods share.
    void gather(uint32_t i, const uint32_t* row, uint32_t K, const ReverseNeighbors& reverse) {
        for (const uint32_t* c = reverse.begin(i); c != reverse.end(i); ++c) count(*c);
        for (uint32_t m = 0; m < K; ++m) {
            const uint32_t j = row[m];
            count(j);
            for (const uint32_t* c = reverse.begin(j); c != reverse.end(j); ++c)
                if (*c != i) count(*c);
        }
    }
    void count(uint32_t c) {
        if (counts_[c]++ == 0) candidates_.push_back(c);
    }
    // The count of c, reset for the next cell.
    uint32_t take(uint32_t c) { return std::exchange(counts_[c], 0); }

    std::vector<uint32_t> counts_;
    std::vector<uint32_t> candidates_;
};

}  // namespace velto::yarrok
