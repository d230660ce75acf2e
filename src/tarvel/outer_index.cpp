// Python bindings of csr_outer_index1 and csr_outer_index2: requested columns of listed rows,
// the listed rows split among threads by count.
#include <cstdint>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "tarvel/column_index_call.hpp"
#include "tarvel/copy_arrays.hpp"
#include "tarvel/functions.hpp"
#include "tarvel/work_split.hpp"

namespace velto::tarvel {
namespace {

// (row_indices, col_indices, num_columns, Ap, Aj, col_offsets, Bp, num_threads)
template <class R, class C, class I>
struct OuterIndex1 {
    static PyObject* call(Call& call) {
        const auto row_indices = call.input<R>(0);
        const auto col_indices = call.input<C>(1);
        const uint32_t num_columns = call.scalar<uint32_t>(2);
        const auto Ap = call.input<I>(3);
        const auto Aj = call.input<I>(4);
        const auto col_offsets = call.output<I>(5);
        const auto Bp = call.output<I>(6);
        const uint32_t num_threads = call.scalar<uint32_t>(7);
        const uint64_t s = static_cast<uint64_t>(row_indices.size());
        require::csr_entries(Aj, Aj, Ap, "Aj", "Aj", "Ap");
        require::at_least("col_offsets", col_offsets.size(), num_columns, "num_columns");
        require::row_pointer(Bp, s, "Bp", "len(row_indices)");
        const uint32_t T = thread_count(num_threads, s);
        const RequestCount<I, C, Listed32<R>> c{col_indices.data(), static_cast<uint64_t>(col_indices.size()),
                                               num_columns, Ap.data(), Aj.data(), Listed32<R>{row_indices.data()},
                                               s, col_offsets.data(), Bp.data()};
        count_requests(c, T, [&](auto&& body) {
            run_blocks(s, T, [&](const uint64_t begin, const uint64_t end) { body(begin, end, T <= 1); });
        });
        Py_RETURN_NONE;
    }
};

// (row_indices, col_order, col_offsets, nnz, Ap, Aj, Ax, Bp, Bj, Bx, num_threads); both routes
// place position k at Bp[k]; a failed part stops the others at their next row.
template <class R, class I, class W>
struct OuterIndex2 {
    static PyObject* call(Call& call) {
        const auto row_indices = call.input<R>(0);
        const auto col_order = call.input<int64_t>(1);
        const auto col_offsets = call.input<I>(2);
        call.scalar<I>(3);  // nnz: converted, not read
        const CopyArrays<I, W> a(call, 4);  // Bp: pass 1's row pointer, only read
        const uint32_t num_threads = call.scalar<uint32_t>(10);
        const uint64_t s = static_cast<uint64_t>(row_indices.size());
        a.require_rows(s, "len(row_indices)");
        const Requests<I, W> q{a.Aj.data(), a.Ax.data(), col_offsets.data(), col_order.data()};
        run_blocks(s, thread_count(num_threads, s), [&](const uint64_t begin, const uint64_t end) {
            emit_rows(q, a.Ap.data(), Listed32<R>{row_indices.data()}, a.Bp.data(), a.Bj.data(), a.Bx.data(), begin,
                      end, PollEvery8192{});
        });
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_csr_outer_index1(ModuleBuilder& m) {
    m.add_fused<OuterIndex1>("csr_outer_index1",
                             {"row_indices", "col_indices", "num_columns", "Ap", "Aj", "col_offsets", "Bp", "num_threads"},
                             var<position_set>{0}, var<position_set>{1}, var<index_set>{3});
}
void add_csr_outer_index2(ModuleBuilder& m) {
    m.add_fused<OuterIndex2>("csr_outer_index2",
                             {"row_indices", "col_order", "col_offsets", "nnz", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx",
                              "num_threads"},
                             var<position_set>{0}, var<index_set>{2}, var<word_set>{6});
}

}  // namespace velto::tarvel
