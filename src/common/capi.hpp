// Function tables of other extension modules: a mapping from names to capsules whose name is
// the function's signature tag. Looking a key up checks the tag by exact text.
#pragma once
#include <Python.h>

#include <cstring>

#include "common/errors.hpp"

namespace velto {

// The address under `key` in `table` (a mapping of capsules) of `module`. An absent key returns
// nullptr when `required` is false and raises ImportError otherwise; a capsule named other than
// `tag` raises TypeError naming the module, the key and both tags. Call with the lock held.
inline void* capsule_address(PyObject* table, const char* module, const char* key, const char* tag, bool required) {
  PyObject* capsule = nullptr;
  const int found = PyDict_Check(table) ? PyDict_GetItemStringRef(table, key, &capsule)
                                        : PyMapping_GetOptionalItemString(table, key, &capsule);
  if (found < 0) throw python_error();
  if (found == 0) {
    if (!required) return nullptr;
    PyErr_Format(PyExc_ImportError, "%s does not export expected C function %s", module, key);
    throw python_error();
  }
  const char* found_tag = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
  if (found_tag == nullptr || std::strcmp(found_tag, tag) != 0) {
    PyErr_Format(PyExc_TypeError, "C function %s.%s has wrong signature (expected %s, got %s)", module, key, tag,
                 found_tag ? found_tag : "no capsule");
    Py_DECREF(capsule);
    throw python_error();
  }
  void* address = PyCapsule_GetPointer(capsule, found_tag);
  Py_DECREF(capsule);
  if (address == nullptr) throw python_error();
  return address;
}

// The function table attribute of `module_name` (a new reference), importing the module.
inline PyObject* function_table(const char* module_name, const char* attribute) {
  PyObject* module = check(PyImport_ImportModule(module_name));
  PyObject* table = PyObject_GetAttrString(module, attribute);
  Py_DECREF(module);
  return check(table);
}

}  // namespace velto
