// The Python-visible functions of quenby (added to the module in this order by module.cpp)
// and what their bindings share.
#pragma once

#include "common/checks.hpp"
#include "common/module.hpp"
#include "plimso/row_ranges.hpp"
#include "quenby/gene_sums.hpp"

namespace velto::quenby {

void add_mean_variance_functions(ModuleBuilder& module);
void add_clipped_sum_functions(ModuleBuilder& module);

// The three arrays of a sparse matrix, arguments 0 to 2 of every quenby function.
template <class V, class I>
struct SparseArguments {
    View<const V> data;
    View<const I> indices;
    View<const I> indptr;

    explicit SparseArguments(Call& call)
        : data(call.input_or_empty<V>(0)),
          indices(call.input_or_empty<I>(1)),
          indptr(call.input_or_empty<I>(2)) {}

    // Thread `part`'s share of the first `rows` rows (CSR) or gene columns (CSC), balanced by
    // stored entries.
    auto nnz_balanced(uint64_t rows) const {
        return [offsets = indptr.data(), rows](uint32_t part, uint32_t parts) {
            const plimso::ThreadRange range = plimso::RowRanges<I>(offsets, rows, parts)(part);
            return Span{range.first, range.end};
        };
    }

    // indptr with `rows` rows (the count argument `count_name`), data and indices holding
    // what they span.
    void require_rows(uint64_t rows, const char* count_name) const {
        require::row_pointer(indptr, rows, "indptr", count_name);
        require::csr_entries(data, indices, indptr, rows);
    }

};

}  // namespace velto::quenby
