// The arithmetic both Harmony forms share: batch weights, the entropy and diversity terms of
// the objective, the diversity factor's power, the closed-form ridge inverse of one cluster and
// the corrected components of a cell. All single precision, sums in index order.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <cstdint>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "common/cache_line.hpp"
#include "common/exact_rows.hpp"
#include "harmonize/arguments.hpp"
#include "harmonize/rows.hpp"
#include "plimso/table.hpp"

namespace velto::harmonize {

// The four figures of an objective evaluation (printed with two decimals).
struct Objective {
    float objective, bramtel_error, entropy_term, diversity_penalty;
};

// In:  N_b[num_batches] cells per batch.  Out: Pr_b, theta_batch.
// With tau > 0 a batch's theta is discounted by 1 - exp(-2 N_b / (clusters tau)): 0 for an
// empty batch, about 1 for a large one.
inline void batch_weights(const std::vector<uint32_t>& N_b, uint64_t num_cells, uint64_t num_clusters, float theta,
                          float tau, std::vector<float>& Pr_b, std::vector<float>& theta_batch) {
    for (std::size_t b = 0; b < N_b.size(); ++b) {
        Pr_b[b] = float(N_b[b]) / float(num_cells);
        if (tau > 0.0f) {
            const float e = std::exp(-float(N_b[b]) / (float(num_clusters) * tau));
            theta_batch[b] = (1.0f - e * e) * theta;
        } else {
            theta_batch[b] = theta;
        }
    }
}

// r log r from r and its logarithm, with 0 log 0 = 0: an assignment that underflows to zero adds
// nothing (NaN stays NaN).
inline float entropy(float r, float log_r) { return r == 0.0f ? 0.0f : log_r * r; }

// diversity[b, k] = log((E + O + 1) / (E + 1)) O and cluster_diversity_penalty = diversity^T
// theta_batch; returns the sum of the latter over the clusters in order.
inline float diversity_sum(const std::vector<float>& E, const std::vector<float>& O,
                           const std::vector<float>& theta_batch, std::vector<float>& diversity,
                           std::vector<float>& cluster_diversity_penalty) {
    for (std::size_t i = 0; i < diversity.size(); ++i)
        diversity[i] = std::log(((E[i] + O[i]) + 1.0f) / (E[i] + 1.0f)) * O[i];
    const uint64_t num_clusters = cluster_diversity_penalty.size();
    sgemv_rows(Rows(diversity.data(), theta_batch.size(), num_clusters), theta_batch.data(),
               cluster_diversity_penalty.data(), true, 1.0f, 0.0f);
    float total = 0.0f;
    for (float penalty : cluster_diversity_penalty) total += penalty;
    return total;
}

// A diversity factor whose base was negative (statistics no valid input produces) and whose
// power is complex.
struct complex_factor : std::bad_cast {
    const char* what() const noexcept override {
        return "a diversity factor of harmony is complex: its base (E + 1) / (O + E + 1) is negative";
    }
};

// exp(-2 / sigma) x base^theta in double precision, stored as single. A negative base is
// raised as a complex number, whose imaginary part must vanish.
inline float diversity_factor(double base, float theta, float exp_neg_two_over_sigma) {
    double power;
    if (base < 0.0) {
        const std::complex<double> p = std::pow(std::complex<double>(base, 0.0), double(theta));
        if (p.imag() * double(exp_neg_two_over_sigma) != 0.0) throw complex_factor();
        power = p.real();
    } else {
        power = std::pow(base, double(theta));
    }
    return float(double(exp_neg_two_over_sigma) * power);
}

// factor[k] = diversity_factor(base[k], theta, exp_neg_two_over_sigma) for k < n, the powers of
// the whole row at once.
inline void diversity_factors(const double* base, float theta, float exp_neg_two_over_sigma, float* factor,
                              uint64_t n) {
    scaled_pow_row(base, double(theta), double(exp_neg_two_over_sigma), factor, n,
                   [&](double b) { return diversity_factor(b, theta, exp_neg_two_over_sigma); });
}

// Batch b takes part in cluster k's regression when it has cells and holds at least 1e-5 of
// them in the cluster. A batch without cells never does (its 0 >= 0 would divide 0 by 0).
inline bool is_admitted(float O, uint32_t N_b) { return N_b > 0 && double(O) >= double(N_b) * 1e-05; }

// The ridge system of one cluster: an arrowhead matrix (diagonal batch block O + alpha E,
// bordered by the intercept row and column O and the corner sum O), inverted in closed form as
// inv_cov = inv_cov_1^T inv_cov_2. inv_cov_2 keeps its identity part from cluster to cluster.
class Ridge {
 public:
    explicit Ridge(uint64_t num_batches)
        : nb_(num_batches), inv_cov_1_(elements({nb_ + 1, nb_ + 1})), inv_cov_2_(inv_cov_1_.size()),
          inv_cov_(inv_cov_1_.size()), admitted_(nb_) {}

