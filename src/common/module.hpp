// Module start-up shared by every module: multi-phase initialisation with the interpreter check,
// re-import returning the same object, refusal of re-initialisation, the version warning,
// registration under the full name, and the "init <full name>" traceback entry on failure.
// A module supplies its short name and one exec hook that adds what is its own.
#pragma once
#include <Python.h>

#include <cstdio>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/cpu_features.hpp"
#include "common/errors.hpp"
#include "common/function.hpp"
#include "common/fused.hpp"

#ifndef VELTO_LEVEL
#error "VELTO_LEVEL (x86_64_v2 or x86_64_v4) must be defined by the build"
#endif
#define VELTO_STRINGIFY_(x) #x
#define VELTO_STRINGIFY(x) VELTO_STRINGIFY_(x)
#define VELTO_LEVEL_NAME VELTO_STRINGIFY(VELTO_LEVEL)

namespace velto {

inline constexpr const char* level_name = VELTO_LEVEL_NAME;
// "velto.x86_64_v2." — the package of this build's level.
inline std::string level_package() { return std::string("velto.") + level_name + "."; }

using Params = std::initializer_list<const char*>;

// A compile-time element-type variable: its set, the deciding parameter's position and the
// dimensions declared for that parameter.
template <class Set, int N = 1>
struct var {
  using set = Set;
  static constexpr int ndim = N;
  int position;
};

namespace detail {

// Specs, parameter lists and variable lists live as long as the process (as the functions do).
// Made at the first start-up step that needs them, never at load: see module_state below.
struct Registry {
  std::deque<FunctionSpec> specs;
  std::deque<std::vector<const char*>> parameter_lists;
  std::deque<std::vector<Variable>> variable_lists;
};
inline Registry& registry() {
  static Registry lists;
  return lists;
}

template <template <class...> class Kernel, class Chosen, class... Sets>
struct product;
template <template <class...> class Kernel, class... Chosen>
struct product<Kernel, types<Chosen...>> {
  template <class Emit>
  static void each(Emit& emit) {
    std::string signature;
    ((signature += (signature.empty() ? "" : "|"), signature += type_name<Chosen>()), ...);
    emit(signature, &Kernel<Chosen...>::call);
  }
};
template <template <class...> class Kernel, class... Chosen, class... Ts, class... Rest>
struct product<Kernel, types<Chosen...>, types<Ts...>, Rest...> {
  template <class Emit>
  static void each(Emit& emit) {
    (product<Kernel, types<Chosen..., Ts>, Rest...>::each(emit), ...);
  }
};

}  // namespace detail

class ModuleBuilder {
 public:
  ModuleBuilder(PyObject* module, const char* name) : module_(module), name_(name), full_name_(level_package() + name) {}

  PyObject* module() const { return module_; }
  const char* name() const { return name_; }
  const std::string& full_name() const { return full_name_; }

  // Sets a module attribute, taking over the reference.
  void set(const char* attribute, PyObject* value) {
    check(value);
    int status = PyModule_AddObjectRef(module_, attribute, value);
    Py_DECREF(value);
    check(status);
  }

  // A plain function: binds by `params` and runs `implementation`.
  void add(const char* function, Params params, Implementation implementation) {
    set(function, new_function(spec(function, params, implementation), full_name_, function));
  }

  // A multi-type function: one specialisation of Kernel<T1, ..., Tk>::call for every combination
  // of the variables' sets, in set order. Variables are given in the order of their deciding
  // parameters, which is also the order of the kernel's template parameters.
  template <template <class...> class Kernel, class... Vars>
  void add_fused(const char* function, Params params, Vars... vars) {
    static_assert(sizeof...(Vars) >= 1 && sizeof...(Vars) <= 8);
    PyObject* signatures = check(PyDict_New());
    auto emit = [&](const std::string& signature, Implementation implementation) {
      PyObject* specialisation = nullptr;
      try {
        specialisation = new_function(spec(function, params, implementation), full_name_,
                                      std::string(function) + "[" + signature + "]");
      } catch (...) {
        Py_DECREF(signatures);
        throw;
      }
      int status = PyDict_SetItemString(signatures, signature.c_str(), specialisation);
      Py_DECREF(specialisation);
      if (status < 0) Py_DECREF(signatures), throw python_error();
    };
    detail::product<Kernel, types<>, typename Vars::set...>::each(emit);
    auto& variables = detail::registry().variable_lists.emplace_back(
        std::vector<Variable>{variable<typename Vars::set, Vars::ndim>(vars.position)...});
    PyObject* object = nullptr;
    try {
      object = new_function(spec(function, params, nullptr), full_name_, function);
    } catch (...) {
      Py_DECREF(signatures);
      throw;
    }
    auto* f = reinterpret_cast<FunctionObject*>(object);
    f->vectorcall = detail::call_dispatcher;
    f->signatures = signatures;
    f->cache = PyDict_New();
    f->variables = variables.data();
    f->variable_count = int(variables.size());
    if (!f->cache) Py_DECREF(object), throw python_error();
    set(function, object);
  }

  // Imports a module (new reference).
  static PyObject* import(const char* module) { return check(PyImport_ImportModule(module)); }

