// The module's one exported entry, PyInit_<name>, built for the baseline x86-64 whatever the
// level: it runs on any 64-bit x86 CPU, tells whether this one (and its operating system) can
// run the level's code, and only then enters it. On a CPU that cannot, the import fails with
// ImportError naming what is missing, and no instruction of the level has run: the level's
// sources keep no initialiser that runs at load (tests/common/test_startup_guard.py checks the
// built objects for it).
//
// Built once per module and level, with VELTO_MODULE_NAME and VELTO_LEVEL defined. Nothing here
// may be shared with the level's sources but constant data (see cpu_features.hpp), so this file
// includes no C++ header whose inline functions the level's sources also emit.
#include <Python.h>
#include <cpuid.h>

#include "common/cpu_features.hpp"

#if !defined(VELTO_MODULE_NAME) || !defined(VELTO_LEVEL)
#error "VELTO_MODULE_NAME and VELTO_LEVEL must be defined by the build"
#endif
#define VELTO_GUARD_STRING_(x) #x
#define VELTO_GUARD_STRING(x) VELTO_GUARD_STRING_(x)
#define VELTO_GUARD_CONCAT_(a, b) a##b
#define VELTO_GUARD_CONCAT(a, b) VELTO_GUARD_CONCAT_(a, b)

// Defined by the level's module source (VELTO_MODULE in module.hpp): the features its flags let
// the compiler use, and its own start-up.
extern "C" const velto::cpu::FeatureSet velto_level_features;
extern "C" PyObject* velto_level_init(void);

namespace {

using velto::cpu::Feature;
using velto::cpu::FeatureSet;
using velto::cpu::Source;

// XCR0, the register state the operating system saves; readable only when it says so (OSXSAVE).
uint64_t saved_state(unsigned leaf1_ecx) {
  if (!(leaf1_ecx & (1u << 27))) return 0;
  unsigned low, high;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t(high) << 32) | low;
}

FeatureSet present() {
  unsigned eax, ebx, ecx1 = 0, ebx7 = 0, ecx_extended = 0, unused;
  __get_cpuid(1, &eax, &ebx, &ecx1, &unused);
  if (__get_cpuid_max(0, nullptr) >= 7) __cpuid_count(7, 0, eax, ebx7, unused, unused);
  __get_cpuid(0x80000001, &eax, &ebx, &ecx_extended, &unused);
  const uint64_t xcr0 = saved_state(ecx1);
  FeatureSet set = 0;
  for (unsigned i = 0; i < unsigned(Feature::count); ++i) {
    const auto& feature = velto::cpu::features[i];
    uint64_t value = 0;
    switch (feature.source) {
      case Source::leaf1_ecx: value = ecx1; break;
      case Source::leaf7_ebx: value = ebx7; break;
      case Source::extended1_ecx: value = ecx_extended; break;
      case Source::xcr0: value = xcr0; break;
    }
    if ((value & feature.bits) == feature.bits) set |= FeatureSet(1) << i;
  }
  return set;
}

// "avx512bw, avx512dq" for the missing features of one kind (the CPU's or the OS's).
PyObject* names(FeatureSet missing, bool of_the_os) {
  PyObject* list = PyList_New(0);
  for (unsigned i = 0; list && i < unsigned(Feature::count); ++i) {
    const auto& feature = velto::cpu::features[i];
    if (!(missing >> i & 1) || (feature.source == Source::xcr0) != of_the_os) continue;
    PyObject* name = PyUnicode_FromString(feature.name);
    if (!name || PyList_Append(list, name) < 0) Py_CLEAR(list);
    Py_XDECREF(name);
  }
  if (!list) return nullptr;
  PyObject* separator = PyUnicode_FromString(", ");
  PyObject* joined = separator ? PyUnicode_Join(separator, list) : nullptr;
  Py_XDECREF(separator);
  Py_DECREF(list);
  return joined;
}

// ImportError: what is missing, and the level to import instead (none when the CPU lacks part
// of the narrower level too). Registers the CPU lacks are registers no system saves, so the
// operating system is named only where the CPU has every feature.
PyObject* refuse(FeatureSet missing) {
  const char* full_name = "velto." VELTO_GUARD_STRING(VELTO_LEVEL) "." VELTO_GUARD_STRING(VELTO_MODULE_NAME);
  const bool below_v2 = missing & (velto::cpu::bit(Feature::avx) - 1);
  PyObject* list = names(missing, false);
  const char* lacking = "this CPU lacks ";
  if (list && PyUnicode_GET_LENGTH(list) == 0) {
    Py_SETREF(list, names(missing, true));
    lacking = "the operating system does not save the ";
  }
  if (list)
    PyErr_Format(PyExc_ImportError, "%s: %s%U; %s%s", full_name, lacking, list,
                 below_v2 ? "velto needs an x86-64-v2 CPU" : "import velto.x86_64_v2.",
                 below_v2 ? "" : VELTO_GUARD_STRING(VELTO_MODULE_NAME));
  Py_XDECREF(list);
  return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* VELTO_GUARD_CONCAT(PyInit_, VELTO_MODULE_NAME)(void) {
  const FeatureSet missing = velto_level_features & ~present();
  if (missing) return refuse(missing);
  return velto_level_init();
}
