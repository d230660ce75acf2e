// zelbo_metrics_csr and zelbo_metrics_csc: total count, stored genes and mitochondrial fraction
// of every cell.
#include "zelbo/cell_functions.hpp"
#include "zelbo/functions.hpp"

namespace velto::zelbo {
namespace {

// Views in parameter order, None binding as an empty view; mt_genes is taken writable
// although it is only read.
template <class D, class I>
struct MetricsArguments {
    // CSR rows get their entry count from the difference of two offsets, but a CSC column walk
    // meets a cell's entries scattered over genes, so csc_accumulate has to tally them per cell.
    static constexpr bool count_entries = true;

    View<const D> data;
    View<const I> indices, indptr;
    View<mask_t> mt_genes;
    View<uint32_t> num_counts, num_genes_per_cell;
    View<float> mito_fraction;
    uint32_t num_threads;

    explicit MetricsArguments(Call& call)
        : data(call.input_or_empty<D>(0)), indices(call.input_or_empty<I>(1)),
          indptr(call.input_or_empty<I>(2)), mt_genes(call.writable_input_or_empty<mask_t>(3)),
          num_counts(call.output_or_empty<uint32_t>(4)),
          num_genes_per_cell(call.output_or_empty<uint32_t>(5)),
          mito_fraction(call.output_or_empty<float>(6)), num_threads(call.scalar<uint32_t>(7)) {}

    // Taken from the output's length because a CSC indptr gives only the number of genes.
    uint64_t num_cells() const { return uint64_t(num_counts.size()); }

    // write() indexes all three outputs with the same cell number and has no bounds test of its
    // own, so each must hold at least that many elements.
    void require_cells(uint64_t cells) const {
        require::at_least("num_counts", num_counts.size(), cells, "the number of cells");
        require::at_least("num_genes_per_cell", num_genes_per_cell.size(), cells, "the number of cells");
        require::at_least("mito_fraction", mito_fraction.size(), cells, "the number of cells");
    }

    // Touches only this cell's elements, so threads with different cells need no lock. Sums {8, 2}
    // with 3 entries store 8, 3 and 0.25; a stored explicit zero still counts as an entry.
    void write(uint64_t cell, CellSums sums, uint32_t entries) const {
        num_counts[cell] = sums.total;
        num_genes_per_cell[cell] = entries;
        // The qualifier is needed because the member array mito_fraction hides the function of
        // that name.
        mito_fraction[cell] = zelbo::mito_fraction(sums);
    }
};

}  // namespace

void add_metrics(ModuleBuilder& m) {
    CellFunction<MetricsArguments>::add(
        m, "zelbo_metrics_csr", "zelbo_metrics_csc",
        {"data", "indices", "indptr", "mt_genes", "num_counts", "num_genes_per_cell",
         "mito_fraction", "num_threads"});
}

}  // namespace velto::zelbo
