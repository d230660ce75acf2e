// LocalMAP: PaCMAP's driver loop with a damped neighbour term in phase 3 and the further pairs
// redrawn every ten phase-3 iterations from the cells within max_distance in the current layout.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "embed/optimizer.hpp"
#include "embed/pair_lists.hpp"
#include "embed/pair_sampling.hpp"

namespace velto::embed {

struct Localmap {
    static constexpr const char* name = "localmap";
    float scale;           // max_distance / 2, the phase-3 neighbour damping
    float squared_radius;  // max_distance², the locality of the redrawn further pairs
    uint64_t seed;
    PairRows<const uint32_t> neighbor_pairs;
    PairRows<uint32_t> further_pairs;
    PairList further_list;  // rebuilt after each redraw by the drivers that read it
    // The team's rebuild cursors (blocks x cells), allocated at the first rebuild by the calling
    // thread and read by all after the barrier that follows.
    mutable std::vector<uint32_t> cursors;

    static Localmap of(float max_distance, uint64_t seed, const PairRows<const uint32_t>& neighbor_pairs,
                       const PairRows<uint32_t>& further_pairs, const PairList& further_list) {
        return {0.5f * max_distance, max_distance * max_distance, seed, neighbor_pairs, further_pairs, further_list, {}};
    }

    DampedNeighbors phase_three_neighbors() const { return {scale}; }

    // After the Adam step of phase-3 iterations i with i mod 10 = 0 (never a poll iteration): the
    // redraw from the streams srand(seed + i + cell), then, on the list drivers, the list rebuild.
    // A failed rebuild is reported and the loop goes on with the old list, whose entries are
    // still cell numbers.
    template <class Pass, class Lanes>
    void after_step(uint32_t i, const Phases& phases, const LayoutArrays& a, const Pass& pass, Lanes& lanes) const {
        if (!phases.in_third(i) || i % 10 != 0) return;
        const uint32_t n = pass.threads();
        resample_local_further_pairs(a.embedding, a.num_cells, neighbor_pairs, further_pairs, seed + i,
                                     squared_radius, lanes);
        if constexpr (std::is_same_v<Pass, ListPass> && std::is_same_v<Lanes, Team>) {
            // On the team the list is rebuilt in blocks (at most 32, so that the cursors stay
            // within 128 bytes a cell); if their cursors cannot be had, the calling thread
            // rebuilds it alone.
            const uint32_t blocks = n < 32 ? n : 32;
            lanes.calling([&] {
                try {
                    cursors.resize(uint64_t(blocks) * a.num_cells);
                } catch (const std::bad_alloc&) {
                }
            });
            if (cursors.empty())
                lanes.calling([&] {
                    reformat_for_parallel({further_pairs.pairs, further_pairs.width}, a.num_cells, further_list, n);
                });
            else
                build_pair_list_in_blocks({further_pairs.pairs, further_pairs.width}, a.num_cells, further_list,
                                          cursors.data(), blocks, lanes);
        } else if constexpr (std::is_same_v<Pass, ListPass>) {
            reformat_for_parallel({further_pairs.pairs, further_pairs.width}, a.num_cells, further_list, n);
        }
    }
};

}  // namespace velto::embed
