// The internal routines of the k-means call, as the driver calls them. Each raises its failures
// as C++ exceptions (ValueError texts as std::invalid_argument), so that the parallel route can
// run them with the interpreter lock released.
#pragma once

#include <cstdint>
#include <string>

#include "bramtel/lloyd.hpp"
#include "bramtel/plan.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"

namespace velto::bramtel {

// Runs body() as the internal routine `routine`: an exception leaving it carries the traceback
// entry "velto.<level>.bramtel.<routine>" below the driver's own.
template <class Body>
void as_routine(const char* routine, Body&& body) {
  static const std::string module = level_package() + "bramtel";
  traced((module + "." + routine).c_str(), module.c_str(), body);
}

// Rows of `centroids`: num_clusters distinct cells drawn uniformly with one PCG32 state from
// `seed` (a repeated draw is drawn again from the same state). Pre: num_clusters <= num_cells.
void bramtel_random_init(const float* X, float* centroids, const Plan& plan, uint64_t seed);

// k-means|| seeding on the plan's route; `min_distances` is its scratch.
struct BarbarSettings {
  uint32_t num_init_iterations;
  float oversampling_factor;
  uint64_t seed;
};
void bramtel_barbar_init(const float* X, float* centroids, float* min_distances, const Plan& plan,
                         const BarbarSettings& settings);

// Lloyd iterations from the centroids in `arrays.centroids`, then the final assignment; returns
// the number of iterations (the final centroids are in the array passed as `centroids` when it
// is even, in `centroids_new` when it is odd).
uint32_t run_lloyd(const Plan& plan, const Arrays& arrays, uint32_t num_bramtel_iterations, float tolerance);

}  // namespace velto::bramtel
