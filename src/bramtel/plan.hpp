// The shape of one k-means call: sizes derived from the arguments, the chunks of cells the
// distances are computed over, and the route the work takes (serial with the interpreter lock
// held, or parallel regions with it released). Every step is written once over a Route; the
// serial route is the parallel one with a single part run inline.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/parallel.hpp"

namespace velto::bramtel {

// Where a step's parts run: serially on the calling thread (one part, the lock held), or as a
// region of T >= 1 parts in which every part is processed even when fewer threads are granted.
// A part that fails lets the others finish their shares; the first error is raised after the
// region.
class Route {
 public:
  Route(bool parallel, uint32_t T) : parallel_(parallel), parts_(parallel ? T : 1) {}

  bool parallel() const { return parallel_; }
  uint32_t parts() const { return parts_; }

  template <class Body>
  void each_part(Body&& body) const {
    if (parallel_)
      velto::parallel(parts_, body, OnError::finish_shares);
    else
      body(0u);
  }

  // A static schedule: part p gets items [p*n/T, (p+1)*n/T) and calls body(part, begin, end).
  template <class Body>
  void each_block(uint64_t n, Body&& body) const {
    each_part([&](uint32_t part) { body(part, split_point(n, part, parts_), split_point(n, part + 1, parts_)); });
  }

  // each_block for a step of about `work` multiply-adds: below a region's own cost (a few
  // microseconds, far more on a busy machine) the calling thread does all of it as part 0.
  // Every item is computed by the same code either way, so the bits do not change.
  template <class Body>
  void each_block_of_work(uint64_t n, uint64_t work, Body&& body) const {
    if (work < min_region_work)
      body(0u, uint64_t(0), n);
    else
      each_block(n, body);
  }

  static constexpr uint64_t min_region_work = uint64_t(1) << 18;

 private:
  bool parallel_;
  uint32_t parts_;
};

// Cells [start, start + count) of one chunk.
struct Chunk {
  uint64_t start;
  uint32_t count;
};

struct Plan {
  uint64_t num_cells;
  uint32_t num_clusters;
  uint32_t num_dimensions;
  uint32_t chunk_size;
  uint32_t num_chunks;
  // Clusters per tile of partial distances: one chunk x tile block is at most 1 MiB while
  // chunk_size <= 262144.
  uint32_t cluster_tile_size;
  // Rows a tile or product block can need: a chunk never holds more cells than there are.
  uint32_t chunk_rows;
  Route route;

  // Pre: chunk_size >= 1, 1 <= num_clusters <= num_cells < 2^32.
  // T = min(num_threads, num_chunks); the parallel route is taken when T > 1 or `is_mac`, and
  // there a request of 0 threads means every thread the runtime offers (but never more parts
  // than chunks, and never 0 parts).
  static Plan make(uint64_t num_cells, uint32_t num_clusters, uint32_t num_dimensions, uint32_t chunk_size,
                   bool is_mac, uint32_t num_threads) {
    const auto num_chunks = static_cast<uint32_t>((num_cells + chunk_size - 1) / chunk_size);
    uint64_t tile = 1048576 / (4 * uint64_t(chunk_size));
    tile = std::clamp<uint64_t>(tile, 1, num_clusters);
    uint32_t T = thread_count(num_threads, num_chunks);
    if (is_mac && num_threads == 0) T = thread_count(uint64_t(runtime_threads(0)), num_chunks);
    const bool parallel = T > 1 || is_mac;
    return Plan{num_cells,
                num_clusters,
                num_dimensions,
                chunk_size,
                num_chunks,
                static_cast<uint32_t>(tile),
                static_cast<uint32_t>(std::min<uint64_t>(chunk_size, num_cells)),
                Route(parallel, T)};
  }

  Chunk chunk(uint32_t chunk_index) const {
    const uint64_t start = uint64_t(chunk_index) * chunk_size;
    return {start, static_cast<uint32_t>(std::min<uint64_t>(chunk_size, num_cells - start))};
  }
};

}  // namespace velto::bramtel
