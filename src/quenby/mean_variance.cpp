// gene_mean_and_variance_csr / _csc: argument binding around the kernels of
// mean_variance.hpp, one specialisation per (data type, index type).
#include "quenby/mean_variance.hpp"

#include <utility>

#include "quenby/functions.hpp"

namespace velto::quenby {
namespace {

// Arguments 4 to 9, common to both forms.
struct Statistics {
    // Only argument 3 differs between the two forms (cell_indices or cell_mask), which is why one
    // type can read the rest by fixed position.
    uint64_t num_cells;
    uint32_t num_dataset_genes;
    View<float> mean;
    View<float> var;
    View<uint32_t> nonzero_count;
    uint32_t num_threads;

    explicit Statistics(Call& call)
        : num_cells(call.scalar<uint64_t>(4)),
          num_dataset_genes(call.scalar<uint32_t>(5)),
          mean(call.output_or_empty<float>(6)),
          var(call.output_or_empty<float>(7)),
          nonzero_count(call.output_or_empty<uint32_t>(8)),
          num_threads(call.scalar<uint32_t>(9)) {}

    // One output element per gene.
    void require_genes() const {
        // std::pair decays the literals to const char*, so the three pairs have one type despite
        // names of different length, as the braced list requires. An empty output passes only when
        // num_dataset_genes is 0.
        for (auto [name, length] : {std::pair{"mean", mean.size()}, std::pair{"var", var.size()},
                                    std::pair{"nonzero_count", nonzero_count.size()}})
            require::at_least(name, length, num_dataset_genes, "num_dataset_genes");
    }

    // The pointers are borrowed from the views, so this object must outlive the kernel call that
    // uses them.
    MeanVarianceOutputs outputs() const {
        return {mean.data(), var.data(), nonzero_count.data(), uint64_t(nonzero_count.size())};
    }
};

template <class V, class I>
struct MeanVarianceCsr {
    static PyObject* call(Call& call) {
        const SparseArguments<V, I> matrix(call);
        const auto cell_indices = call.input_or_empty<int64_t>(3);
        const Statistics stats(call);
        // Without listed rows only the stored entries are read; with them, rows of indptr.
        if (cell_indices.empty()) {
            // The kernel is given the length of indices as its entry count, so data is measured
            // against that: 7 indices with 6 values are refused, with 9 accepted.
            require::at_least("data", matrix.data.size(), matrix.indices.size(), "indices");
        } else {
            require::at_least("cell_indices", cell_indices.size(), stats.num_cells, "num_cells");
            require::csr_entries(matrix.data, matrix.indices, matrix.indptr);
        }
        // The checks all precede the kernel, the one step that is handed the output pointers, so a
        // refused call leaves the outputs as they were.
        stats.require_genes();
        gene_mean_and_variance_csr(matrix.data.data(), matrix.indices.data(), uint64_t(matrix.indices.size()),
                                   matrix.indptr.data(),
                                   cell_indices.data(), uint64_t(cell_indices.size()), stats.num_cells,
                                   stats.num_dataset_genes, stats.outputs(), stats.num_threads);
        Py_RETURN_NONE;
    }
};

template <class V, class I>
struct MeanVarianceCsc {
    static PyObject* call(Call& call) {
        const SparseArguments<V, I> matrix(call);
        // Only read, but taken writable: a read-only mask is refused at binding.
        const auto cell_mask = call.writable_input_or_empty<mask_t>(3);
        const Statistics stats(call);
        // In CSC form indptr runs over genes, so the gene count stands in for the row count: 3
        // genes need 4 offsets. This is the same pair of checks as SparseArguments::require_rows.
        require::row_pointer(matrix.indptr, stats.num_dataset_genes, "indptr", "num_dataset_genes");
        require::csr_entries(matrix.data, matrix.indices, matrix.indptr, stats.num_dataset_genes);
        stats.require_genes();
        // The closure from nnz_balanced holds a raw pointer into indptr, so matrix must stay alive
        // until the kernel returns.
        gene_mean_and_variance_csc(matrix.data.data(), matrix.indices.data(), matrix.indptr.data(), cell_mask.data(),
                                   uint64_t(cell_mask.size()), stats.num_cells, stats.num_dataset_genes,
                                   stats.outputs(), stats.num_threads,
                                   matrix.nnz_balanced(stats.num_dataset_genes));
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_mean_variance_functions(ModuleBuilder& module) {
    // The order of these names fixes the positions read by SparseArguments, call and Statistics,
    // so a moved name needs new numbers there too.
    module.add_fused<MeanVarianceCsr>(
        "gene_mean_and_variance_csr",
        {"data", "indices", "indptr", "cell_indices", "num_cells", "num_dataset_genes", "mean", "var",
         "nonzero_count", "num_threads"},
        var<value_set>{0}, var<index_set>{1});
    module.add_fused<MeanVarianceCsc>(
        "gene_mean_and_variance_csc",
        {"data", "indices", "indptr", "cell_mask", "num_cells", "num_dataset_genes", "mean", "var",
         "nonzero_count", "num_threads"},
        var<value_set>{0}, var<index_set>{1});
}

}  // namespace velto::quenby
