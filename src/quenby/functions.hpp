// The Python-visible functions of quenby (added to the module in this order by module.cpp)
// and what their bindings share.
#pragma once

#include "common/module.hpp"
#include "plimso/table.hpp"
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

    // Thread `part`'s rows (CSR) or gene columns (CSC), balanced by stored entries.
    auto nnz_balanced() const {
        return [offsets = indptr.array_view()](uint32_t part, uint32_t parts) {
            const plimso::ThreadRange range = plimso::get_thread_offset<I>(offsets, part, parts);
            return Span{range.first, range.end};
        };
    }
};

}  // namespace velto::quenby
