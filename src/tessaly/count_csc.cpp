// The three CSC non-zero-count functions: all genes (columns balanced by stored entries), a
// gene subset, and a gene subset with float64 totals (output columns split by count).
#include <tuple>

#include "tessaly/functions.hpp"

namespace velto::tessaly {
namespace {

// Binds the full form without a pattern check of its own: count_all_columns checks indptr and
// indices against the width of nnz, so indptr may be longer than nnz.cols() + 1.
template <class I>
struct NnzCsc {
    static PyObject* call(Call& call) {
        const CscGroupArguments<I> matrix(call, 0);
        const bool has_missing = call.flag(3);
        const auto nnz = output_table<uint32_t>(call, 4);
        const auto num_threads = call.scalar<uint32_t>(5);
        // The string "nnz" only names the table in the message raised when indptr is too short.
        matrix.count_all_columns(has_missing, "nnz", nnz, num_threads, std::tuple{channel(nnz, One{})});
        Py_RETURN_NONE;
    }
};

// Output column k is counted from CSC column gene_map[k]: with gene_map {5, 2}, column 0 of nnz
// counts CSC column 5 and column 1 counts CSC column 2.
template <class I>
struct NnzCscSubset {
    static PyObject* call(Call& call) {
        const CscGroupArguments<I> matrix(call, 0);
        const auto gene_map = call.input<uint32_t>(3);
        const bool has_missing = call.flag(4);
        const auto nnz = output_table<uint32_t>(call, 5);
        const auto num_threads = call.scalar<uint32_t>(6);
        // Has to come first, since count_mapped_columns checks only the length of gene_map before
        // it reads indptr and indices.
        matrix.check_pattern();
        matrix.count_mapped_columns(gene_map, has_missing, nnz, num_threads, std::tuple{channel(nnz, One{})});
        Py_RETURN_NONE;
    }
};

template <class V, class I>
struct NnzTotalCscSubset {
    static PyObject* call(Call& call) {
        const auto data = call.input<V>(0);
        const CscGroupArguments<I> matrix(call, 1);
        const auto gene_map = call.input<uint32_t>(4);
        const bool has_missing = call.flag(5);
        const auto nnz = output_table<uint32_t>(call, 6);
        const auto total = output_table<double>(call, 7);
        const auto num_threads = call.scalar<uint32_t>(8);
        // Takes the place of check_pattern in this form, because data is read alongside indices.
        require::csr_entries(data, matrix.indices, matrix.indptr);
        // count_mapped_columns takes its row and column numbers from nnz alone, so a smaller total
        // would be written past its end.
        require::shape("total", total, static_cast<uint64_t>(nnz.rows()), static_cast<uint64_t>(nnz.cols()));
        // Both tables go in one tuple, so a single run of count_columns zeroes and fills them
        // together.
        matrix.count_mapped_columns(gene_map, has_missing, nnz, num_threads,
                                    std::tuple{channel(nnz, One{}), channel(total, AsDouble<V>{data.data()})});
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_count_csc(ModuleBuilder& module) {
    module.add_fused<NnzCsc>("groupby_getnnz_csc", {"indices", "indptr", "group_map", "has_missing", "nnz", "num_threads"},
                             var<index_set>{0});
    module.add_fused<NnzCscSubset>(
        "groupby_getnnz_csc_for_gene_subset",
        {"indices", "indptr", "group_map", "gene_map", "has_missing", "nnz", "num_threads"}, var<index_set>{0});
    // The order of the names is the order of the positions read in call: data is 0, indices 1 and
    // total 7. The value_set and index_set numbers point at data and indices in the same list.
    module.add_fused<NnzTotalCscSubset>(
        "groupby_getnnz_and_total_csc_for_gene_subset",
        {"data", "indices", "indptr", "group_map", "gene_map", "has_missing", "nnz", "total", "num_threads"},
        var<value_set>{0}, var<index_set>{1});
}

}  // namespace velto::tessaly
