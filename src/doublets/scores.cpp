// compute_cxds: each row's co-expression doublet score, minus the sum of S over the pairs of
// chosen genes it holds.
#include <cstdint>

#include "common/checks.hpp"
#include "common/dynamic.hpp"
#include "doublets/functions.hpp"

namespace velto::doublets {
namespace {

// score = ((0 - S[g0][g1]) - S[g0][g2]) - ... over the row's pairs, earlier entry first, in
// float32; the fixed order fixes the rounding. A row of fewer than two entries scores 0.
// Pre: genes strictly ascending within the row, below S's extent.   Cost: O(pairs of the row).
template <class I>
float cxds_score(const I* indices, I begin, I end, const StridedRows<const float>& S) {
    float score = 0.0f;
    for (I j = begin; j + 1 < end; ++j) {
        const float* row = S.row(static_cast<uint64_t>(indices[j]));
        for (I k = j + 1; k < end; ++k) score -= row[indices[k]];
    }
    return score;
}

// Enough rows per chunk that taking one costs nothing beside scoring them, few enough that the
// last chunks even out the threads' finishing times.
inline constexpr uint64_t rows_per_chunk = 256;

template <class I>
struct ComputeCxds {
    static PyObject* call(Call& call) {
        const auto indices = call.input<I>(0);
        const auto indptr = call.input<I>(1);
        const auto S = call.input<float, 2>(2);
        const auto cxds_scores = call.output<float>(3);
        const auto num_threads = call.scalar<uint32_t>(4);
        const uint64_t num_cells = require::rows_of(indptr);
        require::spans(indices, indptr, num_cells, "indices");
        require::at_least("cxds_scores", static_cast<uint64_t>(cxds_scores.size()), num_cells, "the rows of indptr");
        const uint32_t T = thread_count(num_threads, num_cells);
        // A row costs the square of its length, so ranges balanced by stored entries are not
        // balanced by work: rows go out in small chunks to whichever thread is free.
        run_dynamic(T, num_cells, rows_per_chunk, [&](uint64_t cell) {
            cxds_scores[cell] = cxds_score(indices.data(), indptr[cell], indptr[cell + 1], S.strided_rows());
        });
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_compute_cxds(ModuleBuilder& module) {
    module.add_fused<ComputeCxds>("compute_cxds", {"indices", "indptr", "S", "cxds_scores", "num_threads"},
                                  var<index_set>{0});
}

}  // namespace velto::doublets
