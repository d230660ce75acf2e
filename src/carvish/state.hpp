// The state of one community-detection run: allocated once at its start, lent between phases,
// freed with the run. Community numbers are those of the cell each community started from, so
// they stay below the number of cells and index the per-community arrays at every iteration.
#pragma once

#include <cstdint>
#include <vector>

#include "carvish/graph.hpp"
#include "plimso/table.hpp"

namespace velto::carvish {

// Node visits between two interrupt test points, counted over the whole run (first passes,
// queue phases and refinements of every iteration): counted per pass, a run on fewer nodes
// than this would reach no test point at all.
inline constexpr uint32_t test_interval = 131072;

// The smallest power of two strictly greater than n, less one (computed on n's low 32 bits).
inline uint32_t queue_mask_for(uint64_t n) {
    uint32_t m = static_cast<uint32_t>(n);
    m |= m >> 1;
    m |= m >> 2;
    m |= m >> 3;
    m |= m >> 4;
    m |= m >> 8;
    m |= m >> 16;
    return m;
}

template <class I>
struct RunState {
    // Initialisation: every cell alone in its own community, weighted degrees in double.
    RunState(const Graph<I>& input, uint32_t* final_communities, float resolution, uint64_t seed)
        : num_cells(input.num_nodes),
          communities(num_cells),
          node_order(num_cells),
          queue(uint64_t(queue_mask_for(num_cells)) + 1),
          bitset((uint64_t(num_cells) + 63) / 64),
          weighted_degrees(num_cells),
          community_weights(num_cells),
          refined_community_weights(num_cells),
          node_to_community_weights(num_cells),
          final_communities(final_communities),
          refined_communities(final_communities),
          graph(input),
          queue_mask(queue_mask_for(num_cells)),
          resolution(resolution),
          random_state(plimso::bound<plimso::Entry::srand>()(seed)) {
        for (uint32_t i = 0; i < num_cells; ++i) {
            double k = 0.0;
            for (uint64_t j = static_cast<uint64_t>(input.indptr[i]); j < static_cast<uint64_t>(input.indptr[i + 1]); ++j)
                k += static_cast<double>(input.data[j]);
            weighted_degrees[i] = community_weights[i] = k;
            communities[i] = i;
            total_weighted_degree += k;
        }
        scaled_resolution = static_cast<double>(resolution) / total_weighted_degree;
    }

    // Aggregated graphs may open a row with the node's self-loop; the input graph has none.
    bool has_self_loops() const { return iteration > 0; }

    // The buffer set an iteration writes: the even one at even iterations, the odd one at odd.
    GraphBuffers<I>& next_buffers() { return iteration % 2 == 0 ? even : odd; }

    const uint32_t num_cells;
    std::vector<uint32_t> communities;       // community of each node of the current graph
    std::vector<uint32_t> node_order;        // also contiguous_to_original, community_nodes, community_sizes
    std::vector<uint32_t> queue;             // also original_to_contiguous, touched_communities
    std::vector<uint64_t> bitset;            // queue membership; during refinement, "joined" marks
    std::vector<double> weighted_degrees;    // k of each node of the current graph
    std::vector<double> community_weights;   // K of each community
    std::vector<double> refined_community_weights;
    std::vector<double> node_to_community_weights;  // accumulator, all zero between uses
    uint32_t* const final_communities;       // the caller's output: the cell map between iterations
    std::vector<uint32_t> refined_communities_buffer;  // from the end of the first iteration
    std::vector<uint32_t> community_node_indptr;
    uint32_t* refined_communities;           // final_communities at the first iteration
    GraphBuffers<I> even, odd;

    Graph<I> graph;  // the current graph
    uint32_t iteration = 0;
    uint32_t num_refined_communities = 0;
    const uint32_t queue_mask;
    uint32_t queue_head = 0;
    uint32_t queue_tail = 0;
    // Visits left until the run's next interrupt test point (see counted_visit).
    uint32_t visits_to_test_point = test_interval;
    const float resolution;
    double total_weighted_degree = 0.0;
    double scaled_resolution = 0.0;
    uint64_t random_state;
};

}  // namespace velto::carvish
