// concatenate_dense: joins C-contiguous arrays of one dtype along their first axis into a new
// array, serially in 32 MiB blocks with a signal check after each, or in parallel over 64-byte
// chunks guarded by the interrupt watcher.
//
// A signal during the parallel copy has its handler run at the calling thread's next test
// point: a handler that raises (KeyboardInterrupt for Ctrl-C) stops every thread at its next
// test point and ends the call with its exception; one that raises nothing lets the copy go on.
#include <cstring>
#include <vector>

#include "common/numpy.hpp"
#include "common/parallel.hpp"
#include "common/watcher.hpp"
#include "plimso/chunks.hpp"
#include "plimso/functions.hpp"
#include "common/list_arguments.hpp"

namespace velto::plimso {
namespace {

constexpr uint64_t serial_block_bytes = uint64_t(1) << 25;  // 32 MiB between signal checks
constexpr unsigned test_point_shift = 19;                   // 2^19 chunks of 64 bytes = 32 MiB

struct Source {
    const char* data;
    uint64_t bytes;
    uint64_t byte_offset;  // where the source starts in the output
};

// The quoted name of a dtype for mismatch messages: the C name of its buffer format code when
// it has one ('float', 'long', ...), else the dtype's own name.
std::string dtype_name(PyArray_Descr* descr) {
    const char code[2] = {descr->type, 0};
    const char* c_name = buffer_format::describe(buffer_format::parse(code));
    if (c_name[0] == '\'') return c_name;
    Ref text(check(PyObject_Str(reinterpret_cast<PyObject*>(descr))));
    const char* utf8 = PyUnicode_AsUTF8(text.get());
    if (!utf8) throw python_error();
    return std::string("'") + utf8 + "'";
}

// Every member must be a C-contiguous array with the first member's dtype, all one-dimensional
// or all two-dimensional with one second extent, so that the copy stays inside the new array.
void check_members(PyObject* arrays, Py_ssize_t count) {
    PyArrayObject* first = require_ndarray(PyList_GET_ITEM(arrays, 0));
    const int ndim = PyArray_NDIM(first) <= 1 ? 1 : 2;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyArrayObject* array = require_ndarray(PyList_GET_ITEM(arrays, i));
        if (!PyArray_EquivTypes(PyArray_DESCR(array), PyArray_DESCR(first)))
            raise_value_error("Buffer dtype mismatch, expected %s%s%s but got %s", "",
                              dtype_name(PyArray_DESCR(first)).c_str(), "",
                              dtype_name(PyArray_DESCR(array)).c_str());
        if (PyArray_NDIM(array) != ndim)
            raise_value_error("Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                              PyArray_NDIM(array));
        if (ndim == 2 && PyArray_DIM(array, 1) != PyArray_DIM(first, 1))
            raise_value_error(
                "all the input array dimensions except for the concatenation axis must match exactly, "
                "but along dimension 1, the array at index 0 has size %zd and the array at index %zd has size %zd",
                static_cast<Py_ssize_t>(PyArray_DIM(first, 1)), i, static_cast<Py_ssize_t>(PyArray_DIM(array, 1)));
        if (!PyArray_IS_C_CONTIGUOUS(array)) raise_value_error("Buffer not C contiguous.");
    }
}

// Copies the sources one after another with the lock held, checking signals after each block.
void copy_serially(const std::vector<Source>& sources, char* out) {
    for (const Source& source : sources) {
        for (uint64_t done = 0; done < source.bytes; done += serial_block_bytes) {
            const uint64_t block = std::min(serial_block_bytes, source.bytes - done);
            std::memcpy(out + source.byte_offset + done, source.data + done, block);
            check_signals();
        }
    }
}

// Copies over T threads. Each thread polls where a segment ends past a multiple of 32 MiB of
// output: the calling thread runs the pending handlers there once a wake-up byte came, and
// every thread stops there once one raised.
void copy_in_parallel(const std::vector<Source>& sources, char* out, uint32_t num_threads, bool main_thread) {
    ChunkLayout layout;
    for (const Source& source : sources) layout.add((source.bytes + chunk_bytes - 1) / chunk_bytes);
    const uint32_t parts = thread_count(static_cast<uint32_t>(runtime_threads(num_threads)), layout.total_chunks);
    Ref socketpair(module_attribute("socketpair"));
    Ref set_wakeup_fd(module_attribute("set_wakeup_fd"));
    InterruptWatcher watcher(socketpair.get(), set_wakeup_fd.get(), main_thread);
    if (layout.total_chunks > 0) {
        parallel(parts, [&](uint32_t part) {
            layout.walk(layout.share(part, parts), test_point_shift,
                        [&](size_t array, uint64_t first_chunk, uint64_t num_chunks, bool crossed) {
                            const Source& source = sources[array];
                            const uint64_t start = first_chunk * chunk_bytes;
                            const uint64_t bytes = std::min(source.bytes - start, num_chunks * chunk_bytes);
                            std::memcpy(out + source.byte_offset + start, source.data + start, bytes);
                            if (crossed) poll_interrupts();
                        });
        });
    }
    watcher.teardown();
}

PyObject* concatenate_dense(Call& call) {
    Ref arrays = list_argument(call, 0, "arrays", "'NoneType' object is not subscriptable");
    const auto num_threads = call.scalar<uint32_t>(1);
    const Py_ssize_t count = PyList_GET_SIZE(arrays.get());
    if (count == 0) throw std::invalid_argument("concatenate_dense needs at least one array");
    // The first member's itemsize is read (and converted) first; the byte counts below come
    // from each member's own dtype, which the checks made equal, so they match the output.
    Ref itemsize_object(check(PyObject_GetAttrString(PyList_GET_ITEM(arrays.get(), 0), "itemsize")));
    (void)Call::to_scalar<uint32_t>(itemsize_object.get());
    Ref threading(module_attribute("threading"));
    const bool main_thread = on_main_thread(threading.get());
    check_members(arrays.get(), count);

    std::vector<Source> sources;
    sources.reserve(count);
    uint64_t total_rows = 0, total_bytes = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        auto* array = reinterpret_cast<PyArrayObject*>(PyList_GET_ITEM(arrays.get(), i));
        const uint64_t bytes = static_cast<uint64_t>(PyArray_NBYTES(array));
        sources.push_back({PyArray_BYTES(array), bytes, total_bytes});
        total_bytes += bytes;
        total_rows += static_cast<uint64_t>(PyArray_DIM(array, 0));
    }
    auto* last = reinterpret_cast<PyArrayObject*>(PyList_GET_ITEM(arrays.get(), count - 1));
    npy_intp shape[2] = {static_cast<npy_intp>(total_rows), PyArray_NDIM(last) >= 2 ? PyArray_DIM(last, 1) : 0};
    PyArray_Descr* descr = PyArray_DESCR(last);
    Py_INCREF(descr);  // PyArray_Empty takes over a reference to the dtype
    Ref output(check(PyArray_Empty(PyArray_NDIM(last) >= 2 ? 2 : 1, shape, descr, 0)));
    char* out = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(output.get()));

    if (num_threads == 1) copy_serially(sources, out);
    else copy_in_parallel(sources, out, num_threads, main_thread);
    return output.release();
}

}  // namespace

void add_concatenate_dense(ModuleBuilder& m) {
    m.add("concatenate_dense", {"arrays", "num_threads"}, &concatenate_dense);
}

}  // namespace velto::plimso
