// The process's one hold of the BLAS thread count (why: blas_threads.hpp).
#include "plimso/blas_threads.hpp"

#include <Python.h>
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <type_traits>

#include "common/capi.hpp"
#include "common/errors.hpp"

namespace velto::plimso {
namespace {

struct ThreadCount {
  int (*get)() = nullptr;
  void (*set)(int) = nullptr;
};

struct Hold {
  std::mutex mutex;
  int holders = 0;
  int saved = 1;
  ThreadCount count;
};
// Constant-initialised and trivially destructible: nothing runs at load or at exit.
static_assert(std::is_trivially_destructible_v<Hold>);
constinit Hold hold;

// Every product that any module runs on the held library between the first pin and the last
// unpin runs on one thread. The last unpin gives back the count the first pin found, unless
// someone set another count meanwhile: then theirs stands.
void pin() {
  std::lock_guard lock(hold.mutex);
  if (hold.holders++ > 0 || !hold.count.set) return;
  hold.saved = hold.count.get();
  if (hold.saved != 1) hold.count.set(1);
}

void unpin() {
  std::lock_guard lock(hold.mutex);
  if (--hold.holders > 0 || !hold.count.set) return;
  if (hold.saved != 1 && hold.count.get() == 1) hold.count.set(hold.saved);
}

constexpr BlasPin own_pin{&pin, &unpin};
// The interpreter's dict key (and capsule name) under which the first plimso leaves its pair.
constexpr const char pin_key[] = "velto.blas_pin";

// OpenBLAS's count functions as `handle` resolves them: SciPy's build prefixes its symbols, and
// a build for 64-bit integers adds a suffix.
ThreadCount openblas_count(void* handle) {
  for (const char* prefix : {"scipy_openblas", "openblas"})
    for (const char* suffix : {"", "64_"}) {
      void* get = dlsym(handle, (std::string(prefix) + "_get_num_threads" + suffix).c_str());
      void* set = dlsym(handle, (std::string(prefix) + "_set_num_threads" + suffix).c_str());
      if (get && set) return {reinterpret_cast<int (*)()>(get), reinterpret_cast<void (*)(int)>(set)};
    }
  return {};
}

}  // namespace

void hold_blas_behind(const void* routine) {
  Dl_info info;
  if (!dladdr(routine, &info) || !info.dli_fname) return;
  // NOLOAD: a reference to the loaded object; a symbol looked up through it is searched in the
  // object and the libraries it depends on, which is where SciPy's wrappers find OpenBLAS.
  void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return;
  const ThreadCount found = openblas_count(handle);
  dlclose(handle);  // the object stays loaded: NOLOAD took a reference of its own
  std::lock_guard lock(hold.mutex);
  hold.count = found;
}

// Both levels' plimso can be loaded into one process, and their calls can overlap: the first to
// start leaves its pair in the interpreter's dict (our modules load into one interpreter only),
// and the other publishes that pair in its own table. Lookup and insertion run no Python code,
// so two plimsos starting on two threads cannot both miss.
const BlasPin& process_blas_pin() {
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!shared) return own_pin;
  if (void* pair = capsule_address(shared, "the interpreter's dict", pin_key, pin_key, false))
    return *static_cast<const BlasPin*>(pair);
  PyObject* capsule = check(PyCapsule_New(const_cast<BlasPin*>(&own_pin), pin_key, nullptr));
  const int status = PyDict_SetItemString(shared, pin_key, capsule);
  Py_DECREF(capsule);
  check(status);
  return own_pin;
}

}  // namespace velto::plimso
