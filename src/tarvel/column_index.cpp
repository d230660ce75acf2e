// Python bindings of csr_column_index1 and csr_column_index2: requested columns of every row,
// the rows split among threads by stored entries.
#include <algorithm>
#include <cstdint>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "plimso/row_ranges.hpp"
#include "tarvel/column_index_call.hpp"
#include "tarvel/copy_arrays.hpp"
#include "tarvel/functions.hpp"
#include "tarvel/work_split.hpp"

namespace velto::tarvel {
namespace {

// Runs body(first, end, serial) over the rows [0, n_row) of Ap: serially for T <= 1, else each
// thread on its nnz-balanced range.
template <class I, class Body>
void over_rows_of(const View<const I>& Ap, const uint32_t n_row, const uint32_t T, Body&& body) {
    over_row_ranges(T, n_row, plimso::RowRanges<I>(Ap.data(), n_row, T), body);
}

// (n_idx, col_idxs, n_row, n_col, Ap, Aj, col_offsets, Bp, num_threads)
template <class P, class I>
struct ColumnIndex1 {
    static PyObject* call(Call& call) {
        const uint32_t n_idx = call.scalar<uint32_t>(0);
        const auto col_idxs = call.input<P>(1);
        const uint32_t n_row = call.scalar<uint32_t>(2);
        const uint32_t n_col = call.scalar<uint32_t>(3);
        const auto Ap = call.input<I>(4);
        const auto Aj = call.input<I>(5);
        const auto col_offsets = call.output<I>(6);
        const auto Bp = call.output<I>(7);
        const uint32_t num_threads = call.scalar<uint32_t>(8);
        require::at_least("col_idxs", col_idxs.size(), n_idx, "n_idx");
        require::row_pointer(Ap, n_row, "Ap", "n_row");
        require::spans(Aj, Ap, n_row, "Aj", "Ap");
        require::at_least("col_offsets", col_offsets.size(), n_col, "n_col");
        require::row_pointer(Bp, n_row, "Bp", "n_row");
        const uint32_t T = thread_count(num_threads, n_row);
        const RequestCount<I, P, AllRows> c{col_idxs.data(), n_idx, n_col, Ap.data(), Aj.data(), AllRows{},
                                           n_row, col_offsets.data(), Bp.data()};
        count_requests(c, T, [&](auto&& body) { over_rows_of(Ap, n_row, T, body); });
        Py_RETURN_NONE;
    }
};

// Serially, stored entries follow one another from output position 0 (Bp and Ap unread),
// with a poll after every 2^20 entries.
template <class I, class W>
void emit_all_entries(const Requests<I, W>& q, const I nnz, I* Bj, W* Bx) {
    constexpr I chunk = I(1) << 20;
    I n = 0;
    for (I jj = 0; jj < nnz;) {
        const I chunk_end = nnz - jj > chunk ? jj + chunk : nnz;
        n = emit_entries(q, jj, chunk_end, Bj, Bx, n);
        if (chunk_end - jj == chunk) poll_interrupts();
        jj = chunk_end;
    }
}

// (col_order, col_offsets, nnz, Ap, Aj, Ax, Bp, Bj, Bx, num_threads)
template <class I, class W>
struct ColumnIndex2 {
    static PyObject* call(Call& call) {
        const auto col_order = call.input<int64_t>(0);
        const auto col_offsets = call.input<I>(1);
        const I nnz = call.scalar<I>(2);
        const CopyArrays<I, W> a(call, 3);  // Bp: pass 1's row pointer, only read
        const uint32_t num_threads = call.scalar<uint32_t>(9);
        const uint32_t n_row = static_cast<uint32_t>(require::rows_of(a.Ap, "Ap"));
        const uint32_t T = thread_count(num_threads, n_row);
        if (nnz > 0) {
            require::at_least("Aj", a.Aj.size(), uint64_t(nnz), "nnz");
            require::at_least("Ax", a.Ax.size(), uint64_t(nnz), "nnz");
        }
        a.require_rows(n_row, "the rows of Ap", T > 1);
        const Requests<I, W> q{a.Aj.data(), a.Ax.data(), col_offsets.data(), col_order.data()};
        if (T <= 1) {
            emit_all_entries(q, nnz, a.Bj.data(), a.Bx.data());
            Py_RETURN_NONE;
        }
        over_rows_of(a.Ap, n_row, T, [&](const uint32_t first, const uint32_t end, bool) {
            emit_rows(q, a.Ap.data(), AllRows{}, a.Bp.data(), a.Bj.data(), a.Bx.data(), first, end, PollEvery8192{});
        });
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_csr_column_index1(ModuleBuilder& m) {
    m.add_fused<ColumnIndex1>("csr_column_index1",
                              {"n_idx", "col_idxs", "n_row", "n_col", "Ap", "Aj", "col_offsets", "Bp", "num_threads"},
                              var<position_set>{1}, var<index_set>{4});
}
void add_csr_column_index2(ModuleBuilder& m) {
    m.add_fused<ColumnIndex2>("csr_column_index2",
                              {"col_order", "col_offsets", "nnz", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads"},
                              var<index_set>{1}, var<word_set>{5});
}

}  // namespace velto::tarvel