    // Once per correction step.
    void reset() {
        std::fill(inv_cov_2_.begin(), inv_cov_2_.end(), 0.0f);
        for (uint64_t b = 0; b <= nb_; ++b) inv_cov_2_[b * (nb_ + 1) + b] = 1.0f;
    }

    // In:  O, E [num_batches, num_clusters], N_b.  Out: inv_cov and admitted() of cluster k.
    void invert(uint64_t k, uint64_t num_clusters, const std::vector<float>& O, const std::vector<float>& E,
                const std::vector<uint32_t>& N_b, float alpha) {
        std::fill(inv_cov_1_.begin(), inv_cov_1_.end(), 0.0f);
        float* last_row = inv_cov_2_.data() + nb_ * (nb_ + 1);
        float s = 0.0f;
        for (uint64_t b = 0; b < nb_; ++b) {
            const float o = O[b * num_clusters + k], e = E[b * num_clusters + k];
            admitted_[b] = is_admitted(o, N_b[b]);
            if (admitted_[b]) {
                const float denom = o + alpha * e;
                inv_cov_1_[b * (nb_ + 1) + b] = 1.0f / denom;
                const float f = o / denom;
                last_row[b] = -f;
                s += (1.0f - f) * o;
            } else {
                last_row[b] = 0.0f;
            }
        }
        const float s_inv = 1.0f / s;
        float* inv_last_row = inv_cov_1_.data() + nb_ * (nb_ + 1);
        inv_last_row[nb_] = s_inv;
        for (uint64_t b = 0; b < nb_; ++b) inv_last_row[b] = s_inv * last_row[b];
        sgemm_rows(square(inv_cov_1_), square(inv_cov_2_), square(inv_cov_), true, false, 1.0f, 0.0f);
    }

    bool admitted(uint64_t b) const { return admitted_[b] != 0; }

    // W_k [num_batches + 1, num_PCs] = inv_cov R_scaled_PCs^T.
    void coefficients(const float* R_scaled_PCs, float* W_k, uint64_t num_PCs) {
        sgemm_rows(square(inv_cov_), Rows(const_cast<float*>(R_scaled_PCs), num_PCs, nb_ + 1),
                   Rows(W_k, nb_ + 1, num_PCs), false, true, 1.0f, 0.0f);
    }

 private:
    Rows square(cache_line_vector<float>& m) const { return Rows(m.data(), nb_ + 1, nb_ + 1); }

