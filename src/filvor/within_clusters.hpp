// Phase 2 of the search: the num_neighbors nearest cells of each query among the cells of its
// nearest clusters. A block of queries is regrouped by cluster, so that the rows of a cluster
// are read once for all queries of the block that search it, in one matrix product.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "filvor/nearest_clusters.hpp"
#include "filvor/plan.hpp"
#include "plimso/table.hpp"

namespace velto::filvor {

// The two searches differ only in what a query is to its own result.
// filvor_self: the queries are the rows of X; a query's own position is never its neighbour,
// and neighbours are reported by dataset number, through sorted_order.
struct SelfSearch {
    static constexpr bool skips_own_position = true;
    const uint32_t* sorted_order;
    uint32_t identifier(uint64_t position) const { return sorted_order[position]; }
};
// filvor_cross: the queries are the rows of Y; every cell is a candidate, reported by its
// position in X.
struct CrossSearch {
    static constexpr bool skips_own_position = false;
    uint32_t identifier(uint64_t position) const { return static_cast<uint32_t>(position); }
};

// One block's scratch, sized once per thread (or per serial call) from the plan.
struct BlockScratch {
    std::vector<uint64_t> pairs;         // (cluster << 32) | query within the block
    std::vector<float> query_rows;       // the queries of one cluster group, copied together
    std::vector<float> block_distances;  // their partial distances to the group's cluster

    explicit BlockScratch(const SearchPlan& plan)
        : pairs(plan.block_rows() * plan.nearest.size),
          query_rows(plan.block_rows() * plan.num_dimensions),
          block_distances(plan.block_rows() * plan.max_cluster_size) {}
};

// Offers the cells [cluster_start + begin, cluster_start + end) to query r's heap. A candidate
// enters only when strictly nearer than the root, so of equal distances the lowest position
// stays; the squared distance is partial + |q|^2 in float32, neither clipped nor rooted.
// Most cells are no nearer than the root, so the cells are tested a stretch at a time without a
// branch per cell, and only a stretch that holds a nearer one is offered, cell by cell in
// order: the root only falls as cells enter, so a skipped stretch would have offered none.
template <class Form>
inline void offer_cells(const Form& form, const HeapRows& heaps, uint64_t r, const float* partial, float query_norm,
                        uint64_t cluster_start, uint32_t begin, uint32_t end) {
    constexpr uint32_t stretch = 16;
    const auto replace_top = plimso::bound<plimso::Entry::max_heap_replace_top>();
    uint32_t* ids = heaps.ids_of(r);
    float* keys = heaps.keys_of(r);
    float worst = keys[0];
    const auto offer = [&](uint32_t j) {
        const float distance = partial[j] + query_norm;
        if (distance >= worst) return;
        replace_top(ids, keys, form.identifier(cluster_start + j), distance, heaps.size);
        worst = keys[0];
    };
    uint32_t j = begin;
    for (; end - j >= stretch; j += stretch) {
        bool nearer = false;
        for (uint32_t k = j; k < j + stretch; ++k) nearer |= !(partial[k] + query_norm >= worst);
        if (!nearer) continue;
        for (uint32_t k = j; k < j + stretch; ++k) offer(k);
    }
    for (; j < end; ++j) offer(j);
}

// The nearest cells of the queries of one block.
// In:  plan.nearest rows of the block's queries (phase 1), X, cell_norms, query norms
// Out: plan.neighbors rows of the block's queries, ascending distances; slots no cell filled
//      keep the largest float32 and the caller's identifier
// Pre: scratch sized from the plan; cluster numbers >= num_clusters (unfilled phase-1 slots)
//      are skipped.
// Cost: O(pairs log pairs + sum over pairs of cluster size x d), one product per cluster of the
// block. Candidates reach a query in ascending position, whatever thread runs the block.
template <class Form>
void search_block(const SearchPlan& plan, const Form& form, uint32_t block_index, BlockScratch& scratch) {
    const auto partial_distances = plimso::bound<plimso::Entry::partial_distances>();
    const HeapRows& heaps = plan.neighbors;
    const auto [first, n] = plan.range_of(block_index, plan.chunk_size_search);
    const uint32_t d = plan.num_dimensions;

    uint64_t* pairs = scratch.pairs.data();
    uint64_t num_pairs = 0;
    for (uint32_t q = 0; q < n; ++q) {
        std::fill_n(heaps.keys_of(first + q), heaps.size, empty_key);
        const uint32_t* clusters = plan.nearest.ids_of(first + q);
        for (uint32_t m = 0; m < plan.nearest.size; ++m)
            if (clusters[m] < plan.num_clusters) pairs[num_pairs++] = (uint64_t(clusters[m]) << 32) | q;
    }
    // By cluster, then by query: no two pairs are equal, as a query's clusters are distinct.
    std::sort(pairs, pairs + num_pairs);

    for (uint64_t pair_index = 0, next; pair_index < num_pairs; pair_index = next) {
        const uint32_t cluster = static_cast<uint32_t>(pairs[pair_index] >> 32);
        next = pair_index + 1;
        while (next < num_pairs && static_cast<uint32_t>(pairs[next] >> 32) == cluster) ++next;
        const uint64_t cluster_start = plan.cluster_offsets[cluster];
        const uint32_t cluster_size = plan.cluster_offsets[cluster + 1] - plan.cluster_offsets[cluster];
        if (cluster_size == 0) continue;
        const uint32_t group = static_cast<uint32_t>(next - pair_index);
        for (uint32_t i = 0; i < group; ++i)
            std::copy_n(plan.query_row(first + static_cast<uint32_t>(pairs[pair_index + i])), d,
                        scratch.query_rows.data() + uint64_t(i) * d);
        float* block = scratch.block_distances.data();
        partial_distances(scratch.query_rows.data(), plan.X + cluster_start * d, plan.cell_norms + cluster_start, block,
                          group, cluster_size, cluster_size, d);
        for (uint32_t i = 0; i < group; ++i) {
            const uint64_t r = first + static_cast<uint32_t>(pairs[pair_index + i]);
            const float* partial = block + uint64_t(i) * cluster_size;
            const float query_norm = plan.query_norms[r];
            if constexpr (Form::skips_own_position) {
                if (r >= cluster_start && r < cluster_start + cluster_size) {
                    const auto own = static_cast<uint32_t>(r - cluster_start);
                    offer_cells(form, heaps, r, partial, query_norm, cluster_start, 0, own);
                    offer_cells(form, heaps, r, partial, query_norm, cluster_start, own + 1, cluster_size);
                    continue;
                }
            }
            offer_cells(form, heaps, r, partial, query_norm, cluster_start, 0, cluster_size);
        }
    }
    heaps.sort(first, first + n);
}

}  // namespace velto::filvor
