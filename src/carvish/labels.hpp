// The final labelling: every cell gets the community of its node in the last graph;
// communities of at least min_cluster_size cells are numbered in increasing order of community
// number; each cell of a smaller one takes the label of its nearest neighbour that has one.
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstdint>

#include "carvish/graph.hpp"
#include "carvish/messages.hpp"
#include "carvish/state.hpp"

namespace velto::carvish {

// In:  final_communities holds each cell's node in the last graph.
// Out: final_communities holds labels 0 .. count-1; returns count. A neighbour number beyond
//      the cells or a cell listed as its own neighbour sets its flag and returns the count at
//      once, leaving the cells from there on with community numbers.
// Pre: at least one iteration merged (otherwise every cell would be alone: ValueError).
// Cost: linear in cells, plus at most K neighbour tests per cell of a too-small community;
//      labels are written in place in one pass over cells, so cells before l hold labels
//      and cells from l on community numbers.
// A floor of 0 acts as 1: a community number that no cell carries is never a cluster.
template <class I, class Policy>
uint32_t final_labels(RunState<I>& s, const Neighbors& neighbors, uint32_t min_cluster_size, Flags& flags,
                      Policy& policy) {
    const float resolution = s.resolution;
    if (s.iteration == 0)
        raise_anywhere(PyExc_ValueError, [&] { return no_move_message(resolution, Policy::names_resolution); });
    const uint32_t n = s.num_cells;
    const uint32_t floor = std::max(min_cluster_size, 1u);
    uint32_t* labels = s.final_communities;
    for (uint32_t c = 0; c < n; ++c) labels[c] = s.communities[labels[c]];

    uint32_t* community_sizes = s.node_order.data();
    std::fill(community_sizes, community_sizes + n, 0u);
    for (uint32_t c = 0; c < n; ++c) ++community_sizes[labels[c]];
    uint32_t* original_to_contiguous = s.queue.data();
    uint32_t* contiguous_community_sizes = s.refined_communities_buffer.data();
    uint32_t count = 0;
    for (uint32_t m = 0; m < n; ++m)
        if (community_sizes[m] >= floor) {
            original_to_contiguous[m] = count;
            contiguous_community_sizes[count] = community_sizes[m];
            ++count;
        }

    for (uint32_t l = 0; l < n; ++l) {
        const uint32_t h = labels[l];
        if (community_sizes[h] >= floor) {
            labels[l] = original_to_contiguous[h];
            continue;
        }
        if (!neighbors.given) raise_anywhere(PyExc_TypeError, [] { return std::string("'NoneType' is not iterable"); });
        if (l >= neighbors.rows)
            raise_anywhere(PyExc_ValueError, [&] {
                return short_neighbors_message(l, neighbors.rows, resolution, Policy::names_resolution);
            });
        const uint32_t* row = neighbors.data + uint64_t(l) * neighbors.cols;
        bool assigned = false;
        for (uint64_t j = 0; j < neighbors.cols && !assigned; ++j) {
            const uint32_t u = row[j];
            if (u >= n) {
                flags.too_large.fetch_or(1);
                return count;
            }
            if (u == l) {
                flags.self_neighbors.fetch_or(1);
                return count;
            }
            const uint32_t g = labels[u];
            if (u > l ? community_sizes[g] >= floor : contiguous_community_sizes[g] >= floor) {
                labels[l] = u > l ? original_to_contiguous[g] : g;
                assigned = true;
            }
        }
        if (!assigned)
            raise_anywhere(PyExc_ValueError, [&] {
                return no_qualifying_neighbor_message(l, neighbors.cols, min_cluster_size, resolution,
                                                      Policy::names_resolution);
            });
    }
    return count;
}

}  // namespace velto::carvish
