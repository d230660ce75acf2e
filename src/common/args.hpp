// Argument binding: every parameter is required and may be given by position or by keyword;
// wrong counts and names fail with the interpreter's usual texts. Arrays bind as typed views,
// each refused when it shares memory with an array bound before and either of them is written
// (see bound_arrays.hpp); integers bind as exact C integers (negative values refused for
// unsigned types).
#pragma once
#include <Python.h>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/arrays.hpp"
#include "common/bound_arrays.hpp"
#include "common/errors.hpp"

namespace velto {

class Call;
using Implementation = PyObject* (*)(Call&);

inline constexpr int max_parameters = 32;

// What binding needs to know of a function: its name and its parameters, in order.
struct FunctionSpec {
  const char* name;
  const char* const* parameters;
  int parameter_count;
  Implementation implementation;
};

// The arguments of one call, matched to the parameters of a FunctionSpec, with typed access.
// Accessors are called in parameter order, so errors surface in that order.
class Call {
 public:
  Call(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
      : spec_(spec) {
    const int n = spec.parameter_count;
    if (nargs > n) raise_count(nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values_[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", spec.name);
        throw python_error();
      }
      int index = find(key);
      if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name, key);
        throw python_error();
      }
      if (values_[index]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec.name, key);
        throw python_error();
      }
      values_[index] = args[nargs + k];
    }
    for (int i = 0; i < n; ++i)
      if (!values_[i]) raise_count(i);
  }

  int count() const { return spec_.parameter_count; }
  const char* function_name() const { return spec_.name; }
  const char* parameter(int i) const { return spec_.parameters[i]; }
  PyObject* object(int i) const { return values_[i]; }

  // Read-only view of an input array: View<const T, N>. Layout::c_contiguous refuses 2-D
  // arrays with padded rows ("Buffer not C contiguous.").
  template <class T, int N = 1, Layout L = Layout::padded_rows>
  View<const T, N> input(int i) const { return bind<const T, N, L>(i, Access::read); }
  // Writable view of an output array.
  template <class T, int N = 1, Layout L = Layout::padded_rows>
  View<T, N> output(int i) const { return bind<T, N, L>(i, Access::written); }
  // Writable view of an array the call only reads: a read-only array is refused, yet it may
  // share memory with other inputs.
  template <class T, int N = 1, Layout L = Layout::padded_rows>
  View<T, N> writable_input(int i) const { return bind<T, N, L>(i, Access::read); }
  // Writable view of an output that may be argument `same_as` itself (the same elements at the
  // same places: the kernel reads each element before it writes it); any other overlap is
  // refused as for output().
  template <class T, int N = 1, Layout L = Layout::padded_rows>
  View<T, N> output_or_same_as(int i, int same_as) const { return bind<T, N, L>(i, Access::written, false, same_as); }
  // As input()/output()/writable_input(), but None binds as an empty view.
  template <class T, int N = 1, Layout L = Layout::padded_rows>
  View<const T, N> input_or_empty(int i) const { return bind<const T, N, L>(i, Access::read, true); }
  template <class T, int N = 1, Layout L = Layout::padded_rows>
  View<T, N> output_or_empty(int i) const { return bind<T, N, L>(i, Access::written, true); }
  template <class T, int N = 1, Layout L = Layout::padded_rows>
  View<T, N> writable_input_or_empty(int i) const { return bind<T, N, L>(i, Access::read, true); }

  // Records the arrays of a list argument's members (views the function made of them, or raw
  // buffers), all bound before the call writes anything, with the same rule as arguments.
  void claim_members(const std::vector<MemberClaim>& members) const {
    bound_.claim_members(members, spec_.parameters);
  }

  template <class T>
  T scalar(int i) const { return to_scalar<T>(values_[i]); }

  bool flag(int i) const { return check(PyObject_IsTrue(values_[i])) != 0; }

 private:
  int find(PyObject* key) const {
    for (int i = 0; i < spec_.parameter_count; ++i)
      if (PyUnicode_CompareWithASCIIString(key, spec_.parameters[i]) == 0) return i;
    return -1;
  }
  [[noreturn]] void raise_count(Py_ssize_t given) const {
    const int n = spec_.parameter_count;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", spec_.name,
                 "exactly", static_cast<Py_ssize_t>(n), n == 1 ? "" : "s", given);
    throw python_error();
  }

 public:
  // Exact conversion of a Python number to a C scalar.
  template <class T>
  static T to_scalar(PyObject* value) {
    if constexpr (std::is_floating_point_v<T>) {
      double d = PyFloat_AsDouble(value);
      if (d == -1.0 && PyErr_Occurred()) throw python_error();
      return static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, bool>) {
      return check(PyObject_IsTrue(value)) != 0;
    } else {
      PyObject* number = check(PyNumber_Index(value));
      T result = 0;
      if constexpr (std::is_unsigned_v<T>) {
        int negative = PyObject_RichCompareBool(number, zero(), Py_LT);
        if (negative > 0) {
          Py_DECREF(number);
          PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", type_name<T>());
          throw python_error();
        }
        unsigned long long v = PyLong_AsUnsignedLongLong(number);
        Py_DECREF(number);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw python_error();
        if (v > std::numeric_limits<T>::max()) return raise_too_large<T>();
        result = static_cast<T>(v);
      } else {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
        Py_DECREF(number);
        if (v == -1 && PyErr_Occurred()) throw python_error();
        if (overflow || v > std::numeric_limits<T>::max() || v < std::numeric_limits<T>::min())
          return raise_too_large<T>();
        result = static_cast<T>(v);
      }
      return result;
    }
  }

 private:
  static PyObject* zero() {
    static PyObject* value = PyLong_FromLong(0);  // immortal small int
    return value;
  }
  template <class T>
  [[noreturn]] static T raise_too_large() {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", type_name<T>());
    throw python_error();
  }

  template <class T, int N, Layout L>
  View<T, N> bind(int i, Access access, bool none_is_empty = false, int same_as = -1) const {
    View<T, N> view(values_[i], none_is_empty, L);
    bound_.claim(view.footprint(), access, {i, -1, nullptr}, spec_.parameters, same_as);
    return view;
  }

  const FunctionSpec& spec_;
  PyObject* values_[max_parameters] = {};
  // Filled as the accessors bind, which they do in a const Call: binding only records.
  mutable BoundArrays bound_;
};

}  // namespace velto
