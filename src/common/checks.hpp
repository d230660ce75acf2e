// Argument relations, checked once at a function's entry before anything is written: lengths
// and shapes that must agree, counts that must not exceed the arrays they count. Each check is
// O(1) and raises ValueError naming the argument; values inside arrays are never scanned (they
// stay the caller's contract). A function states its relations in a line each:
//
//   const uint64_t rows = require::rows_of(indptr, "indptr");
//   require::csr_entries(data, indices, indptr);
//   require::at_least("num_counts", counts.size(), rows, "the number of cells");
//   require::positive("chunk_size", chunk_size);
#pragma once
#include <Python.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/arrays.hpp"

namespace velto::require {

// Rows of a row-pointer array: it needs at least one entry ("indptr must have at least one
// entry"); None or an empty array is refused rather than wrapping len - 1.
template <class V>
uint64_t rows_of(const V& indptr, const char* name = "indptr") {
  if (indptr.size() < 1) raise_value_error("%s must have at least one entry", name);
  return static_cast<uint64_t>(indptr.size() - 1);
}

// The stored entries a row-pointer array spans, read from its entry `rows` (the last one by
// default). A negative value (signed indices) counts as 0: the arrays it bounds are then never
// read beyond their start, and monotonicity is the caller's.
template <class V>
uint64_t entries_of(const V& indptr, uint64_t rows) {
  const auto last = indptr[static_cast<Py_ssize_t>(rows)];
  if constexpr (std::is_signed_v<std::remove_cv_t<decltype(last)>>)
    if (last < 0) return 0;
  return static_cast<uint64_t>(last);
}
template <class V>
uint64_t entries_of(const V& indptr) {
  return entries_of(indptr, rows_of(indptr));
}

// length >= needed: "<name> is shorter than <what>".
inline void at_least(const char* name, uint64_t length, uint64_t needed, const char* what) {
  if (length < needed)
    raise_value_error("%s is shorter than %s (%llu < %llu)", name, what, static_cast<unsigned long long>(length),
                      static_cast<unsigned long long>(needed));
}

// length == expected: "<name> must have the length of <what>".
inline void equal(const char* name, uint64_t length, uint64_t expected, const char* what) {
  if (length != expected)
    raise_value_error("%s must have the length of %s (%llu != %llu)", name, what,
                      static_cast<unsigned long long>(length), static_cast<unsigned long long>(expected));
}

// length == 0 or length == expected (an optional output): "<name> must be empty or have the
// length of <what>".
inline void empty_or_equal(const char* name, uint64_t length, uint64_t expected, const char* what) {
  if (length != 0 && length != expected)
    raise_value_error("%s must be empty or have the length of %s (%llu != %llu)", name, what,
                      static_cast<unsigned long long>(length), static_cast<unsigned long long>(expected));
}

// value <= limit: "<name> is larger than <what>".
inline void at_most(const char* name, uint64_t value, uint64_t limit, const char* what) {
  if (value > limit)
    raise_value_error("%s is larger than %s (%llu > %llu)", name, what, static_cast<unsigned long long>(value),
                      static_cast<unsigned long long>(limit));
}

// A row pointer of at least rows + 1 entries, `rows` being the count argument `count_name`:
// "Ap is shorter than n_row + 1 (2 < 3)".
template <class V>
void row_pointer(const V& indptr, uint64_t rows, const char* name, const char* count_name) {
  if (static_cast<uint64_t>(indptr.size()) < rows + 1)
    raise_value_error("%s is shorter than %s + 1 (%zd < %llu)", name, count_name, static_cast<Py_ssize_t>(indptr.size()),
                      static_cast<unsigned long long>(rows) + 1);
}

// value >= 1: "<name> must be at least 1".
inline void positive(const char* name, uint64_t value) {
  if (value < 1) raise_value_error("%s must be at least 1", name);
}

// A 2-D array's shape: "<name> must have shape (R, C), not (r, c)".
template <class V>
void shape(const char* name, const V& array, uint64_t rows, uint64_t cols) {
  if (static_cast<uint64_t>(array.rows()) != rows || static_cast<uint64_t>(array.cols()) != cols)
    raise_value_error("%s must have shape (%llu, %llu), not (%zd, %zd)", name, static_cast<unsigned long long>(rows),
                      static_cast<unsigned long long>(cols), array.rows(), array.cols());
}

// A 2-D array's row count: "<name> must have R rows, not r".
template <class V>
void rows(const char* name, const V& array, uint64_t rows) {
  if (static_cast<uint64_t>(array.rows()) != rows)
    raise_value_error("%s must have %llu rows, not %zd", name, static_cast<unsigned long long>(rows), array.rows());
}

// A 2-D array's column count is at least `needed`: "<name> must have at least C columns, not c".
template <class V>
void columns_at_least(const char* name, const V& array, uint64_t needed) {
  if (static_cast<uint64_t>(array.cols()) < needed)
    raise_value_error("%s must have at least %llu column%s, not %zd", name, static_cast<unsigned long long>(needed),
                      needed == 1 ? "" : "s", array.cols());
}

// A derived quantity is at least what another one asks for: "<name> must be at least <what>".
inline void minimum(const char* name, uint64_t value, uint64_t needed, const char* what) {
  if (value < needed)
    raise_value_error("%s must be at least %s (%llu < %llu)", name, what, static_cast<unsigned long long>(value),
                      static_cast<unsigned long long>(needed));
}

// A 2-D array of at least (rows, cols), e.g. an output whose rows may be wider than what the
// call writes: "<name> must have at least shape (R, C), not (r, c)".
template <class V>
void shape_at_least(const char* name, const V& array, uint64_t rows, uint64_t cols) {
  if (static_cast<uint64_t>(array.rows()) < rows || static_cast<uint64_t>(array.cols()) < cols)
    raise_value_error("%s must have at least shape (%llu, %llu), not (%zd, %zd)", name,
                      static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cols), array.rows(),
                      array.cols());
}

// An array that holds at least the entries indptr spans up to its entry `rows`:
// "data is shorter than indptr[2] (2 < 3)". Returns that count.
template <class A, class P>
uint64_t spans(const A& array, const P& indptr, uint64_t rows, const char* name = "data",
               const char* indptr_name = "indptr") {
  const uint64_t entries = entries_of(indptr, rows);
  if (static_cast<uint64_t>(array.size()) < entries)
    raise_value_error("%s is shorter than %s[%llu] (%zd < %llu)", name, indptr_name,
                      static_cast<unsigned long long>(rows), static_cast<Py_ssize_t>(array.size()),
                      static_cast<unsigned long long>(entries));
  return entries;
}

// data and indices hold at least the entries indptr spans (its last entry, or its entry
// `rows`): "data is shorter than indptr[-1]". Returns that count.
template <class D, class I, class P>
uint64_t csr_entries(const D& data, const I& indices, const P& indptr, uint64_t rows, const char* data_name = "data",
                     const char* indices_name = "indices", const char* indptr_name = "indptr") {
  spans(data, indptr, rows, data_name, indptr_name);
  return spans(indices, indptr, rows, indices_name, indptr_name);
}
template <class D, class I, class P>
uint64_t csr_entries(const D& data, const I& indices, const P& indptr, const char* data_name = "data",
                     const char* indices_name = "indices", const char* indptr_name = "indptr") {
  return csr_entries(data, indices, indptr, rows_of(indptr, indptr_name), data_name, indices_name, indptr_name);
}

}  // namespace velto::require
