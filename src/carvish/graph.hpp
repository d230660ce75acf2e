// The graph a run works on and the read-only inputs of its final labelling.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace velto::carvish {

// A weighted graph in CSR form: row v lists v's neighbours (node numbers read as uint32) and
// the float32 weights of those edges. From the second iteration on, a row may open with the
// node's own self-loop (the internal weight of an aggregated node).
template <class I>
struct Graph {
    const float* data;
    const I* indices;
    const I* indptr;
    uint32_t num_nodes;

    uint64_t num_edges() const { return static_cast<uint64_t>(indptr[num_nodes]); }
};

// Entries [begin, end) of one row.
struct Row {
    uint64_t begin;
    uint64_t end;
    bool empty() const { return begin == end; }
};

// Row v of g, past a leading self-loop when the graph may hold them (aggregated graphs).
template <class I>
Row row_of(const Graph<I>& g, uint32_t v, bool skip_self_loop) {
    Row row{static_cast<uint64_t>(g.indptr[v]), static_cast<uint64_t>(g.indptr[v + 1])};
    if (skip_self_loop && !row.empty() && static_cast<uint32_t>(g.indices[row.begin]) == v) ++row.begin;
    return row;
}

// Storage for one aggregated graph. A run owns two and alternates between them, so that each
// iteration reads the graph the previous one wrote.
template <class I>
struct GraphBuffers {
    std::vector<float> data;
    std::vector<I> indices;
    std::vector<I> indptr;
    bool allocated() const { return !indptr.empty(); }
};

// Each cell's nearest neighbours, nearest first: `rows` rows of `cols` entries. `given` is false
// when the caller passed None.
struct Neighbors {
    const uint32_t* data;
    uint64_t rows;
    uint64_t cols;
    bool given;
};

// The flags concurrent runs share; only ever set, so their final value does not depend on timing.
struct Flags {
    std::atomic<int32_t> too_large{0};
    std::atomic<int32_t> self_neighbors{0};
};

}  // namespace velto::carvish
