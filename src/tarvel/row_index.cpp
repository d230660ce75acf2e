// Python bindings of csr_row_index and csr_row_index_check: rows named by a list.
#include "common/checks.hpp"
#include "common/module.hpp"
#include "tarvel/functions.hpp"
#include "tarvel/row_copy_call.hpp"

namespace velto::tarvel {
namespace {

// (n_row_idx, rows, Ap, Aj, Ax, Bp, Bj, Bx, num_threads); rows may repeat and come in any order.
template <bool with_flags>
struct RowIndex {
    template <class P, class I, class W>
    struct kernel {
        static PyObject* call(Call& call) {
            const uint32_t n_row_idx = call.scalar<uint32_t>(0);
            const auto rows = call.input<P>(1);
            const CopyArrays<I, W> arrays(call, 2);
            const uint32_t num_threads = call.scalar<uint32_t>(8);
            require::at_least("rows", rows.size(), n_row_idx, "n_row_idx");
            return copy_rows_call<with_flags>(ListedRows<P>{rows.data()}, n_row_idx, "n_row_idx", arrays, num_threads);
        }
    };
};

const Params parameters = {"n_row_idx", "rows", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads"};

template <bool with_flags>
void add(ModuleBuilder& m, const char* name) {
    m.add_fused<RowIndex<with_flags>::template kernel>(name, parameters, var<position_set>{1}, var<index_set>{2},
                                                       var<word_set>{4});
}

}  // namespace

void add_csr_row_index(ModuleBuilder& m) { add<false>(m, "csr_row_index"); }
void add_csr_row_index_check(ModuleBuilder& m) { add<true>(m, "csr_row_index_check"); }

}  // namespace velto::tarvel
