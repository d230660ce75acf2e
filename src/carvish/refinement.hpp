// Refinement and aggregation: each community is split into refined communities by letting
// single nodes join a neighbouring refined community of their own community; the refined
// communities are numbered contiguously and collapsed into the nodes of the next graph, which
// start in the community of their members.
#pragma once

#include <algorithm>
#include <cstdint>

#include "carvish/local_moving.hpp"
#include "carvish/state.hpp"

namespace velto::carvish {

// Gives the refined community rooted at `root` the next contiguous number.
template <class I>
void number_root(RunState<I>& s, uint32_t root) {
    s.queue[root] = s.num_refined_communities;  // original_to_contiguous
    s.node_order[s.num_refined_communities] = root;  // contiguous_to_original
    ++s.num_refined_communities;
}

// Visits the nodes in increasing order. A node that nobody has joined yet and that is still
// alone may join the neighbouring refined community (of its own community) that gains most,
// if the gain is positive; a node that another has joined stays, as its root. Candidates are
// always roots, so every refined community is a root and the single nodes that joined it, and
// every root is numbered exactly once, in increasing order.
// In:  communities, k.   Out: refined_communities (root numbers), refined_community_weights,
//      original_to_contiguous and contiguous_to_original for the roots.
// Pre: the bitset is clear (the queue phase has ended); it marks joined roots and is cleared
//      before return. A mark, not a comparison of weight sums, tells a joined root: a member far
//      lighter than its root leaves the root's sum unchanged.
// Cost: two sweeps over the row of each single node; no random draws.
template <class I, class Policy>
void refine(RunState<I>& s, Policy& policy) {
    const Graph<I>& g = s.graph;
    const uint32_t n = g.num_nodes;
    uint32_t* refined = s.refined_communities;
    double* refined_weights = s.refined_community_weights.data();
    double* accumulated = s.node_to_community_weights.data();
    const uint32_t* communities = s.communities.data();
    uint64_t* joined = s.bitset.data();
    for (uint32_t i = 0; i < n; ++i) {
        refined[i] = i;
        refined_weights[i] = s.weighted_degrees[i];
    }
    s.num_refined_communities = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (test_bit(joined, i)) {
            number_root(s, i);
            continue;
        }
        const Row row = row_of(g, i, s.has_self_loops());
        for (uint64_t j = row.begin; j < row.end; ++j)
            accumulated[refined[static_cast<uint32_t>(g.indices[j])]] += static_cast<double>(g.data[j]);
        bool joins = false;
        uint32_t target = i;
        if (!row.empty()) {
            const double srk = s.scaled_resolution * s.weighted_degrees[i];
            double best = 0.0;
            for (uint64_t j = row.begin; j < row.end; ++j) {
                const uint32_t u = static_cast<uint32_t>(g.indices[j]);
                const uint32_t r = refined[u];
                const double w = accumulated[r];
                if (w > 0.0) {
                    accumulated[r] = 0.0;
                    if (communities[u] == communities[i]) {
                        const double delta = w - srk * refined_weights[r];
                        if (delta > best) {
                            best = delta;
                            target = r;
                        }
                    }
                }
            }
            joins = best > 0.0;
        }
        if (joins) {
            refined[i] = target;
            refined_weights[target] += s.weighted_degrees[i];
            set_bit(joined, target);
        } else {
            number_root(s, i);
        }
        counted_visit(s, policy);
    }
    std::fill(s.bitset.begin(), s.bitset.end(), uint64_t(0));
}

// Renumbers the refined communities contiguously, counts their members, and gives the l-th one
// the community and total weighted degree of its root. In place: a root's number is at least
// its contiguous number.
template <class I>
void relabel(RunState<I>& s) {
    const uint32_t n = s.graph.num_nodes, R = s.num_refined_communities;
    if (s.community_node_indptr.empty()) s.community_node_indptr.resize(uint64_t(R) + 1);
    uint32_t* counts = s.community_node_indptr.data();
    std::fill(counts, counts + R, 0u);
    uint32_t* refined = s.refined_communities;
    const uint32_t* original_to_contiguous = s.queue.data();
    for (uint32_t i = 0; i < n; ++i) {
        refined[i] = original_to_contiguous[refined[i]];
        ++counts[refined[i]];
    }
    const uint32_t* contiguous_to_original = s.node_order.data();
    for (uint32_t l = 0; l < R; ++l) {
        const uint32_t root = contiguous_to_original[l];
        s.communities[l] = s.communities[root];
        s.weighted_degrees[l] = s.refined_community_weights[root];
    }
}

