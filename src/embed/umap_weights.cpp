// `umap_fuzzy_weights`: per cell, the offset rho (the first distance) and the bandwidth sigma
// found by bisection so that the memberships sum to log2 K, then each neighbour's membership
// exp(-(d - rho) / sigma), 1 for every neighbour no farther than the first.
#include <cmath>
#include <cstdint>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "common/parallel.hpp"
#include "common/team.hpp"
#include "embed/functions.hpp"
#include "embed/support.hpp"

namespace velto::embed {
namespace {

// The two arithmetic forms of the bisection, which may differ in the last bit: the serial route
// scales by -1/sigma and halves as 0.5 a + 0.5 b; the parallel route divides and halves the sum.
struct SerialForm {
    static float exponent(float distance, float rho, float sigma) { return (-1.0f / sigma) * (distance - rho); }
    static float midpoint(float sigma, float bound) { return 0.5f * sigma + 0.5f * bound; }
};
struct ParallelForm {
    static float exponent(float distance, float rho, float sigma) { return (rho - distance) / sigma; }
    static float midpoint(float sigma, float bound) { return (sigma + bound) * 0.5f; }
};

template <class Form>
float membership_sum(const float* r, uint32_t K, float rho, float sigma) {
    float sum = 0.0f;
    for (uint32_t j = 0; j < K; ++j) sum += r[j] - rho > 0.0f ? std::exp(Form::exponent(r[j], rho, sigma)) : 1.0f;
    return sum;
}

// One cell's weights.
// In:  r[K] (nearest first; r[0] is rho)    Out: out[K]
// Pre: K >= 1.    Cost: at most 64 + 1 passes over the row; no allocation.
template <class Form>
void fuzzy_row(const float* r, uint32_t K, float target, float* out) {
    const float rho = r[0];
    float row_sum = 0.0f;
    for (uint32_t j = 0; j < K; ++j) row_sum += r[j];
    const float mean = row_sum / static_cast<float>(K);
    float lo = 0.0f, hi = largest_key, sigma = 1.0f;
    for (int step = 0; step < 64; ++step) {
        const float sum = membership_sum<Form>(r, K, rho, sigma);
        if (static_cast<double>(std::fabs(sum - target)) < 1e-5) break;
        if (sum > target) {
            hi = sigma;
            sigma = Form::midpoint(sigma, lo);
        } else {
            lo = sigma;
            sigma = hi == largest_key ? 2.0f * sigma : Form::midpoint(sigma, hi);
        }
    }
    // A bandwidth below a thousandth of the mean distance (or NaN) is raised to it.
    const double floor = 0.001 * static_cast<double>(mean);
    if (!(static_cast<double>(sigma) >= floor)) sigma = static_cast<float>(floor);
    for (uint32_t j = 0; j < K; ++j) {
        const float d = r[j] - rho;
        const bool scaled = d > 0.0f && sigma != 0.0f && !std::isnan(sigma);
        out[j] = scaled ? std::exp(Form::exponent(r[j], rho, sigma)) : 1.0f;
    }
}

PyObject* umap_fuzzy_weights_call(Call& call) {
    auto distances = call.input<float, 2, Layout::c_contiguous>(0);
    auto data = call.output<float>(1);
    const auto num_threads = call.scalar<uint32_t>(2);
    const uint64_t N = distances.rows(), K = distances.cols();
    require::at_most("the number of cells", N, UINT32_MAX, "the largest cell number + 1");
    require::at_least("data", data.size(), N * K, "the number of distances");
    if (K == 0) Py_RETURN_NONE;
    const float target = std::log2(static_cast<float>(K));
    auto rows = [&](auto form) {
        using Form = decltype(form);
        return [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i)
                fuzzy_row<Form>(distances.row(Py_ssize_t(i)), uint32_t(K), target, data.data() + i * K);
        };
    };
    if (num_threads == 1) {
        rows(SerialForm{})(0, N);
    } else if (N > 0) {
        // Not reduced to the number of cells: 0 asks for every thread the runtime offers. The
        // bisection takes from one to 64 passes per cell, so the cells go out in chunks.
        run_team(num_threads, [&](Team& team) { team.each(N, 1024, rows(ParallelForm{})); });
    }
    Py_RETURN_NONE;
}

}  // namespace

void add_umap_fuzzy_weights(ModuleBuilder& m) {
    m.add("umap_fuzzy_weights", {"distances", "data", "num_threads"}, umap_fuzzy_weights_call);
}

}  // namespace velto::embed
