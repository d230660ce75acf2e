// Per-cell sums shared by the quality-control metrics and the mitochondrial pass mask.
//
// Every count enters the sums as a 32-bit contribution and the sums wrap modulo 2^32, so they
// are exact: the result is the same whatever order or thread split adds the contributions.
#pragma once

#include <cstdint>
#include <type_traits>

#include "common/truncate.hpp"

namespace velto::zelbo {

// Contribution of one stored count: the low 32 bits of an integer, or of a float truncated
// toward zero to int64 (0 for NaN, infinities and magnitudes of 2^63 or more).
template <class T>
inline uint32_t contribution(T value) {
    if constexpr (std::is_floating_point_v<T>) return truncate_low32(value);
    else return static_cast<uint32_t>(value);
}

struct CellSums {
    uint32_t total;  // all counts of the cell, modulo 2^32
    uint32_t mito;   // counts on mitochondrial genes, modulo 2^32
};

// Each sum rounded to float32, one single-precision division; a zero total gives NaN or +inf.
inline float mito_fraction(CellSums sums) {
    return static_cast<float>(sums.mito) / static_cast<float>(sums.total);
}

// One comparison on every route: a NaN threshold fails every cell, whatever the thread count.
inline uint8_t passes_mito_filter(CellSums sums, float max_mito_fraction) {
    return sums.total != 0 && max_mito_fraction >= mito_fraction(sums);
}

// Sums of one CSR row, the entries [begin, end).
// In:  data[nnz], indices[nnz] (genes), mt_genes[genes]
// Pre: every index is below the length of mt_genes.
template <class D, class I>
inline CellSums csr_row_sums(const D* data, const I* indices, const uint8_t* mt_genes,
                             I begin, I end) {
    uint32_t total = 0, mito = 0;
    for (I j = begin; j < end; ++j) {
        const uint32_t x = contribution(data[j]);
        total += x;
        mito += mt_genes[indices[j]] ? x : 0u;
    }
    return {total, mito};
}

// Scatters the columns [col_begin, col_end) of a CSC matrix into per-cell accumulators.
// In:  data[nnz], indices[nnz] (cells), indptr[genes+1], mt_genes[genes]
// Out: totals[cells], mitos[cells] and, when count_entries, entries[cells]; all added to.
// Pre: every index is below the number of cells.
// Cost: O(nnz of the columns); no allocation.
template <bool count_entries, class D, class I>
void csc_accumulate(const D* data, const I* indices, const I* indptr, const uint8_t* mt_genes,
                    uint32_t col_begin, uint32_t col_end,
                    uint32_t* totals, uint32_t* mitos, uint32_t* entries) {
    for (uint32_t gene = col_begin; gene < col_end; ++gene) {
        const I begin = indptr[gene], end = indptr[gene + 1];
        if (mt_genes[gene]) {
            for (I j = begin; j < end; ++j) {
                const uint32_t x = contribution(data[j]);
                totals[indices[j]] += x;
                mitos[indices[j]] += x;
                if constexpr (count_entries) ++entries[indices[j]];
            }
        } else {
            for (I j = begin; j < end; ++j) {
                totals[indices[j]] += contribution(data[j]);
                if constexpr (count_entries) ++entries[indices[j]];
            }
        }
    }
}

}  // namespace velto::zelbo
