// The layout optimisation shared by PaCMAP and LocalMAP: the start layout, the three-phase
// weight schedule, Adam steps, and the one driver loop, templated on its gradient pass (dense,
// per-cell serial, per-cell parallel) and on its method (what phase 3 does).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "common/parallel.hpp"
#include "common/team.hpp"
#include "embed/gradients.hpp"
#include "embed/support.hpp"

namespace velto::embed {

// The caller's arrays of the optimisation: all [n, 2] packed except PCs [n, >= 2].
struct LayoutArrays {
    const float* PCs;
    uint64_t PCs_step;
    float* embedding;
    float* momentum;
    float* velocity;
    float* gradients;
    uint32_t num_cells;
};

struct Phases {
    uint32_t first, second, third;
    uint32_t total() const { return first + second + third; }  // the caller keeps it below 2^32
    bool in_third(uint32_t i) const { return i >= first + second; }
};

// Weights at iteration i: the mid-near weight falls linearly from 1000 towards 3 in phase 1 (all
// float32), then (3, 3) in phase 2 and (1, 0) in phase 3.
inline Weights phase_weights(uint32_t i, const Phases& phases) {
    if (i < phases.first) {
        const float t = static_cast<float>(i) / static_cast<float>(phases.first);
        return {2.0f, (1.0f - t) * 1000.0f + t * 3.0f};
    }
    if (i < phases.first + phases.second) return {3.0f, 3.0f};
    return {1.0f, 0.0f};
}

inline constexpr float beta1 = 0.9f;
inline constexpr float beta2 = 0.999f;

// Bias-corrected rate of iteration i, in double from the float betas, rounded once.
inline float corrected_rate(float learning_rate, uint32_t i) {
    const double k = static_cast<double>(i) + 1.0;
    return static_cast<float>(static_cast<double>(learning_rate) *
                              std::sqrt(1.0 - std::pow(static_cast<double>(beta2), k)) /
                              (1.0 - std::pow(static_cast<double>(beta1), k)));
}

// One coordinate and its moments: float32 moments, the step itself in double with epsilon 1e-7.
inline void adam_step(float* coordinate, float g, float* m, float* v, float b1, float b2, float rate) {
    *m = (g - *m) * (1.0f - b1) + *m;
    *v = (g * g - *v) * (1.0f - b2) + *v;
    *coordinate = static_cast<float>(static_cast<double>(*coordinate) -
                                     static_cast<double>(rate * *m) / (static_cast<double>(std::sqrt(*v)) + 1e-7));
}

// Cells per chunk of the per-cell loops: enough work per chunk to pay for handing it out.
inline constexpr uint64_t cell_chunk = 512;

// adam_update (serial) and adam_update_parallel (a team): every coordinate of every cell, in
// chunks of cells.
template <class Lanes>
void adam_update(const LayoutArrays& a, float learning_rate, uint32_t i, Lanes& lanes) {
    const float rate = corrected_rate(learning_rate, i);
    lanes.each(a.num_cells, 4 * cell_chunk, [&](uint64_t begin, uint64_t end) {
        for (uint64_t e = 2 * begin; e < 2 * end; ++e)
            adam_step(a.embedding + e, a.gradients[e], a.momentum + e, a.velocity + e, beta1, beta2, rate);
    });
}

// The start layout PCs[:, 0:2] * 0.01 (each product in double, rounded once) and zero moments.
template <class Lanes>
void start_layout(const LayoutArrays& a, Lanes& lanes) {
    lanes.each(a.num_cells, 4 * cell_chunk, [&](uint64_t begin, uint64_t end) {
        for (uint64_t c = begin; c < end; ++c) {
            const float* pcs = a.PCs + c * a.PCs_step;
            a.embedding[2 * c] = static_cast<float>(static_cast<double>(pcs[0]) * 0.01);
            a.embedding[2 * c + 1] = static_cast<float>(static_cast<double>(pcs[1]) * 0.01);
            a.momentum[2 * c] = a.momentum[2 * c + 1] = 0.0f;
            a.velocity[2 * c] = a.velocity[2 * c + 1] = 0.0f;
        }
    });
}

// Gradient pass over the dense pair arrays, each pair once (pacmap_serial_fast's form).
struct DensePass {
    PairRows<const uint32_t> neighbors, mid_near, further;
    uint32_t threads() const { return 1; }
    template <class Neighbors, class Lanes>
    void operator()(const LayoutArrays& a, Weights w, Neighbors term, Lanes&) const {  // threads() is 1: Solo
        dense_gradients(a.embedding, a.num_cells, neighbors, mid_near, further, w, term, a.gradients);
    }
};

// Gradient pass over the symmetric lists, per cell: serial for T <= 1, else on a team of T
// threads. Each cell's row is its own sum, so every T gives the same bits.
struct ListPass {
    CellPairs lists;
    uint32_t T;
    uint32_t threads() const { return T > 1 ? T : 1; }
    template <class Neighbors, class Lanes>
    void operator()(const LayoutArrays& a, Weights w, Neighbors term, Lanes& lanes) const {
        lanes.each(a.num_cells, cell_chunk, [&](uint64_t begin, uint64_t end) {
            for (uint64_t e = begin; e < end; ++e) cell_gradient(a.embedding, lists, w, term, a.gradients, uint32_t(e));
        });
    }
};

inline const char* driver_name(const DensePass&) { return "serial_fast"; }
inline const char* driver_name(const ListPass& pass) { return pass.T > 1 ? "parallel" : "serial"; }

// PaCMAP's phase 3 is phase 1's terms with other weights, and nothing happens between steps.
struct Pacmap {
    static constexpr const char* name = "pacmap";
    PlainNeighbors phase_three_neighbors() const { return {}; }
    template <class Pass, class Lanes>
    void after_step(uint32_t, const Phases&, const LayoutArrays&, const Pass&, Lanes&) const {}
};

// The driver loop: start layout, then for i = 0 .. total - 1 the phase weights, the gradient pass
// (the method's neighbour term in phase 3), the Adam step and the method's step hook; a signal poll
// after iterations 7, 15, 23, ... The parallel pass runs the whole loop as one team without the
// lock, each step a loop of the team, and takes the lock only for the polls. A failure carries the
// entry "<method>_<driver>" (pacmap_serial, ...).
// In:  PCs    Out: embedding, momentum, velocity, gradients (of the last iteration)
template <class Method, class Pass>
void optimize_layout(const LayoutArrays& a, const Phases& phases, float learning_rate, const Method& method,
                     const Pass& pass) {
    const std::string operation = std::string(Method::name) + "_" + driver_name(pass);
    traced(operation.c_str(), [&] {
        const uint32_t T = pass.threads();
        auto loop = [&](auto& lanes) {
            start_layout(a, lanes);
            const uint32_t total = phases.total();
            for (uint32_t i = 0; i < total; ++i) {
                const Weights w = phase_weights(i, phases);
                if (phases.in_third(i))
                    pass(a, w, method.phase_three_neighbors(), lanes);
                else
                    pass(a, w, PlainNeighbors{}, lanes);
                adam_update(a, learning_rate, i, lanes);
                method.after_step(i, phases, a, pass, lanes);
                if (i % 8 == 7) lanes.calling([] { poll_interrupts(); });
            }
        };
        if (T > 1) {
            run_team(T, loop);
        } else {
            Solo solo;
            loop(solo);
        }
    });
}

}  // namespace velto::embed
