// List arguments of NumPy arrays (plimso's concatenations and csr_hstack, wembly's reader):
// an owned reference, the exact-list argument and its members' array test, and the module
// attributes such functions read at call time. Call with the interpreter lock held.
#pragma once
#include "common/numpy.hpp"

#include <utility>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"

namespace velto {

// An owned reference, dropped on every path.
class Ref {
 public:
    explicit Ref(PyObject* object = nullptr) : object_(object) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }
    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }

 private:
    PyObject* object_;
};

// Argument `i` as an exact list, returned as a snapshot that holds its members for the call
// (so that code run while reading attributes cannot pull them away). None passes the type test
// and fails at its first use with `none_message`, as a use of None would.
inline Ref list_argument(Call& call, int i, const char* name, const char* none_message) {
    PyObject* arrays = call.object(i);
    if (arrays == Py_None) {
        PyErr_SetString(PyExc_TypeError, none_message);
        throw python_error();
    }
    if (!PyList_CheckExact(arrays)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     name, PyList_Type.tp_name, Py_TYPE(arrays)->tp_name);
        throw python_error();
    }
    return Ref(check(PyList_GetSlice(arrays, 0, PyList_GET_SIZE(arrays))));
}

// `object` as a NumPy array (borrowed), or TypeError "Cannot convert ... to numpy.ndarray".
inline PyArrayObject* require_ndarray(PyObject* object) {
    if (!PyArray_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(object)->tp_name,
                     PyArray_Type.tp_name);
        throw python_error();
    }
    return reinterpret_cast<PyArrayObject*>(object);
}

// Attribute `name` of module `module`, importing it (a new reference), for the names a module
// binds at start-up (signal.set_wakeup_fd, socket.socketpair). A name the module lacks fails
// as "from module import name" does: ImportError "cannot import name ...".
inline PyObject* import_attribute(const char* module, const char* name) {
    PyObject* imported = ModuleBuilder::import(module);
    PyObject* value = PyObject_GetAttrString(imported, name);
    Py_DECREF(imported);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyObject* text = PyUnicode_FromString(name);
        if (text) PyErr_Format(PyExc_ImportError, "cannot import name %S", text);
        Py_XDECREF(text);
    }
    return check(value);
}

// The module object of this extension (its attributes are read at call time).
inline PyObject* module_attribute(const char* name) {
    return check(PyObject_GetAttrString(this_module(), name));
}

}  // namespace velto
