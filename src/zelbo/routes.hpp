// How the zelbo functions share their work among threads: CSR rows in nnz-balanced ranges, and
// CSC columns in nnz-balanced ranges accumulated per thread and merged per cell.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/arrays.hpp"
#include "common/parallel.hpp"
#include "plimso/row_ranges.hpp"
#include "zelbo/cell_sums.hpp"

namespace velto::zelbo {

// Per-cell sums of a CSR matrix: emit(row, sums, stored entries) once per row.
template <class D, class I, class Emit>
void csr_cell_sums(const View<const D>& data, const View<const I>& indices,
                   const View<const I>& indptr, const mask_t* mt_genes, uint32_t num_threads,
                   Emit emit) {
    const uint32_t rows = static_cast<uint32_t>(indptr.size() - 1);
    const D* values = data.data();
    const I* genes = indices.data();
    const I* offsets = indptr.data();
    plimso::for_each_row_range(offsets, rows, thread_count(num_threads, rows), [&](uint64_t first, uint64_t end) {
        for (uint64_t row = first; row < end; ++row) {
            const I begin = offsets[row], stop = offsets[row + 1];
            emit(row, csr_row_sums(values, genes, mt_genes, begin, stop),
                 static_cast<uint32_t>(stop - begin));
        }
    });
}

// Cells [begin, end) of part t of a static split of n cells into T parts.
struct CellShare {
    uint64_t begin, end;
};
inline CellShare cell_share(uint32_t t, uint32_t T, uint64_t n) {
    return {uint64_t(t) * n / T, uint64_t(t + 1) * n / T};
}

// Per-cell sums of a CSC matrix over num_cells cells: finish(cell, sums, stored entries) once
// per cell (entries are counted only when count_entries). T = min(columns, num_threads) parts
// each sum their nnz-balanced column range into private arrays (no atomics); after every part
// is done, a second pass adds the T arrays per cell. Sums are exact modulo 2^32, so the result
// does not depend on T.
// Raises std::invalid_argument for zero cells on every route, before anything is written.
template <bool count_entries, class D, class I, class Finish>
void csc_cell_sums(const View<const D>& data, const View<const I>& indices,
                   const View<const I>& indptr, const mask_t* mt_genes, uint64_t num_cells,
                   uint32_t num_threads, Finish finish) {
    if (num_cells == 0) throw std::invalid_argument("no cells: the per-cell sums would be empty");
    const uint32_t columns = static_cast<uint32_t>(indptr.size() - 1);
    const uint32_t T = thread_count(num_threads, columns);
    const uint32_t parts = T > 1 ? T : 1;
    std::vector<std::vector<uint32_t>> totals(parts), mitos(parts),
        entries(count_entries ? parts : 0);
    const plimso::RowRanges<I> column_ranges(indptr.data(), columns, T);

    // A part that cannot size its arrays records the error; the others finish their columns and
    // the merge below is never reached.
    run(T, [&](uint32_t t) {
        totals[t].assign(num_cells, 0);
        mitos[t].assign(num_cells, 0);
        if constexpr (count_entries) entries[t].assign(num_cells, 0);
        const plimso::ThreadRange range = column_ranges(t);
        csc_accumulate<count_entries>(data.data(), indices.data(), indptr.data(), mt_genes,
                                      range.first, range.end, totals[t].data(), mitos[t].data(),
                                      count_entries ? entries[t].data() : nullptr);
    }, OnError::finish_shares);

    run(T, [&](uint32_t t) {
        const CellShare share = cell_share(t, parts, num_cells);
        for (uint64_t cell = share.begin; cell < share.end; ++cell) {
            CellSums sums{0, 0};
            uint32_t count = 0;
            for (uint32_t p = 0; p < parts; ++p) {
                sums.total += totals[p][cell];
                sums.mito += mitos[p][cell];
                if constexpr (count_entries) count += entries[p][cell];
            }
            finish(cell, sums, count);
        }
    });
}

}  // namespace velto::zelbo
