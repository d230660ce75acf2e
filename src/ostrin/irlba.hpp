// Augmented implicitly restarted Lanczos bidiagonalisation (IRLBA) with full
// re-orthogonalisation: the k leading singular triplets of the standardised matrix Z, written
// as principal component scores PCs = U_k diag(S_k). One driver loop serves both routes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/parallel.hpp"
#include "ostrin/routes.hpp"
#include "ostrin/workspace.hpp"
#include "plimso/table.hpp"

namespace velto::ostrin {

struct IterationSettings {
    uint32_t k;
    float tolerance;
    uint32_t max_iterations;
};

// V[:, 0] = a standard normal vector from `seed`, one draw per gene in gene order, normalised
// (its norm is not floored).
inline void start_vector(Workspace& w, uint64_t seed) {
    uint64_t state = bound<Entry::srand>()(seed);
    float* v = w.V_column(0);
    for (uint32_t g = 0; g < w.num_genes; ++g) v[g] = bound<Entry::random_normal>()(&state);
    scale_vector(v, w.num_genes, 1.0f / norm_of(v, w.num_genes));
}

// Keeps c = k_current basis columns: U <- U Ub[:, :c], V <- V Vbt[:c, :]^T, V[:, c] = the
// (normalised) remainder, and B the diagonal of kept singular values with the residual
// coefficients in column c.
template <class Route>
void restart(Workspace& w, Route& route, uint32_t c, float remainder_norm) {
    const int g = int(w.num_genes), m = int(w.m);
    if (c > 0) {
        route.restart_left(c);
        bound<Entry::sgemm>()('N', 'T', g, int(c), m, 1.0f, w.V.data(), g, w.Vbt.data(), m, 0.0f, w.V_new.data(), g);
    }
    std::swap(w.U, w.U_new);
    std::swap(w.V, w.V_new);
    std::copy(w.remainder.begin(), w.remainder.end(), w.V_column(c));
    std::fill(w.B.begin(), w.B.end(), 0.0f);
    for (uint32_t i = 0; i < c; ++i) {
        w.B_at(i, i) = w.Sb[i];
        w.B_at(i, c) = remainder_norm * w.last_of_Ub(i);
    }
}

// The iterations, from the start vector in V[:, 0] to the decomposition of the last one (U, Ub,
// Sb hold the result). Returns true when all k triplets met the convergence test. Polls for
// interrupts after every Lanczos step that ends with a new right-basis column.
template <class Route>
bool iterate(Workspace& w, Route& route, const IterationSettings& settings) {
    const uint32_t m = w.m, k = settings.k;
    uint32_t k_current = 0;
    float largest = initial_largest_singular_value;
    [[maybe_unused]] typename Route::IterationLock lock;
    for (uint32_t iteration = 0; iteration < settings.max_iterations; ++iteration) {
        float alpha = 0.0f;
        for (uint32_t j = k_current;; ++j) {
            alpha = route.left_step(j);
            w.B_at(j, j) = alpha;
            if (j == m - 1) break;
            float* next = w.V_column(j + 1);
            const float* current = w.V_column(j);
            route.right_product(j, next);
            for (uint32_t g = 0; g < w.num_genes; ++g) next[g] -= alpha * current[g];
            route.reorthogonalize(next, j + 1);
            const float beta = floored(norm_of(next, w.num_genes));
            scale_vector(next, w.num_genes, 1.0f / beta);
            w.B_at(j, j + 1) = beta;
            poll_interrupts();
        }
        float* remainder = w.remainder.data();
        const float* last = w.V_column(m - 1);
        route.right_product(m - 1, remainder);
        for (uint32_t g = 0; g < w.num_genes; ++g) remainder[g] -= alpha * last[g];
        route.reorthogonalize(remainder, m);

        w.decompose();
        const float remainder_norm = norm_of(remainder, w.num_genes);
        largest = std::max(largest, w.Sb[0]);

        uint32_t num_converged = 0;
        for (uint32_t i = 0; i < k; ++i)
            num_converged += largest * settings.tolerance > std::fabs(remainder_norm * w.last_of_Ub(i));
        if (num_converged == k) return true;
        // A remainder of exactly zero means the Krylov space closed: this decomposition is
        // exact, and there is no direction to restart from (it would scale 0 by infinity).
        if (iteration + 1 == settings.max_iterations || remainder_norm == 0.0f) break;
        scale_vector(remainder, w.num_genes, 1.0f / remainder_norm);
        k_current = std::min(m - 1, std::max(k_current, num_converged + k));
        restart(w, route, k_current, remainder_norm);
    }
    return false;
}

// PCs = U Ub[:, :k] diag(Sb[:k]), row-major num_cells x k. After zero iterations U, Ub and Sb
// are zero and so is PCs.
template <class Route>
void write_components(Workspace& w, Route& route, uint32_t k, float* PCs) {
    if (k == 0) return;
    for (uint32_t i = 0; i < k; ++i)
        for (uint32_t s = 0; s < w.m; ++s) w.Ub[s + uint64_t(i) * w.m] *= w.Sb[i];
    route.write_components(PCs, k);
}

}  // namespace velto::ostrin
