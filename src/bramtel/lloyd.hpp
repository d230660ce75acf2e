// The kernels of one Lloyd iteration, each written once and run by both routes: the
// assignment of a chunk of cells to their nearest centroids, the chunk's coordinate sums per
// cluster, the reduction of those sums over chunks, and the scaling of sums to means. The
// centroid sums are formed per chunk and then added in chunk order, so they do not depend on
// which part processed which chunk.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <vector>

#include "bramtel/nearest.hpp"
#include "bramtel/plan.hpp"
#include "bramtel/sums.hpp"
#include "plimso/table.hpp"

namespace velto::bramtel {

// The caller's arrays of one call. `centroids` and `centroids_new` are the two centroid arrays
// in their current roles; `cell_norms` is null when no norms are stored.
struct Arrays {
  const float* X;
  uint32_t* cluster_labels;
  float* centroids;
  float* centroids_new;
  uint32_t* num_cells_per_cluster;
  float* min_distances;
  float* cell_norms;
};

// Labels and partial squared distances of one chunk's cells against every centroid.
// In:  X[num_cells x D], centroids[K x D], centroid_norms[K], the chunk's incoming labels.
// Out: cluster_labels and min_distances of the chunk: the nearest centroid c by
//      |c|^2 - 2 x.c (the cell's own norm is constant per cell and left out).
// Scratch: tile, chunk.count x cluster_tile_size; each tile of clusters is one BLAS product.
// Ties go to the lowest cluster number, within a tile and across tiles. A cell none of whose
// distances is below FLT_MAX (non-finite coordinates) keeps its incoming label, or gets 0 when
// that label names no cluster, so that later steps may index by every label.
// Cost: chunk.count x K x D multiply-adds.
inline void assign_chunk(const Plan& plan, const Arrays& a, const float* centroid_norms, Chunk chunk, float* tile) {
  const uint32_t K = plan.num_clusters, D = plan.num_dimensions, stride = plan.cluster_tile_size;
  uint32_t* labels = a.cluster_labels + chunk.start;
  float* distances = a.min_distances + chunk.start;
  std::fill(distances, distances + chunk.count, FLT_MAX);
  for (uint32_t i = 0; i < chunk.count; ++i)
    if (labels[i] >= K) labels[i] = 0;
  const float* cells = a.X + chunk.start * D;
  for (uint64_t tile_start = 0; tile_start < K; tile_start += stride) {
    const auto width = static_cast<uint32_t>(std::min<uint64_t>(stride, K - tile_start));
    plimso::bound<plimso::Entry::partial_distances>()(cells, a.centroids + tile_start * D, centroid_norms + tile_start,
                                                      tile, chunk.count, width, stride, D);
    for (uint32_t i = 0; i < chunk.count; ++i) {
      const float* row = tile + uint64_t(i) * stride;
      const int64_t j = first_below(row, width, distances[i]);
      if (j < 0) continue;
      distances[i] = row[j];
      labels[i] = static_cast<uint32_t>(tile_start + j);
    }
  }
}

// Counts the chunk's cells per cluster into `counts` (which the caller zeroed).
inline void count_chunk(const Arrays& a, Chunk chunk, uint32_t* counts) {
  for (uint64_t cell = chunk.start; cell < chunk.start + chunk.count; ++cell) ++counts[a.cluster_labels[cell]];
}

// The chunk's coordinate sums per cluster, and its counts.
// Out: slab[K x D] = the sum of the rows of the chunk's cells of each cluster, the cells added
//      in ascending order; counts[c] += the chunk's cells of cluster c.
inline void sum_chunk(const Plan& plan, const Arrays& a, Chunk chunk, float* slab, uint32_t* counts) {
  const uint32_t D = plan.num_dimensions;
  std::fill(slab, slab + uint64_t(plan.num_clusters) * D, 0.0f);
  for (uint64_t cell = chunk.start; cell < chunk.start + chunk.count; ++cell) {
    const uint32_t c = a.cluster_labels[cell];
    ++counts[c];
    const float* x = a.X + cell * D;
    float* sum = slab + uint64_t(c) * D;
    for (uint32_t k = 0; k < D; ++k) sum[k] += x[k];
  }
}

// Cell counts of clusters [begin, end) over the parts' count arrays, in part order.
inline void reduce_counts(uint64_t begin, uint64_t end, const std::vector<std::vector<uint32_t>>& part_counts,
                          uint32_t* num_cells_per_cluster) {
  for (uint64_t c = begin; c < end; ++c) {
    uint32_t total = 0;
    for (const auto& counts : part_counts) total += counts[c];
    num_cells_per_cluster[c] = total;
  }
}

// Coordinate sums of clusters [begin, end): row c of centroids_new = 0 + slab_0[c] + slab_1[c]
// + ... over the chunks in ascending order.
inline void reduce_sums(const Plan& plan, uint64_t begin, uint64_t end, const float* chunk_sums, float* centroids_new) {
  const uint32_t D = plan.num_dimensions;
  const uint64_t slab = uint64_t(plan.num_clusters) * D;
  for (uint64_t c = begin; c < end; ++c) {
    float* row = centroids_new + c * D;
    std::fill(row, row + D, 0.0f);
    for (uint64_t chunk = 0; chunk < plan.num_chunks; ++chunk) {
      const float* sum = chunk_sums + chunk * slab + c * D;
      for (uint32_t k = 0; k < D; ++k) row[k] += sum[k];
    }
  }
}

// Means of clusters [begin, end): each row times float(1.0 / count), the factor rounded once
// from double. Rows of empty clusters are left as they are.
inline void scale_sums(const Plan& plan, uint64_t begin, uint64_t end, const uint32_t* num_cells_per_cluster,
                       float* centroids_new) {
  const uint32_t D = plan.num_dimensions;
  for (uint64_t c = begin; c < end; ++c) {
    if (num_cells_per_cluster[c] == 0) continue;
    const auto factor = static_cast<float>(1.0 / num_cells_per_cluster[c]);
    float* row = centroids_new + c * D;
    for (uint32_t k = 0; k < D; ++k) row[k] *= factor;
  }
}

// Squared norms of rows [begin, end) of a row-major matrix with D columns.
inline void row_norms(const float* rows, uint32_t D, uint64_t begin, uint64_t end, float* norms) {
  for (uint64_t r = begin; r < end; ++r) norms[r] = squared_norm(rows + r * D, D);
}

}  // namespace velto::bramtel
