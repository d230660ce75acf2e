// SciPy's OpenBLAS keeps a thread pool of its own. A region whose threads each call a BLAS
// product would fan every call out into that pool as well (T x pool threads fighting over the
// cores: 30 s instead of 0.4 s for 8 threads of small products), so while such regions run the
// library is held at one thread, as threadpoolctl does it: through the library's own
// set_num_threads, found among the loaded shared objects. Results do not change: OpenBLAS
// gives the same bits for a product whatever its thread count.
#pragma once

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace velto {

namespace detail {

struct BlasLibrary {
  void (*set_num_threads)(int);
  int (*get_num_threads)();
};

// Every loaded OpenBLAS (SciPy's and NumPy's builds carry a prefix and, for 64-bit integers,
// a suffix on their symbols).
inline std::vector<BlasLibrary> find_openblas_libraries() {
  std::vector<const char*> paths;
  std::vector<BlasLibrary> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "openblas"))
          static_cast<std::vector<const char*>*>(out)->push_back(info->dlpi_name);
        return 0;
      },
      &paths);
  static const char* const prefixes[] = {"scipy_openblas", "openblas"};
  static const char* const suffixes[] = {"", "64_"};
  for (const char* path : paths) {
    void* handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) continue;
    for (const char* prefix : prefixes)
      for (const char* suffix : suffixes) {
        std::string set = std::string(prefix) + "_set_num_threads" + suffix;
        std::string get = std::string(prefix) + "_get_num_threads" + suffix;
        void* set_address = dlsym(handle, set.c_str());
        void* get_address = dlsym(handle, get.c_str());
        if (set_address && get_address)
          found.push_back({reinterpret_cast<void (*)(int)>(set_address), reinterpret_cast<int (*)()>(get_address)});
      }
    dlclose(handle);  // NOLOAD took a reference of its own; the library stays loaded
  }
  return found;
}

struct BlasPin {
  std::mutex mutex;
  int holders = 0;
  std::vector<int> saved;
};
// Made at the first use, never at load (the level's sources run no code at load: module.hpp).
inline BlasPin& blas_pin() {
  static BlasPin pin;
  return pin;
}

}  // namespace detail

// While alive, every loaded OpenBLAS runs single-threaded; the first holder saves the libraries'
// thread counts and the last restores them, so calls from several Python threads nest. Create
// it where the interpreter lock is held, before the region that calls BLAS from its threads.
class SingleThreadedBlas {
 public:
  SingleThreadedBlas() {
    std::lock_guard lock(detail::blas_pin().mutex);
    if (detail::blas_pin().holders++ == 0) {
      detail::blas_pin().saved.clear();
      for (const auto& library : libraries()) {
        detail::blas_pin().saved.push_back(library.get_num_threads());
        library.set_num_threads(1);
      }
    }
  }
  ~SingleThreadedBlas() {
    std::lock_guard lock(detail::blas_pin().mutex);
    if (--detail::blas_pin().holders == 0) {
      const auto& found = libraries();
      for (std::size_t i = 0; i < found.size() && i < detail::blas_pin().saved.size(); ++i)
        found[i].set_num_threads(detail::blas_pin().saved[i]);
    }
  }
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

 private:
  // Looked up once, at the first use (SciPy's BLAS is loaded by then: the modules bind it at
  // import).
  static const std::vector<detail::BlasLibrary>& libraries() {
    static const std::vector<detail::BlasLibrary> found = detail::find_openblas_libraries();
    return found;
  }
};

}  // namespace velto
