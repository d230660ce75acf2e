// What one stored entry adds to the per-group tables, and the two walkers every tessaly
// count and sum shares: over the stored entries of a group's listed cells (CSR) and over the
// stored entries of one gene's column (CSC).
//
// An output is a Channel: a table of uint32 or float64 cells with its row step, and the amount a
// stored entry adds to a cell (1 for a count, the value's low 32 bits for a sum, the value as
// float64 for a total). A function's outputs are a tuple of channels, so a count with totals
// walks the matrix once and feeds both tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "common/truncate.hpp"

namespace velto::tessaly {

// The amount a stored value adds to a uint32 sum: integers by their two's-complement low 32 bits
// (a negative int32 subtracts its magnitude modulo 2^32); floats truncated toward zero to int64
// first, so NaN, infinities and values outside the int64 range add 0.
template <class V>
inline uint32_t low32(V value) {
    if constexpr (std::is_floating_point_v<V>)
        return truncate_low32(value);
    else
        return static_cast<uint32_t>(value);
}

struct One {
    uint32_t operator()(uint64_t) const { return 1; }
};
template <class V>
struct Low32 {
    const V* data;
    uint32_t operator()(uint64_t j) const { return low32(data[j]); }
};
// int64 and uint64 values round to the nearest float64 (exact up to 2^53).
template <class V>
struct AsDouble {
    const V* data;
    double operator()(uint64_t j) const { return static_cast<double>(data[j]); }
};

template <class T, class Amount>
struct Channel {
    using value_type = T;
    T* base;
    uint64_t step;  // elements between consecutive rows
    Amount amount;

    T* row(uint64_t r) const { return base + r * step; }
    // The same channel addressing only row r (as its row 0), for the hot loops of one group.
    Channel at_row(uint64_t r) const { return {row(r), 0, amount}; }
};

// Adds entry j's amounts to cell (r, column) of every channel.
template <class... C>
inline void add_entry(const std::tuple<C...>& out, uint64_t r, uint64_t column, uint64_t j) {
    std::apply([&](const C&... c) { ((c.row(r)[column] += c.amount(j)), ...); }, out);
}

// Sets the first n cells of row r of every channel to 0.
template <class... C>
inline void zero_row(const std::tuple<C...>& out, uint64_t r, uint64_t n) {
    std::apply([&](const C&... c) { (std::fill_n(c.row(r), n, typename C::value_type(0)), ...); }, out);
}

template <class... C>
inline std::tuple<C...> at_row(const std::tuple<C...>& out, uint64_t r) {
    return std::apply([&](const C&... c) { return std::tuple<C...>{c.at_row(r)...}; }, out);
}

// The output column of a CSR entry's gene: the gene itself, or its GeneSubsetMap entry, where a
// negative entry (-1) leaves the gene out.
struct AllGenes {
    static constexpr bool may_skip = false;
    template <class I>
    int64_t operator()(I gene) const { return static_cast<int64_t>(gene); }
};
struct GeneSubset {
    static constexpr bool may_skip = true;
    const int32_t* gene_map;
    template <class I>
    int64_t operator()(I gene) const { return gene_map[gene]; }
};

// The CSC column feeding an output column: the column itself, or its GeneSubsetMap entry.
struct SameColumn {
    uint64_t operator()(uint64_t k) const { return k; }
};
struct MappedColumn {
    const uint32_t* gene_map;
    uint64_t operator()(uint64_t k) const { return gene_map[k]; }
};

// Stored entries of the cells listed at positions [begin, end) of `cells`, in listed order, into
// row 0 of `out` (a tuple bound to the group's row): cell (0, column) += amount(j).
// In:  indptr[rows+1], indices[nnz], cells[end]   Out: out's row, not zeroed here.
// Pre: listed cells are rows; columns below the row's length.
// Cost: O(stored entries of the listed cells); no allocation.
template <class I, class Columns, class... C>
void add_cells(const I* indptr, const I* indices, const uint32_t* cells, uint64_t begin, uint64_t end,
               Columns columns, const std::tuple<C...>& out) {
    for (uint64_t p = begin; p < end; ++p) {
        const uint32_t cell = cells[p];
        const I stop = indptr[cell + 1];
        for (I j = indptr[cell]; j < stop; ++j) {
            const int64_t column = columns(indices[j]);
            if constexpr (Columns::may_skip)
                if (column < 0) continue;
            add_entry(out, 0, static_cast<uint64_t>(column), static_cast<uint64_t>(j));
        }
    }
}

// Stored entries of CSC column `source` into output column k of the rows their cells' groups
// name: cell (group_map[cell], k) += amount(j). With has_missing a group of -1 skips the
// entry; without it there is no test at all.
// In:  indptr, indices (cells), group_map[cells]   Out: column k of every channel.
// Pre: cells index group_map; groups below the channels' rows.
// Cost: O(stored entries of the column); no allocation.
template <bool has_missing, class I, class... C>
void add_column(const I* indptr, const I* indices, const int32_t* group_map, uint64_t source, uint64_t k,
                const std::tuple<C...>& out) {
    const I stop = indptr[source + 1];
    for (I j = indptr[source]; j < stop; ++j) {
        const int32_t group = group_map[indices[j]];
        if constexpr (has_missing)
            if (group == -1) continue;
        add_entry(out, static_cast<uint64_t>(static_cast<uint32_t>(group)), k, static_cast<uint64_t>(j));
    }
}

}  // namespace velto::tessaly
