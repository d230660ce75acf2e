// Per-gene mean, sample variance and stored-entry count over a selection of cells.
// The sums are exact unsigned 64-bit integers of the truncated counts; floating point is
// used once per gene on the totals, so every route and thread count gives the same bits.
#pragma once

#include <algorithm>
#include <cstdint>

#include "quenby/gene_sums.hpp"

namespace velto::quenby {

struct MeanVarianceSums {
    uint64_t sum = 0;
    uint64_t sum_of_squares = 0;
    uint32_t count = 0;  // stored entries visited, modulo 2^32

    void add(uint64_t value) {
        sum += value;
        sum_of_squares += value * value;
        ++count;
    }
    MeanVarianceSums& operator+=(const MeanVarianceSums& other) {
        sum += other.sum;
        sum_of_squares += other.sum_of_squares;
        count += other.count;
        return *this;
    }
};

// 1/n and 1/(n(n-1)) in double, rounded to float; n(n-1) wraps modulo 2^64. n = 0 gives
// two infinities and n = 1 an infinite second factor: the caller's choice of n stands.
struct MeanVarianceFactors {
    uint64_t num_cells;
    float inv_num_cells;
    float inv_num_pairs_of_cells;

    explicit MeanVarianceFactors(uint64_t n)
        : num_cells(n),
          inv_num_cells(static_cast<float>(1.0 / static_cast<double>(n))),
          inv_num_pairs_of_cells(static_cast<float>(1.0 / static_cast<double>(n * (n - 1)))) {}

    // mean = float(S)/n in float; var = (n Q - S^2) / (n(n-1)) in double, rounded.
    void finish(const MeanVarianceSums& s, float& mean, float& var) const {
        mean = static_cast<float>(s.sum) * inv_num_cells;
        const double n = static_cast<double>(num_cells);
        const double sum = static_cast<double>(s.sum);
        const double spread = static_cast<double>(s.sum_of_squares) * n - sum * sum;
        var = static_cast<float>(spread * static_cast<double>(inv_num_pairs_of_cells));
    }
};

struct MeanVarianceOutputs {
    float* mean;
    float* var;
    uint32_t* nonzero_count;
    uint64_t nonzero_count_size;  // the serial CSR route clears the whole array
};

inline constexpr const char* no_genes_message = "num_dataset_genes must be at least 1";

// CSR (cells x genes). Without listed rows the flat entries are the work items and
// indptr is not read; with them, the listed rows are (a row listed twice counts twice).
// In:  data[nnz], indices[nnz], indptr[rows+1], cell_indices[num_listed] (0 = all rows)
// Out: mean, var, nonzero_count for genes [0, num_genes)
// Pre: genes below num_genes, listed rows below the row count, num_listed >= num_cells.
template <class V, class I>
void gene_mean_and_variance_csr(const V* data, const I* indices, uint64_t nnz, const I* indptr,
                                const int64_t* cell_indices, uint64_t num_listed,
                                uint64_t num_cells, uint32_t num_genes,
                                MeanVarianceOutputs out, uint32_t num_threads) {
    const MeanVarianceFactors factors(num_cells);
    const bool all_rows = num_listed == 0;
    const uint64_t num_elements = all_rows ? nnz : num_cells;
    const uint32_t parts = velto::thread_count(num_threads, num_elements);
    require_genes(num_genes, no_genes_message);
    if (parts <= 1) std::fill(out.nonzero_count, out.nonzero_count + out.nonzero_count_size, 0u);
    reduce_genes<MeanVarianceSums>(
        parts, num_genes,
        [&](uint32_t part, uint32_t num_parts, MeanVarianceSums* genes) {
            const Span share = ceil_chunk(num_elements, part, num_parts);
            auto add = [genes](uint32_t gene, uint64_t value) { genes[gene].add(value); };
            if (all_rows) {
                visit_entries(data, indices, share.begin, share.end, add);
            } else {
                for (uint64_t p = share.begin; p < share.end; ++p)
                    visit_row(data, indices, indptr, static_cast<uint32_t>(cell_indices[p]), add);
            }
        },
        [&](uint32_t gene, const MeanVarianceSums& sums) {
            factors.finish(sums, out.mean[gene], out.var[gene]);
            out.nonzero_count[gene] = sums.count;
        });
}

// CSC (genes x cells): a stored value counts when the mask is empty or its cell's byte
// is non-zero (the stored index is used at full width). Genes are split by columns_of.
// Pre: indptr has num_genes + 1 entries; a non-empty mask covers every stored cell.
template <class V, class I, class ColumnsOf>
void gene_mean_and_variance_csc(const V* data, const I* indices, const I* indptr,
                                const uint8_t* cell_mask, uint64_t mask_size,
                                uint64_t num_cells, uint32_t num_genes,
                                MeanVarianceOutputs out, uint32_t num_threads,
                                ColumnsOf&& columns_of) {
    require_genes(num_genes, no_genes_message);
    std::vector<MeanVarianceSums> genes(num_genes);
    const MeanVarianceFactors factors(num_cells);
    const uint32_t parts = velto::thread_count(num_threads, num_genes);
    for_each_column(parts, num_genes, columns_of, [&](uint32_t gene) {
        MeanVarianceSums sums;
        visit_column(
            data, indices, indptr, gene, cell_mask, mask_size, [](I cell) { return cell; },
            [&](uint64_t value) { sums.add(value); });
        genes[gene] = sums;
        out.nonzero_count[gene] = sums.count;
    });
    for (uint32_t g = 0; g < num_genes; ++g) factors.finish(genes[g], out.mean[g], out.var[g]);
}

}  // namespace velto::quenby
