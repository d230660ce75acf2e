// concatenate_indptrs_int32 and concatenate_indptrs_int64: the row pointer of matrices stacked
// one below the other, as a new array. Element 0 of each input is taken to be 0 and never read;
// the later inputs' elements are shifted by the stored entries of the matrices before them.
#include <cstring>
#include <limits>
#include <vector>

#include "common/numpy.hpp"
#include "common/parallel.hpp"
#include "plimso/chunks.hpp"
#include "plimso/functions.hpp"
#include "common/list_arguments.hpp"

namespace velto::plimso {
namespace {

template <class I>
struct RowPointers {
    const I* rows;         // element 1 of the input
    uint64_t count;        // its number of rows
    uint64_t offset;       // where its rows start in the output, after the leading 0
    I nnz_offset;          // stored entries of the earlier matrices
};

template <class I>
constexpr const char* unsigned_name() {
    return sizeof(I) == 4 ? "unsigned int" : "unsigned PY_LONG_LONG";
}

// Writes elements [begin, end) of one input, shifted by its offset (additions wrap in the
// element type; the totals were checked to fit).
template <class I>
void copy_rows(const RowPointers<I>& input, I* out, uint64_t begin, uint64_t end, bool shift) {
    using U = std::make_unsigned_t<I>;
    I* target = out + 1 + input.offset;
    if (!shift) {
        std::memcpy(target + begin, input.rows + begin, sizeof(I) * (end - begin));
        return;
    }
    const U nnz_offset = static_cast<U>(input.nnz_offset);
    for (uint64_t k = begin; k < end; ++k) target[k] = static_cast<I>(static_cast<U>(input.rows[k]) + nnz_offset);
}

template <class I, int type_number>
PyObject* concatenate_indptrs(Call& call) {
    Ref arrays = list_argument(call, 0, "arrays", "object of type 'NoneType' has no len()");
    const auto num_threads = call.scalar<uint32_t>(1);
    const Py_ssize_t count = PyList_GET_SIZE(arrays.get());
    if (count == 0) throw std::invalid_argument("concatenate_indptrs needs at least one row pointer");

    // Every member is bound like a buffer argument before the output exists.
    std::vector<View<const I>> views;
    std::vector<RowPointers<I>> inputs;
    views.reserve(count);
    inputs.reserve(count);
    uint64_t total_elements = 0;
    __int128 total_nnz = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const View<const I>& view = views.emplace_back(reinterpret_cast<PyObject*>(require_ndarray(PyList_GET_ITEM(arrays.get(), i))));
        if (view.size() == 0) {
            PyErr_SetString(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
            throw python_error();
        }
        // The int32 form counts rows modulo 2^32, as its unsigned 32-bit counters do.
        const uint64_t rows = sizeof(I) == 4 ? uint64_t(uint32_t(uint64_t(view.size())) - 1u) : uint64_t(view.size()) - 1;
        inputs.push_back({view.data() + 1, rows, total_elements, static_cast<I>(total_nnz)});
        total_elements += rows;
        total_nnz += view[static_cast<Py_ssize_t>(rows)];
        if (total_nnz < 0) {
            PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", unsigned_name<I>());
            throw python_error();
        }
        if (total_nnz > std::numeric_limits<I>::max()) {
            PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", type_name<I>());
            throw python_error();
        }
    }

    npy_intp length = static_cast<npy_intp>(total_elements + 1);
    Ref output(check(PyArray_EMPTY(1, &length, type_number, 0)));
    I* out = static_cast<I*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(output.get())));
    out[0] = 0;

    if (num_threads == 1) {
        for (size_t i = 0; i < inputs.size(); ++i) copy_rows(inputs[i], out, 0, inputs[i].count, i > 0);
        return output.release();
    }
    constexpr uint64_t chunk_elements = chunk_bytes / sizeof(I);
    ChunkLayout layout;
    for (const auto& input : inputs) layout.add((input.count + chunk_elements - 1) / chunk_elements);
    if (layout.total_chunks == 0) return output.release();
    const uint32_t parts = thread_count(static_cast<uint32_t>(runtime_threads(num_threads)), layout.total_chunks);
    parallel(parts, [&](uint32_t part) {
        layout.walk(layout.share(part, parts), 0, [&](size_t array, uint64_t first, uint64_t chunks, bool) {
            const uint64_t begin = first * chunk_elements;
            const uint64_t end = std::min(inputs[array].count, (first + chunks) * chunk_elements);
            copy_rows(inputs[array], out, begin, end, array > 0);
        });
    });
    return output.release();
}

}  // namespace

void add_concatenate_indptrs_int32(ModuleBuilder& m) {
    m.add("concatenate_indptrs_int32", {"arrays", "num_threads"}, &concatenate_indptrs<int32_t, NPY_INT32>);
}

void add_concatenate_indptrs_int64(ModuleBuilder& m) {
    m.add("concatenate_indptrs_int64", {"arrays", "num_threads"}, &concatenate_indptrs<int64_t, NPY_INT64>);
}

}  // namespace velto::plimso
