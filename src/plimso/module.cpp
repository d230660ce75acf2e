// plimso: publishes the function table other modules bind, binds SciPy's BLAS, and offers the
// array and CSR utilities.
#define VELTO_NUMPY_OWNER
#include "common/numpy.hpp"
#include "common/list_arguments.hpp"

#include "common/module.hpp"
#include "plimso/bincount.hpp"
#include "plimso/blas_threads.hpp"
#include "plimso/functions.hpp"
#include "plimso/heaps.hpp"
#include "plimso/linalg.hpp"
#include "plimso/random.hpp"
#include "plimso/table.hpp"
#include "plimso/thread_ranges.hpp"

namespace velto::plimso {

// Only the declaration is visible here, so the instantiations whose addresses table_addresses
// takes (int32_t, uint32_t and int64_t) have to be emitted by the defining source, or the module
// does not link.
template <class A>
int bin_count_nogil(ArrayView arr, ArrayView counts, uint32_t num_threads);  // bincount.cpp

namespace {

// E is given explicitly, so the parameter has one exact function pointer type; a routine whose
// signature differs from the entry's declared type fails to compile before the cast to void*
// erases the type.
template <Entry E>
void* address(entry_type_t<E> routine) {
  return reinterpret_cast<void*>(routine);
}

// The routine behind every key, checked against the declared pointer types.
void table_addresses(void* (&a)[int(Entry::count)]) {
  // Inside this namespace the plain names srand and rand find the PCG32 routines, which hide the C
  // library's functions of the same names.
  a[int(Entry::srand)] = address<Entry::srand>(&srand);
  a[int(Entry::rand)] = address<Entry::rand>(&rand);
  a[int(Entry::randint)] = address<Entry::randint>(&randint);
  a[int(Entry::random_uniform)] = address<Entry::random_uniform>(&random_uniform);
  a[int(Entry::random_normal)] = address<Entry::random_normal>(&random_normal);
  a[int(Entry::get_thread_offset_int32)] = address<Entry::get_thread_offset_int32>(&thread_offset<int32_t>);
  a[int(Entry::get_thread_offset_int64)] = address<Entry::get_thread_offset_int64>(&thread_offset<int64_t>);
  a[int(Entry::get_thread_offsets_int32)] = address<Entry::get_thread_offsets_int32>(&thread_offsets<int32_t>);
  a[int(Entry::get_thread_offsets_int64)] = address<Entry::get_thread_offsets_int64>(&thread_offsets<int64_t>);
  // The signature does not depend on the template argument, so the pointer type check cannot tell
  // one element type from another; key and argument must be matched by hand.
  a[int(Entry::bin_count_nogil_int32)] = address<Entry::bin_count_nogil_int32>(&bin_count_nogil<int32_t>);
  a[int(Entry::bin_count_nogil_uint32)] = address<Entry::bin_count_nogil_uint32>(&bin_count_nogil<uint32_t>);
  // Labels are below the number of bins, so one 64-bit routine serves both signednesses.
  a[int(Entry::bin_count_nogil_int64)] = address<Entry::bin_count_nogil_int64>(&bin_count_nogil<int64_t>);
  a[int(Entry::bin_count_nogil_uint64)] = address<Entry::bin_count_nogil_uint64>(&bin_count_nogil<int64_t>);
  // These are the by-value wrappers, not SciPy's own pointers: each call goes through blas_sgemm
  // or blas_sgemv, which must be bound by then.
  a[int(Entry::sgemm)] = address<Entry::sgemm>(&sgemm);
  a[int(Entry::sgemv)] = address<Entry::sgemv>(&sgemv);
  a[int(Entry::partial_distances)] = address<Entry::partial_distances>(&partial_distances);
  a[int(Entry::norm)] = address<Entry::norm>(&norm);
  a[int(Entry::max_heap_pop)] = address<Entry::max_heap_pop>(&max_heap_pop);
  a[int(Entry::max_heap_replace_top)] = address<Entry::max_heap_replace_top>(&max_heap_replace_top);
  a[int(Entry::max_heap_sort)] = address<Entry::max_heap_sort>(&max_heap_sort);
  a[int(Entry::min_heap_pop)] = address<Entry::min_heap_pop>(&min_heap_pop);
  a[int(Entry::min_heap_replace_top)] = address<Entry::min_heap_replace_top>(&min_heap_replace_top);
  a[int(Entry::min_heap_sort)] = address<Entry::min_heap_sort>(&min_heap_sort);
  const BlasPin& blas_pin = process_blas_pin();
  a[int(Entry::pin_blas_threads)] = address<Entry::pin_blas_threads>(blas_pin.pin);
  a[int(Entry::unpin_blas_threads)] = address<Entry::unpin_blas_threads>(blas_pin.unpin);
}

// The capsule keeps the tag pointer itself, so the tag must outlive it. The dictionary takes its
// own reference, hence the local one is dropped before the status is checked, on success and
// failure alike.
void store_capsule(PyObject* table, const std::string& key, void* routine, const char* tag) {
  PyObject* capsule = check(PyCapsule_New(routine, tag, nullptr));
  int status = PyDict_SetItemString(table, key.c_str(), capsule);
  Py_DECREF(capsule);
  check(status);
}

// Publishes the 33 keys into the module's table attribute (created when absent).
void publish_table(ModuleBuilder& m) {
  PyObject* table = nullptr;
  // A missing attribute is not an error here: it leaves table null with no exception set. A found
  // table is a new reference and is extended in place.
  check(PyObject_GetOptionalAttrString(m.module(), table_attribute, &table));
  if (!table) {
    table = check(PyDict_New());
    int status = PyObject_SetAttrString(m.module(), table_attribute, table);
    if (status < 0) Py_DECREF(table), throw python_error();
  }
  // The array starts uninitialised, so table_addresses must fill every slot; a new Entry needs an
  // assignment there too.
  void* addresses[int(Entry::count)];
  table_addresses(addresses);
  try {
    for (int e = 0; e < int(Entry::count); ++e) {
      const EntryDeclaration& d = declarations[e];
      // An entry with a variant is stored under two keys with the same address and tag, which is
      // how 25 slots yield 33 keys.
      if (d.variant >= 0) store_capsule(table, typed_key(d), addresses[e], d.tag);
      store_capsule(table, required_key(d), addresses[e], d.tag);
    }
  } catch (...) {
    Py_DECREF(table);
    throw;
  }
  Py_DECREF(table);
}

// SciPy's BLAS is bound before the table is published, so that the BLAS hold this plimso may
// leave for the process (process_blas_pin) knows its library from the start.
void exec(ModuleBuilder& m) {
  // Until this succeeds blas_sgemm is null, and the next call passes its value on. A failure
  // throws before any capsule is published.
  bind_scipy_blas();
  hold_blas_behind(reinterpret_cast<const void*>(blas_sgemm));
  publish_table(m);
  check_type_size("builtins", "type", sizeof(PyHeapTypeObject), Larger::warn);
  check_numpy_type_sizes();
  m.set("np", ModuleBuilder::import("numpy"));
  m.set("threading", ModuleBuilder::import("threading"));
  import_numpy_array_interface();
  m.set("set_wakeup_fd", import_attribute("signal", "set_wakeup_fd"));
  m.set("socketpair", import_attribute("socket", "socketpair"));
  // From here on, Python-callable functions are registered on the module, apart from the capsule
  // table.
  add_bin_count(m);
  add_concatenate_dense(m);
  add_concatenate_indptrs_int32(m);
  add_concatenate_indptrs_int64(m);
  add_csr_hstack(m);
  add_get_count_at_least_threshold_csr(m);
  add_getnnz_csr(m);
  add_getnnz_at_least_threshold_csr(m);
  add_greater_than_or_equal(m);
  add_has_all_zero_columns(m);
  add_parallel_subset_1d_ruvo(m);
  add_parallel_subset_2d_ruvo(m);
  add_weighted_bin_count(m);
}

}  // namespace
}  // namespace velto::plimso

VELTO_MODULE(plimso, velto::plimso::exec)
