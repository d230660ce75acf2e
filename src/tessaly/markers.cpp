// get_detection_rate, get_detection_rate_and_fold_change and
// get_detection_rate_and_fold_change_and_pareto_candidates: one row kernel, three bindings.
#include "tessaly/markers.hpp"

#include "tessaly/blocks.hpp"
#include "tessaly/functions.hpp"

namespace velto::tessaly {
namespace {

// Every output covers the counts' rows and columns, and the per-type and per-gene totals have
// an entry per row and column (the unused totals of get_detection_rate are only bound).
template <Markers what>
PyObject* detection_rates(Call& call) {
    // Candidates implies fold changes, so the two flags describe three layouts, and every branch
    // on them is settled at compile time.
    constexpr bool folds = what != Markers::rates, flags = what == Markers::candidates;
    const auto detection_count = call.input<uint32_t, 2>(0);
    const auto total_detection_count = call.input<uint32_t>(1);
    const auto num_cells_per_cell_type = call.input<uint32_t>(2);
    const auto total_num_cells = call.scalar<uint32_t>(3);
    // Arguments 0 to 3 are common to the three bindings, and later positions depend on the
    // instantiation. The reads below must therefore keep the order of the name lists in
    // add_detection_rates: num_threads lands at 5 for rates, 6 with fold changes and 9 with
    // candidates.
    int next = 4;
    const float min_detection_rate = flags ? call.scalar<float>(next++) : 0.0f;
    const float min_fold_change = flags ? call.scalar<float>(next++) : 0.0f;
    const auto detection_rate = call.output<float, 2>(next++);
    // An output the binding lacks stays a default view. Its strided rows still go into
    // MarkerOutputs, but marker_row touches them only under the matching if constexpr.
    const auto fold_change = folds ? call.output<float, 2>(next++) : View<float, 2>();
    const auto is_pareto = flags ? call.output<mask_t, 2>(next++) : View<mask_t, 2>();
    const auto num_threads = call.scalar<uint32_t>(next);

    // The shape of detection_count sets the loop bounds. The other arrays may be larger, and their
    // surplus entries are left alone.
    const auto num_cell_types = static_cast<uint32_t>(detection_count.rows());
    const auto num_genes = static_cast<uint32_t>(detection_count.cols());
    require::at_least("num_cells_per_cell_type", static_cast<uint64_t>(num_cells_per_cell_type.size()),
                      num_cell_types, "the rows of detection_count");
    require::shape_at_least("detection_rate", detection_rate, num_cell_types, num_genes);
    // marker_row indexes total_detection_count by gene only when it computes fold changes, so
    // get_detection_rate puts no demand on its length.
    if constexpr (folds) {
        require::at_least("total_detection_count", static_cast<uint64_t>(total_detection_count.size()), num_genes,
                          "the columns of detection_count");
        require::shape_at_least("fold_change", fold_change, num_cell_types, num_genes);
    }
    if constexpr (flags) require::shape_at_least("is_pareto", is_pareto, num_cell_types, num_genes);

    const MarkerInputs in{detection_count.strided_rows(), total_detection_count.data(), num_cells_per_cell_type.data(),
                          total_num_cells, min_detection_rate, min_fold_change};
    const MarkerOutputs out{detection_rate.strided_rows(), fold_change.strided_rows(), is_pareto.strided_rows()};
    // Row c writes only row c of each output, so rows can run on different threads without
    // locking. For example, count 30 of 100 cells, with totals of 60 detections and 400 cells,
    // gives rate 0.3 and fold 300 * 0.3 / 30 = 3.
    auto row = [&](uint64_t c) { marker_row<what>(in, out, c, num_genes); };
    const uint32_t T = thread_count(num_threads, num_cell_types);
    if constexpr (folds) {
        // Always forks, also for one thread (0 = all threads).
        fork_blocks(static_cast<uint32_t>(runtime_threads(T)), num_cell_types, row);
    } else {
        run_blocks(T, num_cell_types, row);
    }
    Py_RETURN_NONE;
}

}  // namespace

void add_detection_rates(ModuleBuilder& module) {
    module.add("get_detection_rate",
               {"detection_count", "total_detection_count", "num_cells_per_cell_type", "total_num_cells",
                "detection_rate", "num_threads"},
               detection_rates<Markers::rates>);
    module.add("get_detection_rate_and_fold_change",
               {"detection_count", "total_detection_count", "num_cells_per_cell_type", "total_num_cells",
                "detection_rate", "fold_change", "num_threads"},
               detection_rates<Markers::fold_changes>);
    // The two thresholds sit before the outputs, matching the order in which detection_rates
    // advances its position.
    module.add("get_detection_rate_and_fold_change_and_pareto_candidates",
               {"detection_count", "total_detection_count", "num_cells_per_cell_type", "total_num_cells",
                "min_detection_rate", "min_fold_change", "detection_rate", "fold_change", "is_pareto",
                "num_threads"},
               detection_rates<Markers::candidates>);
}

}  // namespace velto::tessaly
