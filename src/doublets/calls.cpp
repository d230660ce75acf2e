// call_doublets: singlet (1) or doublet (0) per cell, by the simulated doublets' median score
// (threshold mode, doublet_fraction -1) or as the highest-scoring fraction of the cells.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/blocks.hpp"
#include "common/checks.hpp"
#include "doublets/functions.hpp"

namespace velto::doublets {
namespace {

// Each loop of m elements decides on its own: serial with the lock held when num_threads <= 1
// or m < max(10000, num_threads), else one region of num_threads threads over static blocks.
template <class Body>
void each_element(uint64_t m, uint32_t num_threads, Body body) {
    const uint64_t parallel_threshold = std::max<uint64_t>(10000, num_threads);
    const bool serial = num_threads <= 1 || m < parallel_threshold;
    run_blocks(serial ? 1 : static_cast<uint32_t>(runtime_threads(num_threads)), m, body);
}

// Output rows: the local cell itself, or its full-dataset row.
struct Rows {
    const uint32_t* batch_indices;  // null without a map
    uint64_t operator()(uint64_t cell) const { return batch_indices ? batch_indices[cell] : cell; }
};

// Cell a before cell b when a scores higher; a NaN score ranks above every number (a doublet,
// as threshold mode's comparison makes it), so this is a strict weak order.
inline bool higher_score(float a, float b) {
    if (std::isnan(a)) return !std::isnan(b);
    return a > b;
}

PyObject* call_doublets(Call& call) {
    const auto cxds_scores = call.input<float>(0);
    const auto median_cxds_score_sim = call.scalar<float>(1);
    const auto batch_indices = call.input_or_empty<uint32_t>(2);
    const auto doublet_indices = call.output<uint32_t>(3);
    const auto singlets = call.output<mask_t>(4);
    const auto doublet_scores = call.output_or_empty<float>(5);
    const auto doublet_fraction = call.scalar<float>(6);
    const auto num_threads = call.scalar<uint32_t>(7);

    const auto num_cells = static_cast<uint64_t>(cxds_scores.size());
    const bool threshold_mode = doublet_fraction == -1.0f;
    if (!threshold_mode && !(doublet_fraction >= 0.0f && doublet_fraction <= 1.0f))
        raise_value_error("doublet_fraction must be -1 or lie in [0, 1]");
    const bool mapped = !batch_indices.empty();
    if (mapped) require::equal("batch_indices", static_cast<uint64_t>(batch_indices.size()), num_cells, "cxds_scores");
    else require::at_least("singlets", static_cast<uint64_t>(singlets.size()), num_cells, "cxds_scores");
    if (!threshold_mode)
        require::at_least("doublet_indices", static_cast<uint64_t>(doublet_indices.size()), num_cells, "cxds_scores");

    const float* scores = cxds_scores.data();
    const Rows row{mapped ? batch_indices.data() : nullptr};
    const bool copy_scores = mapped && !doublet_scores.empty();
    if (threshold_mode) {
        const float median = median_cxds_score_sim;
        each_element(num_cells, num_threads, [&](uint64_t i) {
            const uint64_t r = row(i);
            singlets[r] = median > scores[i];
            if (copy_scores) doublet_scores[r] = scores[i];
        });
        Py_RETURN_NONE;
    }

    uint32_t* order = doublet_indices.data();
    for (uint64_t i = 0; i < num_cells; ++i) order[i] = static_cast<uint32_t>(i);
    // The product in single precision, truncated; rounding above 2^24 cells can lift it past
    // num_cells, which selects every cell.
    const float product = static_cast<float>(num_cells) * doublet_fraction;
    const uint64_t num_doublets = std::min<uint64_t>(num_cells, static_cast<uint64_t>(product));
    if (num_doublets != num_cells)
        std::nth_element(order, order + num_doublets, order + num_cells,
                         [scores](uint32_t a, uint32_t b) { return higher_score(scores[a], scores[b]); });
    each_element(num_doublets, num_threads, [&](uint64_t p) { singlets[row(order[p])] = 0; });
    each_element(num_cells - num_doublets, num_threads,
                 [&](uint64_t p) { singlets[row(order[num_doublets + p])] = 1; });
    if (copy_scores) each_element(num_cells, num_threads, [&](uint64_t i) { doublet_scores[row(i)] = scores[i]; });
    Py_RETURN_NONE;
}

}  // namespace

void add_call_doublets(ModuleBuilder& module) {
    module.add("call_doublets",
               {"cxds_scores", "median_cxds_score_sim", "batch_indices", "doublet_indices", "singlets",
                "doublet_scores", "doublet_fraction", "num_threads"},
               call_doublets);
}

}  // namespace velto::doublets
