// What both Harmony forms keep for one call: the caller's arrays as matrices, the batch
// statistics, E and O, the ridge solver and W, and the per-cell steps they share.
#pragma once

#include <cstdint>
#include <vector>

#include "harmonize/arguments.hpp"
#include "harmonize/model.hpp"

namespace velto::harmonize {

class HarmonyState {
 public:
    std::vector<uint32_t> cell_order;
    std::vector<float> W;  // [clusters, batches + 1, components]; row `batches` is the intercept

 protected:
    explicit HarmonyState(const HarmonyArguments& a)
        : W(elements({a.num_clusters, a.num_batches + 1ull, a.num_PCs})), a_(a), B_(a.num_batches),
          K_(a.num_clusters), P_(a.num_PCs), stride_(B_ + 1), PCs_(a.pcs()), Z_(a.z()), Y_(a.y()), R_(a.r()),
          Pr_b_(B_), theta_batch_(B_), E_(elements({B_, K_})), O_(E_.size()), diversity_(E_.size()),
          cluster_diversity_penalty_(K_), R_scaled_PCs_(elements({P_, stride_})), ridge_(B_) {}

    // N_b (counted on num_threads), Pr_b and theta_batch.
    void count_batches(uint32_t num_threads) {
        N_b_ = cells_per_batch(a_.batch_labels, a_.num_batches, num_threads);
        batch_weights(N_b_, a_.num_cells, K_, a_.theta, a_.tau, Pr_b_, theta_batch_);
    }

    float diversities() { return diversity_sum(E_, O_, theta_batch_, diversity_, cluster_diversity_penalty_); }

    // d = the dot products of cells [first, first + d.rows) of Z with the centroids.
    void dots(uint64_t first, const Rows& d) const {
        sgemm_rows(Z_.slice(first, d.rows), Y_, d, false, true, 1.0f, 0.0f);
    }

    // The initial assignment exp(-2 (1 - z.y) / sigma) of `cell`, normalised, from its dot
    // products; then each(k, r) for every cluster, and the cell's objective terms.
    template <class Each>
    void assign_initially(uint64_t cell, const float* dot, float& kmeans, float& entropies, Each each) {
        assign_row(R_.row(cell), K_, [&](uint64_t k) { return std::exp((dot[k] - 1.0f) * a_.two_over_sigma); },
                   [&](uint64_t k, float r) {
                       each(k, r);
                       entropies += entropy(r);
                       kmeans += (1.0f - dot[k]) * r;
                   });
    }

    // The k-means and entropy sums of cells [first, first + d.rows) against their dots d.
    void objective_sums(uint64_t first, const Rows& d, float& kmeans, float& entropies) const {
        for (uint64_t i = 0; i < d.rows; ++i) {
            const float* r = R_.row(first + i);
            const float* dot = d.row(i);
            for (uint64_t k = 0; k < K_; ++k) {
                kmeans += (1.0f - dot[k]) * r[k];
                entropies += entropy(r[k]);
            }
        }
    }

    // rhs[d, batch of i] += R[i, k] PCs[i, d] for cells [first, end): R_scaled_PCs' layout.
    void add_weighted_components(uint64_t k, uint64_t first, uint64_t end, float* rhs) const {
        for (uint64_t i = first; i < end; ++i) {
            const float r = R_.row(i)[k], *pcs = PCs_.row(i);
            float* column = rhs + a_.batch_labels[i];
            for (uint64_t d = 0; d < P_; ++d) column[d * stride_] += r * pcs[d];
        }
    }

    void correct_rows(uint64_t first, uint64_t end) {
        correct_cells(first, end, PCs_, Z_, R_, a_.batch_labels.data(), W, B_);
    }

    const HarmonyArguments& a_;
    const uint64_t B_, K_, P_, stride_;
    const Rows PCs_, Z_, Y_, R_;
    std::vector<uint32_t> N_b_;
    std::vector<float> Pr_b_, theta_batch_, E_, O_, diversity_, cluster_diversity_penalty_, R_scaled_PCs_;
    Ridge ridge_;
};

}  // namespace velto::harmonize
