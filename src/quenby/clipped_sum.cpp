// clipped_sum_csr / _csc: argument binding around the kernels of clipped_sum.hpp, one
// specialisation per (data type, index type).
#include "quenby/clipped_sum.hpp"

#include "quenby/functions.hpp"

namespace velto::quenby {
namespace {

// A clip value and both outputs for every gene.
void require_genes(uint64_t num_genes, const View<const float>& clip_val, const View<float>& sums,
                   const View<float>& squared_sums, const char* what) {
    // The kernels use clip_val[g] and assign both outputs at g for each g below num_genes, so
    // these are lower bounds: with 3 genes, arrays of 5 pass and output elements 3 and 4 keep
    // their values.
    require::at_least("clip_val", clip_val.size(), num_genes, what);
    require::at_least("batch_counts_sum", sums.size(), num_genes, what);
    require::at_least("squared_batch_counts_sum", squared_sums.size(), num_genes, what);
}

template <class V, class I>
struct ClippedSumCsr {
    static PyObject* call(Call& call) {
        const SparseArguments<V, I> matrix(call);
        // The numbers given to call are positions in the name list registered below, so adding or
        // moving an argument means changing both.
        const auto num_cells = call.scalar<uint64_t>(3);
        const auto num_dataset_genes = call.scalar<uint32_t>(4);
        const auto cell_indices = call.input_or_empty<int64_t>(5);
        const auto clip_val = call.input_or_empty<float>(6);
        const auto batch_counts_sum = call.output_or_empty<float>(7);
        const auto squared_batch_counts_sum = call.output_or_empty<float>(8);
        const auto num_threads = call.scalar<uint32_t>(9);
        // All rows: num_cells is the row count; listed rows: the length of the list.
        if (cell_indices.empty())
            matrix.require_rows(num_cells, "num_cells");
        else {
            // Here num_cells counts list positions, not matrix rows, so it is measured against the
            // list and kept out of the indptr check. A list {4, 0, 4} goes with num_cells 3 and
            // adds row 4 twice.
            require::at_least("cell_indices", cell_indices.size(), num_cells, "num_cells");
            require::csr_entries(matrix.data, matrix.indices, matrix.indptr);
        }
        require_genes(num_dataset_genes, clip_val, batch_counts_sum, squared_batch_counts_sum, "num_dataset_genes");
        // A list length of 0 selects the all-rows route. Only that route, with more than one part,
        // calls the nnz_balanced closure; listed rows are cut into equal chunks of positions
        // instead. Outputs are assigned, not added to: counts 3, 12 and 5 under clip 10 give 10 +
        // 8 = 18 and 100 + 34 = 134.
        clipped_sum_csr(matrix.data.data(), matrix.indices.data(), matrix.indptr.data(), num_cells, num_dataset_genes,
                        cell_indices.data(), uint64_t(cell_indices.size()), clip_val.data(),
                        {batch_counts_sum.data(), squared_batch_counts_sum.data()}, num_threads,
                        matrix.nnz_balanced(num_cells));
        Py_RETURN_NONE;
    }
};

template <class V, class I>
struct ClippedSumCsc {
    static PyObject* call(Call& call) {
        const SparseArguments<V, I> matrix(call);
        // Only read, but taken writable: a read-only mask is refused at binding.
        const auto cell_mask = call.writable_input_or_empty<mask_t>(3);
        const auto clip_val = call.input_or_empty<float>(4);
        const auto batch_counts_sum = call.output_or_empty<float>(5);
        const auto squared_batch_counts_sum = call.output_or_empty<float>(6);
        const auto num_threads = call.scalar<uint32_t>(7);
        // This form has no gene count argument, so indptr supplies it: {0, 2, 5} describes 2
        // genes. The kernel throws on a count of 0 before writing anything.
        const uint32_t num_genes = static_cast<uint32_t>(require::rows_of(matrix.indptr));
        matrix.require_rows(num_genes, "len(indptr) - 1");
        require_genes(num_genes, clip_val, batch_counts_sum, squared_batch_counts_sum, "len(indptr) - 1");
        clipped_sum_csc(matrix.data.data(), matrix.indices.data(), matrix.indptr.data(), num_genes, cell_mask.data(),
                        uint64_t(cell_mask.size()), clip_val.data(),
                        {batch_counts_sum.data(), squared_batch_counts_sum.data()}, num_threads,
                        matrix.nnz_balanced(num_genes));
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_clipped_sum_functions(ModuleBuilder& module) {
    module.add_fused<ClippedSumCsr>(
        "clipped_sum_csr",
        {"data", "indices", "indptr", "num_cells", "num_dataset_genes", "cell_indices", "clip_val",
         "batch_counts_sum", "squared_batch_counts_sum", "num_threads"},
        var<value_set>{0}, var<index_set>{1});
    module.add_fused<ClippedSumCsc>(
        "clipped_sum_csc",
        {"data", "indices", "indptr", "cell_mask", "clip_val", "batch_counts_sum", "squared_batch_counts_sum",
         "num_threads"},
        var<value_set>{0}, var<index_set>{1});
}

}  // namespace velto::quenby
