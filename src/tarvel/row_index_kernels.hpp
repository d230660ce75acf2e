// Row selection: copies whole rows of a CSR matrix, named by a list or by a slice, into a
// row pointer the caller has already computed. Templates over raw pointers; no Python here.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tarvel/row_pointer.hpp"

namespace velto::tarvel {

// Rows named by a list: position i selects rows[i].
template <class P>
struct ListedRows {
    const P* rows;
    int64_t operator()(const int64_t i) const { return static_cast<int64_t>(rows[i]); }
};

// Rows of a slice: position i selects start + i * step, computed in 64 bits.
struct SlicedRows {
    int64_t start, step;
    int64_t operator()(const int64_t i) const { return start + i * step; }
};

// Length of range(start, stop, step) in 64-bit arithmetic, so no 32-bit bounds overflow.
// step 0 is an empty slice here; a caller that must refuse it does so itself.
inline int64_t slice_length(const int32_t start, const int32_t stop, const int32_t step) {
    const int64_t a = start, b = stop, s = step;
    if (s > 0 && a < b) return (b - a + s - 1) / s;
    if (s < 0 && a > b) return (a - b - s - 1) / -s;
    return 0;
}

// Smallest row a slice of length k > 0 selects: its first row when ascending, its last one
// when descending.
inline int64_t slice_lowest_row(const SlicedRows& rows, const int64_t k) {
    return std::min(rows(0), rows(k - 1));
}

// Largest row a slice of length k > 0 selects.
inline int64_t slice_highest_row(const SlicedRows& rows, const int64_t k) {
    return std::max(rows(0), rows(k - 1));
}

// Copies the rows at output positions [begin, end): row rows(i) of A goes, as two block
// copies, to B at Bp[i], or, when running (serial route from position 0), right after the
// previous row without reading Bp. With flags, the column indices of every copied row are
// also tested for strict and for weak increase. tick(i) after each row may end the block.
template <class I, class W, class Rows, class Tick>
void copy_listed_rows(const Rows& rows, const I* Ap, const I* Aj, const W* Ax, const I* Bp, I* Bj,
                      W* Bx, const int64_t begin, const int64_t end, const bool running,
                      RowFlags* flags, Tick&& tick) {
    I dest = 0;
    for (int64_t i = begin; i < end; ++i) {
        const I* row = Ap + rows(i);
        const I row_start = row[0], row_end = row[1];
        if (!running) dest = Bp[i];
        std::copy(Aj + row_start, Aj + row_end, Bj + dest);
        std::copy(Ax + row_start, Ax + row_end, Bx + dest);
        dest += row_end - row_start;
        if (flags) flags->scan(Aj, row_start, row_end);
        if (!tick(i)) return;
    }
}

}  // namespace velto::tarvel
