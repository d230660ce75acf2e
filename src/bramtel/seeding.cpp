// Initial centroids: distinct random cells, or k-means|| (scalable k-means++): rounds of
// oversampling that accept each cell with probability proportional to its squared distance
// from the nearest candidate so far, then a weighted k-means++ pass over the candidates.
//
// k-means|| is written once over the plan's route. Every draw is seeded per cell, every
// per-cell, per-chunk and per-candidate value is computed by the one part that owns it, the
// parts' candidate lists are joined in part order (which is ascending cell order), and every
// total is added on the calling thread in index order: the candidates, the centroids and the
// contents of min_distances are the same for every thread count and on both routes.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bramtel/messages.hpp"
#include "bramtel/nearest.hpp"
#include "bramtel/routines.hpp"
#include "bramtel/sums.hpp"
#include "common/truncate.hpp"
#include "plimso/table.hpp"

namespace velto::bramtel {
namespace {

using plimso::bound;
using plimso::Entry;

void copy_row(const float* X, uint64_t cell, float* centroids, uint64_t row, uint32_t D) {
  std::memcpy(centroids + row * D, X + cell * D, sizeof(float) * D);
}

class Barbar {
 public:
  Barbar(const float* X, float* centroids, float* min_distances, const Plan& plan, const BarbarSettings& settings)
      : X_(X), centroids_(centroids), min_distances_(min_distances), plan_(plan), route_(plan.route),
        n_(plan.num_cells), D_(plan.num_dimensions), seed_(settings.seed),
        num_init_iterations_(settings.num_init_iterations),
        l_(static_cast<float>(plan.num_clusters) * settings.oversampling_factor),
        part_lists_(route_.parts()), part_blocks_(route_.parts()), part_weights_(route_.parts()) {}

  void run() {
    sample_candidates();
    reduce_candidates();
  }

 private:
  // Rounds of oversampling until the round counter reaches its limit (0 and 1 count as 2) with
  // at least num_clusters candidates, or every cell is a candidate.
  void sample_candidates() {
    const double reserve = double(num_init_iterations_) * 1.25 * double(l_);
    candidates_.reserve(std::min<uint64_t>(truncate_low32(reserve), n_));
    uint64_t state = bound<Entry::srand>()(seed_ - 1);
    const uint32_t first = bound<Entry::randint>()(static_cast<uint32_t>(n_), &state);
    candidates_.push_back(first);

    norms_.resize(n_);
    route_.each_block(n_, [&](uint32_t, uint64_t begin, uint64_t end) {
      for (uint64_t cell = begin; cell < end; ++cell) {
        norms_[cell] = squared_norm(X_ + cell * D_, D_);
        min_distances_[cell] = squared_distance(X_ + cell * D_, X_ + uint64_t(first) * D_, D_);
      }
    });
    float total = ordered_sum(min_distances_, n_);
    if (total == 0.0f || std::isnan(total))
      throw std::invalid_argument("all cells have the same principal component loadings");

    sample(l_ / total, 0);
    nearest_.assign(n_, 0);
    for (uint64_t k = 1; k < candidates_.size(); ++k) nearest_[candidates_[k]] = static_cast<uint32_t>(k);
    chunk_totals_.resize(plan_.num_chunks);
    uint64_t start = 1, num_new = candidates_.size() - 1;
    const uint32_t round_limit = std::max(num_init_iterations_, 2u);
    for (uint32_t round = 1;; ) {
      if (num_new > 0) total = update_distances(start, num_new);
      // A zero total gives an infinite t, at which no cell is accepted.
      const float t = l_ / total;
      start = candidates_.size();
      sample(t, round);
      num_new = candidates_.size() - start;
      for (uint64_t k = start; k < candidates_.size(); ++k) nearest_[candidates_[k]] = static_cast<uint32_t>(k);
      poll_interrupts();
      const uint64_t count = candidates_.size();
      // No cell off the candidates can ever be accepted again: with too few candidates that
      // is a failure, with enough the rounds are over. Infinite or negative totals (squares
      // beyond float32) are as hopeless as a zero one.
      if (num_new == 0 && !(total > 0.0f && total <= FLT_MAX)) {
        if (count < plan_.num_clusters) too_many_clusters(plan_.num_clusters, "cells with distinct principal component loadings");
        return;
      }
      ++round;
      if ((round >= round_limit && count >= plan_.num_clusters) || count >= n_) return;
    }
  }

