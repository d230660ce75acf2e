// Submatrix extraction: the block rows [ir0, ir1) x columns [ic0, ic1) of a CSR matrix, in
// two passes (count into Bp, then copy). Templates over raw pointers; no Python here.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/lower_bound.hpp"
#include "tarvel/row_pointer.hpp"

namespace velto::tarvel {

// The window as the kernels see it: Ap already advanced to row ir0, so window row r spans
// positions Ap[r] .. Ap[r + 1] - 1 of Aj and Ax. Column bounds are only compared (signed).
template <class I>
struct Window {
    const I* Ap;
    const I* Aj;
    I ic0, ic1;
};

// Column j of B for column j of A: j - ic0, wrapping in the index type's width for any
// ic0 the caller gives (the difference of two in-range columns never wraps).
template <class I>
inline I shifted_column(const I j, const I ic0) {
    using U = std::make_unsigned_t<I>;
    return static_cast<I>(static_cast<U>(j) - static_cast<U>(ic0));
}

// Positions [first, second) of window row r whose columns lie in [ic0, ic1), for rows with
// sorted indices; the second search starts at the first, so ic1 <= ic0 gives an empty run.
template <class I>
inline std::pair<I, I> column_run(const Window<I>& w, const uint32_t r) {
    const I row_start = w.Ap[r], row_end = w.Ap[r + 1];
    if (row_start >= row_end) return {row_start, row_start};
    const I start_idx = lower_bound(w.Aj, row_start, row_end, w.ic0);
    return {start_idx, lower_bound(w.Aj, start_idx, row_end, w.ic1)};
}

// Entries of window row r in the column window. With flags, every neighbouring pair of the
// whole row is also compared, inside and outside the column window.
template <bool sorted_rows, class I>
inline I row_count(const Window<I>& w, const uint32_t r, RowFlags* flags) {
    if constexpr (sorted_rows) {
        const auto [first, second] = column_run(w, r);
        return second - first;
    } else {
        const I row_start = w.Ap[r], row_end = w.Ap[r + 1];
        I count = 0;
        for (I jj = row_start; jj < row_end; ++jj) count += (w.Aj[jj] >= w.ic0) & (w.Aj[jj] < w.ic1);
        if (flags) flags->scan(w.Aj, row_start, row_end);
        return count;
    }
}

// Pass 1 over window rows [r_begin, r_end): Bp[r + 1] receives the row's count, or, when
// running (the serial route, which starts at row 0), Bp[r] plus that count. tick(r) after
// each row may end the block by returning false.
template <bool sorted_rows, class I, class Tick>
void count_rows(const Window<I>& w, I* Bp, const uint32_t r_begin, const uint32_t r_end,
                const bool running, RowFlags* flags, Tick&& tick) {
    for (uint32_t r = r_begin; r < r_end; ++r) {
        const I count = row_count<sorted_rows>(w, r, flags);
        Bp[r + 1] = running ? Bp[r] + count : count;
        if (!tick(r)) return;
    }
}

// Pass 2 over window rows [r_begin, r_end): copies the selected entries, columns shifted by
// -ic0, in stored order. Row r starts at output position Bp[r], or, when running (serial
// route from row 0), right after the previous row, without reading Bp.
template <bool sorted_rows, class I, class W, class Tick>
void copy_rows(const Window<I>& w, const W* Ax, const I* Bp, I* Bj, W* Bx, const uint32_t r_begin,
               const uint32_t r_end, const bool running, Tick&& tick) {
    I kk = 0;
    for (uint32_t r = r_begin; r < r_end; ++r) {
        if (!running) kk = Bp[r];
        if constexpr (sorted_rows) {
            const auto [first, second] = column_run(w, r);
            for (I jj = first; jj < second; ++jj, ++kk) {
                Bj[kk] = shifted_column(w.Aj[jj], w.ic0);
                Bx[kk] = Ax[jj];
            }
        } else {
            const I row_end = w.Ap[r + 1];
            for (I jj = w.Ap[r]; jj < row_end; ++jj) {
                const I j = w.Aj[jj];
                if (j >= w.ic0 && j < w.ic1) {
                    Bj[kk] = shifted_column(j, w.ic0);
                    Bx[kk] = Ax[jj];
                    ++kk;
                }
            }
        }
        if (!tick(r)) return;
    }
}

}  // namespace velto::tarvel
