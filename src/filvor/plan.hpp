// What one neighbour search works on, fixed by its entry before either phase runs: the cluster
// index, the queries, the two heap outputs of each phase and the chunk and block sizes. Both
// phases and both routes read it; only the rows a chunk or block owns are written through it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "plimso/table.hpp"

namespace velto::filvor {

// One heap per query row: identifiers and keys of query r start at ids_of(r) and keys_of(r)
// (the rows of two C-contiguous outputs, each with its own width).
struct HeapRows {
    uint32_t* ids;
    uint64_t id_step;
    float* keys;
    uint64_t key_step;
    uint32_t size;  // heap size, at most either width

    uint32_t* ids_of(uint64_t r) const { return ids + r * id_step; }
    float* keys_of(uint64_t r) const { return keys + r * key_step; }
    // Sorts the heaps of rows [first, end) into ascending key order.
    void sort(uint64_t first, uint64_t end) const {
        const auto heap_sort = plimso::bound<plimso::Entry::max_heap_sort>();
        for (uint64_t r = first; r < end; ++r) heap_sort(ids_of(r), keys_of(r), size);
    }
};

// The queries [first, first + count) of one chunk or block.
struct QueryRange {
    uint64_t first;
    uint32_t count;
};

struct SearchPlan {
    uint32_t num_dimensions;

    // The index: centroids, and the searched rows of X grouped by cluster, the cells of cluster
    // k at positions [cluster_offsets[k], cluster_offsets[k + 1]).
    const float* centroids;
    float* centroid_norms;  // call-owned, filled before phase 1
    uint32_t num_clusters;
    const float* X;
    const float* cell_norms;
    const uint32_t* cluster_offsets;
    uint32_t max_cluster_size;

    // The queries (rows of X or of Y) and their squared norms; `computed_query_norms` is the
    // caller's array when the call computes them itself (filvor_cross), else null.
    const float* queries;
    const float* query_norms;
    float* computed_query_norms;
    uint64_t num_queries;

    // Phase 1: the nearest clusters of each query (ids nearest_clusters, keys centroid_distances).
    HeapRows nearest;
    uint32_t chunk_size_bramtel;
    uint32_t cluster_tile_size;
    uint32_t num_chunks;

    // Phase 2: the nearest cells of each query (ids neighbors, keys distances).
    HeapRows neighbors;
    uint32_t chunk_size_search;
    uint32_t num_blocks;

    const float* query_row(uint64_t r) const { return queries + r * num_dimensions; }
    // Queries of chunk or block `index` of `size`: the size, or the rest for the last one.
    QueryRange range_of(uint32_t index, uint32_t size) const {
        const uint64_t first = uint64_t(index) * size;
        return {first, static_cast<uint32_t>(std::min<uint64_t>(size, num_queries - first))};
    }
    // Scratch is sized for the rows a chunk or block can hold, never more than there are queries.
    uint64_t chunk_rows() const { return std::min<uint64_t>(chunk_size_bramtel, num_queries); }
    uint64_t block_rows() const { return std::min<uint64_t>(chunk_size_search, num_queries); }
};

}  // namespace velto::filvor