  // One sampling round: cell i is accepted when u <= min_distances[i] * t, with u its uniform
  // draw from srand(seed + i) in round 0 and srand(seed + (i * round mod 2^32)) later. Each
  // part samples its static share of cells into its own list; the lists are joined in order.
  void sample(float t, uint32_t round) {
    const uint32_t parts = route_.parts();
    route_.each_block(n_, [&](uint32_t part, uint64_t begin, uint64_t end) {
      std::vector<uint32_t>& accepted = part_lists_[part];
      accepted.clear();
      if (round == 0)
        accepted.reserve(std::min<uint64_t>(truncate_low32(double(l_ * 1.25f) / parts), end - begin));
      for (uint64_t cell = begin; cell < end; ++cell) {
        const auto i = static_cast<uint32_t>(cell);
        uint64_t state = bound<Entry::srand>()(round == 0 ? seed_ + cell : seed_ + uint32_t(i * round));
        const float u = bound<Entry::random_uniform>()(&state);
        if (u <= min_distances_[cell] * t) {
          accepted.push_back(i);
          min_distances_[cell] = 0.0f;
        }
      }
    });
    for (const auto& accepted : part_lists_) candidates_.insert(candidates_.end(), accepted.begin(), accepted.end());
  }

  // Distances of every cell to its nearest candidate, updated with the num_new candidates from
  // position `start` on: one BLAS product per chunk against all of them, |c|^2 - 2 x.c with the
  // norms pre-filled, compared without the cell's own norm and stored with it added back.
  // Ties keep the current candidate, and among new ones the lowest number. Returns the total.
  // A round can be long (the rounds' polls come between them): the chunks poll when one is due.
  float update_distances(uint64_t start, uint64_t num_new) {
    new_rows_.resize(num_new * D_);
    new_norms_.resize(num_new);
    route_.each_block_of_work(num_new, num_new * D_, [&](uint32_t, uint64_t begin, uint64_t end) {
      for (uint64_t k = begin; k < end; ++k) {
        copy_row(X_, candidates_[start + k], new_rows_.data(), k, D_);
        new_norms_[k] = norms_[candidates_[start + k]];
      }
    });
    const auto m = static_cast<int>(num_new);
    const auto D = static_cast<int>(D_);
    route_.each_block(plan_.num_chunks, [&](uint32_t part, uint64_t begin, uint64_t end) {
      std::vector<float>& block = part_blocks_[part];
      block.resize(num_new * plan_.chunk_rows);
      for (uint64_t chunk_index = begin; chunk_index < end; ++chunk_index) {
        const Chunk chunk = plan_.chunk(static_cast<uint32_t>(chunk_index));
        for (uint32_t j = 0; j < chunk.count; ++j)
          std::memcpy(block.data() + j * num_new, new_norms_.data(), sizeof(float) * num_new);
        bound<Entry::sgemm>()('T', 'N', m, static_cast<int>(chunk.count), D, -2.0f, new_rows_.data(), D,
                              X_ + chunk.start * D_, D, 1.0f, block.data(), m);
        float chunk_total = 0.0f;
        for (uint32_t j = 0; j < chunk.count; ++j) {
          const uint64_t cell = chunk.start + j;
          const float* row = block.data() + j * num_new;
          float best = min_distances_[cell] - norms_[cell];
          if (const int64_t k = first_below(row, num_new, best); k >= 0) {
            best = row[k];
            nearest_[cell] = static_cast<uint32_t>(start + k);
          }
          min_distances_[cell] = best + norms_[cell];
          chunk_total += min_distances_[cell];
        }
        chunk_totals_[chunk_index] = chunk_total;
        poll_interrupts_when_due();
      }
    });
    return ordered_sum(chunk_totals_.data(), plan_.num_chunks);
  }

