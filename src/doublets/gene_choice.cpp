// get_quenbys: up to num_genes genes whose detection rate is closest to 0.5, without genes
// detected in no cell or in every cell, on plimso's index/distance max-heap.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/checks.hpp"
#include "doublets/functions.hpp"
#include "plimso/table.hpp"

namespace velto::doublets {
namespace {

// The heap (quenbys, distances) keeps the num_genes genes of smallest |rate - 0.5| met in index
// order; a gene only tying the root is not taken, so at the cut earlier genes win. Constant
// genes (distance 0.5, the largest) sit at the root when kept and are popped from there.
// Returns the number kept; raises ValueError when every kept gene is constant, before
// detection_counts and ps are written.
// Cost: O(num_total_genes + kept log kept); no allocation (the caller's arrays are the heap).
uint32_t choose_genes(const uint32_t* all_detection_counts, uint32_t num_total_genes, uint64_t num_cells,
                      uint32_t num_genes, uint32_t* quenbys, float* distances, uint32_t* detection_counts, float* ps) {
    const auto replace_top = plimso::bound<plimso::Entry::max_heap_replace_top>();
    const auto pop = plimso::bound<plimso::Entry::max_heap_pop>();
    const float inverse_num_cells = static_cast<float>(1.0 / static_cast<double>(num_cells));
    const float placeholder = std::numeric_limits<float>::max();
    std::fill(distances, distances + num_genes, placeholder);
    float worst_distance = placeholder;
    for (uint32_t gene = 0; gene < num_total_genes; ++gene) {
        const float rate = static_cast<float>(all_detection_counts[gene]) * inverse_num_cells;
        const float distance = std::fabs(rate - 0.5f);
        if (distance < worst_distance) {
            replace_top(quenbys, distances, gene, distance, num_genes);
            worst_distance = distances[0];
        }
    }
    uint32_t kept = num_genes;
    auto constant = [&](uint32_t gene) {
        const uint64_t count = all_detection_counts[gene];
        return count == 0 || count == num_cells;
    };
    while (constant(quenbys[0])) {
        pop(quenbys, distances, kept);
        if (--kept == 0) raise_value_error("all genes are present in either 0%% or 100%% of cells");
    }
    std::sort(quenbys, quenbys + kept);
    for (uint32_t j = 0; j < kept; ++j) {
        detection_counts[j] = all_detection_counts[quenbys[j]];
        ps[j] = static_cast<float>(detection_counts[j]) * inverse_num_cells;
    }
    return kept;
}

PyObject* get_quenbys(Call& call) {
    // Only read, but taken writable: a read-only array is refused at binding.
    const auto all_detection_counts = call.writable_input<uint32_t>(0);
    const auto detection_counts = call.output<uint32_t>(1);
    const auto ps = call.output<float>(2);
    const auto quenbys = call.output<uint32_t>(3);
    const auto distances = call.output<float>(4);
    const auto num_cells = call.scalar<uint64_t>(5);
    const auto num_total_genes = call.scalar<uint32_t>(6);
    const auto num_genes = call.scalar<uint32_t>(7);
    // Placeholder slots must never reach the constant-gene pass: the heap holds only real genes.
    require::positive("num_genes", num_genes);
    require::at_most("num_genes", num_genes, num_total_genes, "num_total_genes");
    require::positive("num_cells", num_cells);
    require::at_least("all_detection_counts", static_cast<uint64_t>(all_detection_counts.size()), num_total_genes,
                      "num_total_genes");
    for (auto [name, length] : {std::pair{"detection_counts", detection_counts.size()}, std::pair{"ps", ps.size()},
                                std::pair{"quenbys", quenbys.size()}, std::pair{"distances", distances.size()}})
        require::at_least(name, static_cast<uint64_t>(length), num_genes, "num_genes");
    const uint32_t kept = choose_genes(all_detection_counts.data(), num_total_genes, num_cells, num_genes,
                                       quenbys.data(), distances.data(), detection_counts.data(), ps.data());
    return check(PyLong_FromUnsignedLong(kept));
}

}  // namespace

void add_get_quenbys(ModuleBuilder& module) {
    module.add("get_quenbys",
               {"all_detection_counts", "detection_counts", "ps", "quenbys", "distances", "num_cells",
                "num_total_genes", "num_genes"},
               get_quenbys);
}

}  // namespace velto::doublets
