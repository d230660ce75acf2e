// Local moving: nodes visited in a random order, each moved to the neighbouring community that
// raises modularity most, then the neighbours of moved nodes re-evaluated from a queue until
// no move is left.
#pragma once

#include <cstdint>

#include "carvish/state.hpp"
#include "plimso/table.hpp"

namespace velto::carvish {

// Counts one node visit of the run; every test_interval-th is a test point.
template <class I, class Policy>
void counted_visit(RunState<I>& s, Policy& policy) {
    if (--s.visits_to_test_point != 0) return;
    s.visits_to_test_point = test_interval;
    policy.test_point();
}

// A fresh visiting order: the inside-out Fisher-Yates shuffle of 0 .. num_nodes-1.
// Cost: one randint per node, drawn from the run's continuing state.
template <class I>
void draw_node_order(RunState<I>& s) {
    const auto randint = plimso::bound<plimso::Entry::randint>();
    uint32_t* order = s.node_order.data();
    for (uint32_t i = 0; i < s.graph.num_nodes; ++i) {
        const uint32_t j = randint(i + 1, &s.random_state);
        order[i] = order[j];
        order[j] = i;
    }
}

inline bool test_bit(const uint64_t* bits, uint32_t u) { return (bits[u >> 6] >> (u & 63)) & 1; }
inline void set_bit(uint64_t* bits, uint32_t u) { bits[u >> 6] |= uint64_t(1) << (u & 63); }
inline void clear_bit(uint64_t* bits, uint32_t u) { bits[u >> 6] &= ~(uint64_t(1) << (u & 63)); }

// Evaluates node v and moves it when a neighbouring community scores strictly better than
// staying; the moved node's neighbours outside its new community are queued.
// In:  the current graph, communities, K, k.   Out: communities[v], K, the queue.
// Pre: node_to_community_weights is all zero (and is again on return: weights are positive and
//      every slot the first sweep fills is cleared by the second).
// Cost: two sweeps over v's row with a dense accumulator; no allocation, no hashing.
// Scores: staying is w_own + srk (k - K(c)) with v's weight taken out of its community c; a
// community d scores w(v, d) - srk K(d), once, at its first entry in the row, so of two equal
// scores the earlier community wins.
template <class I>
bool evaluate(RunState<I>& s, uint32_t v) {
    const Graph<I>& g = s.graph;
    const Row row = row_of(g, v, s.has_self_loops());
    uint32_t* communities = s.communities.data();
    double* accumulated = s.node_to_community_weights.data();
    double* K = s.community_weights.data();
    for (uint64_t j = row.begin; j < row.end; ++j)
        accumulated[communities[static_cast<uint32_t>(g.indices[j])]] += static_cast<double>(g.data[j]);
    const uint32_t own = communities[v];
    const double w_own = accumulated[own];
    accumulated[own] = 0.0;
    if (row.empty()) return false;

    const double k = s.weighted_degrees[v];
    const double srk = s.scaled_resolution * k;
    const double base_delta = w_own + srk * (k - K[own]);
    double best_delta_objective = base_delta;
    uint32_t new_community = own;
    for (uint64_t j = row.begin; j < row.end; ++j) {
        const uint32_t d = communities[static_cast<uint32_t>(g.indices[j])];
        const double w = accumulated[d];
        if (w > 0.0) {
            accumulated[d] = 0.0;
            const double delta_objective = w - srk * K[d];
            if (delta_objective > best_delta_objective) {
                best_delta_objective = delta_objective;
                new_community = d;
            }
        }
    }
    if (!(best_delta_objective > base_delta)) return false;

    communities[v] = new_community;
    K[new_community] += k;
    K[own] -= k;
    uint64_t* bits = s.bitset.data();
    for (uint64_t j = row.begin; j < row.end; ++j) {
        const uint32_t u = static_cast<uint32_t>(g.indices[j]);
        if (communities[u] != new_community && !test_bit(bits, u)) {
            set_bit(bits, u);
            s.queue[s.queue_tail & s.queue_mask] = u;
            ++s.queue_tail;
        }
    }
    return true;
}

// The first pass: every node once, in the drawn order; nodes queued meanwhile are still
// visited at their own position. Returns whether any node moved (the loop's stop rule).
template <class I, class Policy>
bool first_pass(RunState<I>& s, Policy& policy) {
    s.queue_head = s.queue_tail = 0;
    bool any_moved = false;
    for (uint32_t p = 0; p < s.graph.num_nodes; ++p) {
        any_moved |= evaluate(s, s.node_order[p]);
        counted_visit(s, policy);
    }
    return any_moved;
}

// Re-evaluates queued nodes until the queue is empty. A node is never queued twice, so the
// ring (a power of two above the node count) cannot overflow; the bitset ends clear.
template <class I, class Policy>
void queue_phase(RunState<I>& s, Policy& policy) {
    while (s.queue_head != s.queue_tail) {
        const uint32_t u = s.queue[s.queue_head & s.queue_mask];
        clear_bit(s.bitset.data(), u);
        ++s.queue_head;
        evaluate(s, u);
        counted_visit(s, policy);
    }
}

}  // namespace velto::carvish
