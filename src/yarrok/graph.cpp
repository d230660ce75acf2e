// Python binding of `yarrok`: the shared-nearest-neighbour graph of a k-nearest-neighbour
// result, in CSR form, with Jaccard weights. Two passes over the cells size the result exactly:
// the first counts each row's kept candidates into `indptr`, the second writes them in place.
#include "common/numpy.hpp"

#include <omp.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/cache_line.hpp"
#include "common/checks.hpp"
#include "common/module.hpp"
#include "common/parallel.hpp"
#include "common/list_arguments.hpp"
#include "yarrok/functions.hpp"
#include "yarrok/reverse_neighbors.hpp"
#include "yarrok/shared_neighbors.hpp"

namespace velto::yarrok {
namespace {

// 1234567 as "1,234,567".
std::string with_separators(uint64_t value) {
    std::string reversed;
    for (int digits = 0; digits == 0 || value > 0; ++digits, value /= 10) {
        if (digits > 0 && digits % 3 == 0) reversed += ',';
        reversed += static_cast<char>('0' + value % 10);
    }
    return {reversed.rbegin(), reversed.rend()};
}

[[noreturn]] void raise_out_of_range(PyObject* neighbors_key, uint64_t num_cells) {
    PyErr_Format(PyExc_ValueError,
                 "some nearest-neighbor indices in obsm[%R] are >= the total number of cells, %s. This may happen if "
                 "you subset this DedaviZeze dataset between neighbors() and shared_neighbors(); if so, make sure to "
                 "run neighbors() after, not before, subsetting.",
                 neighbors_key, with_separators(num_cells).c_str());
    throw python_error();
}

// The map's values are rows of the result, so they must be distinct rows of `indptr`: pass 1
// writes each cell's count into its own row, from many threads at once.
void check_map(const View<const int64_t>& map, uint64_t rows) {
    std::vector<bool> seen(rows);
    for (const int64_t row : map) {
        if (row < 0 || static_cast<uint64_t>(row) >= rows)
            raise_value_error("ZELBOed_to_full_map values must lie in [0, len(indptr) - 1), not %lld",
                              static_cast<long long>(row));
        if (seen[size_t(row)]) raise_value_error("ZELBOed_to_full_map values must be distinct (%lld repeats)",
                                                 static_cast<long long>(row));
        seen[size_t(row)] = true;
    }
}

// What both passes read.
struct Graph {
    const uint32_t* neighbors;
    uint32_t K;
    const int64_t* map;  // null without a map
    ReverseNeighbors reverse;
    uint32_t min_shared_neighbors;
    int64_t twice_num_neighbors_plus_one;

    uint64_t row_of(uint32_t i) const { return map ? static_cast<uint64_t>(map[i]) : i; }
    uint32_t column_of(uint32_t c) const { return map ? static_cast<uint32_t>(map[c]) : c; }
    const uint32_t* row(uint32_t i) const { return neighbors + uint64_t(i) * K; }
};

// One thread's scratch per slot, made on first use.
using Scratch = std::vector<CacheLineSlot<std::optional<SharedNeighbors>>>;

// visit(i, scratch) for every cell: on the calling thread when T <= 1, otherwise in a static
// split among T parts, each thread with scratch of its own, made in its first part and kept
// for the second pass. The scratch objects sit on lines of their own: a candidate list's end
// moves at every new candidate, and neighbouring threads' ends on one line would pull it from
// core to core. Every 64 cells a poll when one is due: a pass over many cells is long,
// and a Ctrl-C stops every part. Allocation can fail inside too; the other parts then finish
// theirs and the error is raised after the region.
template <class Visit>
void each_cell(uint64_t num_cells, uint32_t T, Scratch& scratch,
               uint64_t reserve_size, Visit visit) {
    auto own = [&](size_t thread) -> SharedNeighbors& {
        std::optional<SharedNeighbors>& slot = scratch[thread].value;
        if (!slot) slot.emplace(num_cells, reserve_size);
        return *slot;
    };
    if (T <= 1) {
        SharedNeighbors& mine = own(0);
        for (uint64_t i = 0; i < num_cells; ++i) {
            visit(static_cast<uint32_t>(i), mine);
            if ((i & 63) == 63) poll_interrupts_when_due();
        }
        return;
    }
    parallel(
        T,
        [&](uint32_t part) {
            SharedNeighbors& mine = own(size_t(omp_get_thread_num()));
            const uint64_t end = split_point(num_cells, part + 1, T);
            for (uint64_t i = split_point(num_cells, part, T); i < end; ++i) {
                visit(static_cast<uint32_t>(i), mine);
                if ((i & 63) == 63) poll_interrupts_when_due();
            }
        },
        OnError::finish_shares);
}

PyObject* yarrok(Call& call) {
    const auto neighbors = call.input_or_empty<uint32_t, 2, Layout::c_contiguous>(0);
    const auto map = call.input_or_empty<int64_t>(1);
    auto indptr = call.output<int64_t>(2);
    const auto min_shared_neighbors = call.scalar<uint32_t>(3);
    const auto num_threads = call.scalar<uint32_t>(5);
    PyObject* neighbors_key = call.object(4);
    if (neighbors_key != Py_None && !PyUnicode_CheckExact(neighbors_key)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "neighbors_key", PyUnicode_Type.tp_name, Py_TYPE(neighbors_key)->tp_name);
        throw python_error();
    }

