// How the CSC group functions share their output columns among threads: T = min(num_threads,
// columns), serial with the lock held at T <= 1; otherwise each thread owns a contiguous range
// of output columns (in every row), balanced by stored entries for the full forms and by count
// for the gene-subset forms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "common/parallel.hpp"
#include "plimso/row_ranges.hpp"
#include "tessaly/accumulate.hpp"

namespace velto::tessaly {

struct ColumnRange {
    uint64_t first, end;
};

// Columns of thread t by stored entries: plimso's ranges over the first num_columns + 1 entries
// of indptr, so the ranges never reach past the output's columns, whatever indptr's length.
template <class I>
struct BalancedColumns {
    const I* indptr;

    ColumnRange operator()(uint32_t t, uint32_t T, uint64_t num_columns) const {
        const plimso::ThreadRange range = plimso::RowRanges<I>(indptr, num_columns, T)(t);
        return {range.first, range.end};
    }
};

// Columns of thread t by count: blocks of ceil(columns / T).
struct EvenColumns {
    ColumnRange operator()(uint32_t t, uint32_t T, uint64_t num_columns) const {
        const uint64_t chunk_size = (num_columns + T - 1) / T;
        const uint64_t first = std::min(num_columns, t * chunk_size);
        return {first, std::min(num_columns, first + chunk_size)};
    }
};

// GroupMap: the group of every cell, -1 for none when has_missing.
struct GroupMap {
    const int32_t* groups;
    bool has_missing;
};

// Every table zeroed (all `rows` rows), then output column k counted from CSC column source(k).
// Each thread writes only its own columns, so results do not depend on T; sums and counts are
// exact modulo 2^32 and totals are added in stored order.
template <class I, class Source, class Ranges, class... C>
void count_columns(const I* indptr, const I* indices, const GroupMap& map, Source source, Ranges ranges,
                   uint64_t rows, uint64_t num_columns, uint32_t num_threads, const std::tuple<C...>& out) {
    for (uint64_t r = 0; r < rows; ++r) zero_row(out, r, num_columns);
    const uint32_t T = thread_count(num_threads, num_columns);
    auto each_column = [&](auto has_missing) {
        run(T, [&](uint32_t t) {
            const ColumnRange range = T <= 1 ? ColumnRange{0, num_columns} : ranges(t, T, num_columns);
            for (uint64_t k = range.first; k < range.end; ++k)
                add_column<decltype(has_missing)::value>(indptr, indices, map.groups, source(k), k, out);
        });
    };
    if (map.has_missing)
        each_column(std::true_type{});
    else
        each_column(std::false_type{});
}

}  // namespace velto::tessaly
