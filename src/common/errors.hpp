// Python exceptions across C++: the exception that carries an already-raised Python error,
// the map from standard C++ exceptions to Python exceptions, traceback entries and the
// unraisable-error report.
#pragma once
#include <Python.h>
#include <frameobject.h>

#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace velto {

// Whether the current thread holds the interpreter lock: only then has it a thread state
// attached (none on a thread that never had one or has released the lock). PyGILState_Check()
// cannot tell: once a second interpreter has been created in the process, it answers yes on
// every thread.
inline bool holds_lock() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

// A Python exception taken out of the interpreter's error indicator, so that it can travel
// through C++ code (and out of worker threads) as an ordinary C++ exception.
// Construct it with the interpreter lock held, right after a C-API call failed.
class python_error {
 public:
  python_error() : exc_(PyErr_GetRaisedException()) {
    if (!exc_) exc_ = PyObject_CallFunction(PyExc_SystemError, "s", "error return without exception set");
  }
  python_error(python_error&& other) noexcept : exc_(std::exchange(other.exc_, nullptr)) {}
  python_error(const python_error&) = delete;
  python_error& operator=(const python_error&) = delete;
  ~python_error() {
    if (exc_) {  // may run on a worker without the lock when a second error is discarded
      PyGILState_STATE state = PyGILState_Ensure();
      Py_DECREF(exc_);
      PyGILState_Release(state);
    }
  }
  // Puts the exception back into the error indicator (the lock must be held).
  void restore() noexcept { PyErr_SetRaisedException(std::exchange(exc_, nullptr)); }

 private:
  PyObject* exc_;
};

// Throws the pending Python error when a C-API call signalled failure.
inline PyObject* check(PyObject* result) {
  if (!result) throw python_error();
  return result;
}
inline int check(int status) {
  if (status < 0) throw python_error();
  return status;
}

// Sets the Python exception for the C++ exception being handled. Call inside a catch block,
// with the interpreter lock held.
inline void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (python_error& e) {
    e.restore();
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_cast& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::bad_typeid& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::ios_base::failure& e) {
    PyErr_SetString(PyExc_IOError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::underflow_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

// Adds a traceback entry named `function` (e.g. "init velto.x86_64_v2.tarvel" or
// "velto.x86_64_v2.plimso.bin_count") to the pending exception.
inline void add_traceback(const char* function, const char* filename) noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  PyCodeObject* code = PyCode_NewEmpty(filename, function, 0);
  PyObject* globals = PyDict_New();
  PyFrameObject* frame = (code && globals) ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
  PyErr_Clear();  // a failure to build the entry must not replace the exception itself
  PyErr_SetRaisedException(exc);
  if (frame) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(globals);
  Py_XDECREF(code);
}

// For routines that cannot raise: prints the pending exception with its traceback to standard
// error, then hands it to the unraisable-error hook with `object_name`, and clears it.
inline void report_unraisable(const char* object_name) noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  PyErr_SetRaisedException(Py_NewRef(exc));
  PyErr_PrintEx(0);
  PyErr_SetRaisedException(exc);
  PyObject* context = PyUnicode_FromString(object_name);
  PyErr_WriteUnraisable(context);
  Py_XDECREF(context);
}

// Runs body(); an exception leaving it gets the traceback entry `function` (a full dotted name,
// e.g. "velto.x86_64_v2.bramtel.bramtel_random_init") and goes on as python_error. For internal
// routines whose failures name them below the Python-visible function that called them.
// Callable with or without the interpreter lock (it takes the lock only on failure).
template <class Body>
decltype(auto) traced(const char* function, const char* filename, Body&& body) {
  try {
    return body();
  } catch (...) {
    PyGILState_STATE state = PyGILState_Ensure();
    set_python_error_from_current_exception();
    add_traceback(function, filename);
    python_error error;
    PyGILState_Release(state);
    throw std::move(error);
  }
}

}  // namespace velto
