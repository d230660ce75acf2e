// Multi-type functions: one algorithm compiled for every combination of element types, published
// as one object that picks the specialisation from its deciding arguments' element types.
//
// Each element-type variable has a set of type names and a deciding parameter (the first that
// carries it). An argument resolves to a type name by its NumPy dtype (kind, item size, ndim),
// as None (the set's first member), or through the buffer protocol; one variable is looked up
// directly, several are matched against the signature table and the choice is cached.
#pragma once
#include <Python.h>

#include <string>
#include <vector>

#include "common/arrays.hpp"
#include "common/function.hpp"
#include "common/types.hpp"

namespace velto {

// One member of a type set, as the dispatcher sees it.
struct Member {
  const char* name;
  Kind kind;
  std::size_t size;
};

struct Variable {
  int position;  // of the deciding parameter
  int ndim;      // dimensions declared for it
  const Member* members;
  int member_count;
  bool (*bind_trial)(PyObject*, int member);  // binds as a C-contiguous read-only array
};

namespace detail {

template <class T, int N>
bool try_bind(PyObject* object) {
  Py_buffer buffer;
  if (PyObject_GetBuffer(object, &buffer, PyBUF_RECORDS_RO) < 0) return PyErr_Clear(), false;
  buffer_format::Code code = buffer_format::parse(buffer.format);
  bool ok = buffer.ndim == N && code.native_order && buffer_format::matches<T>(code) &&
            buffer.itemsize == Py_ssize_t(sizeof(T)) && PyBuffer_IsContiguous(&buffer, 'C');
  PyBuffer_Release(&buffer);
  return ok;
}

template <class Set, int N>
struct set_table;
template <class... Ts, int N>
struct set_table<types<Ts...>, N> {
  static constexpr Member members[] = {{element<Ts>::name, element<Ts>::kind, sizeof(Ts)}...};
  static bool bind_trial(PyObject* object, int member) {
    using binder = bool (*)(PyObject*);
    static constexpr binder binders[] = {&try_bind<Ts, N>...};
    return binders[member](object);
  }
};

// The module's reference to numpy.ndarray, set on the first dispatch (or marked absent).
struct NumpyReference {
  PyObject* ndarray = nullptr;
  bool absent = false;
};
inline NumpyReference numpy_reference;

inline bool fetch_numpy() {
  if (numpy_reference.ndarray || numpy_reference.absent) return true;
  PyObject* numpy = PyImport_ImportModule("numpy");  // returns the loaded module when present
  PyObject* ndarray = numpy ? PyObject_GetAttrString(numpy, "ndarray") : nullptr;
  Py_XDECREF(numpy);
  if (!ndarray) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    numpy_reference.absent = true;
    return true;
  }
  if (!PyType_Check(ndarray)) {
    Py_DECREF(ndarray);
    numpy_reference.absent = true;
    return true;
  }
  numpy_reference.ndarray = ndarray;
  return true;
}

inline long long int_attribute(PyObject* object, const char* name) {
  PyObject* value = check(PyObject_GetAttrString(object, name));
  long long result = PyLong_AsLongLong(value);
  Py_DECREF(value);
  if (result == -1 && PyErr_Occurred()) throw python_error();
  return result;
}

// The type name an argument resolves to for a variable, or nullptr when undetermined.
inline const char* resolve(PyObject* argument, const Variable& v) {
  long long remembered_size = -1;
  if (!numpy_reference.absent && PyObject_TypeCheck(argument, reinterpret_cast<PyTypeObject*>(numpy_reference.ndarray))) {
    PyObject* dtype = check(PyObject_GetAttrString(argument, "dtype"));
    long long itemsize;
    char kind = 0;
    try {
      itemsize = int_attribute(dtype, "itemsize");
      PyObject* kind_object = check(PyObject_GetAttrString(dtype, "kind"));
      const char* text = PyUnicode_Check(kind_object) ? PyUnicode_AsUTF8(kind_object) : nullptr;
      if (text) kind = text[0];
      Py_DECREF(kind_object);
      if (!text && PyErr_Occurred()) throw python_error();
    } catch (...) {
      Py_DECREF(dtype);
      throw;
    }
    Py_DECREF(dtype);
    long long ndim = int_attribute(argument, "ndim");
    Kind wanted = kind == 'i' ? Kind::signed_int : kind == 'u' ? Kind::unsigned_int : Kind::floating;
    if ((kind == 'i' || kind == 'u' || kind == 'f') && ndim == v.ndim)
      for (int m = 0; m < v.member_count; ++m)
        if (v.members[m].kind == wanted && (long long)v.members[m].size == itemsize) return v.members[m].name;
    remembered_size = itemsize;
  }
  if (argument == Py_None) return v.members[0].name;
  Py_buffer buffer;
  if (PyObject_GetBuffer(argument, &buffer, PyBUF_RECORDS_RO) < 0) {
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return nullptr;
    }
    throw python_error();
  }
  const long long size = remembered_size >= 0 ? remembered_size : buffer.itemsize;
  const int ndim = buffer.ndim;
  PyBuffer_Release(&buffer);
  if (ndim != v.ndim) return nullptr;
  for (int m = 0; m < v.member_count; ++m)
    if ((long long)v.members[m].size == size && v.bind_trial(argument, m)) return v.members[m].name;
  return nullptr;
}

