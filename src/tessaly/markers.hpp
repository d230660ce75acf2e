// Detection rates, fold changes against the background and marker-candidate flags, per cell
// type (row) and gene (column), from per-type detection counts.
#pragma once

#include <cstdint>

#include "common/arrays.hpp"
#include "common/types.hpp"

namespace velto::tessaly {

// What a call writes: rates; rates and fold changes; all three.
enum class Markers { rates, fold_changes, candidates };

struct MarkerInputs {
    StridedRows<const uint32_t> detection_count;
    const uint32_t* total_detection_count;
    const uint32_t* num_cells_per_cell_type;
    uint32_t total_num_cells;
    float min_detection_rate;
    float min_fold_change;
};

struct MarkerOutputs {
    StridedRows<float> detection_rate;
    StridedRows<float> fold_change;
    StridedRows<mask_t> is_pareto;
};

// Row c of the statistics, genes [0, num_genes), stored in the order rate, fold change, flag:
//   rate = float(count) / float(num_cells)
//   fold = (float(background_num_cells) * rate) / float(background_count)
//   flag = rate >= min_detection_rate and fold >= min_fold_change
// Background quantities are unsigned 32-bit differences from the totals. No guard against zero
// denominators: IEEE division gives the infinities and NaNs, and a NaN is never a candidate.
// Cost: one division per gene (two and a product with fold changes); no allocation.
template <Markers what>
void marker_row(const MarkerInputs& in, const MarkerOutputs& out, uint64_t c, uint32_t num_genes) {
    const uint32_t* count = in.detection_count.row(c);
    float* rate = out.detection_rate.row(c);
    const uint32_t num_cells = in.num_cells_per_cell_type[c];
    const float cells = static_cast<float>(num_cells);
    const float background_cells = static_cast<float>(in.total_num_cells - num_cells);
    for (uint32_t g = 0; g < num_genes; ++g) {
        const float r = static_cast<float>(count[g]) / cells;
        rate[g] = r;
        if constexpr (what != Markers::rates) {
            const uint32_t background_count = in.total_detection_count[g] - count[g];
            const float product = background_cells * r;
            const float fold = product / static_cast<float>(background_count);
            out.fold_change.row(c)[g] = fold;
            if constexpr (what == Markers::candidates)
                out.is_pareto.row(c)[g] = r >= in.min_detection_rate && fold >= in.min_fold_change;
        }
    }
}

}  // namespace velto::tessaly
