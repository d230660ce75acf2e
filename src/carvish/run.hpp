// One community-detection run at one resolution, written once for both entries: the policy
// says how a run learns of Ctrl-C, whether it prints progress and whether its messages name
// the resolution.
//
//   policy.test_point()            called every 131072 node visits of the run; throws to stop it
//   policy.progress(text)          one progress line (the single-resolution entry when verbose)
//   Policy::names_resolution       messages end with " (resolution = ...)"
#pragma once
#include <Python.h>

#include <cstdint>
#include <string>

#include "carvish/graph.hpp"
#include "carvish/labels.hpp"
#include "carvish/local_moving.hpp"
#include "carvish/messages.hpp"
#include "carvish/refinement.hpp"
#include "carvish/state.hpp"
#include "common/parallel.hpp"

namespace velto::carvish {

// The single-resolution entry: the lock is held throughout, so test points run the pending
// signal handlers directly, and progress lines go to the interpreter's print.
struct LockedPolicy {
    static constexpr bool names_resolution = false;
    PyObject* print;
    bool verbose;

    void test_point() { poll_interrupts(); }
    template <class Text>
    void progress(Text&& text) {
        if (!verbose) return;
        PyObject* line = check(PyUnicode_FromString(text().c_str()));
        PyObject* result = PyObject_CallOneArg(print, line);
        Py_DECREF(line);
        Py_DECREF(check(result));
    }
};

// A run of the multi-resolution entry, on a worker without the lock, under the interrupt
// watcher: the calling thread's test points run the pending signal handlers once a wake-up byte
// came, and a handler's exception stops every run; no progress lines.
struct WatchedPolicy {
    static constexpr bool names_resolution = true;

    void test_point() { poll_interrupts(); }
    template <class Text>
    void progress(Text&&) {}
};

// Partitions `input` at `resolution` and writes each cell's cluster label into
// final_communities (which serves as scratch until then); returns the number of clusters.
// Each iteration: a random node order, local moving, then, if the first pass moved a node,
// refinement and aggregation into the graph of the next iteration.
// Pre: final_communities has input.num_nodes entries; neighbors has K columns.
// Cost: O(edges) per pass; all scratch is taken once per run (graph buffers at the first two
//       iterations) and freed on every exit path.
template <class I, class Policy>
uint32_t run(const Graph<I>& input, const Neighbors& neighbors, uint32_t* final_communities, float resolution,
             uint32_t min_cluster_size, uint64_t seed, Flags& flags, Policy& policy) {
    RunState<I> s(input, final_communities, resolution, seed);
    auto line = [&](const char* phase) {
        policy.progress([&] { return "Carvish iteration " + with_thousands(s.iteration) + phase; });
    };
    while (s.graph.num_nodes > 0) {
        policy.progress([&] {
            return "Carvish iteration " + with_thousands(s.iteration) + ", move phase: " +
                   with_thousands(s.graph.num_nodes) + " nodes";
        });
        draw_node_order(s);
        if (!first_pass(s, policy)) break;
        queue_phase(s, policy);
        line(", refinement");
        refine(s, policy);
        relabel(s);
        line(", aggregation");
        compose_cell_map(s);
        group(s);
        aggregate(s);
    }
    return final_labels(s, neighbors, min_cluster_size, flags, policy);
}

}  // namespace velto::carvish