    // On lines of their own: the parallel form keeps one solver per thread.
    uint64_t nb_;
    cache_line_vector<float> inv_cov_1_, inv_cov_2_, inv_cov_;
    cache_line_vector<char> admitted_;
};

// For rows j < count (at most `group`): fill(j, r[j]) writes the row's weights, which are then
// normalised to sum 1 (multiplied by the reciprocal of the total); then each(j, k, r[j][k]),
// row by row in order and in cluster order within a row. No guard: a zero total gives NaN.
// The weights are formed first and totalled after: a weight that calls the maths library
// would otherwise carry the running total through memory across every call. A full group
// totals its rows side by side, so each row's chain of additions overlaps the others'.
template <uint64_t group, class Fill, class Each>
inline void assign_rows(float* const* r, uint64_t count, uint64_t num_clusters, Fill fill, Each each) {
    for (uint64_t j = 0; j < count; ++j) fill(j, r[j]);
    float total[group] = {};
    if (count == group) {
        for (uint64_t k = 0; k < num_clusters; ++k)
            for (uint64_t j = 0; j < group; ++j) total[j] += r[j][k];
    } else {
        for (uint64_t j = 0; j < count; ++j)
            for (uint64_t k = 0; k < num_clusters; ++k) total[j] += r[j][k];
    }
    for (uint64_t j = 0; j < count; ++j) {
        const float inv = 1.0f / total[j];
        for (uint64_t k = 0; k < num_clusters; ++k) {
            r[j][k] = inv * r[j][k];
            each(j, k, r[j][k]);
        }
    }
}

// The reassignment's weights of one cell: row[k] = expf(dot[k]) x factor[k], the exponentials
// of the whole row at once. row must not overlap dot.
inline void reassignment_weights(const float* dot, const float* factor, float* row, uint64_t num_clusters) {
    exp_row(dot, row, num_clusters);
    for (uint64_t k = 0; k < num_clusters; ++k) row[k] = row[k] * factor[k];
}

// The correction works on rows in passes of whole registers held through all clusters, each
// pass carrying that many independent chains: four registers of 16 where the level has them,
// eight of 4 on the narrower level (16 registers in all). A pass only groups elements whose
// sums are independent, so its width changes no result.
#ifdef VELTO_WIDE_VECTORS
constexpr uint64_t correction_runs = 4;
#else
constexpr uint64_t correction_runs = 8;
#endif
constexpr uint64_t correction_pass = correction_runs * register_lanes;

// A row's components rounded up to whole vectors of 16: the stride of the weighted sums, whose
// extra lanes collect zeros.
inline uint64_t vector_padded(uint64_t num_PCs) { return (num_PCs + 15) / 16 * 16; }

// The correction asks for the rows of the cell this many places ahead: a chunk's cells go
// batch by batch, in an order whose gaps the hardware does not follow.
constexpr uint64_t correction_lead = 4;

// Asks for the correction's rows of PCs and R of the cell at place p + correction_lead of
// [first, end), if there is one.
template <class Cell>
inline void prefetch_correction_rows(uint64_t p, uint64_t end, Cell cell, const Rows& PCs, const Rows& R) {
    if (p + correction_lead >= end) return;
    prefetch(PCs.row(cell(p + correction_lead)), PCs.cols * sizeof(float));
    prefetch(R.row(cell(p + correction_lead)), R.cols * sizeof(float));
}

// W holds this many floats past its last row: the correction's last pass over a row reads
// whole registers.
constexpr uint64_t correction_slack = 16;

// f(std::integral_constant<uint64_t, runs>{}) for the registers that a pass of `width`
// (1 to correction_pass) components takes.
template <uint64_t runs = 1, class F>
inline void with_runs(uint64_t width, F f) {
    if constexpr (runs < correction_runs)
        if (width > runs * register_lanes) return with_runs<runs + 1>(width, f);
    f(std::integral_constant<uint64_t, runs>{});
}

// v = lanes [0, count) from p, the others 0 (all of them for a count of a whole register or
// more); and the reverse. Out-parameters: a vector returned by value would change the narrower
// level's ABI.
inline void load_lanes(RegisterFloats& v, const float* p, uint64_t count = register_lanes) {
    if (count >= register_lanes) {
        std::memcpy(&v, p, sizeof v);
        return;
    }
    v = RegisterFloats{};
    for (uint64_t l = 0; l < count; ++l) v[l] = p[l];
}
inline void store_lanes(float* p, const RegisterFloats& v, uint64_t count = register_lanes) {
    if (count >= register_lanes) {
        std::memcpy(p, &v, sizeof v);
        return;
    }
    for (uint64_t l = 0; l < count; ++l) p[l] = v[l];
}

// sum_k[d] += r[k] pcs[d] for every cluster k, sum_k = sum + k k_step, over one pass of
// `width` components. The pass's components sit in registers; the lanes past `width` add
// zeros to the sums' padding.
template <uint64_t runs>
inline void add_weighted(const float* pcs, uint64_t width, const float* r, uint64_t num_clusters, float* sum,
                         uint64_t k_step) {
    constexpr uint64_t L = register_lanes;
    RegisterFloats p[runs], s;
    for (uint64_t j = 0; j < runs; ++j) load_lanes(p[j], pcs + L * j, width - L * j);
    for (uint64_t k = 0; k < num_clusters; ++k, sum += k_step) {
        const float weight = r[k];
        for (uint64_t j = 0; j < runs; ++j) {
            load_lanes(s, sum + L * j);
            store_lanes(sum + L * j, s + weight * p[j]);
        }
    }
}

// z[d] = pcs[d] - w_k[d] r[k] for every cluster k in order, over one pass of `width`
// components, all held in registers through the clusters. Lanes past `width` read W's next
// entries (or its slack) and are never stored.
template <uint64_t runs>
inline void subtract_offsets(const float* pcs, float* z, const float* w, const float* r, uint64_t num_clusters,
                             uint64_t w_step, uint64_t width) {
    constexpr uint64_t L = register_lanes;
    RegisterFloats acc[runs], offset;
    for (uint64_t j = 0; j < runs; ++j) load_lanes(acc[j], pcs + L * j, width - L * j);
    for (uint64_t k = 0; k < num_clusters; ++k, w += w_step) {
        const float weight = r[k];
        for (uint64_t j = 0; j < runs; ++j) {
            load_lanes(offset, w + L * j);
            acc[j] = acc[j] - offset * weight;
        }
    }
    for (uint64_t j = 0; j < runs; ++j) store_lanes(z + L * j, acc[j], width - L * j);
}

// Z[i] = PCs[i] - sum_k R[i, k] W[k, batch of i] for the cells i = cell(p), p in [first, end),
// each element's terms subtracted in cluster order; the intercept row of W is never
// subtracted.
template <class Cell>
inline void correct_cells(uint64_t first, uint64_t end, Cell cell, const Rows& PCs, const Rows& Z, const Rows& R,
                          const uint32_t* batch_labels, const std::vector<float>& W, uint64_t num_batches) {
    const uint64_t num_PCs = PCs.cols, num_clusters = R.cols, w_step = (num_batches + 1) * num_PCs;
    for (uint64_t p = first; p < end; ++p) {
        const uint64_t i = cell(p);
        prefetch_correction_rows(p, end, cell, PCs, R);
        const float* w = W.data() + uint64_t(batch_labels[i]) * num_PCs;
        for (uint64_t d = 0; d < num_PCs; d += correction_pass) {
            const uint64_t width = std::min(correction_pass, num_PCs - d);
            with_runs(width, [&](auto runs) {
                subtract_offsets<runs()>(PCs.row(i) + d, Z.row(i) + d, w + d, R.row(i), num_clusters, w_step, width);
            });
        }
    }
}

// The inside-out Fisher-Yates shuffle of the cells, from plimso's PCG32 seeded with `seed`.
inline std::vector<uint32_t> shuffled_cells(uint64_t num_cells, uint64_t seed) {
    std::vector<uint32_t> cell_order(num_cells);
    uint64_t state = plimso::bound<plimso::Entry::srand>()(seed);
    const auto randint = plimso::bound<plimso::Entry::randint>();
    for (uint64_t i = 0; i < num_cells; ++i) {
        const uint32_t j = randint(uint32_t(i + 1), &state);
        cell_order[i] = cell_order[j];
        cell_order[j] = uint32_t(i);
    }
    return cell_order;
}

// N_b by plimso's bin count; its failure (already reported) fails the call.
struct counts_failed : std::bad_alloc {
    const char* what() const noexcept override { return "the cells per batch could not be counted"; }
};
inline std::vector<uint32_t> cells_per_batch(const View<const uint32_t>& batch_labels, uint32_t num_batches,
                                             uint32_t num_threads) {
    std::vector<uint32_t> N_b(num_batches);
    const ArrayView counts = make_array_view(N_b.data(), Py_ssize_t(N_b.size()));
    if (plimso::bound<plimso::Entry::bin_count_nogil_uint32>()(batch_labels.array_view(), counts, num_threads) < 0)
        throw counts_failed();
    return N_b;
}

}  // namespace velto::harmonize
