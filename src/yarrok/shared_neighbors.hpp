// The shared-neighbour count of a cell with each of its candidates, and the Jaccard weight of
// a kept pair. N+(x) is row x of `neighbors` together with x itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "yarrok/reverse_neighbors.hpp"

namespace velto::yarrok {

// |N+(i) & N+(c)| / |N+(i) | N+(c)|, with |N+(i)| + |N+(c)| = 2K + 2: one float32 division.
inline float jaccard(uint32_t num_shared, int64_t twice_num_neighbors_plus_one) {
    return static_cast<float>(num_shared) / static_cast<float>(twice_num_neighbors_plus_one - int64_t(num_shared));
}

// The candidates c of cell i with |N+(i) & N+(c)| >= min_shared_neighbors, in ascending order:
// emit(c, num_shared) for each; returns how many there are.
// In:  row i of neighbors (K entries), the reverse lists; `list` is the caller's reusable buffer
// Cost: O(L log L) for a candidate list of L = |reverse(i)| + K + sum of |reverse(j)| entries.
// c occurs in the list once for i in N+(c) (c lists i), once for c in N+(i) (i lists c) and once
// for every j of row i that c lists, so the length of its run is the shared count.
template <class Emit>
uint32_t shared_neighbors(uint32_t i, const uint32_t* row, uint32_t K, const ReverseNeighbors& reverse,
                          uint32_t min_shared_neighbors, std::vector<uint32_t>& list, Emit emit) {
    list.clear();
    list.insert(list.end(), reverse.begin(i), reverse.end(i));
    for (uint32_t m = 0; m < K; ++m) {
        const uint32_t j = row[m];
        list.push_back(j);
        for (const uint32_t* c = reverse.begin(j); c != reverse.end(j); ++c)
            if (*c != i) list.push_back(*c);
    }
    std::sort(list.begin(), list.end());
    uint32_t kept = 0;
    for (size_t run = 0, next; run < list.size(); run = next) {
        next = run + 1;
        while (next < list.size() && list[next] == list[run]) ++next;
        const auto num_shared = static_cast<uint32_t>(next - run);
        if (num_shared < min_shared_neighbors) continue;
        emit(list[run], num_shared);
        ++kept;
    }
    return kept;
}

}  // namespace velto::yarrok
