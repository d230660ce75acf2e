// Python binding of `bramtel`: k-means of the rows of X (random or k-means|| start, Lloyd
// iterations with empty-cluster relocation, a final assignment). Every relation between the
// arguments is checked here, before anything is written; the routines then trust them.
#include <cstdint>
#include <limits>
#include <optional>

#include "bramtel/messages.hpp"
#include "bramtel/routines.hpp"
#include "common/checks.hpp"
#include "common/module.hpp"
#include "common/parallel.hpp"
#include "plimso/single_threaded_blas.hpp"

namespace velto::bramtel {
namespace {

PyObject* bramtel(Call& call) {
  const auto X = call.input_or_empty<float, 2, Layout::c_contiguous>(0);
  const auto cluster_labels = call.output_or_empty<uint32_t>(1);
  const auto centroids = call.output_or_empty<float, 2, Layout::c_contiguous>(2);
  const auto centroids_new = call.output_or_empty<float, 2, Layout::c_contiguous>(3);
  const auto num_cells_per_cluster = call.output_or_empty<uint32_t>(4);
  const auto min_distances = call.output_or_empty<float>(5);
  const auto cell_norms = call.output_or_empty<float>(6);
  const bool bramtel_barbar = call.flag(7);
  const auto num_init_iterations = call.scalar<uint32_t>(8);
  const auto num_bramtel_iterations = call.scalar<uint32_t>(9);
  const auto tolerance = call.scalar<float>(10);
  const auto oversampling_factor = call.scalar<float>(11);
  const auto chunk_size = call.scalar<uint32_t>(12);
  const auto seed = call.scalar<uint64_t>(13);
  const bool is_mac = call.flag(14);
  const auto num_threads = call.scalar<uint32_t>(15);

  const auto num_cells = static_cast<uint64_t>(X.rows());
  const auto num_clusters = static_cast<uint64_t>(centroids.rows());
  const auto num_dimensions = static_cast<uint64_t>(centroids.cols());
  require::positive("chunk_size", chunk_size);
  require::positive("num_clusters", num_clusters);
  if (num_clusters > num_cells)
    too_many_clusters(num_clusters, "cells (" + with_thousands(num_cells) + ")");
  // NaN is not above 0 either: no cell would ever be accepted.
  if (bramtel_barbar && !(oversampling_factor > 0.0f))
    raise_value_error("oversampling_factor must be greater than 0");
  // Cell numbers are 32-bit, and BLAS takes the dimension as an int.
  require::at_most("X", num_cells, std::numeric_limits<uint32_t>::max(), "4294967295 rows");
  require::at_most("centroids", num_dimensions, std::numeric_limits<int>::max(), "2147483647 columns");
  require::shape("X", X, num_cells, num_dimensions);
  require::shape("centroids_new", centroids_new, num_clusters, num_dimensions);
  require::equal("cluster_labels", cluster_labels.size(), num_cells, "the number of cells");
  require::equal("num_cells_per_cluster", num_cells_per_cluster.size(), num_clusters, "the number of clusters");
  require::equal("min_distances", min_distances.size(), num_cells, "the number of cells");
  require::empty_or_equal("cell_norms", cell_norms.size(), num_cells, "the number of cells");

  const Plan plan = Plan::make(num_cells, static_cast<uint32_t>(num_clusters), static_cast<uint32_t>(num_dimensions),
                               chunk_size, is_mac, num_threads);
  // Held at one thread while the routes call BLAS on every part (and on the serial route, where
  // one thread is what was asked for).
  SingleThreadedBlas pin;
  // The parallel route runs with the lock released throughout; its polls take it.
  std::optional<WithoutLock> unlocked;
  if (plan.route.parallel()) unlocked.emplace();

  if (bramtel_barbar)
    bramtel_barbar_init(X.data(), centroids.data(), min_distances.data(), plan,
                        {num_init_iterations, oversampling_factor, seed});
  else
    bramtel_random_init(X.data(), centroids.data(), plan, seed);

  const Arrays arrays{X.data(),
                      cluster_labels.data(),
                      centroids.data(),
                      centroids_new.data(),
                      num_cells_per_cluster.data(),
                      min_distances.data(),
                      cell_norms.empty() ? nullptr : cell_norms.data()};
  const uint32_t iterations = run_lloyd(plan, arrays, num_bramtel_iterations, tolerance);
  unlocked.reset();
  return PyLong_FromUnsignedLong(iterations);
}

}  // namespace

void add_bramtel(ModuleBuilder& m) {
  m.add("bramtel",
        {"X", "cluster_labels", "centroids", "centroids_new", "num_cells_per_cluster", "min_distances", "cell_norms",
         "bramtel_barbar", "num_init_iterations", "num_bramtel_iterations", "tolerance", "oversampling_factor",
         "chunk_size", "seed", "is_mac", "num_threads"},
        bramtel);
}

}  // namespace velto::bramtel
