// CSR -> CSC by a counting sort on the column index. The serial and the parallel forms
// produce the same arrays: every column lists its rows in increasing order, entries that
// share row and column in their input order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace velto::tarvel {

// Per-thread column counts: a thread's rows cannot put more than its entries, which fit the
// index type, into one column, so counts as wide as the index type never overflow.
template <class I>
using ColumnCount = std::make_unsigned_t<I>;
static_assert(sizeof(ColumnCount<int64_t>) == 8 && sizeof(ColumnCount<int32_t>) == 4);

// Rows whose number i has (i & poll_mask) == poll_mask are followed by an interrupt poll.
inline constexpr uint32_t tocsc_poll_mask = 8191;

// Replaces Bp[0..n_col) by exclusive prefix sums and sets Bp[n_col] = nnz.
template <class I>
void column_starts(uint32_t n_col, I nnz, I* Bp) {
    I cumsum = 0;
    for (uint32_t c = 0; c < n_col; ++c) {
        const I count = Bp[c];
        Bp[c] = cumsum;
        cumsum += count;
    }
    Bp[n_col] = nnz;
}

// Serial form. In:  Ap[n_row+1], Aj[nnz], Ax[nnz]   Out: Bp[n_col+1], Bi[nnz], Bx[nnz]
// Pre: Ap[0] = 0, columns in [0, n_col). poll() may throw; Bp then holds running column
// ends and Bi, Bx are partly written.
template <class I, class W, class Poll>
void tocsc_serial(uint32_t n_row, uint32_t n_col, const I* Ap, const I* Aj, const W* Ax,
                  I* Bp, I* Bi, W* Bx, Poll&& poll) {
    const I nnz = Ap[n_row];
    std::fill(Bp, Bp + n_col, I(0));
    for (I k = 0; k < nnz; ++k) ++Bp[Aj[k]];
    column_starts(n_col, nnz, Bp);
    for (uint32_t i = 0; i < n_row; ++i) {
        for (I jj = Ap[i]; jj < Ap[i + 1]; ++jj) {
            const I dest = Bp[Aj[jj]]++;
            Bi[dest] = static_cast<I>(i);
            Bx[dest] = Ax[jj];
        }
        if ((i & tocsc_poll_mask) == tocsc_poll_mask) poll();
    }
    // Bp[c] now ends column c: shift the ends into starts.
    for (uint32_t c = n_col; c > 0; --c) Bp[c] = Bp[c - 1];
    Bp[0] = 0;
}

// Parallel region 1: counts the entries of each column among rows [row_begin, row_end).
template <class I>
void count_columns(const I* Ap, const I* Aj, uint32_t row_begin, uint32_t row_end,
                   ColumnCount<I>* col_counts) {
    for (I jj = Ap[row_begin]; jj < Ap[row_end]; ++jj) ++col_counts[Aj[jj]];
}

// Parallel region 2: column totals over the counts of all T threads, for columns
// [col_begin, col_end).
template <class I>
void column_totals(uint32_t col_begin, uint32_t col_end, const ColumnCount<I>* const* thread_col_counts,
                   uint32_t T, I* Bp) {
    for (uint32_t c = col_begin; c < col_end; ++c) {
        I total = 0;
        for (uint32_t t = 0; t < T; ++t) total += static_cast<I>(thread_col_counts[t][c]);
        Bp[c] = total;
    }
}

// Parallel region 3: a thread's offsets for every column start after the blocks of all
// threads with lower numbers, which own the rows before its own.
template <class I>
void thread_offsets(uint32_t col_begin, uint32_t col_end, const I* Bp,
                    const ColumnCount<I>* const* thread_col_counts, uint32_t thread_index,
                    I* col_offsets) {
    for (uint32_t c = col_begin; c < col_end; ++c) {
        I offset = Bp[c];
        for (uint32_t preceding_thread_index = 0; preceding_thread_index < thread_index;
             ++preceding_thread_index)
            offset += static_cast<I>(thread_col_counts[preceding_thread_index][c]);
        col_offsets[c] = offset;
    }
}

// Parallel region 3: scatters rows [row_begin, row_end) to their columns' next positions.
// poll() follows every row whose number has all poll-mask bits set; it may throw.
template <class I, class W, class Poll>
void scatter_rows(const I* Ap, const I* Aj, const W* Ax, uint32_t row_begin, uint32_t row_end,
                  I* col_offsets, I* Bi, W* Bx, Poll&& poll) {
    for (uint32_t i = row_begin; i < row_end; ++i) {
        for (I jj = Ap[i]; jj < Ap[i + 1]; ++jj) {
            const I dest = col_offsets[Aj[jj]]++;
            Bi[dest] = static_cast<I>(i);
            Bx[dest] = Ax[jj];
        }
        if ((i & tocsc_poll_mask) == tocsc_poll_mask) poll();
    }
}

}  // namespace velto::tarvel
