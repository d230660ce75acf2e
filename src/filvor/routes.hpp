// The order in which a search runs its steps, on either route: serially on the calling thread
// with the interpreter lock held, or as a team of threads with the lock released, one region
// per step. Both routes cut the same chunks and blocks, so they give the same bits.
#pragma once

#include <cstdint>
#include <vector>

#include "common/parallel.hpp"
#include "filvor/nearest_clusters.hpp"
#include "filvor/plan.hpp"
#include "filvor/within_clusters.hpp"

namespace velto::filvor {

// Polls: phase 1 after every 8th chunk, phase 2 after every 128th block (by index).
inline bool polls_after_chunk(uint32_t chunk_index) { return (chunk_index & 7u) == 7u; }
inline bool polls_after_block(uint32_t block_index) { return (block_index & 127u) == 127u; }

// Centroid norms, then (filvor_cross) the query norms, which phase 2 reads.
inline void norms_serial(const SearchPlan& plan) {
    squared_norms(plan.centroids, 0, plan.num_clusters, plan.num_dimensions, plan.centroid_norms);
    if (plan.computed_query_norms)
        squared_norms(plan.queries, 0, plan.num_queries, plan.num_dimensions, plan.computed_query_norms);
}

template <class Form>
void search_serial(const SearchPlan& plan, const Form& form) {
    poll_interrupts();
    norms_serial(plan);
    {
        std::vector<float> temp_distances(plan.chunk_rows() * plan.cluster_tile_size);
        for (uint32_t chunk = 0; chunk < plan.num_chunks; ++chunk)
            nearest_clusters_of_chunk(plan, chunk, temp_distances.data());
    }
    poll_interrupts();
    BlockScratch scratch(plan);
    for (uint32_t block = 0; block < plan.num_blocks; ++block) {
        search_block(plan, form, block, scratch);
        if (polls_after_block(block)) poll_interrupts();
    }
}

// Items [first, end) of part `part` in a static split of n items among `parts`.
struct Share {
    uint64_t first, end;
};
inline Share share_of(uint64_t n, uint32_t part, uint32_t parts) {
    return {split_point(n, part, parts), split_point(n, part + 1, parts)};
}

// Every step is one region of `team` parts. Part 0 runs on the calling thread, the only one on
// which signal handlers run. Its counted polls (by chunk and block number) may never come when
// its share is short, so between them it also polls once a poll period has passed, and the
// other parts stop at their next chunk or block once a Ctrl-C interrupted the region. A part
// that fails otherwise (scratch it cannot allocate) gives up its share while the others finish
// theirs; the first error is raised after the region and ends the search.
template <class Form>
void search_parallel(const SearchPlan& plan, const Form& form, uint32_t team) {
    WithoutLock unlocked;
    parallel(team, [&](uint32_t part) {
        const Share clusters = share_of(plan.num_clusters, part, team);
        squared_norms(plan.centroids, clusters.first, clusters.end, plan.num_dimensions, plan.centroid_norms);
    });
    if (plan.computed_query_norms)
        parallel(team, [&](uint32_t part) {
            const Share rows = share_of(plan.num_queries, part, team);
            squared_norms(plan.queries, rows.first, rows.end, plan.num_dimensions, plan.computed_query_norms);
        });
    parallel(
        team,
        [&](uint32_t part) {
            std::vector<float> temp_distances(plan.chunk_rows() * plan.cluster_tile_size);
            const Share chunks = share_of(plan.num_chunks, part, team);
            for (auto chunk = static_cast<uint32_t>(chunks.first); chunk < chunks.end; ++chunk) {
                nearest_clusters_of_chunk(plan, chunk, temp_distances.data());
                if (polls_after_chunk(chunk)) poll_interrupts();
                else poll_interrupts_when_due();
            }
        },
        OnError::finish_shares);
    parallel(
        team,
        [&](uint32_t part) {
            BlockScratch scratch(plan);
            const Share blocks = share_of(plan.num_blocks, part, team);
            for (auto block = static_cast<uint32_t>(blocks.first); block < blocks.end; ++block) {
                search_block(plan, form, block, scratch);
                if (polls_after_block(block)) poll_interrupts();
                else poll_interrupts_when_due();
            }
        },
        OnError::finish_shares);
}

}  // namespace velto::filvor
