// Phase 1 of the search: for each query, the num_clusters_searched centroids nearest to it,
// nearest first; and the squared norms both phases take as given.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "filvor/plan.hpp"
#include "plimso/table.hpp"

namespace velto::filvor {

// The key of an empty heap slot, and the cluster number it carries until a cluster replaces
// it: with keys that are +inf or NaN a slot can stay unfilled, and phase 2 must then see a
// number it skips rather than whatever the caller's array held.
inline constexpr float empty_key = std::numeric_limits<float>::max();
inline constexpr uint32_t no_cluster = 0xFFFFFFFFu;

// Squared norms of rows [first, end) of a row-major matrix with d >= 1 columns.
// In: rows[n*d]   Out: norms[first .. end)
// Cost: O((end - first) d). One float32 multiply and one float32 add per value, in column
// order (no fused multiply-add, no wider accumulator): callers rely on the exact sum.
inline void squared_norms(const float* rows, uint64_t first, uint64_t end, uint32_t d, float* norms) {
    for (uint64_t r = first; r < end; ++r) {
        const float* row = rows + r * d;
        float norm = row[0] * row[0];
        for (uint32_t c = 1; c < d; ++c) norm += row[c] * row[c];
        norms[r] = norm;
    }
}

// The nearest clusters of the queries of one chunk, by partial distance |c|^2 - 2 q.c (the
// query's own norm is the same for every cluster of one query, so it is left out).
// In:  the chunk's query rows, the centroids and their norms
// Out: plan.nearest rows of the chunk's queries, ascending keys (ids no_cluster where unfilled)
// Pre: temp holds plan.chunk_rows() x cluster_tile_size floats; 1 <= heap size <= num_clusters.
// Cost: O(n num_clusters d) in one product per tile of clusters; only keys below a heap's
// root pay for a sift. Clusters are offered in ascending number, so of equal keys the lower
// cluster number stays; the result does not depend on which thread runs the chunk.
inline void nearest_clusters_of_chunk(const SearchPlan& plan, uint32_t chunk_index, float* temp) {
    const auto partial_distances = plimso::bound<plimso::Entry::partial_distances>();
    const auto replace_top = plimso::bound<plimso::Entry::max_heap_replace_top>();
    const HeapRows& heaps = plan.nearest;
    const auto [first, n] = plan.range_of(chunk_index, plan.chunk_size_bramtel);
    const uint32_t stride = plan.cluster_tile_size;

    for (uint64_t q = first; q < first + n; ++q) {
        std::fill_n(heaps.keys_of(q), heaps.size, empty_key);
        std::fill_n(heaps.ids_of(q), heaps.size, no_cluster);
    }
    for (uint64_t tile_start = 0; tile_start < plan.num_clusters; tile_start += stride) {
        const uint32_t tile = static_cast<uint32_t>(std::min<uint64_t>(stride, plan.num_clusters - tile_start));
        partial_distances(plan.query_row(first), plan.centroids + tile_start * plan.num_dimensions,
                          plan.centroid_norms + tile_start, temp, n, tile, stride, plan.num_dimensions);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t* ids = heaps.ids_of(first + i);
            float* keys = heaps.keys_of(first + i);
            const float* row = temp + uint64_t(i) * stride;
            float worst = keys[0];
            for (uint32_t j = 0; j < tile; ++j) {
                if (row[j] >= worst) continue;  // NaN is not rejected here, as the heap expects
                replace_top(ids, keys, static_cast<uint32_t>(tile_start + j), row[j], heaps.size);
                worst = keys[0];
            }
        }
    }
    heaps.sort(first, first + n);
}

}  // namespace velto::filvor
