// Lloyd's iterations from the initial centroids to the final assignment. Both routes run the
// same sequence of steps over a Route: serially, one part with the lock held; in parallel, one
// region per step, the lock released by the caller and taken only for the interrupt polls. The
// results are therefore the same bits for every thread count and on both routes.
#include "bramtel/routines.hpp"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bramtel/messages.hpp"
#include "bramtel/relocation.hpp"

namespace velto::bramtel {
namespace {

// Chunks whose number leaves this remainder by 128 are followed by a poll on the serial route.
constexpr uint32_t poll_mask = 127;

class Lloyd {
 public:
  Lloyd(const Plan& plan, const Arrays& arrays)
      : plan_(plan),
        a_(arrays),
        centroid_norms_(plan.num_clusters),
        part_tiles_(plan.route.parts()),
        part_counts_(plan.route.parts()) {
    const uint64_t slab = uint64_t(plan.num_clusters) * plan.num_dimensions;
    if (slab == 0) throw std::invalid_argument("centroids must have at least one column");
    chunk_sums_ = std::make_unique_for_overwrite<float[]>(slab * plan.num_chunks);
  }

  // Runs the iterations and the final assignment; returns the number of iterations.
  uint32_t run(uint32_t num_bramtel_iterations, float tolerance) {
    const float sum_of_squared_norms = cell_norms();
    uint32_t iteration = 0;
    float old_total_min_distance = 0.0f;
    compute_centroid_norms();
    for (;;) {
      assign(/*with_sums=*/true);
      plan_.route.each_block(plan_.num_clusters, [&](uint32_t, uint64_t begin, uint64_t end) {
        reduce_counts(begin, end, part_counts_, a_.num_cells_per_cluster);
        reduce_sums(plan_, begin, end, chunk_sums_.get(), a_.centroids_new);
      });
      relocate();
      // The means, and in the same region the norms the next assignment reads (of the same rows).
      plan_.route.each_block(plan_.num_clusters, [&](uint32_t, uint64_t begin, uint64_t end) {
        scale_sums(plan_, begin, end, a_.num_cells_per_cluster, a_.centroids_new);
        row_norms(a_.centroids_new, plan_.num_dimensions, begin, end, centroid_norms_.data());
      });
      std::swap(a_.centroids, a_.centroids_new);
      poll_interrupts();
      if (++iteration == num_bramtel_iterations) break;
      // The objective of this iteration's assignment (made against the centroids before it).
      const float total_min_distance = ordered_sum(a_.min_distances, plan_.num_cells, sum_of_squared_norms);
      if (iteration >= 2) {
        if (old_total_min_distance * tolerance > old_total_min_distance - total_min_distance) break;
        // Without an iteration limit an objective that does not fall ends the loop too: a
        // tolerance of 0 (or an objective of 0, every cell on a centroid) would never stop it.
        if (num_bramtel_iterations == 0 && !(total_min_distance < old_total_min_distance)) break;
      }
      old_total_min_distance = total_min_distance;
    }
    assign(/*with_sums=*/false);
    plan_.route.each_block(plan_.num_clusters, [&](uint32_t, uint64_t begin, uint64_t end) {
      reduce_counts(begin, end, part_counts_, a_.num_cells_per_cluster);
    });
    return iteration;
  }

 private:
  // Stores the cells' squared norms when asked to and returns their float32 sum in cell order.
  float cell_norms() {
    const uint32_t D = plan_.num_dimensions;
    if (a_.cell_norms) {
      plan_.route.each_block(plan_.num_cells, [&](uint32_t, uint64_t begin, uint64_t end) {
        row_norms(a_.X, D, begin, end, a_.cell_norms);
      });
      return ordered_sum(a_.cell_norms, plan_.num_cells);
    }
    float sum = 0.0f;
    for (uint64_t cell = 0; cell < plan_.num_cells; ++cell) sum += squared_norm(a_.X + cell * D, D);
    return sum;
  }

  void compute_centroid_norms() {
    plan_.route.each_block(plan_.num_clusters, [&](uint32_t, uint64_t begin, uint64_t end) {
      row_norms(a_.centroids, plan_.num_dimensions, begin, end, centroid_norms_.data());
    });
  }

  // One chunk pass: every part sizes its own tile and counts at its first pass (so that the
  // reductions find T count arrays even for parts without chunks) and zeroes its counts at
  // every later one. With sums, the serial route polls every 128 chunks; on the parallel route
  // the calling thread polls once a poll period has passed and a Ctrl-C stops every part at
  // its next chunk (an iteration may be long, and the driver polls only between them).
  void assign(bool with_sums) {
    const bool parallel = plan_.route.parallel();
    const bool poll_chunks = with_sums && !parallel;
    plan_.route.each_block(plan_.num_chunks, [&](uint32_t part, uint64_t begin, uint64_t end) {
      std::vector<float>& tile = part_tiles_[part];
      std::vector<uint32_t>& counts = part_counts_[part];
      if (tile.empty()) {
        counts.assign(plan_.num_clusters, 0);
        tile.resize(uint64_t(plan_.chunk_rows) * plan_.cluster_tile_size);
      } else {
        std::fill(counts.begin(), counts.end(), 0u);
      }
      const uint64_t slab = uint64_t(plan_.num_clusters) * plan_.num_dimensions;
      for (uint64_t chunk_index = begin; chunk_index < end; ++chunk_index) {
        const Chunk chunk = plan_.chunk(static_cast<uint32_t>(chunk_index));
        assign_chunk(plan_, a_, centroid_norms_.data(), chunk, tile.data());
        if (!with_sums) {
          count_chunk(a_, chunk, counts.data());
          continue;
        }
        sum_chunk(plan_, a_, chunk, chunk_sums_.get() + chunk_index * slab, counts.data());
        if (poll_chunks && (chunk_index & poll_mask) == poll_mask) poll_interrupts();
        else if (parallel) poll_interrupts_when_due();
      }
    });
  }

  void relocate() {
    as_routine(plan_.route.parallel() ? "relocate_empty_clusters_parallel" : "relocate_empty_clusters", [&] {
      const uint32_t unfilled = relocate_empty_clusters(plan_, a_);
      if (unfilled != 0)
        too_many_clusters(plan_.num_clusters, "cells with distinct principal component loadings (" +
                                                  with_thousands(plan_.num_clusters - unfilled) + ")");
    });
  }

  const Plan& plan_;
  Arrays a_;
  std::vector<float> centroid_norms_;
  // num_chunks slabs of K x D coordinate sums: the price of sums independent of the thread count.
  std::unique_ptr<float[]> chunk_sums_;
  std::vector<std::vector<float>> part_tiles_;
  std::vector<std::vector<uint32_t>> part_counts_;
};

}  // namespace

uint32_t run_lloyd(const Plan& plan, const Arrays& arrays, uint32_t num_bramtel_iterations, float tolerance) {
  return Lloyd(plan, arrays).run(num_bramtel_iterations, tolerance);
}

}  // namespace velto::bramtel
