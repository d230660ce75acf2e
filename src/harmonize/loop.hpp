// The outer and clustering loops both Harmony forms run: cell order, progress lines, polls,
// the early-stopping window, the finiteness check and the convergence test. A form supplies
// the steps (initialise, centroids, assign, evaluate, correct, normalize_Z) and its W.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/parallel.hpp"
#include "harmonize/arguments.hpp"
#include "harmonize/model.hpp"
#include "harmonize/progress.hpp"

namespace velto::harmonize {

// Up to max_clustering_iterations rounds of centroids and assignments. The objective is
// evaluated in every round with early stopping, else in the last one only; with early
// stopping the round ends once the three-round window's relative decrease falls below
// clustering_tolerance (at the earliest after round 4). Returns the last evaluation.
template <class Form>
Objective cluster(Form& form, const HarmonyArguments& a) {
    float past[3] = {0.0f, 0.0f, 0.0f};
    Objective last{};
    for (uint64_t round = 1; round <= a.max_clustering_iterations; ++round) {
        form.centroids();
        form.assign();
        if constexpr (Form::polls_after_blocks) poll_interrupts();
        if (!a.early_stopping && round != a.max_clustering_iterations) {
            if constexpr (!Form::polls_after_blocks) poll_interrupts();
            continue;
        }
        last = form.evaluate();
        if constexpr (!Form::polls_after_blocks) poll_interrupts();
        if (!a.early_stopping) break;
        if (a.verbose) print_line("Clustering iteration " + with_commas(round) + ": " + metrics(last));
        if (round <= 3) {
            past[round - 1] = last.objective;
        } else if (past[0] - last.objective >= std::fabs(past[0] + (past[1] + past[2])) * a.clustering_tolerance) {
            past[0] = past[1], past[1] = past[2], past[2] = last.objective;
        } else {
            break;
        }
    }
    return last;
}

// A NaN or infinite objective or coefficient ends the run as a failure, never as convergence.
inline void require_finite(uint64_t iteration, float objective, float prev_objective, const std::vector<float>& W) {
    bool finite = std::isfinite(objective) && std::isfinite(prev_objective);
    for (std::size_t i = 0; finite && i < W.size(); ++i) finite = std::isfinite(W[i]);
    if (!finite)
        throw std::range_error("harmony diverged in iteration " + std::to_string(iteration) + ": objective = " +
                               fixed(objective) + ", previous objective = " + fixed(prev_objective) +
                               (std::isfinite(objective) && std::isfinite(prev_objective)
                                    ? ", and a ridge coefficient is not finite"
                                    : ""));
}

// The whole run after the form's set-up: the initial objective, the outer iterations until the
// relative decrease falls below tolerance, and the exit line. Z holds the last corrected
// components unnormalised however the loop ends: it is normalised only for a next iteration.
template <class Form>
void run_harmony(Form& form, const HarmonyArguments& a) {
    float prev_objective = form.initialise();
    form.cell_order = shuffled_cells(a.num_cells, a.seed);
    if (a.verbose) print_line("Initialization is complete: objective = " + fixed(prev_objective));
    poll_interrupts();
    for (uint64_t iteration = 1; iteration <= a.max_iterations; ++iteration) {
        const Objective current = cluster(form, a);
        const bool decreased = prev_objective - current.objective >= std::fabs(prev_objective) * a.tolerance;
        // Whether the objective lets another iteration follow (a coefficient that is not finite
        // still ends the run): a form may then start that iteration's work in its correction.
        form.correct(iteration < a.max_iterations && decreased);
        if (a.verbose) print_line(completed_line(iteration, a.max_iterations, current));
        require_finite(iteration, current.objective, prev_objective, form.W);
        if (!decreased) {
            if (a.verbose) print_line("Reached convergence after " + with_commas(iteration) + iterations(iteration));
            return;
        }
        poll_interrupts();
        prev_objective = current.objective;
        if (iteration < a.max_iterations) form.normalize_Z();
    }
    if (a.verbose) print_line("Failed to converge after " + with_commas(a.max_iterations) + iterations(a.max_iterations));
}

}  // namespace velto::harmonize
