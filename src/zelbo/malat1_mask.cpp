// malat1_mask_csr, malat1_mask_csr_check and malat1_mask_csr_scan: which cells store an entry
// in the MALAT1 gene column.
#include <atomic>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "zelbo/functions.hpp"
#include "zelbo/malat1_rows.hpp"
#include "zelbo/routes.hpp"

namespace velto::zelbo {
namespace {

// Views in parameter order, None binding as an empty view.
template <class I>
struct Malat1Arguments {
    View<const I> indices, indptr;
    I MALAT1_index;
    View<mask_t> MALAT1_mask;
    uint32_t num_threads;

    explicit Malat1Arguments(Call& call)
        : indices(call.input_or_empty<I>(0)), indptr(call.input_or_empty<I>(1)),
          MALAT1_index(call.scalar<I>(2)), MALAT1_mask(call.output_or_empty<mask_t>(3)),
          num_threads(call.scalar<uint32_t>(4)) {
        const uint64_t rows = require::rows_of(indptr);
        require::spans(indices, indptr, rows, "indices");
        require::at_least("MALAT1_mask", MALAT1_mask.size(), rows, "the number of cells");
    }

    // row_mask(begin, end) -> 0 or 1 for every row, rows split by stored entries.
    template <class RowMask>
    void fill(RowMask row_mask) const {
        const I* offsets = indptr.data();
        mask_t* mask = MALAT1_mask.data();
        const uint64_t rows = uint64_t(indptr.size() - 1);
        plimso::for_each_row_range(offsets, rows, thread_count(num_threads, rows), [&](uint64_t first, uint64_t end) {
            for (uint64_t row = first; row < end; ++row)
                mask[row] = row_mask(offsets[row], offsets[row + 1]);
        });
    }
};

// A mask function that asks row_has_gene(indices, begin, end, MALAT1_index) of every row.
template <class I, uint8_t (*row_has_gene)(const I*, I, I, I)>
PyObject* fill_mask(Call& call) {
    const Malat1Arguments<I> a(call);
    a.fill([&](I begin, I end) {
        return row_has_gene(a.indices.data(), begin, end, a.MALAT1_index);
    });
    Py_RETURN_NONE;
}

template <class I>
struct Malat1Sorted {
    static PyObject* call(Call& call) { return fill_mask<I, row_has_gene_sorted<I>>(call); }
};

template <class I>
struct Malat1Scan {
    static PyObject* call(Call& call) { return fill_mask<I, row_has_gene_scan<I>>(call); }
};

template <class I>
struct Malat1Check {
    static PyObject* call(Call& call) {
        const Malat1Arguments<I> a(call);
        // Shared by all threads and only ever cleared, so the result is order-independent.
        std::atomic<int32_t> has_canonical_format{1}, has_sorted_indices{1};
        a.fill([&](I begin, I end) {
            RowOrder order;
            const mask_t found = row_has_gene_checked(a.indices.data(), begin, end,
                                                      a.MALAT1_index, order);
            if (!order.canonical) has_canonical_format.store(0, std::memory_order_relaxed);
            if (!order.sorted) has_sorted_indices.store(0, std::memory_order_relaxed);
            return found;
        });
        return check(Py_BuildValue("(OO)", has_canonical_format.load() ? Py_True : Py_False,
                                   has_sorted_indices.load() ? Py_True : Py_False));
    }
};

}  // namespace

void add_malat1_masks(ModuleBuilder& m) {
    const Params parameters = {"indices", "indptr", "MALAT1_index", "MALAT1_mask", "num_threads"};
    m.add_fused<Malat1Sorted>("malat1_mask_csr", parameters, var<index_set>{0});
    m.add_fused<Malat1Check>("malat1_mask_csr_check", parameters, var<index_set>{0});
    m.add_fused<Malat1Scan>("malat1_mask_csr_scan", parameters, var<index_set>{0});
}

}  // namespace velto::zelbo
