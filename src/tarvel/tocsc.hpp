// CSR -> CSC by a counting sort on the column index. The serial and the parallel forms
// produce the same arrays: every column lists its rows in increasing order, entries that
// share row and column in their input order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/cache_line.hpp"
#include "common/intrinsics.hpp"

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

// The scatter's stores, a whole line of the output at a time. A row's entries go to as many
// columns, and with thousands of columns each single store would fetch a line of the output
// from memory that is gone from the core's caches before the column's next entry comes. So
// each column gathers its entries of its current line of Bi, and of Bx, in a stage of one line
// each, which the core's caches hold; a complete line goes out by a streaming store, which
// fetches nothing. A line that also holds entries written by others (a column's first and last
// in the thread's block) takes ordinary stores of the column's own entries only.
template <class I, class W>
class StagedColumns {
 public:
    // Whether staging pays for `entries` entries into n_col columns: a line of them per column
    // on average (else most lines are partial and staging only adds copies), stages of a size
    // that the caches around the core still hold, and outputs on their entries' alignment (a
    // line then holds whole entries).
    static bool pays(uint64_t entries, uint32_t n_col, const I* Bi, const W* Bx) {
        return entries >= uint64_t(n_col) * (cache_line / sizeof(I)) &&
               uint64_t(n_col) * sizeof(Stage) <= max_stage_bytes &&
               reinterpret_cast<uintptr_t>(Bi) % sizeof(I) == 0 && reinterpret_cast<uintptr_t>(Bx) % sizeof(W) == 0;
    }

    // Entries go to Bi and Bx at col_offsets[column], which each entry advances.
    StagedColumns(uint32_t n_col, I* col_offsets, I* Bi, W* Bx)
        : stages_(n_col), begin_(col_offsets, col_offsets + n_col), col_offsets_(col_offsets), Bi_(Bi), Bx_(Bx) {}

    void add(I column, I row, W value) {
        Stage& stage = stages_[column];
        const I p = col_offsets_[column]++;
        const uint32_t row_slot = slot(Bi_ + p), value_slot = slot(Bx_ + p);
        stage.rows[row_slot] = row;
        stage.values[value_slot] = value;
        if (row_slot == last_slot<I>) write_line(Bi_, stage.rows, begin_[column], p);
        if (value_slot == last_slot<W>) write_line(Bx_, stage.values, begin_[column], p);
    }

    // Writes the entries still staged, then orders the streaming stores before whatever the
    // thread does next (the region's end, after which others read the output).
    void flush() {
        for (std::size_t c = 0; c < stages_.size(); ++c) {
            const I end = col_offsets_[c];
            if (end == begin_[c]) continue;
            if (slot(Bi_ + end - 1) != last_slot<I>) write_line(Bi_, stages_[c].rows, begin_[c], end - 1);
            if (slot(Bx_ + end - 1) != last_slot<W>) write_line(Bx_, stages_[c].values, begin_[c], end - 1);
        }
        _mm_sfence();
    }

 private:
    // Stages for 131,072 columns at most. Measured at 1 and 8 threads against single stores,
    // staging took 0.62 and 0.35 times as long for 60,000 columns (7.3 MiB of stages), 0.77 and
    // 1.14 times for 200,000.
    static constexpr std::size_t max_stage_bytes = std::size_t(16) << 20;
    template <class T>
    static constexpr uint32_t last_slot = cache_line / sizeof(T) - 1;
    struct alignas(cache_line) Stage {
        I rows[cache_line / sizeof(I)];
        W values[cache_line / sizeof(W)];
    };

    // The place of an entry's address within its line.
    template <class T>
    static uint32_t slot(const T* at) {
        return uint32_t(reinterpret_cast<uintptr_t>(at) % cache_line / sizeof(T));
    }

    // The staged entries of the line that holds position `last` of out, up to it; the column's
    // entries there start at position `begin` or at the line's start, whichever comes later.
    template <class T>
    static void write_line(T* out, const T* stage, I begin, I last) {
        const I line_start = last - I(slot(out + last));
        if (begin <= line_start && slot(out + last) == last_slot<T>) {
            stream_line(out + line_start, stage);
            return;
        }
        const I first = std::max(begin, line_start);
        std::copy(stage + slot(out + first), stage + slot(out + last) + 1, out + first);
    }

    // One aligned line by a streaming store.
    static void stream_line(void* line, const void* stage) {
#ifdef VELTO_WIDE_VECTORS
        _mm512_stream_si512(static_cast<__m512i*>(line), _mm512_load_si512(stage));
#else
        for (int q = 0; q < 4; ++q)
            _mm_stream_si128(static_cast<__m128i*>(line) + q, _mm_load_si128(static_cast<const __m128i*>(stage) + q));
#endif
    }

    std::vector<Stage> stages_;
    std::vector<I> begin_;  // each column's first position in this scatter
    I* col_offsets_;
    I* Bi_;
    W* Bx_;
};

// Rows [row_begin, row_end) to their columns' next positions col_offsets[column], which end
// the columns' entries afterwards. poll() follows every row whose number has all poll-mask
// bits set; it may throw, and the rows' entries are then partly written.
template <class I, class W, class Poll>
void scatter_rows(uint32_t n_col, const I* Ap, const I* Aj, const W* Ax, uint32_t row_begin, uint32_t row_end,
                  I* col_offsets, I* Bi, W* Bx, Poll&& poll) {
    if (!StagedColumns<I, W>::pays(uint64_t(Ap[row_end] - Ap[row_begin]), n_col, Bi, Bx)) {
        for (uint32_t i = row_begin; i < row_end; ++i) {
            for (I jj = Ap[i]; jj < Ap[i + 1]; ++jj) {
                const I dest = col_offsets[Aj[jj]]++;
                Bi[dest] = static_cast<I>(i);
                Bx[dest] = Ax[jj];
            }
            if ((i & tocsc_poll_mask) == tocsc_poll_mask) poll();
        }
        return;
    }
    StagedColumns<I, W> columns(n_col, col_offsets, Bi, Bx);
    for (uint32_t i = row_begin; i < row_end; ++i) {
        for (I jj = Ap[i]; jj < Ap[i + 1]; ++jj) columns.add(Aj[jj], static_cast<I>(i), Ax[jj]);
        if ((i & tocsc_poll_mask) == tocsc_poll_mask) poll();
    }
    columns.flush();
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
    scatter_rows(n_col, Ap, Aj, Ax, 0, n_row, Bp, Bi, Bx, poll);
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

}  // namespace velto::tarvel
