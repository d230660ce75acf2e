// Building blocks shared by quenby's kernels: how a stored value becomes an exact
// unsigned 64-bit count, and walkers over the stored entries of CSR rows and CSC
// columns. Sums built from these are exact modulo 2^64, so they do not depend on
// the order of addition, the thread count or the route taken.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "common/parallel.hpp"
#include "common/truncate.hpp"

namespace velto::quenby {

// Stored value -> unsigned 64-bit count.
// Integers wrap as unsigned arithmetic does (a negative int32 is sign-extended first).
// Floats are truncated toward zero with defined results everywhere (a plain cast is
// undefined out of range): negatives above -2^63 wrap modulo 2^64, and NaN, infinities,
// values >= 2^64 and values <= -2^63 all give 2^63.
template <class V>
inline uint64_t count_value(V value) {
    if constexpr (std::is_integral_v<V>) {
        if constexpr (std::is_signed_v<V>)
            return static_cast<uint64_t>(static_cast<int64_t>(value));
        else
            return static_cast<uint64_t>(value);
    } else {
        return velto::truncate_u64(value);
    }
}

// Calls visit(gene, count) for the stored entries [begin, end) of the flat arrays.
// The gene is the low 32 bits of the stored index.
template <class V, class I, class Visit>
inline void visit_entries(const V* data, const I* indices, uint64_t begin, uint64_t end,
                          Visit&& visit) {
    for (uint64_t k = begin; k < end; ++k)
        visit(static_cast<uint32_t>(indices[k]), count_value(data[k]));
}

// Calls visit(gene, count) for every stored entry of one CSR row; a row whose start
// is not below its end is empty.
template <class V, class I, class Visit>
inline void visit_row(const V* data, const I* indices, const I* indptr, uint32_t row,
                      Visit&& visit) {
    const int64_t end = static_cast<int64_t>(indptr[static_cast<uint64_t>(row) + 1]);
    for (int64_t k = static_cast<int64_t>(indptr[row]); k < end; ++k)
        visit(static_cast<uint32_t>(indices[k]), count_value(data[k]));
}

// Calls visit(count) for the entries of CSC column `gene` whose cell passes the mask;
// an empty mask (mask_size 0) lets every cell pass. `cell_of` maps a stored index to
// the mask position.
template <class V, class I, class CellOf, class Visit>
inline void visit_column(const V* data, const I* indices, const I* indptr, uint32_t gene,
                         const uint8_t* mask, uint64_t mask_size, CellOf&& cell_of,
                         Visit&& visit) {
    const int64_t end = static_cast<int64_t>(indptr[static_cast<uint64_t>(gene) + 1]);
    for (int64_t k = static_cast<int64_t>(indptr[gene]); k < end; ++k)
        if (mask_size == 0 || mask[cell_of(indices[k])] != 0)
            visit(count_value(data[k]));
}

// Half-open range of rows, positions or genes.
struct Span {
    uint64_t begin, end;
};

// [part * n / parts, (part + 1) * n / parts): equal blocks in order, for static splits
// of genes (n < 2^32, so the products fit in 64 bits).
inline Span static_block(uint64_t n, uint64_t part, uint64_t parts) {
    return {part * n / parts, (part + 1) * n / parts};
}

// Positions [part * chunk, min(n, (part + 1) * chunk)) with chunk = ceil(n / parts):
// T equal chunks by thread number, not balanced by the entries behind each position.
inline Span ceil_chunk(uint64_t n, uint64_t part, uint64_t parts) {
    const uint64_t chunk = (n + parts - 1) / parts;
    const uint64_t begin = std::min(n, part * chunk);
    return {begin, std::min(n, begin + chunk)};
}

// The per-gene scratch of a call is never empty: a call without genes fails up front on
// every route, before anything is written.
inline void require_genes(uint64_t num_genes, const char* what) {
    if (num_genes == 0) throw std::invalid_argument(what);
}

// Per-gene reduction over a CSR matrix. accumulate(part, parts, genes) adds its share of
// the stored entries into `genes` (num_genes accumulators); finish(gene, total) consumes
// each gene's total. parts <= 1: one scratch array, lock held. Otherwise every thread owns
// a full-length array (no atomics) and a second region merges them gene by gene; the
// merge reads all `parts` arrays, which velto::parallel guarantees to have been filled
// even when the runtime grants fewer threads. Acc must be default-zero and support +=.
template <class Acc, class Accumulate, class Finish>
void reduce_genes(uint32_t parts, uint32_t num_genes, Accumulate&& accumulate, Finish&& finish) {
    if (parts <= 1) {
        std::vector<Acc> genes(num_genes);
        accumulate(0u, 1u, genes.data());
        for (uint32_t g = 0; g < num_genes; ++g) finish(g, genes[g]);
        return;
    }
    std::vector<std::vector<Acc>> thread_genes(parts);
    velto::parallel(
        parts,
        [&](uint32_t part) {
            thread_genes[part].resize(num_genes);
            accumulate(part, parts, thread_genes[part].data());
        },
        velto::OnError::finish_shares);
    velto::parallel(parts, [&](uint32_t part) {
        const Span genes = static_block(num_genes, part, parts);
        for (uint64_t g = genes.begin; g < genes.end; ++g) {
            Acc total{};
            for (uint32_t t = 0; t < parts; ++t) total += thread_genes[t][g];
            finish(static_cast<uint32_t>(g), total);
        }
    });
}

// Per-gene work over CSC columns, each gene handled wholly by one thread:
// column(gene) for every gene, the genes split by columns_of(part, parts) (nnz-balanced
// ranges) when parts > 1, in order with the lock held otherwise.
template <class ColumnsOf, class Column>
void for_each_column(uint32_t parts, uint32_t num_genes, ColumnsOf&& columns_of, Column&& column) {
    if (parts <= 1) {
        for (uint32_t g = 0; g < num_genes; ++g) column(g);
        return;
    }
    velto::parallel(parts, [&](uint32_t part) {
        const Span genes = columns_of(part, parts);
        for (uint64_t g = genes.begin; g < genes.end; ++g) column(static_cast<uint32_t>(g));
    });
}

}  // namespace velto::quenby