inline PyObject* deciding_argument(FunctionObject* f, const Variable& v, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  if (v.position < nargs) return args[v.position];
  const char* parameter = f->spec->parameters[v.position];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, parameter) == 0) return args[nargs + k];
  }
  const Py_ssize_t n = f->spec->parameter_count;
  PyErr_Format(PyExc_TypeError, "Expected at least %zd argument%.1s, got %zd", n, n == 1 ? "" : "s", nargs);
  throw python_error();
}

[[noreturn]] inline void raise_type_error(const char* text) {
  PyErr_SetString(PyExc_TypeError, text);
  throw python_error();
}

// Finds the specialisation for this call (a borrowed reference).
inline PyObject* choose(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!fetch_numpy()) throw python_error();
  const char* names[8] = {};
  for (int i = 0; i < f->variable_count; ++i)
    names[i] = resolve(deciding_argument(f, f->variables[i], args, nargs, kwnames), f->variables[i]);
  if (f->variable_count == 1) {
    PyObject* hit = names[0] ? PyDict_GetItemString(f->signatures, names[0]) : nullptr;
    if (!hit) raise_type_error("No matching signature found");
    return hit;
  }
  bool determined = true;
  for (int i = 0; i < f->variable_count; ++i) determined &= names[i] != nullptr;
  PyObject* key = nullptr;
  if (determined) {
    key = check(PyTuple_New(f->variable_count));
    for (int i = 0; i < f->variable_count; ++i) PyTuple_SET_ITEM(key, i, PyUnicode_FromString(names[i]));
    PyObject* cached = PyDict_GetItemWithError(f->cache, key);
    if (cached || PyErr_Occurred()) {
      Py_DECREF(key);
      if (!cached) throw python_error();
      return cached;
    }
  }
  PyObject* candidate = nullptr;
  Py_ssize_t pos = 0;
  PyObject *signature, *specialisation;
  while (PyDict_Next(f->signatures, &pos, &signature, &specialisation)) {
    std::string text = PyUnicode_AsUTF8(signature);
    while (!text.empty() && (text.front() == '(' || text.front() == ')')) text.erase(0, 1);
    while (!text.empty() && (text.back() == '(' || text.back() == ')')) text.pop_back();
    bool match = true;
    std::size_t start = 0;
    for (int i = 0; i < f->variable_count && match; ++i) {
      if (start > text.size()) break;
      std::size_t bar = text.find('|', start);
      std::string part = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      if (names[i] && part != names[i]) match = false;
      start = bar == std::string::npos ? text.size() + 1 : bar + 1;
    }
    if (!match) continue;
    if (candidate) {
      Py_XDECREF(key);
      raise_type_error("Function call with ambiguous argument types");
    }
    candidate = specialisation;
  }
  if (!candidate) {
    Py_XDECREF(key);
    raise_type_error("No matching signature found");
  }
  if (key) {
    int status = PyDict_SetItem(f->cache, key, candidate);
    Py_DECREF(key);
    check(status);
  }
  return candidate;
}

inline PyObject* call_dispatcher(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyObject* specialisation;
  try {
    specialisation = choose(f, args, PyVectorcall_NARGS(nargsf), kwnames);
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
  return PyObject_Vectorcall(specialisation, args, nargsf, kwnames);
}

// The signature string of an index key: a string as it is, a tuple's items joined by "|".
inline PyObject* signature_of_key(PyObject* key) {
  auto item_text = [](PyObject* item) -> PyObject* {
    if (PyUnicode_CheckExact(item)) return Py_NewRef(item);
    if (PyType_Check(item)) return PyObject_GetAttrString(item, "__name__");
    return PyObject_Str(item);
  };
  if (PyUnicode_Check(key)) return Py_NewRef(key);
  if (!PyTuple_Check(key)) return item_text(key);
  PyObject* parts = PyList_New(0);
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
    PyObject* text = item_text(PyTuple_GET_ITEM(key, i));
    if (!text || PyList_Append(parts, text) < 0) {
      Py_XDECREF(text);
      Py_DECREF(parts);
      return nullptr;
    }
    Py_DECREF(text);
  }
  PyObject* bar = PyUnicode_FromString("|");
  PyObject* joined = bar ? PyUnicode_Join(bar, parts) : nullptr;
  Py_XDECREF(bar);
  Py_DECREF(parts);
  return joined;
}

}  // namespace detail

inline PyObject* detail::function_subscript(PyObject* self, PyObject* key) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (!f->signatures) {
    PyErr_SetString(PyExc_TypeError, "Function is not fused");
    return nullptr;
  }
  PyObject* signature = signature_of_key(key);
  if (!signature) return nullptr;
  PyObject* hit = PyDict_GetItemWithError(f->signatures, signature);
  if (!hit) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, signature);
    Py_DECREF(signature);
    return nullptr;
  }
  Py_DECREF(signature);
  return Py_NewRef(hit);
}

// Declares an element-type variable: its set, the position of its deciding parameter and the
// dimensions declared for that parameter.
template <class Set, int N = 1>
Variable variable(int position) {
  using table = detail::set_table<Set, N>;
  return Variable{position, N, table::members, int(Set::size), &table::bind_trial};
}

}  // namespace velto