  // Weighted k-means++ over the candidates, each weighted by the cells nearest to it: one short
  // region per centroid, so the loop polls (at most once a poll period) before each.
  void reduce_candidates() {
    const uint64_t count = candidates_.size();
    const std::vector<uint32_t>& weights = candidate_weights();
    uint64_t state = bound<Entry::srand>()(seed_ - 2);
    const uint32_t first = bound<Entry::randint>()(static_cast<uint32_t>(count), &state);
    copy_row(X_, candidates_[first], centroids_, 0, D_);
    const uint32_t K = plan_.num_clusters;
    if (K == 1) return;

    // D[m] = weight(m) x (squared distance of candidate m to its nearest centroid so far). One
    // update per centroid: a few thousand candidates are done inline rather than in K regions.
    std::vector<float> weighted(count);
    auto update = [&](const float* centroid, bool first_centroid) {
      route_.each_block_of_work(count, count * D_, [&](uint32_t, uint64_t begin, uint64_t end) {
        for (uint64_t m = begin; m < end; ++m) {
          const float v =
              static_cast<float>(weights[m]) * squared_distance(X_ + uint64_t(candidates_[m]) * D_, centroid, D_);
          if (first_centroid || v < weighted[m]) weighted[m] = v;
        }
      });
      return ordered_sum(weighted.data(), count);
    };
    float S = update(X_ + uint64_t(candidates_[first]) * D_, true);
    for (uint32_t j = 1; j < K; ++j) {
      poll_interrupts_when_due();
      float u = bound<Entry::random_uniform>()(&state);
      const float inverse = 1.0f / S;
      uint64_t chosen = count - 1;
      for (uint64_t m = 0; m < count; ++m) {
        u = u - inverse * weighted[m];
        if (u < 0.0f) {
          chosen = m;
          break;
        }
      }
      weighted[chosen] = 0.0f;
      copy_row(X_, candidates_[chosen], centroids_, j, D_);
      if (j == K - 1) return;
      S = update(centroids_ + uint64_t(j) * D_, false);
    }
  }

  // Cells per candidate by the nearest-candidate map: part p counts cells [p*cpt, (p+1)*cpt)
  // into its own buffer; the last part's buffer is the result, the others are added to it.
  const std::vector<uint32_t>& candidate_weights() {
    const uint64_t count = candidates_.size();
    const uint32_t parts = route_.parts();
    const uint64_t cells_per_part = (n_ - 1 + parts) / parts;
    route_.each_part([&](uint32_t part) {
      std::vector<uint32_t>& weights = part_weights_[part];
      weights.assign(count, 0);
      const uint64_t end = std::min(n_, (part + 1) * cells_per_part);
      for (uint64_t cell = part * cells_per_part; cell < end; ++cell) ++weights[nearest_[cell]];
    });
    std::vector<uint32_t>& total = part_weights_[parts - 1];
    for (uint32_t part = 0; part + 1 < parts; ++part)
      for (uint64_t m = 0; m < count; ++m) total[m] += part_weights_[part][m];
    return total;
  }

  const float* X_;
  float* centroids_;
  float* min_distances_;
  const Plan& plan_;
  const Route& route_;
  const uint64_t n_;
  const uint32_t D_;
  const uint64_t seed_;
  const uint32_t num_init_iterations_;
  const float l_;
  // Cell numbers in the order of acceptance; a cell's position is its candidate number.
  std::vector<uint32_t> candidates_;
  std::vector<float> norms_;
  std::vector<uint32_t> nearest_;
  std::vector<float> chunk_totals_;
  std::vector<float> new_rows_, new_norms_;
  std::vector<std::vector<uint32_t>> part_lists_;
  std::vector<std::vector<float>> part_blocks_;
  std::vector<std::vector<uint32_t>> part_weights_;
};

}  // namespace

void bramtel_random_init(const float* X, float* centroids, const Plan& plan, uint64_t seed) {
  as_routine("bramtel_random_init", [&] {
    uint64_t state = bound<Entry::srand>()(seed);
    std::vector<uint64_t> used((plan.num_cells + 63) / 64, 0);
    for (uint32_t j = 0; j < plan.num_clusters; ++j) {
      uint32_t cell;
      do cell = bound<Entry::randint>()(static_cast<uint32_t>(plan.num_cells), &state);
      while (used[cell / 64] >> (cell % 64) & 1);
      used[cell / 64] |= uint64_t(1) << (cell % 64);
      copy_row(X, cell, centroids, j, plan.num_dimensions);
    }
  });
}

void bramtel_barbar_init(const float* X, float* centroids, float* min_distances, const Plan& plan,
                         const BarbarSettings& settings) {
  as_routine(plan.route.parallel() ? "bramtel_barbar_init_parallel" : "bramtel_barbar_init",
             [&] { Barbar(X, centroids, min_distances, plan, settings).run(); });
}

}  // namespace velto::bramtel
