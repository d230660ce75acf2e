// The progress lines of both Harmony forms: iteration counts with a comma between groups of
// three digits, objective figures in fixed notation with two decimals, each line one call of
// the interpreter's print.
#pragma once
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/errors.hpp"
#include "harmonize/model.hpp"

namespace velto::harmonize {

// 1234567 -> "1,234,567".
inline std::string with_commas(uint64_t count) {
    std::string digits = std::to_string(count), text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

// As Python's format(x, ".2f"): nan, inf and -inf for the non-finite values.
inline std::string fixed(float value) {
    const double x = value;
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char text[400];
    std::snprintf(text, sizeof text, "%.2f", x);
    return text;
}

inline std::string metrics(const Objective& o) {
    return "objective = " + fixed(o.objective) + " (k-means error = " + fixed(o.bramtel_error) +
           ", entropy term = " + fixed(o.entropy_term) + ", diversity penalty = " + fixed(o.diversity_penalty) + ")";
}

// " iteration" or " iterations" after `count`.
inline std::string iterations(uint64_t count) { return count == 1 ? " iteration" : " iterations"; }

inline std::string completed_line(uint64_t iteration, uint32_t max_iterations, const Objective& o) {
    if (max_iterations == 2147483647) return "Completed " + with_commas(iteration) + iterations(iteration) + ": " + metrics(o);
    return "Completed " + with_commas(iteration) + " of " + with_commas(max_iterations) + iterations(max_iterations) +
           ": " + metrics(o);
}

// Prints one line through builtins.print, taking the interpreter lock for it if need be.
inline void print_line(const std::string& line) {
    PyGILState_STATE state = PyGILState_Ensure();
    PyObject* print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");  // borrowed
    PyObject* result = print ? PyObject_CallFunction(print, "s#", line.data(), Py_ssize_t(line.size())) : nullptr;
    if (!result) {
        if (!print) PyErr_SetString(PyExc_RuntimeError, "builtins.print is missing");
        python_error error;
        PyGILState_Release(state);
        throw std::move(error);
    }
    Py_DECREF(result);
    PyGILState_Release(state);
}

}  // namespace velto::harmonize
