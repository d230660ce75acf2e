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

// The graph of the views, after the relations between their lengths: an indptr of at least one
// entry, data and indices of one length spanning what indptr's last entry says. Node numbers
// are 32-bit, so the cells must fit them.
template <class I>
Graph<I> checked_graph(const View<float>& data, const View<I>& indices, const View<I>& indptr) {
    const uint64_t num_cells = require::rows_of(indptr, "indptr");
    require::at_most("the number of cells", num_cells, std::numeric_limits<uint32_t>::max(),
                     "the largest node number");
    require::equal("data", data.size(), indices.size(), "indices");
    require::csr_entries(data, indices, indptr);
    return Graph<I>{data.data(), indices.data(), indptr.data(), static_cast<uint32_t>(num_cells)};
}

inline Neighbors neighbors_of(const View<const uint32_t, 2>& view) {
    return Neighbors{view.data(), static_cast<uint64_t>(view.rows()), static_cast<uint64_t>(view.cols()),
                     view.owner() != nullptr};
}

}  // namespace velto::carvish
