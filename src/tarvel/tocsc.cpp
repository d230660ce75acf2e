// Python binding of `csr_tocsc`.
#include "tarvel/tocsc.hpp"

#include <vector>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "plimso/row_ranges.hpp"
#include "tarvel/blocks.hpp"
#include "tarvel/functions.hpp"

namespace velto::tarvel {
namespace {

// Parallel form: per-thread column counts over nnz-balanced row ranges, column starts from their
// sums, then each thread scatters its rows behind the blocks of the threads before it. Row ranges
// are consecutive in thread order, so every column still lists its rows in increasing order and
// the result equals the serial one for every T.
template <class I, class W>
void tocsc_parallel(uint32_t T, uint32_t n_row, uint32_t n_col, const View<const I>& Ap, const I* Aj, const W* Ax,
                    I* Bp, I* Bi, W* Bx) {
    using Count = ColumnCount<I>;
    const I nnz = Ap[n_row];
    const plimso::RowRanges<I> row_ranges(Ap.data(), n_row, T);
    std::vector<std::vector<Count>> thread_col_counts(T);
    std::vector<std::vector<I>> thread_col_offsets(T);
    std::vector<const Count*> counts(T);

    parallel(T, [&](uint32_t thread_index) {
        // Each thread allocates (and so first touches) its own scratch.
        thread_col_counts[thread_index].assign(n_col, 0);
        thread_col_offsets[thread_index].assign(n_col, 0);
        counts[thread_index] = thread_col_counts[thread_index].data();
        const plimso::ThreadRange rows = row_ranges(thread_index);
        count_columns(Ap.data(), Aj, rows.first, rows.end, thread_col_counts[thread_index].data());
    });
    if (n_col > 0)
        parallel(T, [&](uint32_t part) {
            const Block columns = block_of(n_col, part, T);
            column_totals<I>(uint32_t(columns.begin), uint32_t(columns.end), counts.data(), T, Bp);
        });
    column_starts(n_col, nnz, Bp);
    // A Ctrl-C stops only the polling thread; the others finish their rows, so Bp is complete.
    parallel(
        T,
        [&](uint32_t thread_index) {
            I* col_offsets = thread_col_offsets[thread_index].data();
            thread_offsets<I>(0, n_col, Bp, counts.data(), thread_index, col_offsets);
            const plimso::ThreadRange rows = row_ranges(thread_index);
            scatter_rows(n_col, Ap.data(), Aj, Ax, rows.first, rows.end, col_offsets, Bi, Bx, poll_interrupts);
        },
        OnError::finish_shares);
}

template <class I, class W>
struct ToCsc {
    static PyObject* call(Call& call) {
        const auto n_row = call.scalar<uint32_t>(0);
        const auto n_col = call.scalar<uint32_t>(1);
        auto Ap = call.input<I>(2);
        auto Aj = call.input<I>(3);
        auto Ax = call.input<W>(4);
        auto Bp = call.output<I>(5);
        auto Bi = call.output<I>(6);
        auto Bx = call.output<W>(7);
        const auto num_threads = call.scalar<uint32_t>(8);
        require::row_pointer(Ap, n_row, "Ap", "n_row");
        require::csr_entries(Ax, Aj, Ap, n_row, "Ax", "Aj", "Ap");
        require::row_pointer(Bp, n_col, "Bp", "n_col");
        require::csr_entries(Bx, Bi, Ap, n_row, "Bx", "Bi", "Ap");
        const uint32_t T = thread_count(num_threads, n_row);
        if (T <= 1)
            tocsc_serial(n_row, n_col, Ap.data(), Aj.data(), Ax.data(), Bp.data(), Bi.data(), Bx.data(), poll_interrupts);
        else
            tocsc_parallel(T, n_row, n_col, Ap, Aj.data(), Ax.data(), Bp.data(), Bi.data(), Bx.data());
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_csr_tocsc(ModuleBuilder& m) {
    m.add_fused<ToCsc>("csr_tocsc", {"n_row", "n_col", "Ap", "Aj", "Ax", "Bp", "Bi", "Bx", "num_threads"},
                       var<index_set>{2}, var<word_set>{4});
}

}  // namespace velto::tarvel