// final_communities[c] becomes the next graph's node holding cell c. At the first iteration
// the relabelled refined communities are already written there.
template <class I>
void compose_cell_map(RunState<I>& s) {
    if (s.iteration == 0) return;
    for (uint32_t c = 0; c < s.num_cells; ++c) s.final_communities[c] = s.refined_communities[s.final_communities[c]];
}

// Groups the nodes by refined community (a counting sort): block r of community_nodes lists
// r's members in increasing order and starts at community_node_indptr[r].
template <class I>
void group(RunState<I>& s) {
    const uint32_t n = s.graph.num_nodes, R = s.num_refined_communities;
    uint32_t* starts = s.community_node_indptr.data();
    for (uint32_t r = 1; r < R; ++r) starts[r] += starts[r - 1];
    starts[R] = n;
    uint32_t* community_nodes = s.node_order.data();
    for (uint32_t i = n; i-- > 0;) community_nodes[--starts[s.refined_communities[i]]] = i;
}

// Collapses each refined community into one node of the next graph. Row r opens with its
// self-loop (half the weight of the entries between its members, each member's own self-loop
// counted twice, so every internal edge counts once) when that is non-zero, followed by one
// entry per other refined community its members reach, in order of first contribution.
// Out: the buffer set of this iteration's parity, which becomes the current graph.
// Pre: grouped nodes; the accumulator all zero.
// Cost: one sweep over every row with the dense accumulator and a list of touched slots.
// Buffers: a set holds as many entries as the graph of the iteration that allocates it. Every
// entry written consumes at least one entry read (also when weights that sum to zero make a
// slot look untouched again), and aggregated graphs never grow, so later iterations fit.
template <class I>
void aggregate(RunState<I>& s) {
    const Graph<I>& g = s.graph;
    const uint32_t R = s.num_refined_communities;
    GraphBuffers<I>& next = s.next_buffers();
    if (!next.allocated()) {
        next.data.resize(g.num_edges());
        next.indices.resize(g.num_edges());
        next.indptr.resize(uint64_t(R) + 1);
    }
    double* accumulated = s.node_to_community_weights.data();
    uint32_t* touched = s.queue.data();
    const uint32_t* refined = s.refined_communities;
    const uint32_t* starts = s.community_node_indptr.data();
    const uint32_t* community_nodes = s.node_order.data();
    const bool self_loops = s.has_self_loops();
    uint64_t edges_written = 0;
    auto write = [&](uint32_t t) {
        next.indices[edges_written] = static_cast<I>(t);
        next.data[edges_written] = static_cast<float>(accumulated[t]);
        ++edges_written;
        accumulated[t] = 0.0;
    };
    next.indptr[0] = 0;
    for (uint32_t r = 0; r < R; ++r) {
        uint32_t num_touched = 0;
        auto add = [&](uint32_t t, double weight) {
            if (accumulated[t] == 0.0) touched[num_touched++] = t;
            accumulated[t] += weight;
        };
        for (uint32_t b = starts[r]; b < starts[r + 1]; ++b) {
            const uint32_t m = community_nodes[b];
            uint64_t j = static_cast<uint64_t>(g.indptr[m]);
            const uint64_t end = static_cast<uint64_t>(g.indptr[m + 1]);
            if (self_loops && j < end && static_cast<uint32_t>(g.indices[j]) == m) {
                add(r, 2.0 * static_cast<double>(g.data[j]));
                ++j;
            }
            for (; j < end; ++j) add(refined[static_cast<uint32_t>(g.indices[j])], static_cast<double>(g.data[j]));
        }
        accumulated[r] *= 0.5;
        if (accumulated[r] != 0.0) write(r);
        for (uint32_t t = 0; t < num_touched; ++t)
            if (touched[t] != r) write(touched[t]);
        next.indptr[r + 1] = static_cast<I>(edges_written);
    }
    if (s.iteration == 0) {
        s.refined_communities_buffer.resize(s.num_cells);
        s.refined_communities = s.refined_communities_buffer.data();
    }
    s.graph = Graph<I>{next.data.data(), next.indices.data(), next.indptr.data(), R};
    ++s.iteration;
}

}  // namespace velto::carvish
