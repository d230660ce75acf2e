// The bytes an array argument spans, and the exact test of whether two of them share a byte:
// the answer np.shares_memory gives. An array's bytes are `rows` runs of `width` bytes, row r's
// run starting r * stride bytes after row 0's; the stride may be negative (reversed rows), 0
// (repeated rows) or anything else, and a 1-D array is one run. Two column slices of one wider
// array, or a block of rows and the block after it, lie in one buffer and share no byte.
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstdint>

namespace velto {

struct Footprint {
  const char* first;  // row 0's first byte
  Py_ssize_t rows;
  Py_ssize_t stride;  // bytes from one row's start to the next
  Py_ssize_t width;   // bytes of one row

  bool empty() const { return rows == 0 || width == 0; }
  // The first byte of the lowest row, and the byte after the highest.
  const char* low() const { return rows > 1 && stride < 0 ? first + (rows - 1) * stride : first; }
  const char* high() const { return (rows > 1 && stride > 0 ? first + (rows - 1) * stride : first) + width; }
};

namespace footprint_detail {

// A footprint's runs in ascending order: run i spans [start + i * step, + width), step >= 0.
struct Runs {
  int64_t start, count, step, width;
};

inline Runs ascending(const Footprint& f) {
  const int64_t low = static_cast<int64_t>(reinterpret_cast<intptr_t>(f.low()));
  if (f.rows <= 1 || f.stride == 0) return {low, 1, 0, f.width};  // coinciding rows are one run
  return {low, f.rows, f.stride < 0 ? -f.stride : f.stride, f.width};
}

// floor(a / b) for b > 0.
inline int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && a < 0); }

// Whether a run of `runs` meets the bytes [start, start + width): run j does when it starts
// after start - runs.width and before start + width. Starts grow with j, so the first run past
// the lower bound decides.
inline bool meets(const Runs& runs, int64_t start, int64_t width) {
  int64_t j = 0;
  if (runs.step > 0) j = std::max<int64_t>(0, floor_div(start - runs.width - runs.start, runs.step) + 1);
  const int64_t at = runs.start + j * runs.step;
  return j < runs.count && at > start - runs.width && at < start + width;
}

}  // namespace footprint_detail

// Whether `a` and `b` share at least one byte. Arrays that lie apart (every pair of distinct
// allocations) are told in O(1), and so are two views with one row stride (slices of one
// matrix); only views of one buffer with different row strides walk the rows of one of them.
inline bool overlap(const Footprint& a, const Footprint& b) {
  using namespace footprint_detail;
  if (a.empty() || b.empty()) return false;
  if (a.high() <= b.low() || b.high() <= a.low()) return false;
  const Runs x = ascending(a), y = ascending(b);
  if (x.count == 1) return meets(y, x.start, x.width);
  if (y.count == 1) return meets(x, y.start, y.width);
  if (x.step == y.step) {
    // Run i of x and run j of y sit (i - j) * step apart, so x's runs met from y's first run
    // are those of one progression, shifted back by y's rows.
    const Runs shifted{x.start - (y.count - 1) * x.step, x.count + y.count - 1, x.step, x.width};
    return meets(shifted, y.start, y.width);
  }
  const Runs& few = x.count <= y.count ? x : y;
  const Runs& many = x.count <= y.count ? y : x;
  for (int64_t i = 0; i < few.count; ++i)
    if (meets(many, few.start + i * few.step, few.width)) return true;
  return false;
}

// Whether `a` and `b` address their elements at the same places: the same first element and,
// where both have several rows, the same row stride (an argument rewritten in place).
inline bool same_places(const Footprint& a, const Footprint& b) {
  return a.first == b.first && (a.rows <= 1 || b.rows <= 1 || a.stride == b.stride);
}

}  // namespace velto
