// What both Harmony forms keep for one call: the caller's arrays as matrices, the batch
// statistics, E and O, the ridge solver and W, and the per-cell steps they share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "harmonize/arguments.hpp"
#include "harmonize/model.hpp"

namespace velto::harmonize {

// The cells in storage order: position p is cell p.
inline constexpr auto in_storage_order = [](uint64_t p) { return p; };

class HarmonyState {
 public:
    std::vector<uint32_t> cell_order;
    // [clusters, batches + 1, components], row `batches` the intercept; then correction_slack zeros.
    std::vector<float> W;

 protected:
    explicit HarmonyState(const HarmonyArguments& a)
        : W(elements({a.num_clusters, a.num_batches + 1ull, a.num_PCs}) + correction_slack), a_(a),
          B_(a.num_batches), K_(a.num_clusters), P_(a.num_PCs), stride_(B_ + 1), sums_step_(vector_padded(P_)),
          PCs_(a.pcs()), Z_(a.z()), Y_(a.y()), R_(a.r()),
          Pr_b_(B_), theta_batch_(B_), E_(elements({B_, K_})), O_(E_.size()), diversity_(E_.size()),
          cluster_diversity_penalty_(K_) {}

    // The ridge solver and right-hand side of one cluster at a time (one per thread).
    struct ClusterFit {
        Ridge ridge;
        cache_line_vector<float> R_scaled_PCs;  // [components, batches + 1]
        ClusterFit(uint64_t num_batches, uint64_t num_PCs)
            : ridge(num_batches), R_scaled_PCs(elements({num_PCs, num_batches + 1})) {}
    };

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
    // products; then each(k, r) for every cluster, and the cell's objective terms. The
    // exponentials and the logarithms go a row at a time, through `scratch` (num_clusters floats).
    template <class Each>
    void assign_initially(uint64_t cell, const float* dot, float* scratch, float& kmeans, float& entropies, Each each) {
        float* r = R_.row(cell);
        for (uint64_t k = 0; k < K_; ++k) scratch[k] = (dot[k] - 1.0f) * a_.two_over_sigma;
        assign_rows<1>(&r, 1, K_, [&](uint64_t, float* row) { exp_row(scratch, row, K_); },
                       [&](uint64_t, uint64_t k, float value) {
                           each(k, value);
                           kmeans += (1.0f - dot[k]) * value;
                       });
        log_row(r, scratch, K_);
        for (uint64_t k = 0; k < K_; ++k) entropies += entropy(r[k], scratch[k]);
    }

    // The k-means and entropy sums of `count` chunks (at most `group`) side by side: chunk j's
    // cells [first[j], first[j] + d[j].rows) against their dots d[j], into kmeans[j] and
    // entropies[j]. Each sum adds its own chunk's terms in cell and cluster order; the chunks
    // only take turns, so that their chains of additions overlap (one chain waits on each
    // addition). The sums run in locals, written back once: through the references every term
    // would be a store that R's rows may alias, and a line that neighbouring chunks' threads
    // share. A row's logarithms are formed all at once (exact_rows.hpp) before its terms.
    template <uint64_t group>
    void objective_sums(const uint64_t* first, const Rows* d, uint64_t count, float* kmeans, float* entropies) const {
        float kmeans_sum[group], entropy_sum[group];
        const float *r[group], *dot[group];
        std::vector<float> logs(group * K_);
        uint64_t together = count == group ? d[0].rows : 0;
        for (uint64_t j = 0; j < count; ++j) {
            kmeans_sum[j] = kmeans[j], entropy_sum[j] = entropies[j];
            together = std::min(together, d[j].rows);
        }
        const auto row = [&](uint64_t j, uint64_t i) {
            r[j] = R_.row(first[j] + i), dot[j] = d[j].row(i);
            log_row(r[j], &logs[j * K_], K_);
        };
        const auto add = [&](uint64_t j, uint64_t k) {
            kmeans_sum[j] += (1.0f - dot[j][k]) * r[j][k];
            entropy_sum[j] += entropy(r[j][k], logs[j * K_ + k]);
        };
        for (uint64_t i = 0; i < together; ++i) {
            for (uint64_t j = 0; j < group; ++j) row(j, i);
            for (uint64_t k = 0; k < K_; ++k)
                for (uint64_t j = 0; j < group; ++j) add(j, k);
        }
        for (uint64_t j = 0; j < count; ++j)
            for (uint64_t i = together; i < d[j].rows; ++i) {
                row(j, i);
                for (uint64_t k = 0; k < K_; ++k) add(j, k);
            }
        for (uint64_t j = 0; j < count; ++j) kmeans[j] = kmeans_sum[j], entropies[j] = entropy_sum[j];
    }

    // sums[b, k, d] += R[i, k] PCs[i, d] for the cells i = cell(p), p in [first, end), b the
    // batch of i, the components at stride sums_step_. Every element sums the cells of its
    // batch in the order given. A batch's sums are contiguous: at a stride of whole batches per
    // cluster they would fall on a few cache sets.
    template <class Cell>
    void add_weighted_components(uint64_t first, uint64_t end, Cell cell, float* sums) const {
        for (uint64_t p = first; p < end; ++p) {
            const uint64_t i = cell(p);
            prefetch_correction_rows(p, end, cell, PCs_, R_);
            float* batch_sums = sums + uint64_t(a_.batch_labels[i]) * K_ * sums_step_;
            for (uint64_t d = 0; d < P_; d += correction_pass) {
                const uint64_t width = std::min(correction_pass, P_ - d);
                with_runs(width, [&](auto runs) {
                    add_weighted<runs()>(PCs_.row(i) + d, width, R_.row(i), K_, batch_sums + d, sums_step_);
                });
            }
        }
    }

    // W[k] from cluster k's ridge system and its weighted sums, batch b's components at
    // sums + b batch_step: the right-hand side takes the admitted batches' sums and, as
    // intercept, their total in batch order.
    void fit_cluster(uint64_t k, ClusterFit& fit, const float* sums, uint64_t batch_step) {
        fit.ridge.invert(k, K_, O_, E_, N_b_, a_.alpha);
        for (uint64_t d = 0; d < P_; ++d) {
            float* row = &fit.R_scaled_PCs[d * stride_];
            float intercept = 0.0f;
            for (uint64_t b = 0; b < B_; ++b) {
                row[b] = fit.ridge.admitted(b) ? sums[b * batch_step + d] : 0.0f;
                if (fit.ridge.admitted(b)) intercept += row[b];
            }
            row[B_] = intercept;
        }
        fit.ridge.coefficients(fit.R_scaled_PCs.data(), &W[k * stride_ * P_], P_);
    }

    // The corrected components of the cells cell(p), p in [first, end).
    template <class Cell>
    void correct_rows(uint64_t first, uint64_t end, Cell cell) {
        correct_cells(first, end, cell, PCs_, Z_, R_, a_.batch_labels.data(), W, B_);
    }

    const HarmonyArguments& a_;
    const uint64_t B_, K_, P_, stride_;
    const uint64_t sums_step_;  // the weighted sums' stride per batch: P_ in whole vectors
    const Rows PCs_, Z_, Y_, R_;
    std::vector<uint32_t> N_b_;
    std::vector<float> Pr_b_, theta_batch_, E_, O_, diversity_, cluster_diversity_penalty_;
};

}  // namespace velto::harmonize
