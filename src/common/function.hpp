// The Python function object of every module function. A plain function or specialisation binds
// its arguments and runs its implementation; a multi-type function (see fused.hpp) holds a
// signature table and dispatches to one of its specialisations.
#pragma once
#include <Python.h>
#include <structmember.h>

#include <string>

#include "common/args.hpp"
#include "common/errors.hpp"

namespace velto {

struct Variable;  // fused.hpp

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionSpec* spec;
  PyObject* name;
  PyObject* qualname;
  PyObject* module_name;
  PyObject* traceback_name;  // "velto.x86_64_v2.plimso.bin_count"
  PyObject* signatures;      // multi-type functions: signature string -> specialisation
  PyObject* cache;           // multi-type functions of several variables: names -> specialisation
  const Variable* variables;
  int variable_count;
};

namespace detail {

inline PyTypeObject*& function_type() {
  static PyTypeObject* type = nullptr;
  return type;
}

// The vectorcall of a plain function or specialisation.
inline PyObject* call_implementation(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  try {
    Call call(*f->spec, args, PyVectorcall_NARGS(nargsf), kwnames);
    PyObject* result = f->spec->implementation(call);
    if (!result) throw python_error();
    return result;
  } catch (...) {
    set_python_error_from_current_exception();
    add_traceback(PyUnicode_AsUTF8(f->traceback_name), PyUnicode_AsUTF8(f->module_name));
    return nullptr;
  }
}

inline void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module_name);
  Py_CLEAR(f->traceback_name);
  Py_CLEAR(f->signatures);
  Py_CLEAR(f->cache);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->signatures);
  Py_VISIT(f->cache);
  return 0;
}

inline PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U>", reinterpret_cast<FunctionObject*>(self)->qualname);
}

inline PyObject* get_signatures(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (!f->signatures) Py_RETURN_NONE;
  return PyDictProxy_New(f->signatures);
}

inline PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// "(n_row, n_col, Ap, ...)": the parameters in order, so that callers and tests can read a
// function's parameter list from the function itself.
inline PyObject* get_text_signature(PyObject* self, void*) {
  const FunctionSpec* spec = reinterpret_cast<FunctionObject*>(self)->spec;
  std::string text = "(";
  for (int i = 0; i < spec->parameter_count; ++i) (text += i ? ", " : "") += spec->parameters[i];
  return PyUnicode_FromString((text + ")").c_str());
}

PyObject* function_subscript(PyObject* self, PyObject* key);  // fused.hpp

inline PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module_name), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

inline PyGetSetDef function_getset[] = {{"__signatures__", get_signatures, nullptr, nullptr, nullptr},
                                        {"__doc__", get_none, nullptr, nullptr, nullptr},
                                        {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
                                        {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace detail

// Creates the module's function type; called once by the module start-up.
inline void create_function_type(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(detail::function_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(detail::function_traverse)},
      {Py_tp_repr, reinterpret_cast<void*>(detail::function_repr)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_members, detail::function_members},
      {Py_tp_getset, detail::function_getset},
      {Py_mp_subscript, reinterpret_cast<void*>(detail::function_subscript)},
      {0, nullptr}};
  static PyType_Spec spec = {"velto.function", sizeof(FunctionObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                 Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             slots};
  Py_XDECREF(detail::function_type());
  detail::function_type() = reinterpret_cast<PyTypeObject*>(check(PyType_FromModuleAndSpec(module, &spec, nullptr)));
}

// A new function object for `spec` (a plain function or a specialisation).
inline PyObject* new_function(const FunctionSpec* spec, const std::string& module_name, const std::string& qualname) {
  PyTypeObject* type = detail::function_type();
  auto* f = PyObject_GC_New(FunctionObject, type);
  if (!f) throw python_error();
  f->vectorcall = detail::call_implementation;
  f->spec = spec;
  f->name = PyUnicode_FromString(spec->name);
  f->qualname = PyUnicode_FromString(qualname.c_str());
  f->module_name = PyUnicode_FromString(module_name.c_str());
  f->traceback_name = PyUnicode_FromString((module_name + "." + spec->name).c_str());
  f->signatures = nullptr;
  f->cache = nullptr;
  f->variables = nullptr;
  f->variable_count = 0;
  PyObject_GC_Track(f);
  if (!f->name || !f->qualname || !f->module_name || !f->traceback_name) {
    Py_DECREF(f);
    throw python_error();
  }
  return reinterpret_cast<PyObject*>(f);
}

}  // namespace velto
