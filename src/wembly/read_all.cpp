// read_all_datasets: the stored bytes of contiguous datasets, chunks and variable-length
// string datasets of an HDF5 file, read from its descriptor by one team of num_threads threads
// into the caller's arrays and addresses (and new arrays for the strings).
//
// Every read is positioned, so all threads share the descriptor. Fixed datasets are cut into
// num_threads byte ranges, chunks follow the caller's thread boundaries, and the string
// references are read in the same region; the string phases follow. The interrupt watcher is
// open around every region: a signal handler that raises (KeyboardInterrupt for Ctrl-C) ends
// the call with its exception, one that raises nothing leaves the reads going.
#include <cstdint>
#include <vector>

#include "common/args.hpp"
#include "common/checks.hpp"
#include "common/list_arguments.hpp"
#include "common/numpy.hpp"
#include "common/watcher.hpp"
#include "wembly/parts.hpp"
#include "wembly/strings.hpp"

namespace velto::wembly {
namespace {

// A writable C-contiguous buffer of one large fixed dataset, held for the call.
class Destination {
 public:
    explicit Destination(PyObject* array) { check(PyObject_GetBuffer(array, &buffer_, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE)); }
    Destination(Destination&& other) noexcept : buffer_(other.buffer_) { other.buffer_.obj = nullptr; }
    Destination(const Destination&) = delete;
    ~Destination() {
        if (buffer_.obj) PyBuffer_Release(&buffer_);
    }
    char* data() const { return static_cast<char*>(buffer_.buf); }
    uint64_t bytes() const { return static_cast<uint64_t>(buffer_.len); }
    Footprint footprint() const { return {data(), 1, 0, buffer_.len}; }

 private:
    Py_buffer buffer_{};
};

// Item i of `arrays` for fixed dataset i: a NumPy array (None fails at its nbytes, as any use of
// None would), taken writable and C-contiguous, and refused where it overlaps another argument.
std::vector<Destination> fixed_destinations(const Call& call, PyObject* arrays, Py_ssize_t count) {
    std::vector<Destination> destinations;
    if (count == 0) return destinations;
    if (arrays == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        throw python_error();
    }
    std::vector<MemberClaim> members;
    destinations.reserve(static_cast<std::size_t>(count));
    members.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i >= PyList_GET_SIZE(arrays)) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            throw python_error();
        }
        PyObject* item = PyList_GET_ITEM(arrays, i);
        if (item == Py_None) Py_DECREF(check(PyObject_GetAttrString(item, "nbytes")));
        require_ndarray(item);
        members.push_back({destinations.emplace_back(item).footprint(), Access::written, {1, int(i), nullptr}});
    }
    call.claim_members(members);
    return destinations;
}

PyObject* read_all_datasets(Call& call) {
    const int fd = call.scalar<int>(0);
    PyObject* arrays = call.object(1);
    if (arrays != Py_None && !PyList_CheckExact(arrays)) {
        PyErr_Format(PyExc_TypeError, "Argument 'large_fixed_arrays' has incorrect type (expected list, got %.200s)",
                     Py_TYPE(arrays)->tp_name);
        throw python_error();
    }
    // The seven arrays are only read, though taken writable (read-only arrays are refused).
    const auto fixed_offsets = call.writable_input<uint64_t>(2);
    const auto chunk_offsets = call.writable_input<uint64_t>(3);
    const auto chunk_sizes = call.writable_input<uint64_t>(4);
    const auto chunk_destinations = call.writable_input<uint64_t>(5);
    const auto boundaries = call.writable_input<uint64_t>(6);
    const auto vlen_offsets = call.writable_input<uint64_t>(7);
    const auto vlen_num_strings = call.writable_input<uint64_t>(8);
    const int length_size = call.scalar<int>(9);
    const int offset_size = call.scalar<int>(10);
    const auto T = call.scalar<uint32_t>(11);

    // Everything the regions divide by or index with is checked before the watcher opens.
    require::positive("num_threads", T);
    require::equal("chunk_byte_sizes", chunk_sizes.size(), chunk_offsets.size(), "chunk_file_offsets");
    require::equal("chunk_destinations", chunk_destinations.size(), chunk_offsets.size(), "chunk_file_offsets");
    require::at_least("chunk_thread_boundaries", boundaries.size(), uint64_t(T) + 1, "num_threads + 1");
    for (uint32_t t = 0; t < T; ++t)
        if (boundaries[t] > boundaries[t + 1])
            raise_value_error("chunk_thread_boundaries must not decrease (entry %u is above entry %u)", t, t + 1);
    require::at_most("chunk_thread_boundaries", boundaries[T], chunk_offsets.size(), "the number of chunks");
    require::at_least("vlen_num_strings", vlen_num_strings.size(), vlen_offsets.size(), "vlen_file_offsets");
    if (vlen_offsets.size() > 0)
        for (auto [name, size] : {std::pair{"length_size", length_size}, std::pair{"offset_size", offset_size}})
            if (size < 1 || size > 8) raise_value_error("%s must lie between 1 and 8, not %d", name, size);

    Ref threading(module_attribute("threading"));
    const bool main_thread = on_main_thread(threading.get());
    std::vector<Destination> fixed = fixed_destinations(call, arrays, fixed_offsets.size());
    StringReader strings(vlen_offsets, vlen_num_strings,
                         HeapLayout{static_cast<uint32_t>(length_size), static_cast<uint32_t>(offset_size)}, T);

    // Region 1, part t: its byte range of every fixed dataset, its chunks, its references.
    std::vector<PartRanges> parts(T);
    for (uint32_t t = 0; t < T; ++t) {
        for (std::size_t i = 0; i < fixed.size(); ++i) {
            const uint64_t bytes = fixed[i].bytes();
            const uint64_t first = split_point(bytes, t, T), end = split_point(bytes, t + 1, T);
            if (first < end)
                parts[t].ranges.push_back({fixed[i].data() + first, end - first,
                                           fixed_offsets[static_cast<Py_ssize_t>(i)] + first, 0});
        }
        for (uint64_t j = boundaries[t]; j < boundaries[t + 1]; ++j) {
            const auto at = static_cast<Py_ssize_t>(j);
            parts[t].ranges.push_back({reinterpret_cast<char*>(static_cast<uintptr_t>(chunk_destinations[at])),
                                       chunk_sizes[at], chunk_offsets[at], 0});
        }
    }
    strings.add_reference_ranges(parts, 1);

    Ref socketpair(module_attribute("socketpair"));
    Ref set_wakeup_fd(module_attribute("set_wakeup_fd"));
    InterruptWatcher watcher(socketpair.get(), set_wakeup_fd.get(), main_thread);
    Reader reader(fd);
    read_parts(reader, parts, [&](uint32_t, const Range& range) {
        if (range.tag != 0) strings.parse(range.tag);
    });
    Ref result(strings.gather(reader));
    watcher.teardown();
    return result.release();
}

}  // namespace

void add_read_all_datasets(ModuleBuilder& m) {
    m.add("read_all_datasets",
          {"fd", "large_fixed_arrays", "large_fixed_file_offsets", "chunk_file_offsets", "chunk_byte_sizes",
           "chunk_destinations", "chunk_thread_boundaries", "vlen_file_offsets", "vlen_num_strings", "length_size",
           "offset_size", "num_threads"},
          &read_all_datasets);
}

}  // namespace velto::wembly
