// The CSR and CSC forms of a per-cell function, generated from its argument set.
//
// Arguments<D, I> binds the function's parameters from a Call and provides: the views `data`,
// `indices`, `indptr`, `mt_genes` and the scalar `num_threads`; `num_cells()` (CSC: the number
// of cells, from an output's length); `count_entries` (whether stored entries are counted); and
// `write(cell, sums, entries)`, which stores the outputs of one cell.
#pragma once

#include "common/checks.hpp"
#include "common/module.hpp"
#include "zelbo/routes.hpp"

namespace velto::zelbo {

template <template <class, class> class Arguments>
struct CellFunction {
    template <class D, class I>
    struct Csr {
        static PyObject* call(Call& call) {
            const Arguments<D, I> a(call);
            const uint64_t cells = require::rows_of(a.indptr);
            // Genes are index values (the caller's), but none can be below an empty mask.
            if (require::csr_entries(a.data, a.indices, a.indptr) > 0 && a.mt_genes.empty())
                raise_value_error("mt_genes is empty while the matrix stores entries");
            a.require_cells(cells);
            csr_cell_sums(a.data, a.indices, a.indptr, a.mt_genes.data(), a.num_threads,
                          [&](uint64_t row, CellSums sums, uint32_t entries) {
                              a.write(row, sums, entries);
                          });
            Py_RETURN_NONE;
        }
    };

    template <class D, class I>
    struct Csc {
        static PyObject* call(Call& call) {
            const Arguments<D, I> a(call);
            const uint64_t genes = require::rows_of(a.indptr);
            require::csr_entries(a.data, a.indices, a.indptr);
            require::at_least("mt_genes", a.mt_genes.size(), genes, "the number of genes");
            a.require_cells(a.num_cells());
            csc_cell_sums<Arguments<D, I>::count_entries>(
                a.data, a.indices, a.indptr, a.mt_genes.data(), a.num_cells(), a.num_threads,
                [&](uint64_t cell, CellSums sums, uint32_t entries) {
                    a.write(cell, sums, entries);
                });
            Py_RETURN_NONE;
        }
    };

    // Both forms, chosen from the types of data (position 0) and indices (position 1).
    static void add(ModuleBuilder& m, const char* csr_name, const char* csc_name, Params params) {
        m.add_fused<Csr>(csr_name, params, var<value_set>{0}, var<index_set>{1});
        m.add_fused<Csc>(csc_name, params, var<value_set>{0}, var<index_set>{1});
    }
};

}  // namespace velto::zelbo
