// The texts of a run's failures and progress lines, and raising from any thread.
#pragma once
#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/thousands.hpp"

namespace velto::carvish {

// The float32 resolution widened to double and written as repr() writes a float, so 0.1 reads
// "0.10000000149011612". Needs the interpreter lock.
inline std::string resolution_text(float resolution) {
    char* text = PyOS_double_to_string(static_cast<double>(resolution), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw python_error();
    std::string result(text);
    PyMem_Free(text);
    return result;
}

// The ending that runs of the multi-resolution entry add, naming their resolution.
inline std::string resolution_suffix(float resolution, bool named) {
    return named ? " (resolution = " + resolution_text(resolution) + ")" : std::string();
}

inline std::string no_move_message(float resolution, bool named) {
    std::string text = "every cell ended up in a cluster by itself";
    if (resolution > 1.0f) text += "; consider decreasing resolution";
    return text + resolution_suffix(resolution, named);
}

inline std::string no_qualifying_neighbor_message(uint32_t cell, uint64_t num_neighbors, uint32_t min_cluster_size,
                                                  float resolution, bool named) {
    std::string text = "cell " + std::to_string(cell) + " and all of its " + with_thousands(num_neighbors) +
                       " nearest neighbors are in clusters smaller than min_cluster_size (" +
                       with_thousands(min_cluster_size) +
                       "), so it cannot be assigned a cluster label; consider decreasing min_cluster_size";
    if (resolution > 1.0f) text += " and/or resolution";
    return text + resolution_suffix(resolution, named);
}

inline std::string short_neighbors_message(uint32_t cell, uint64_t rows, float resolution, bool named) {
    return "neighbors has no row for cell " + std::to_string(cell) + " (it has " + std::to_string(rows) + " rows)" +
           resolution_suffix(resolution, named);
}

// Raises `type` with the text `message()` builds, from any thread: a worker running without
// the interpreter lock takes it while the exception is made. A null `message` raises `type`
// without arguments.
template <class Message>
[[noreturn]] void raise_anywhere(PyObject* type, Message&& message) {
    const bool held = holds_lock();
    const PyGILState_STATE state = held ? PyGILState_LOCKED : PyGILState_Ensure();
    python_error error = [&] {
        try {
            if constexpr (std::is_same_v<std::decay_t<Message>, std::nullptr_t>)
                PyErr_SetNone(type);
            else
                PyErr_SetString(type, message().c_str());
        } catch (...) {
            set_python_error_from_current_exception();
        }
        return python_error();
    }();
    if (!held) PyGILState_Release(state);
    throw std::move(error);
}

}  // namespace velto::carvish
