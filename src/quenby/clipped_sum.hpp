// Per-gene sums and sums of squares of one batch of cells, each count clipped at its
// gene's clip value. Counts are exact unsigned 64-bit integers; the clipped entries are
// only counted and enter as n * clip at the end, so results are bit-identical for every
// route and thread count.
#pragma once

#include <cstdint>

#include "quenby/gene_sums.hpp"

namespace velto::quenby {

struct ClippedSums {
    uint64_t num_out_of_range = 0;
    uint64_t sum = 0;             // over entries in range
    uint64_t sum_of_squares = 0;  // over entries in range, squares modulo 2^64

    // Out of range: the count rounded to float is strictly above the clip value, so a
    // NaN or +inf clip keeps every entry in range.
    void add(uint64_t value, float clip) {
        if (static_cast<float>(value) > clip) {
            ++num_out_of_range;
        } else {
            sum += value;
            sum_of_squares += value * value;
        }
    }
    ClippedSums& operator+=(const ClippedSums& other) {
        num_out_of_range += other.num_out_of_range;
        sum += other.sum;
        sum_of_squares += other.sum_of_squares;
        return *this;
    }
    // The clip term n*c (and n*c*c) enters only for genes with clipped entries: a gene
    // without any (in particular under a NaN or infinite clip) gets its plain sums
    // rather than 0 * inf = NaN.
    void finish(float clip, float& batch_counts_sum, float& squared_batch_counts_sum) const {
        const float in_range_sum = static_cast<float>(sum);
        const float in_range_squares = static_cast<float>(sum_of_squares);
        if (num_out_of_range == 0) {
            batch_counts_sum = in_range_sum;
            squared_batch_counts_sum = in_range_squares;
            return;
        }
        const float clipped = static_cast<float>(num_out_of_range) * clip;
        batch_counts_sum = clipped + in_range_sum;
        squared_batch_counts_sum = clipped * clip + in_range_squares;
    }
};

struct ClippedOutputs {
    float* batch_counts_sum;
    float* squared_batch_counts_sum;
};

inline constexpr const char* no_clipped_genes_message = "num_dataset_genes must be at least 1";
inline constexpr const char* no_columns_message = "indptr must hold at least two entries (one gene)";

// CSR (cells x genes), the batch given by listed rows (num_listed 0 = all rows).
// Without listed rows, rows are split by rows_of(part, parts) (nnz-balanced); with them,
// the positions of cell_indices are split into equal chunks.
// Pre: indptr[rows+1] non-decreasing; genes < num_genes; clip_val[num_genes];
//      num_cells = num_listed when rows are listed, the row count otherwise.
template <class V, class I, class RowsOf>
void clipped_sum_csr(const V* data, const I* indices, const I* indptr, uint64_t num_cells,
                     uint32_t num_genes, const int64_t* cell_indices, uint64_t num_listed,
                     const float* clip_val, ClippedOutputs out, uint32_t num_threads,
                     RowsOf&& rows_of) {
    const uint32_t parts = velto::thread_count(num_threads, num_cells);
    require_genes(num_genes, no_clipped_genes_message);
    reduce_genes<ClippedSums>(
        parts, num_genes,
        [&](uint32_t part, uint32_t num_parts, ClippedSums* genes) {
            auto add = [genes, clip_val](uint32_t gene, uint64_t value) {
                genes[gene].add(value, clip_val[gene]);
            };
            if (num_listed == 0) {
                const Span rows = num_parts <= 1 ? Span{0, num_cells} : rows_of(part, num_parts);
                for (uint64_t row = rows.begin; row < rows.end; ++row)
                    visit_row(data, indices, indptr, static_cast<uint32_t>(row), add);
            } else {
                const Span share = num_parts <= 1 ? Span{0, num_listed}
                                                  : ceil_chunk(num_cells, part, num_parts);
                for (uint64_t p = share.begin; p < share.end; ++p)
                    visit_row(data, indices, indptr, static_cast<uint32_t>(cell_indices[p]), add);
            }
        },
        [&](uint32_t gene, const ClippedSums& sums) {
            sums.finish(clip_val[gene], out.batch_counts_sum[gene], out.squared_batch_counts_sum[gene]);
        });
}

// CSC (genes x cells), the batch given by a one-byte cell mask (mask_size 0 = all cells;
// the mask is indexed by the low 32 bits of the stored cell). num_genes = len(indptr) - 1.
template <class V, class I, class ColumnsOf>
void clipped_sum_csc(const V* data, const I* indices, const I* indptr, uint32_t num_genes,
                     const uint8_t* cell_mask, uint64_t mask_size, const float* clip_val,
                     ClippedOutputs out, uint32_t num_threads, ColumnsOf&& columns_of) {
    require_genes(num_genes, no_columns_message);
    std::vector<ClippedSums> genes(num_genes);
    const uint32_t parts = velto::thread_count(num_threads, num_genes);
    for_each_column(parts, num_genes, columns_of, [&](uint32_t gene) {
        ClippedSums sums;
        const float clip = clip_val[gene];
        visit_column(
            data, indices, indptr, gene, cell_mask, mask_size,
            [](I cell) { return static_cast<uint32_t>(cell); },
            [&](uint64_t value) { sums.add(value, clip); });
        genes[gene] = sums;
    });
    for (uint32_t g = 0; g < num_genes; ++g)
        genes[g].finish(clip_val[g], out.batch_counts_sum[g], out.squared_batch_counts_sum[g]);
}

}  // namespace velto::quenby
