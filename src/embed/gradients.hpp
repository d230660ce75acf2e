// Gradient passes of the PaCMAP and LocalMAP layouts: neighbour and mid-near pairs attract,
// further pairs repel, each with a coefficient of the pair's layout distance. A layout is [n, 2]
// packed: cell c is at xy[2c], xy[2c + 1].
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/parallel.hpp"
#include "embed/pair_lists.hpp"
#include "embed/pair_sampling.hpp"

namespace velto::embed {

// The weights of one iteration; further pairs always weigh 1.
struct Weights {
    float neighbor;
    float mid_near;
};

// Pair coefficients for dx = x_a - x_b, dy = y_a - y_b. The constant is added to dx² first; the
// attracting quotients are taken in double precision and rounded once.
inline float neighbor_coefficient(float dx, float dy, float weight) {
    const float s = (dx * dx + 11.0f) + dy * dy;
    return static_cast<float>(20.0 / static_cast<double>(s * s) * static_cast<double>(weight));
}
inline float mid_near_coefficient(float dx, float dy, float weight) {
    const float s = (dx * dx + 10001.0f) + dy * dy;
    return static_cast<float>(20000.0 / static_cast<double>(s * s) * static_cast<double>(weight));
}
inline float further_coefficient(float dx, float dy) {
    const float s = (dx * dx + 2.0f) + dy * dy;
    return 2.0f / (s * s);
}

// The neighbour term of PaCMAP, and of LocalMAP's first two phases.
struct PlainNeighbors {
    float operator()(float dx, float dy, float weight) const { return neighbor_coefficient(dx, dy, weight); }
};
// LocalMAP's phase-3 neighbour term: the plain one damped by scale / sqrt(1 + d²), with scale
// max_distance / 2, so that neighbours far apart in the layout pull less.
struct DampedNeighbors {
    float scale;
    float operator()(float dx, float dy, float weight) const {
        const float q = neighbor_coefficient(dx, dy, weight);
        return (scale / std::sqrt((dx * dx + 1.0f) + dy * dy)) * q;
    }
};

// One kind of dense pairs of cell k: each pair's coefficient once, the partner's mirror term at
// once and the cell's own term into (ax, ay). Attracting pairs pull k towards b, repelling ones
// push it away.
template <bool attract, class Coefficient>
void dense_kind(const float* xy, uint64_t k, const PairRows<const uint32_t>& pairs, Coefficient coefficient,
                float* gradients, float& ax, float& ay) {
    const float x = xy[2 * k], y = xy[2 * k + 1];
    const uint32_t* row = pairs.row(k);
    for (uint32_t slot = 0; slot < pairs.width; ++slot) {
        const uint64_t b = row[slot];
        const float dx = x - xy[2 * b], dy = y - xy[2 * b + 1];
        const float c = coefficient(dx, dy);
        if constexpr (attract) {
            gradients[2 * b] -= c * dx, gradients[2 * b + 1] -= c * dy;
            ax += c * dx, ay += c * dy;
        } else {
            gradients[2 * b] += c * dx, gradients[2 * b + 1] += c * dy;
            ax -= c * dx, ay -= c * dy;
        }
    }
}

// Dense pass (the fast serial form): each stored pair is evaluated once and updates both cells.
// A cell's gradient is its own pairs' sum, added after its rows, plus the mirror terms of every
// other cell's pairs that name it.
// In:  xy [n, 2], the dense pairs    Out: gradients [n, 2] (overwritten)
// Pre: every partner < n.    Cost: O(n (K + M + F)).
template <class Neighbors>
void dense_gradients(const float* xy, uint32_t n, const PairRows<const uint32_t>& neighbors,
                     const PairRows<const uint32_t>& mid_near, const PairRows<const uint32_t>& further, Weights w,
                     Neighbors neighbor_term, float* gradients) {
    std::fill(gradients, gradients + 2 * uint64_t(n), 0.0f);
    for (uint64_t k = 0; k < n; ++k) {
        float ax = 0.0f, ay = 0.0f;
        dense_kind<true>(xy, k, neighbors, [&](float dx, float dy) { return neighbor_term(dx, dy, w.neighbor); },
                         gradients, ax, ay);
        dense_kind<true>(xy, k, mid_near, [&](float dx, float dy) { return mid_near_coefficient(dx, dy, w.mid_near); },
                         gradients, ax, ay);
        dense_kind<false>(xy, k, further, further_coefficient, gradients, ax, ay);
        gradients[2 * k] += ax;
        gradients[2 * k + 1] += ay;
    }
}

// The symmetric lists of the three pair kinds, read by the per-cell passes.
struct CellPairs {
    PairList neighbors, mid_near, further;
};

// Per-cell pass for cell e: its gradient row summed from its own list rows alone, in an order
// that does not depend on the thread count; no other row is touched.
template <class Neighbors>
void cell_gradient(const float* xy, const CellPairs& lists, Weights w, Neighbors neighbor_term, float* gradients,
                   uint32_t e) {
    const float x = xy[2 * uint64_t(e)], y = xy[2 * uint64_t(e) + 1];
    float ax = 0.0f, ay = 0.0f;
    auto visit = [&](const PairList& list, auto coefficient) {
        for (uint32_t p = list.indptr[e]; p < list.indptr[e + 1]; ++p) {
            const uint64_t b = list.indices[p];
            const float dx = x - xy[2 * b], dy = y - xy[2 * b + 1];
            const float c = coefficient(dx, dy);
            ax += c * dx, ay += c * dy;
        }
    };
    visit(lists.neighbors, [&](float dx, float dy) { return neighbor_term(dx, dy, w.neighbor); });
    visit(lists.mid_near, [&](float dx, float dy) { return mid_near_coefficient(dx, dy, w.mid_near); });
    visit(lists.further, [](float dx, float dy) { return -further_coefficient(dx, dy); });
    gradients[2 * uint64_t(e)] = ax;
    gradients[2 * uint64_t(e) + 1] = ay;
}

}  // namespace velto::embed
