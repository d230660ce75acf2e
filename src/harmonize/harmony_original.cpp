// harmony_original: the serial form, on the calling thread with the interpreter lock held
// (released only while the correction runs). One accumulator per total, filled in cell order;
// each block of the assignment update leaves E and O as a whole before its factors are formed.
#include "harmonize/functions.hpp"
#include "harmonize/loop.hpp"
#include "harmonize/state.hpp"

namespace velto::harmonize {
namespace {

class SerialHarmony : public HarmonyState {
 public:
    static constexpr bool polls_after_blocks = true;

    // `distances` holds one row per cell of the largest product: a chunk, or a block.
    explicit SerialHarmony(const HarmonyArguments& a)
        : HarmonyState(a), R_sums_(K_), distances_(elements({K_, std::max(a.block_size, a.chunk_rows)})),
          Z_block_(elements({a.block_size, P_})), ratio_(E_.size()), fit_(B_, P_),
          sums_(elements({K_, B_, sums_step_})) {}

    float initialise() {
        count_batches(1);
        float kmeans = 0.0f, entropies = 0.0f;
        std::vector<float> scratch(K_);
        each_chunk([&](uint64_t first, const Rows& d) {
            for (uint64_t i = 0; i < d.rows; ++i) {
                float* o = &O_[uint64_t(a_.batch_labels[first + i]) * K_];
                assign_initially(first + i, d.row(i), scratch.data(), kmeans, entropies, [&](uint64_t k, float r) {
                    R_sums_[k] += r;
                    o[k] += r;
                });
            }
        });
        for (uint64_t b = 0; b < B_; ++b)
            for (uint64_t k = 0; k < K_; ++k) E_[b * K_ + k] = Pr_b_[b] * R_sums_[k];
        const float diversity = diversities();
        normalize_rows_serial(Y_);
        return objective(kmeans, entropies, diversity).objective;
    }

    // Y = R^T Z over all cells in one product, each row then normalised.
    void centroids() {
        sgemm_rows(R_, Z_, Y_, true, false, 1.0f, 0.0f);
        normalize_rows_serial(Y_);
    }

    // Every block as one unit: all its cells leave O and E, the factors are formed once
    // without any of them (in single precision), then all are reassigned and enter O and E.
    void assign() {
        for (uint64_t first = 0; first < a_.num_cells; first += a_.block_size) {
            const uint64_t n = std::min(a_.num_cells, first + a_.block_size) - first;
            const uint32_t* order = &cell_order[first];
            std::fill(R_sums_.begin(), R_sums_.end(), 0.0f);
            const Rows z(Z_block_.data(), n, P_);
            for (uint64_t p = 0; p < n; ++p) {
                const float* r = R_.row(order[p]);
                float* o = &O_[uint64_t(a_.batch_labels[order[p]]) * K_];
                for (uint64_t k = 0; k < K_; ++k) o[k] -= r[k], R_sums_[k] += r[k];
                std::copy(Z_.row(order[p]), Z_.row(order[p]) + P_, z.row(p));
            }
            update_expected(-1.0f);
            const Rows d(distances_.data(), n, K_);
            sgemm_rows(z, Y_, d, false, true, a_.two_over_sigma, 0.0f);
            for (uint64_t b = 0; b < B_; ++b)
                for (uint64_t k = 0; k < K_; ++k) {
                    const float e = E_[b * K_ + k], q = (e + 1.0f) / ((e + O_[b * K_ + k]) + 1.0f);
                    ratio_[b * K_ + k] = diversity_factor(double(q), theta_batch_[b], a_.exp_neg_two_over_sigma);
                }
            std::fill(R_sums_.begin(), R_sums_.end(), 0.0f);
            for (uint64_t p = 0; p < n; ++p) {
                const uint64_t b = a_.batch_labels[order[p]];
                const float *dot = d.row(p), *factor = &ratio_[b * K_];
                float* o = &O_[b * K_];
                float* r = R_.row(order[p]);
                assign_rows<1>(&r, 1, K_, [&](uint64_t, float* row) { reassignment_weights(dot, factor, row, K_); },
                               [&](uint64_t, uint64_t k, float value) { R_sums_[k] += value, o[k] += value; });
            }
            update_expected(1.0f);
        }
    }

    Objective evaluate() {
        float kmeans = 0.0f, entropies = 0.0f;
        each_chunk([&](uint64_t first, const Rows& d) { objective_sums<1>(&first, &d, 1, &kmeans, &entropies); });
        return objective(kmeans, entropies, diversities());
    }

    // The ridge fit per cluster, the right-hand sides of all clusters in one pass over the
    // cells; the lock is released for the whole correction, which touches no Python object.
    void correct(bool) {
        fit_.ridge.reset();
        WithoutLock unlocked;
        std::fill(sums_.begin(), sums_.end(), 0.0f);
        add_weighted_components(0, a_.num_cells, in_storage_order, sums_.data());
        for (uint64_t k = 0; k < K_; ++k) fit_cluster(k, fit_, &sums_[k * sums_step_], K_ * sums_step_);
        correct_rows(0, a_.num_cells, in_storage_order);
    }

    void normalize_Z() { normalize_rows_serial(Z_); }

 private:
    // body(first cell, dot products) for each chunk of cells in storage order.
    template <class Body>
    void each_chunk(Body body) {
        for (uint64_t first = 0; first < a_.num_cells; first += a_.chunk_size) {
            const Rows d(distances_.data(), std::min<uint64_t>(a_.chunk_size, a_.num_cells - first), K_);
            dots(first, d);
            body(first, d);
        }
    }

    // E += sign Pr_b R_sums: the block's mass leaves (-1) or enters (+1) the expectation (the
// sign is exact, so -1 subtracts).
    void update_expected(float sign) {
        for (uint64_t b = 0; b < B_; ++b)
            for (uint64_t k = 0; k < K_; ++k) E_[b * K_ + k] += sign * (Pr_b_[b] * R_sums_[k]);
    }

    // (entropy + diversity) sigma + 2 error, associated so (the parallel form adds the three
    // weighted terms instead).
    Objective objective(float kmeans, float entropies, float diversity) const {
        Objective o{};
        o.bramtel_error = 2.0f * kmeans;
        o.objective = (entropies + diversity) * a_.sigma + o.bramtel_error;
        o.entropy_term = entropies * a_.sigma;
        o.diversity_penalty = diversity * a_.sigma;
        return o;
    }

    std::vector<float> R_sums_, distances_, Z_block_, ratio_;
    ClusterFit fit_;
    std::vector<float> sums_;  // [batches, clusters, sums_step_]
};

PyObject* harmony_original(Call& call) {
    const HarmonyArguments arguments(call, false);
    SerialHarmony form(arguments);
    run_harmony(form, arguments);
    Py_RETURN_NONE;
}

}  // namespace

void add_harmony_original(ModuleBuilder& m) {
    m.add("harmony_original", {VELTO_HARMONY_PARAMETERS}, harmony_original);
}

}  // namespace velto::harmonize
