// The registration of carvish's two functions, and the argument checks they share.
#pragma once
#include <Python.h>

#include <cstdint>
#include <limits>

#include "carvish/graph.hpp"
#include "common/checks.hpp"
#include "common/module.hpp"

namespace velto::carvish {

void add_carvish(ModuleBuilder& m);                  // single.cpp
void add_carvish_multiresolution(ModuleBuilder& m);  // multi.cpp

// The interpreter's print, held from start-up (module.cpp).
extern PyObject* print_function;

// The arguments both entries open with: data, indices and indptr (only read, but taken writable,
// so read-only arrays are refused), then neighbors (read-only; None is accepted and fails only
// when a cell of a too-small cluster needs its row). Bound in parameter order.
template <class I>
struct GraphArguments {
    explicit GraphArguments(const Call& call)
        : data(call.writable_input<float>(0)),
          indices(call.writable_input<I>(1)),
          indptr(call.writable_input<I>(2)),
          neighbors(call.input_or_empty<uint32_t, 2, Layout::c_contiguous>(3)) {}

    // The graph, after the relations between the lengths: an indptr of at least one entry,
    // data and indices of one length spanning what indptr's last entry says. Node numbers are
    // 32-bit, so the cells must fit them.
    Graph<I> graph() const {
        const uint64_t num_cells = require::rows_of(indptr, "indptr");
        require::at_most("the number of cells", num_cells, std::numeric_limits<uint32_t>::max(),
                         "the largest node number");
        require::equal("data", data.size(), indices.size(), "indices");
        require::csr_entries(data, indices, indptr);
        return Graph<I>{data.data(), indices.data(), indptr.data(), static_cast<uint32_t>(num_cells)};
    }

    Neighbors nearest() const {
        return Neighbors{neighbors.data(), static_cast<uint64_t>(neighbors.rows()),
                         static_cast<uint64_t>(neighbors.cols()), neighbors.owner() != nullptr};
    }

    View<float> data;
    View<I> indices;
    View<I> indptr;
    View<const uint32_t, 2> neighbors;
};

}  // namespace velto::carvish
