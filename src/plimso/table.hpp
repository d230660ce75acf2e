// plimso's function table: THE declaration of its entries, keys and signature tags, compiled by
// plimso (which publishes it) and by every module that binds it (so tags cannot drift).
//
// The table is the module attribute `__capi__`, a dict of capsules named by signature tag.
// An entry offered for several element types is published once per variant under a typed key
// ("get_thread_offset[int64]") and a numbered key ("_variant_1_get_thread_offset"); all variants
// of an entry share one tag, so only the key tells them apart.
#pragma once
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "common/arrays.hpp"
#include "common/capi.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"

namespace velto::plimso {

// Rows [first, end) of one thread.
struct ThreadRange {
  uint32_t first;
  uint32_t end;
};

using srand_t = uint64_t (*)(const uint64_t);
using rand_t = uint32_t (*)(uint64_t*);
using randint_t = uint32_t (*)(const uint32_t, uint64_t*);
using random_float_t = float (*)(uint64_t*);
using get_thread_offset_t = ThreadRange (*)(ArrayView, const uint32_t, const uint32_t);
using get_thread_offsets_t = void (*)(ArrayView, uint32_t*, const uint32_t);
// Returns 0, or -1 after reporting a failure through the unraisable-error hook.
using bin_count_nogil_t = int (*)(ArrayView, ArrayView, uint32_t);
using sgemm_t = void (*)(char, char, int, int, int, float, const float*, int, const float*, int, float, float*, int);
using sgemv_t = void (*)(char, int, int, float, const float*, int, const float*, int, float, float*, int);
using partial_distances_t = void (*)(const float*, const float*, const float*, float*, const uint32_t, const uint32_t,
                                     const uint32_t, const uint32_t);
using norm_t = float (*)(ArrayView);
using heap_t = void (*)(uint32_t*, float*, const uint32_t);
using heap_replace_top_t = void (*)(uint32_t*, float*, const uint32_t, const float, const uint32_t);
using blas_pin_t = void (*)();

inline constexpr const char table_attribute[] = "__capi__";
inline constexpr const char numbered_prefix[] = "_variant_";

namespace tag {
inline constexpr const char srand[] = "uint64_t (uint64_t const )";
inline constexpr const char rand[] = "uint32_t (uint64_t *)";
inline constexpr const char randint[] = "uint32_t (uint32_t const , uint64_t *)";
inline constexpr const char random_float[] = "float (uint64_t *)";
inline constexpr const char get_thread_offset[] = "ThreadRange (ArrayView, uint32_t const , uint32_t const )";
inline constexpr const char get_thread_offsets[] = "void (ArrayView, uint32_t *, uint32_t const )";
inline constexpr const char bin_count_nogil[] = "int (ArrayView, ArrayView, uint32_t)";
inline constexpr const char sgemm[] =
    "void (char, char, int, int, int, float, float const *, int, float const *, int, float, float *, int)";
inline constexpr const char sgemv[] = "void (char, int, int, float, float const *, int, float const *, int, float, float *, int)";
inline constexpr const char partial_distances[] =
    "void (float const *, float const *, float const *, float *, uint32_t const , uint32_t const , uint32_t const , "
    "uint32_t const )";
inline constexpr const char norm[] = "float (ArrayView)";
inline constexpr const char heap[] = "void (uint32_t *, float *, uint32_t const )";
inline constexpr const char heap_replace_top[] = "void (uint32_t *, float *, uint32_t const , float const , uint32_t const )";
inline constexpr const char blas_pin[] = "void (void)";
}  // namespace tag

// Every published key, in publication order: 33 keys for 20 entries.
enum class Entry : int {
  srand, rand, randint, random_uniform, random_normal,
  get_thread_offset_int32, get_thread_offset_int64,
  get_thread_offsets_int32, get_thread_offsets_int64,
  bin_count_nogil_int32, bin_count_nogil_uint32, bin_count_nogil_int64, bin_count_nogil_uint64,
  sgemm, sgemv, partial_distances, norm,
  max_heap_pop, max_heap_replace_top, max_heap_sort, min_heap_pop, min_heap_replace_top, min_heap_sort,
  pin_blas_threads, unpin_blas_threads,
  count
};

struct EntryDeclaration {
  const char* name;          // the entry's name
  int variant;               // number among the entry's element types, -1 for single-type entries
  const char* element_type;  // of the variant's array argument (typed key), or nullptr
  const char* tag;
};

inline constexpr EntryDeclaration declarations[int(Entry::count)] = {
    {"srand", -1, nullptr, tag::srand},
    {"rand", -1, nullptr, tag::rand},
    {"randint", -1, nullptr, tag::randint},
    {"random_uniform", -1, nullptr, tag::random_float},
    {"random_normal", -1, nullptr, tag::random_float},
    {"get_thread_offset", 0, "int32", tag::get_thread_offset},
    {"get_thread_offset", 1, "int64", tag::get_thread_offset},
    {"get_thread_offsets", 0, "int32", tag::get_thread_offsets},
    {"get_thread_offsets", 1, "int64", tag::get_thread_offsets},
    {"bin_count_nogil", 0, "int32", tag::bin_count_nogil},
    {"bin_count_nogil", 1, "uint32", tag::bin_count_nogil},
    {"bin_count_nogil", 2, "int64", tag::bin_count_nogil},
    {"bin_count_nogil", 3, "uint64", tag::bin_count_nogil},
    {"sgemm", -1, nullptr, tag::sgemm},
    {"sgemv", -1, nullptr, tag::sgemv},
    {"partial_distances", -1, nullptr, tag::partial_distances},
    {"norm", -1, nullptr, tag::norm},
    {"max_heap_pop", -1, nullptr, tag::heap},
    {"max_heap_replace_top", -1, nullptr, tag::heap_replace_top},
    {"max_heap_sort", -1, nullptr, tag::heap},
    {"min_heap_pop", -1, nullptr, tag::heap},
    {"min_heap_replace_top", -1, nullptr, tag::heap_replace_top},
    {"min_heap_sort", -1, nullptr, tag::heap},
    {"pin_blas_threads", -1, nullptr, tag::blas_pin},
    {"unpin_blas_threads", -1, nullptr, tag::blas_pin},
};

// The pointer type of each entry, so that publisher and binder agree at compile time.
template <Entry E> struct entry_type;
#define VELTO_ENTRY_TYPE(E, T) template <> struct entry_type<Entry::E> { using type = T; };
VELTO_ENTRY_TYPE(srand, srand_t)
VELTO_ENTRY_TYPE(rand, rand_t)
VELTO_ENTRY_TYPE(randint, randint_t)
VELTO_ENTRY_TYPE(random_uniform, random_float_t)
VELTO_ENTRY_TYPE(random_normal, random_float_t)
VELTO_ENTRY_TYPE(get_thread_offset_int32, get_thread_offset_t)
VELTO_ENTRY_TYPE(get_thread_offset_int64, get_thread_offset_t)
VELTO_ENTRY_TYPE(get_thread_offsets_int32, get_thread_offsets_t)
VELTO_ENTRY_TYPE(get_thread_offsets_int64, get_thread_offsets_t)
VELTO_ENTRY_TYPE(bin_count_nogil_int32, bin_count_nogil_t)
VELTO_ENTRY_TYPE(bin_count_nogil_uint32, bin_count_nogil_t)
VELTO_ENTRY_TYPE(bin_count_nogil_int64, bin_count_nogil_t)
VELTO_ENTRY_TYPE(bin_count_nogil_uint64, bin_count_nogil_t)
VELTO_ENTRY_TYPE(sgemm, sgemm_t)
VELTO_ENTRY_TYPE(sgemv, sgemv_t)
VELTO_ENTRY_TYPE(partial_distances, partial_distances_t)
VELTO_ENTRY_TYPE(norm, norm_t)
VELTO_ENTRY_TYPE(max_heap_pop, heap_t)
VELTO_ENTRY_TYPE(max_heap_replace_top, heap_replace_top_t)
VELTO_ENTRY_TYPE(max_heap_sort, heap_t)
VELTO_ENTRY_TYPE(min_heap_pop, heap_t)
VELTO_ENTRY_TYPE(min_heap_replace_top, heap_replace_top_t)
VELTO_ENTRY_TYPE(min_heap_sort, heap_t)
VELTO_ENTRY_TYPE(pin_blas_threads, blas_pin_t)
VELTO_ENTRY_TYPE(unpin_blas_threads, blas_pin_t)
#undef VELTO_ENTRY_TYPE
template <Entry E> using entry_type_t = typename entry_type<E>::type;

inline std::string typed_key(const EntryDeclaration& d) { return std::string(d.name) + "[" + d.element_type + "]"; }
inline std::string numbered_key(const EntryDeclaration& d) {
  return numbered_prefix + std::to_string(d.variant) + "_" + d.name;
}
// The key an importer must find: the numbered key of a variant, or the plain name.
inline std::string required_key(const EntryDeclaration& d) { return d.variant < 0 ? d.name : numbered_key(d); }

// ---------------------------------------------------------------------------------------------
// Importers: the bound addresses of this module (each extension module has its own copy).

inline void* slots[int(Entry::count)] = {};

// Binds `wanted` from the plimso of this build's level, in two passes: first the typed keys of
// multi-type entries (absence is no error), then every slot still empty under its numbered key
// or plain name (absence fails with ImportError). A tag difference fails with TypeError.
inline void bind(std::initializer_list<Entry> wanted) {
  const std::string module = level_package() + "plimso";
  for (int pass = 0; pass < 2; ++pass) {
    PyObject* table = function_table(module.c_str(), table_attribute);
    try {
      for (Entry e : wanted) {
        const EntryDeclaration& d = declarations[int(e)];
        if (pass == 0 && d.variant < 0) continue;
        if (pass == 1 && slots[int(e)]) continue;
        const std::string key = pass == 0 ? typed_key(d) : required_key(d);
        void* address = capsule_address(table, module.c_str(), key.c_str(), d.tag, pass == 1);
        if (address) slots[int(e)] = address;
      }
    } catch (...) {
      Py_DECREF(table);
      throw;
    }
    Py_DECREF(table);
  }
}

template <Entry E>
entry_type_t<E> bound() {
  return reinterpret_cast<entry_type_t<E>>(slots[int(E)]);
}

// Thread t's rows of a CSR/CSC row pointer, balanced by stored entries (bound entry).
template <class I>
ThreadRange get_thread_offset(const ArrayView& indptr, uint32_t thread_index, uint32_t num_threads) {
  static_assert(std::is_same_v<I, int32_t> || std::is_same_v<I, int64_t>);
  constexpr Entry e = std::is_same_v<I, int32_t> ? Entry::get_thread_offset_int32 : Entry::get_thread_offset_int64;
  return bound<e>()(indptr, thread_index, num_threads);
}

}  // namespace velto::plimso