 private:
  const FunctionSpec* spec(const char* function, Params params, Implementation implementation) {
    if (params.size() > static_cast<std::size_t>(max_parameters)) {
      PyErr_Format(PyExc_SystemError, "%s() declares %zu parameters; calls hold at most %d", function, params.size(),
                   max_parameters);
      throw python_error();
    }
    auto& names = detail::registry().parameter_lists.emplace_back(params);
    return &detail::registry().specs.emplace_back(
        FunctionSpec{function, names.data(), int(names.size()), implementation});
  }

  PyObject* module_;
  const char* name_;
  std::string full_name_;
};

// The size check of an imported type against the size this module was built for: smaller fails
// (binary incompatibility), larger warns or passes as `larger` says.
enum class Larger { warn, ignore };
inline void check_type_size(const char* module_name, const char* class_name, Py_ssize_t expected, Larger larger) {
  PyObject* module = check(PyImport_ImportModule(module_name));
  PyObject* object = PyObject_GetAttrString(module, class_name);
  Py_DECREF(module);
  check(object);
  if (!PyType_Check(object)) {
    Py_DECREF(object);
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
    throw python_error();
  }
  auto* type = reinterpret_cast<PyTypeObject*>(object);
  Py_ssize_t basic = type->tp_basicsize;
  Py_ssize_t item = type->tp_itemsize;
  Py_DECREF(object);
  if (item > 0 && item < Py_ssize_t(sizeof(void*))) item = sizeof(void*);
  const char* text = "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject";
  if (basic + item < expected) {
    PyErr_Format(PyExc_ValueError, text, module_name, class_name, expected, basic + item);
    throw python_error();
  }
  if (basic > expected && larger == Larger::warn)
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 0, text, module_name, class_name, expected, basic));
}

namespace detail {

using ExecHook = void (*)(ModuleBuilder&);

struct ModuleState {
  const char* name = nullptr;
  ExecHook hook = nullptr;
  PyObject* module = nullptr;  // the module of the successful start-up
  int64_t interpreter = -1;
};
// Constant-initialised, as every global of the level's sources must be: loading the shared
// object runs none of the level's code, so that the start-up guard (startup_guard.cpp) can
// refuse a CPU that lacks the level's instructions before any of them runs.
constinit inline ModuleState module_state;

inline PyObject* module_create(PyObject* spec, PyModuleDef*) {
  int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (module_state.interpreter == -1) {
    module_state.interpreter = interpreter;
  } else if (module_state.interpreter != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  if (module_state.module) return Py_NewRef(module_state.module);
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

inline void warn_on_version_mismatch(const char* full_name) {
  const int major = int((Py_Version >> 24) & 0xff), minor = int((Py_Version >> 16) & 0xff);
  if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION)
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                           PY_MAJOR_VERSION, PY_MINOR_VERSION, full_name, "does not match", major, minor));
}

inline int module_exec(PyObject* module) {
  if (module_state.module) {
    if (module_state.module == module) return 0;
    PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                 module_state.name);
    return -1;
  }
  module_state.module = Py_NewRef(module);
  ModuleBuilder builder(module, module_state.name);
  try {
    check(PyModule_AddObjectRef(module, "__builtins__", PyEval_GetBuiltins()));
    warn_on_version_mismatch(builder.full_name().c_str());
    PyObject* loaded = PyImport_GetModuleDict();
    if (!PyDict_GetItemString(loaded, builder.full_name().c_str()))
      check(PyDict_SetItemString(loaded, builder.full_name().c_str(), module));
    create_function_type(module);
    module_state.hook(builder);
    builder.set("__test__", PyDict_New());
    return 0;
  } catch (...) {
    set_python_error_from_current_exception();
    char traceback_name[160];  // formed here, where a failure must not throw
    std::snprintf(traceback_name, sizeof traceback_name, "init velto.%s.%s", level_name, module_state.name);
    add_traceback(traceback_name, module_state.name);
    Py_CLEAR(module_state.module);
    return -1;
  }
}

}  // namespace detail

// This module's object after a successful start-up (borrowed; null before).
inline PyObject* this_module() { return detail::module_state.module; }

// The module definition returned by PyInit_<name>.
inline PyObject* module_definition(const char* name, detail::ExecHook hook) {
  static PyModuleDef_Slot slots[] = {{Py_mod_create, reinterpret_cast<void*>(detail::module_create)},
                                     {Py_mod_exec, reinterpret_cast<void*>(detail::module_exec)},
                                     {0, nullptr}};
  static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT, name, nullptr, 0, no_methods, slots, nullptr, nullptr, nullptr};
  detail::module_state.name = name;
  detail::module_state.hook = hook;
  return PyModuleDef_Init(&definition);
}

}  // namespace velto

// Defines the module's start-up and the features its level's flags let the compiler use. The only
// exported symbol, PyInit_<name>, is the start-up guard's (startup_guard.cpp): it checks the
// features against the CPU and only then calls velto_level_init.
#define VELTO_MODULE(NAME, HOOK)                                                                \
  extern "C" constinit const velto::cpu::FeatureSet velto_level_features = velto::cpu::compiled_for(); \
  extern "C" PyObject* velto_level_init(void) { return velto::module_definition(#NAME, HOOK); }
