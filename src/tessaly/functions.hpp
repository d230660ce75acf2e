// The Python-visible functions of tessaly (added to the module in this order by module.cpp)
// and what their bindings share.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "tessaly/accumulate.hpp"
#include "tessaly/column_routes.hpp"
#include "tessaly/group_routes.hpp"

namespace velto::tessaly {

void add_sum_csr(ModuleBuilder& module);
void add_sum_csc(ModuleBuilder& module);
void add_count_csr(ModuleBuilder& module);
void add_count_csc(ModuleBuilder& module);
void add_detection_rates(ModuleBuilder& module);
void add_pareto_front(ModuleBuilder& module);

// A C-contiguous uint32 or float64 output table as a channel adding `amount` (its rows lie
// a row's width apart).
template <class T, class Amount>
Channel<T, Amount> channel(const View<T, 2>& table, Amount amount) {
    return {table.data(), static_cast<uint64_t>(table.cols()), amount};
}

template <class T>
View<T, 2> output_table(const Call& call, int position) {
    return call.output<T, 2, Layout::c_contiguous>(position);
}

// `indices`, `indptr`, `group_indices` and `group_ends` of the CSR group functions, bound from
// position `first` on.
template <class I>
struct CsrGroupArguments {
    View<const I> indices;
    View<const I> indptr;
    View<const uint32_t> group_indices;
    View<const uint32_t> group_ends;

    CsrGroupArguments(const Call& call, int first)
        : indices(call.input<I>(first)),
          indptr(call.input<I>(first + 1)),
          group_indices(call.input<uint32_t>(first + 2)),
          group_ends(call.input<uint32_t>(first + 3)) {}

    Pattern<I> pattern() const { return {indptr.data(), indices.data()}; }
    // indices holds the entries indptr spans.
    void check_pattern() const { require::spans(indices, indptr, require::rows_of(indptr), "indices"); }

    // The groups, once their last end is known to lie within group_indices.
    Groups groups() const {
        const auto count = static_cast<uint32_t>(group_ends.size());
        if (count > 0)
            require::at_most("group_ends[-1]", group_ends[count - 1], static_cast<uint64_t>(group_indices.size()),
                             "the length of group_indices");
        return {group_indices.data(), group_ends.data(), count};
    }
};

// `indices`, `indptr` and `group_map` of the CSC group functions, bound from position `first` on.
template <class I>
struct CscGroupArguments {
    View<const I> indices;
    View<const I> indptr;
    View<const int32_t> group_map;

    CscGroupArguments(const Call& call, int first)
        : indices(call.input<I>(first)), indptr(call.input<I>(first + 1)), group_map(call.input<int32_t>(first + 2)) {}

    // indices holds the entries indptr spans.
    void check_pattern() const { require::spans(indices, indptr, require::rows_of(indptr), "indices"); }

    // The full forms: output column k counts CSC column k, balanced by stored entries. Every
    // route counts the table's columns, so indptr must reach one past the last, and indices
    // (and data, when given) must hold the entries up to there.
    template <class... C>
    void count_all_columns(bool has_missing, const char* table_name, const View<uint32_t, 2>& table,
                           uint32_t num_threads, const std::tuple<C...>& out, Py_ssize_t data_length = -1) const {
        const auto num_columns = static_cast<uint32_t>(table.cols());
        const std::string columns = std::string("the columns of ") + table_name + " + 1";
        require::at_least("indptr", static_cast<uint64_t>(indptr.size()), uint64_t(num_columns) + 1, columns.c_str());
        const uint64_t entries = require::spans(indices, indptr, num_columns, "indices");
        if (data_length >= 0) require::at_least("data", static_cast<uint64_t>(data_length), entries, "indices");
        count_columns(indptr.data(), indices.data(), GroupMap{group_map.data(), has_missing}, SameColumn{},
                      BalancedColumns<I>{indptr.data()}, static_cast<uint64_t>(table.rows()), num_columns,
                      num_threads, out);
    }

    // The gene-subset forms: output column k counts CSC column gene_map[k], output columns split
    // by count; gene_map needs an entry per output column.
    template <class... C>
    void count_mapped_columns(const View<const uint32_t>& gene_map, bool has_missing, const View<uint32_t, 2>& nnz,
                              uint32_t num_threads, const std::tuple<C...>& out) const {
        const auto num_columns = static_cast<uint32_t>(nnz.cols());
        require::at_least("gene_map", static_cast<uint64_t>(gene_map.size()), num_columns, "the columns of nnz");
        count_columns(indptr.data(), indices.data(), GroupMap{group_map.data(), has_missing},
                      MappedColumn{gene_map.data()}, EvenColumns{}, static_cast<uint64_t>(nnz.rows()), num_columns,
                      num_threads, out);
    }
};

}  // namespace velto::tessaly
