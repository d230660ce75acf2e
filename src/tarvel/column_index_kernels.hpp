// Column and outer (rows by columns) selection of a CSR matrix in two passes: pass 1 tallies
// the requests per column and counts each output row, pass 2 emits one output entry per
// request of each stored entry's column. Templates over raw pointers; no Python here.
#pragma once

#include <cstdint>

namespace velto::tarvel {

// Pass 1, step 1: counts[q] += 1 for each request; requests are unsigned 32-bit column
// numbers (the low 32 bits of wider elements). counts must be cleared first.
template <class I, class P>
inline void tally_requests(I* counts, const P* requests, const uint64_t m) {
    for (uint64_t p = 0; p < m; ++p) ++counts[static_cast<uint32_t>(requests[p])];
}

// Output entries of one row while counts still holds per-column request counts.
template <class I>
inline I row_request_count(const I* Ap, const I* Aj, const I* counts, const uint64_t row) {
    const I* bounds = Ap + row;
    const I row_end = bounds[1];
    I n = 0;
    for (I jj = bounds[0]; jj < row_end; ++jj) n += counts[Aj[jj]];
    return n;
}

// Pass 1, last step: per-column counts into cumulative counts, in place.
template <class I>
inline void cumulate(I* counts, const uint32_t n_col) {
    for (uint32_t c = 1; c < n_col; ++c) counts[c] += counts[c - 1];
}

// What pass 2 reads: the matrix and the request groups of pass 1. The requests of column c
// are col_order[col_offsets[c - 1] .. col_offsets[c] - 1] (from 0 for c = 0).
template <class I, class W>
struct Requests {
    const I* Aj;
    const W* Ax;
    const I* col_offsets;
    const int64_t* col_order;
};

// Emits stored entries [jj_begin, jj_end) from output position n on: each entry once per
// request of its column, in col_order's order; returns the next output position.
template <class I, class W>
inline I emit_entries(const Requests<I, W>& q, const I jj_begin, const I jj_end, I* Bj, W* Bx, I n) {
    for (I jj = jj_begin; jj < jj_end; ++jj) {
        const I j = q.Aj[jj];
        const I offset = q.col_offsets[j];
        const I prev_offset = j == 0 ? I(0) : q.col_offsets[j - 1];
        if (prev_offset == offset) continue;  // unrequested: its value is never read
        const W v = q.Ax[jj];
        for (I k = prev_offset; k < offset; ++k, ++n) {
            Bj[n] = static_cast<I>(q.col_order[k]);
            Bx[n] = v;
        }
    }
    return n;
}

// Emits whole rows: output position i takes row rows(i) from Bp[i] on. tick(i) after each
// row may end the block by returning false.
template <class I, class W, class Rows, class Tick>
void emit_rows(const Requests<I, W>& q, const I* Ap, const Rows& rows, const I* Bp, I* Bj, W* Bx,
               const uint64_t begin, const uint64_t end, Tick&& tick) {
    for (uint64_t i = begin; i < end; ++i) {
        const I* bounds = Ap + rows(i);
        emit_entries(q, bounds[0], bounds[1], Bj, Bx, Bp[i]);
        if (!tick(i)) return;
    }
}

// Rows of A in order (column selection) or listed rows, used as unsigned 32-bit numbers
// (outer selection).
struct AllRows {
    uint64_t operator()(const uint64_t i) const { return i; }
};
template <class R>
struct Listed32 {
    const R* rows;
    uint64_t operator()(const uint64_t i) const { return static_cast<uint32_t>(rows[i]); }
};

// Pass 1 row counts for output positions [begin, end): Bp[i + 1] = the row's own count, or,
// when running (serial route from position 0), Bp[i] plus it.
template <class I, class Rows>
void count_request_rows(const I* Ap, const I* Aj, const I* counts, const Rows& rows, I* Bp,
                        const uint64_t begin, const uint64_t end, const bool running) {
    for (uint64_t i = begin; i < end; ++i) {
        const I n = row_request_count(Ap, Aj, counts, rows(i));
        Bp[i + 1] = running ? Bp[i] + n : n;
    }
}

}  // namespace velto::tarvel
