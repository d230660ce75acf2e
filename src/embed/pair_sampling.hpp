// Random pairs: mid-near pairs (the second closest of six sampled cells), further pairs (random
// cells that are not neighbour pairs) and LocalMAP's local redraw of the further pairs. Every
// cell draws from its own PCG32 stream srand(seed + cell), so results do not depend on the
// thread count or the schedule.
#pragma once

#include <cstdint>

#include "common/parallel.hpp"
#include "embed/support.hpp"

namespace velto::embed {

// A dense pair array: row i holds the `width` partners of cell i (rows packed).
template <class T>
struct PairRows {
    T* pairs;
    uint32_t width;
    T* row(uint64_t i) const { return pairs + i * width; }
};

// Thread count of the samplers: serial when num_threads is 1, otherwise one region of
// num_threads threads (0: all available), not reduced to the number of cells.
inline uint32_t sampler_parts(uint32_t num_threads) {
    return num_threads == 1 ? 1u : static_cast<uint32_t>(runtime_threads(num_threads));
}

// Squared Euclidean distance of two rows, summed in column order in float32.
inline float squared_distance(const float* a, const float* b, uint32_t columns) {
    float sum = 0.0f;
    for (uint32_t d = 0; d < columns; ++d) {
        const float diff = a[d] - b[d];
        sum += diff * diff;
    }
    return sum;
}

// Mid-near pairs of cell i: per slot, six distinct candidates that are neither i nor an earlier
// slot's pair, and the second closest of them is stored (ties keep the one met first).
// In:  X [n, columns]     Out: row i of mid_near (M slots)
// Pre: n >= M + 6, so that every draw loop ends. Closest and second closest start as the first
// two candidates, so NaN or infinite distances still store a sampled cell.
// Cost: O(M (M + 6 + 6 columns)) plus rejected draws.
inline void sample_mid_near_row(const float* X, uint32_t columns, uint32_t n, uint32_t i, uint64_t seed,
                                const PairRows<uint32_t>& mid_near) {
    uint64_t state = srand(seed + i);
    uint32_t* row = mid_near.row(i);
    const float* own = X + uint64_t(i) * columns;
    for (uint32_t j = 0; j < mid_near.width; ++j) {
        uint32_t sampled[6];
        for (uint32_t k = 0; k < 6; ++k) {
            uint32_t c;
            do c = randint(n, &state);
            while (c == i || listed(c, sampled, k) || listed(c, row, j));
            sampled[k] = c;
        }
        float smallest = largest_key, second_smallest = largest_key;
        uint32_t closest = sampled[0], second_closest = sampled[1];
        for (uint32_t k = 0; k < 6; ++k) {
            const float distance = squared_distance(own, X + uint64_t(sampled[k]) * columns, columns);
            if (distance < smallest) {
                second_smallest = smallest;
                second_closest = closest;
                smallest = distance;
                closest = sampled[k];
            } else if (distance < second_smallest) {
                second_smallest = distance;
                second_closest = sampled[k];
            }
        }
        row[j] = second_closest;
    }
}

// Further pairs of cell i: F distinct random cells, none i or one of its K neighbour pairs.
// Pre: n > K + F, so that every draw loop ends. Cost: O(F (K + F)) plus rejected draws.
inline void sample_further_row(uint32_t n, uint32_t i, uint64_t seed, const PairRows<const uint32_t>& neighbors,
                               const PairRows<uint32_t>& further) {
    uint64_t state = srand(seed + i);
    const uint32_t* excluded = neighbors.row(i);
    uint32_t* row = further.row(i);
    for (uint32_t j = 0; j < further.width; ++j) {
        uint32_t c;
        do c = randint(n, &state);
        while (c == i || listed(c, excluded, neighbors.width) || listed(c, row, j));
        row[j] = c;
    }
}

inline void sample_mid_near_pairs(const float* X, uint32_t columns, uint32_t n, uint64_t seed,
                                  const PairRows<uint32_t>& mid_near, uint32_t num_threads) {
    run_shares(sampler_parts(num_threads), n, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) sample_mid_near_row(X, columns, n, uint32_t(i), seed, mid_near);
    });
}

inline void sample_further_pairs(uint32_t n, const PairRows<const uint32_t>& neighbors,
                                 const PairRows<uint32_t>& further, uint64_t seed, uint32_t num_threads) {
    if (n == 0) return;
    run_shares(sampler_parts(num_threads), n, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) sample_further_row(n, uint32_t(i), seed, neighbors, further);
    });
}

// LocalMAP's redraw of cell j's further pairs: per slot up to 100 draws; a draw that is not j, not
// a neighbour pair and not among the slots already redrawn is taken when its layout distance
// does not exceed the radius (NaN distances are taken). A slot whose draws all fail keeps its
// old partner.
// In:  embedding [n, 2], neighbour pairs    Out: row j of further    Cost: O(100 F (K + F)).
inline void resample_local_further_row(const float* embedding, uint32_t n, uint32_t j, uint64_t seed,
                                       float squared_radius, const PairRows<const uint32_t>& neighbors,
                                       const PairRows<uint32_t>& further) {
    uint64_t state = srand(seed + j);
    const uint32_t* excluded = neighbors.row(j);
    uint32_t* row = further.row(j);
    const float x = embedding[2 * uint64_t(j)], y = embedding[2 * uint64_t(j) + 1];
    for (uint32_t h = 0; h < further.width; ++h) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const uint32_t f = randint(n, &state);
            if (f == j || listed(f, excluded, neighbors.width) || listed(f, row, h)) continue;
            const float dy = y - embedding[2 * uint64_t(f) + 1], dx = x - embedding[2 * uint64_t(f)];
            const float squared = dy * dy + dx * dx;
            if (!(squared > squared_radius)) {
                row[h] = f;
                break;
            }
        }
    }
}

// resample_local_further_pairs: every cell's further pairs redrawn from the stream
// srand(seed + cell), in chunks of cells on the lanes (serial, or a team). The rows are
// independent and their draws per cell, so the chunks may go to any thread: the number of
// attempts differs much between cells in dense and in sparse parts of the layout.
template <class Lanes>
void resample_local_further_pairs(const float* embedding, uint32_t n, const PairRows<const uint32_t>& neighbors,
                                  const PairRows<uint32_t>& further, uint64_t seed, float squared_radius,
                                  Lanes& lanes) {
    lanes.each(n, 512, [&](uint64_t begin, uint64_t end) {
        for (uint64_t j = begin; j < end; ++j)
            resample_local_further_row(embedding, n, uint32_t(j), seed, squared_radius, neighbors, further);
    });
}

}  // namespace velto::embed