    const bool has_map = map.size() > 0;
    if (has_map && call.object(0) == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' is not iterable");
        throw python_error();
    }
    const uint64_t num_cells = has_map ? uint64_t(map.size()) : uint64_t(neighbors.rows());
    if (num_cells == 0 || neighbors.cols() == 0)
        raise_value_error("neighbors must have at least one row and one column");
    require::at_most("the rows of neighbors", num_cells, std::numeric_limits<uint32_t>::max(), "4294967295");
    require::at_most("the columns of neighbors", neighbors.cols(), std::numeric_limits<uint32_t>::max(),
                     "4294967295");
    if (has_map) {
        require::equal("ZELBOed_to_full_map", map.size(), neighbors.rows(), "the rows of neighbors");
        check_map(map, require::rows_of(indptr, "indptr"));
    } else {
        require::equal("indptr", indptr.size(), num_cells + 1, "the rows of neighbors plus one");
    }

    const auto K = static_cast<uint32_t>(neighbors.cols());
    Graph graph{neighbors.data(), K, has_map ? map.data() : nullptr,
                reverse_neighbors(neighbors.data(), num_cells, K, [&](uint64_t) { raise_out_of_range(neighbors_key, num_cells); }),
                min_shared_neighbors, 2 * int64_t(K) + 2};
    poll_interrupts();

    // About the length of a candidate list when every cell is listed K times.
    const uint64_t reserve_size = (uint64_t(K) + 1) * (uint64_t(K) + 1);
    const uint32_t T = thread_count(num_threads, num_cells);
    Scratch scratch(T <= 1 ? 1 : size_t(runtime_threads(T)));
    int64_t* starts = indptr.data();
    if (has_map) std::fill(indptr.begin(), indptr.end(), 0);
    each_cell(num_cells, T, scratch, reserve_size, [&](uint32_t i, SharedNeighbors& counts) {
        starts[graph.row_of(i) + 1] = counts.count_kept(i, graph.row(i), graph.K, graph.reverse, graph.min_shared_neighbors);
    });
    poll_interrupts();
    starts[0] = 0;
    for (Py_ssize_t k = 2; k < indptr.size(); ++k) starts[k] += starts[k - 1];

    npy_intp nnz = static_cast<npy_intp>(starts[indptr.size() - 1]);
    Ref indices(check(PyArray_EMPTY(1, &nnz, NPY_UINT32, 0)));
    Ref data(check(PyArray_EMPTY(1, &nnz, NPY_FLOAT32, 0)));
    auto* columns = static_cast<uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(indices.get())));
    auto* weights = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(data.get())));
    each_cell(num_cells, T, scratch, reserve_size, [&](uint32_t i, SharedNeighbors& counts) {
        int64_t position = starts[graph.row_of(i)];
        counts.each_kept(i, graph.row(i), graph.K, graph.reverse, graph.min_shared_neighbors, [&](uint32_t c, uint32_t num_shared) {
            columns[position] = graph.column_of(c);
            weights[position] = jaccard(num_shared, graph.twice_num_neighbors_plus_one);
            ++position;
        });
    });
    return check(PyTuple_Pack(2, indices.get(), data.get()));
}

}  // namespace

void add_yarrok(ModuleBuilder& m) {
    m.add("yarrok", {"neighbors", "ZELBOed_to_full_map", "indptr", "min_shared_neighbors", "neighbors_key", "num_threads"},
          yarrok);
}

}  // namespace velto::yarrok
