// mito_mask_csr and mito_mask_csc: which cells pass the mitochondrial-fraction filter.
#include "zelbo/cell_functions.hpp"
#include "zelbo/functions.hpp"

namespace velto::zelbo {
namespace {

// Views in parameter order, None binding as an empty view; mt_genes is taken writable
// although it is only read.
template <class D, class I>
struct MitoMaskArguments {
    static constexpr bool count_entries = false;

    View<const D> data;
    View<const I> indices, indptr;
    View<mask_t> mt_genes;
    float max_mito_fraction;  // the Python number rounded to single precision
    View<mask_t> mito_mask;
    uint32_t num_threads;

    explicit MitoMaskArguments(Call& call)
        : data(call.input_or_empty<D>(0)), indices(call.input_or_empty<I>(1)),
          indptr(call.input_or_empty<I>(2)), mt_genes(call.writable_input_or_empty<mask_t>(3)),
          max_mito_fraction(call.scalar<float>(4)), mito_mask(call.output_or_empty<mask_t>(5)),
          num_threads(call.scalar<uint32_t>(6)) {}

    uint64_t num_cells() const { return uint64_t(mito_mask.size()); }

    void require_cells(uint64_t cells) const {
        require::at_least("mito_mask", mito_mask.size(), cells, "the number of cells");
    }

    void write(uint64_t cell, CellSums sums, uint32_t) const {
        mito_mask[cell] = passes_mito_filter(sums, max_mito_fraction);
    }
};

}  // namespace

void add_mito_masks(ModuleBuilder& m) {
    CellFunction<MitoMaskArguments>::add(
        m, "mito_mask_csr", "mito_mask_csc",
        {"data", "indices", "indptr", "mt_genes", "max_mito_fraction", "mito_mask",
         "num_threads"});
}

}  // namespace velto::zelbo
