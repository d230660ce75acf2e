// Who lists whom: for each cell j, the cells whose rows of `neighbors` contain j, in ascending
// order, as one CSR-like pair of arrays.
#pragma once

#include <cstdint>
#include <vector>

namespace velto::yarrok {

struct ReverseNeighbors {
    std::vector<uint64_t> indptr;   // num_cells + 1 starts
    std::vector<uint32_t> indices;  // one entry per entry of `neighbors`

    const uint32_t* begin(uint32_t j) const { return indices.data() + indptr[j]; }
    const uint32_t* end(uint32_t j) const { return indices.data() + indptr[j + 1]; }
};

// In:  neighbors[num_cells * K], row-major
// Out: the reverse lists; out_of_range(position) is called (and must throw) at the first entry,
//      in row-major order, that is not a cell number, before anything is allocated for the lists.
// Cost: O(num_cells K), two passes over `neighbors` and one over the counts.
template <class OutOfRange>
ReverseNeighbors reverse_neighbors(const uint32_t* neighbors, uint64_t num_cells, uint32_t K,
                                   OutOfRange out_of_range) {
    ReverseNeighbors reverse;
    reverse.indptr.assign(num_cells + 1, 0);
    const uint64_t nnz = num_cells * K;
    for (uint64_t e = 0; e < nnz; ++e) {
        if (neighbors[e] >= num_cells) out_of_range(e);
        ++reverse.indptr[neighbors[e]];
    }
    uint64_t start = 0;
    for (uint64_t j = 0; j < num_cells; ++j) {
        const uint64_t count = reverse.indptr[j];
        reverse.indptr[j] = start;
        start += count;
    }
    reverse.indptr[num_cells] = nnz;
    // Filling cell by cell in ascending order keeps each list ascending; each start moves to
    // the next list's start and is restored after.
    reverse.indices.resize(nnz);
    for (uint64_t e = 0; e < nnz; ++e) reverse.indices[reverse.indptr[neighbors[e]]++] = static_cast<uint32_t>(e / K);
    for (uint64_t j = num_cells; j >= 1; --j) reverse.indptr[j] = reverse.indptr[j - 1];
    reverse.indptr[0] = 0;
    return reverse;
}

}  // namespace velto::yarrok
