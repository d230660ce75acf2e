// Refilling the clusters that an assignment left empty: each gets one of the cells farthest
// from their own centroid, the farthest cell going to the lowest-numbered empty cluster. It
// works on the sums and counts before they become means, so the moved cell leaves its old
// cluster's sum and count and becomes the only member of the empty one; labels are not changed
// (the next assignment labels every cell afresh).
#pragma once

#include <cfloat>
#include <cstdint>
#include <vector>

#include "bramtel/lloyd.hpp"
#include "bramtel/sums.hpp"
#include "plimso/table.hpp"

namespace velto::bramtel {

// In:  X, cluster_labels (all below K), centroids (of the assignment that gave the labels).
// Out: centroids_new (sums) and num_cells_per_cluster, changed only when every empty cluster
//      is refilled.
// Returns 0 when every empty cluster was refilled (or none was empty), else the number of empty
// clusters: every cell lies on its centroid (the largest distance is 0 or NaN), or fewer cells
// than empty clusters have a distance that is not NaN. Allocation failure throws bad_alloc.
// Cost: nothing without an empty cluster; else num_cells x D + num_cells x log(num_empty).
inline uint32_t relocate_empty_clusters(const Plan& plan, const Arrays& a) {
  const uint32_t K = plan.num_clusters, D = plan.num_dimensions;
  std::vector<uint32_t> empty_clusters;
  for (uint32_t c = 0; c < K; ++c)
    if (a.num_cells_per_cluster[c] == 0) empty_clusters.push_back(c);
  const auto num_empty = static_cast<uint32_t>(empty_clusters.size());
  if (num_empty == 0) return 0;

  // A min-heap of the num_empty largest distances seen. A NaN distance never enters; among
  // equal distances at the border the lower cell numbers stay.
  constexpr float unfilled = -FLT_MAX;
  std::vector<uint32_t> farthest_cells(num_empty, 0);
  std::vector<float> farthest_distances(num_empty, unfilled);
  const auto replace_top = plimso::bound<plimso::Entry::min_heap_replace_top>();
  for (uint64_t cell = 0; cell < plan.num_cells; ++cell) {
    const float* centroid = a.centroids + uint64_t(a.cluster_labels[cell]) * D;
    const float e = squared_distance(a.X + cell * D, centroid, D);
    if (e > farthest_distances[0])
      replace_top(farthest_cells.data(), farthest_distances.data(), static_cast<uint32_t>(cell), e, num_empty);
  }
  // Largest distance first.
  plimso::bound<plimso::Entry::min_heap_sort>()(farthest_cells.data(), farthest_distances.data(), num_empty);
  if (!(farthest_distances[0] > 0.0f) || farthest_distances[num_empty - 1] == unfilled) return num_empty;

  for (uint32_t k = 0; k < num_empty; ++k) {
    const uint32_t cell = farthest_cells[k];
    const uint32_t old_cluster = a.cluster_labels[cell], new_cluster = empty_clusters[k];
    const float* x = a.X + uint64_t(cell) * D;
    float* old_sum = a.centroids_new + uint64_t(old_cluster) * D;
    float* new_sum = a.centroids_new + uint64_t(new_cluster) * D;
    for (uint32_t d = 0; d < D; ++d) {
      old_sum[d] = old_sum[d] - x[d];
      new_sum[d] = x[d];
    }
    --a.num_cells_per_cluster[old_cluster];
    ++a.num_cells_per_cluster[new_cluster];
  }
  return 0;
}

}  // namespace velto::bramtel
