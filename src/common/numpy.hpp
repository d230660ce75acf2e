// NumPy's C array interface, for the modules that create arrays. Exactly one translation unit
// of such a module (its module.cpp) defines VELTO_NUMPY_OWNER before including this header.
#pragma once
#define PY_ARRAY_UNIQUE_SYMBOL velto_numpy_array_api
#ifndef VELTO_NUMPY_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <Python.h>
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include "common/errors.hpp"
#include "common/module.hpp"

namespace velto {

#ifdef VELTO_NUMPY_OWNER
// Imports NumPy's array interface (the module body's step that makes PyArray_* usable).
inline void import_numpy_array_interface() {
  if (_import_array() < 0) {
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    throw python_error();
  }
}
#endif

// NumPy's types against the sizes this module was built for: smaller fails; a larger scalar
// type warns; larger dtype, flatiter, broadcast, ndarray and ufunc types pass.
inline void check_numpy_type_sizes() {
  check_type_size("numpy", "dtype", sizeof(PyArray_Descr), Larger::ignore);
  check_type_size("numpy", "flatiter", sizeof(PyArrayIterObject), Larger::ignore);
  check_type_size("numpy", "broadcast", sizeof(PyArrayMultiIterObject), Larger::ignore);
  check_type_size("numpy", "ndarray", sizeof(PyArrayObject_fields), Larger::ignore);
  for (const char* scalar : {"generic", "number", "integer", "signedinteger", "unsignedinteger", "inexact", "floating",
                             "complexfloating", "flexible", "character"})
    check_type_size("numpy", scalar, sizeof(PyObject), Larger::warn);
  check_type_size("numpy", "ufunc", sizeof(PyUFuncObject), Larger::ignore);
}

}  // namespace velto
