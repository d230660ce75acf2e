// pareto_front: the serial form for one thread, otherwise the order-free form on num_threads
// threads (0 = all), rows handed out one at a time since their candidate counts differ.
#include "common/dynamic.hpp"
#include "tessaly/front.hpp"
#include "tessaly/functions.hpp"

namespace velto::tessaly {
namespace {

PyObject* pareto_front(Call& call) {
    // Only read, but taken writable: read-only rates and fold changes are refused at binding.
    const auto detection_rate = call.writable_input<float, 2>(0);
    const auto fold_change = call.writable_input<float, 2>(1);
    const auto is_pareto = call.output<mask_t, 2>(2);
    const auto num_threads = call.scalar<uint32_t>(3);
    const auto num_cell_types = static_cast<uint32_t>(detection_rate.rows());
    const auto num_genes = static_cast<uint32_t>(detection_rate.cols());
    require::shape_at_least("fold_change", fold_change, num_cell_types, num_genes);
    require::shape_at_least("is_pareto", is_pareto, num_cell_types, num_genes);
    auto row = [&](uint64_t c, FrontScratch& scratch, auto form) {
        form(detection_rate.row(c), fold_change.row(c), is_pareto.row(c), num_genes, scratch);
    };
    if (num_threads == 1) {
        FrontScratch scratch;
        for (uint64_t c = 0; c < num_cell_types; ++c) row(c, scratch, front_row_serial);
    } else if (num_cell_types == 0) {
        WithoutLock released;
    } else {
        ChunkQueue queue(num_cell_types, 1);
        parallel(static_cast<uint32_t>(runtime_threads(num_threads)), [&](uint32_t) {
            FrontScratch scratch;
            for (uint64_t c, end; queue.take(c, end);) row(c, scratch, front_row_parallel);
        });
    }
    Py_RETURN_NONE;
}

}  // namespace

void add_pareto_front(ModuleBuilder& module) {
    module.add("pareto_front", {"detection_rate", "fold_change", "is_pareto", "num_threads"}, pareto_front);
}

}  // namespace velto::tessaly
