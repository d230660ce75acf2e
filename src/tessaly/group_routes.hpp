// How the CSR group functions share their groups among threads. Sums follow the default rule
// (groups in static blocks); counts run serially only for one thread, split every group's cells
// among the threads when there are more threads than groups, and otherwise fork over groups.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "common/parallel.hpp"
#include "tessaly/accumulate.hpp"
#include "tessaly/blocks.hpp"

namespace velto::tessaly {

// GroupLists: group g lists the cells cells[begin(g) .. end(g)).
struct Groups {
    const uint32_t* cells;
    const uint32_t* ends;
    uint32_t count;

    uint64_t begin(uint32_t g) const { return g == 0 ? 0 : ends[g - 1]; }
    uint64_t end(uint32_t g) const { return ends[g]; }
};

// The rows of a CSR matrix without its values.
template <class I>
struct Pattern {
    const I* indptr;
    const I* indices;
};

inline constexpr const char* empty_buffer_message =
    "the per-thread count buffers would be empty: nnz has no columns";

// Group g from scratch: its rows zeroed over num_columns, then every entry of its cells added.
template <class I, class Columns, class... C>
void count_group(const Pattern<I>& m, const Groups& groups, Columns columns, const std::tuple<C...>& out,
                 uint64_t num_columns, uint32_t g) {
    zero_row(out, g, num_columns);
    add_cells(m.indptr, m.indices, groups.cells, groups.begin(g), groups.end(g), columns, at_row(out, g));
}

// groupby_sum_csr: T = min(num_threads, groups); serial with the lock held at T <= 1.
// Each group's row belongs to one thread, so sums (exact modulo 2^32) do not depend on T.
template <class I, class... C>
void sum_groups(const Pattern<I>& m, const Groups& groups, const std::tuple<C...>& out, uint64_t num_columns,
                uint32_t num_threads) {
    const uint32_t T = thread_count(num_threads, groups.count);
    run_blocks(T, groups.count,
               [&](uint64_t g) { count_group(m, groups, AllGenes{}, out, num_columns, uint32_t(g)); });
}

// Per-thread scratch tables of the split path: one table of num_threads rows per output.
template <class... C>
class ScratchTables {
 public:
    ScratchTables(const std::tuple<C...>& out, uint32_t num_threads, uint64_t num_columns)
        : buffers_(std::vector<typename C::value_type>(size(num_threads, num_columns))...) {
        [&]<std::size_t... k>(std::index_sequence<k...>) {
            channels_ = std::tuple<C...>{C{std::get<k>(buffers_).data(), num_columns, std::get<k>(out).amount}...};
        }(std::index_sequence_for<C...>{});
    }
    const std::tuple<C...>& channels() const { return channels_; }

 private:
    static std::size_t size(uint32_t num_threads, uint64_t num_columns) {
        uint64_t cells = 0;
        if (__builtin_mul_overflow(uint64_t(num_threads), num_columns, &cells) || cells > PTRDIFF_MAX / 8)
            throw std::bad_alloc();
        return static_cast<std::size_t>(cells);
    }
    std::tuple<std::vector<typename C::value_type>...> buffers_;
    std::tuple<C...> channels_;
};

// target[first .. stop) = ((0 + row 0) + row 1) + ... of the thread table, column by column.
template <class C>
void add_thread_rows(typename C::value_type* target, const C& table, uint32_t num_threads, uint64_t first,
                     uint64_t stop) {
    std::fill(target + first, target + stop, typename C::value_type(0));
    for (uint32_t t = 0; t < num_threads; ++t) {
        const typename C::value_type* row = table.row(t);
        for (uint64_t column = first; column < stop; ++column) target[column] += row[column];
    }
}

// Split path (num_threads > groups): for each group, thread t zeroes its own scratch rows and
// adds the t-th block of ceil(size / num_threads) of the group's cells; a second region then
// assigns each output column the sum of the num_threads scratch rows, added in thread order.
// Every part runs even on fewer granted threads, so all scratch rows are filled for every group.
// Totals thus depend on num_threads only through that fixed grouping of partial sums.
// Raises ValueError (no columns) and MemoryError before anything is written.
template <class I, class Columns, class... C>
void split_groups(const Pattern<I>& m, const Groups& groups, Columns columns, const std::tuple<C...>& out,
                  uint64_t num_columns, uint32_t num_threads) {
    if (num_columns == 0) throw std::invalid_argument(empty_buffer_message);
    const ScratchTables<C...> scratch(out, num_threads, num_columns);
    const std::tuple<C...>& thread_tables = scratch.channels();
    for (uint32_t g = 0; g < groups.count; ++g) {
        const uint64_t group_start = groups.begin(g), group_end = groups.end(g);
        const uint64_t size = group_end > group_start ? group_end - group_start : 0;
        const uint64_t chunk_size = (size + num_threads - 1) / num_threads;
        parallel(num_threads, [&](uint32_t t) {
            zero_row(thread_tables, t, num_columns);
            const uint64_t start_cell = std::min(group_end, group_start + t * chunk_size);
            const uint64_t end_cell = std::min(group_end, start_cell + chunk_size);
            add_cells(m.indptr, m.indices, groups.cells, start_cell, end_cell, columns, at_row(thread_tables, t));
        });
        parallel(num_threads, [&](uint32_t part) {
            const uint64_t first = split_point(num_columns, part, num_threads);
            const uint64_t stop = split_point(num_columns, part + 1, num_threads);
            [&]<std::size_t... k>(std::index_sequence<k...>) {
                (add_thread_rows(std::get<k>(out).row(g), std::get<k>(thread_tables), num_threads, first, stop), ...);
            }(std::index_sequence_for<C...>{});
        });
    }
}

// The three CSR non-zero-count functions: serial only for num_threads 1; the split path for
// more threads than groups; otherwise one region of num_threads threads (0 = all) over static
// blocks of groups, releasing the lock even when there is no group. Rows beyond the groups are
// never touched.
template <class I, class Columns, class... C>
void count_groups(const Pattern<I>& m, const Groups& groups, Columns columns, const std::tuple<C...>& out,
                  uint64_t num_columns, uint32_t num_threads) {
    auto process = [&](uint64_t g) { count_group(m, groups, columns, out, num_columns, uint32_t(g)); };
    if (num_threads == 1) {
        for (uint32_t g = 0; g < groups.count; ++g) process(g);
    } else if (num_threads > groups.count) {
        // Parts follow the team: beyond its cap more scratch rows would only cost memory.
        split_groups(m, groups, columns, out, num_columns,
                     static_cast<uint32_t>(std::min<uint64_t>(num_threads, max_team_size)));
    } else {
        fork_blocks(static_cast<uint32_t>(runtime_threads(num_threads)), groups.count, process);
    }
}

}  // namespace velto::tessaly
