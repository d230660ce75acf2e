// Python bindings of csr_row_slice and csr_row_slice_check: the rows of range(start, stop, step).
#include <stdexcept>

#include "common/module.hpp"
#include "tarvel/functions.hpp"
#include "tarvel/row_copy_call.hpp"

namespace velto::tarvel {
namespace {

// (start, stop, step, Ap, Aj, Ax, Bp, Bj, Bx, num_threads). The length and the rows are formed
// in 64 bits; a slice that would reach a negative row is refused before anything is copied.
template <bool with_flags>
struct RowSlice {
    template <class I, class W>
    struct kernel {
        static PyObject* call(Call& call) {
            const int32_t start = call.scalar<int32_t>(0);
            const int32_t stop = call.scalar<int32_t>(1);
            const int32_t step = call.scalar<int32_t>(2);
            const CopyArrays<I, W> arrays(call, 3);
            const uint32_t num_threads = call.scalar<uint32_t>(9);
            // The plain form takes its rows from a Python range, which refuses step 0; the
            // _check form treats it as an empty slice.
            if (!with_flags && step == 0) throw std::invalid_argument("range() arg 3 must not be zero");
            const SlicedRows rows{start, step};
            const int64_t k = slice_length(start, stop, step);
            if (k > 0 && slice_lowest_row(rows, k) < 0)
                throw std::overflow_error("can't convert negative value to unsigned int");
            const uint64_t rows_of_A = require::rows_of(arrays.Ap, "Ap");
            if (k > 0 && uint64_t(slice_highest_row(rows, k)) >= rows_of_A)
                raise_value_error("the slice reaches row %lld, beyond the %llu rows of Ap",
                                  static_cast<long long>(slice_highest_row(rows, k)),
                                  static_cast<unsigned long long>(rows_of_A));
            return copy_rows_call<with_flags>(rows, static_cast<uint64_t>(k), "the slice's length", arrays, num_threads);
        }
    };
};

const Params parameters = {"start", "stop", "step", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads"};

template <bool with_flags>
void add(ModuleBuilder& m, const char* name) {
    m.add_fused<RowSlice<with_flags>::template kernel>(name, parameters, var<index_set>{3}, var<word_set>{5});
}

}  // namespace

void add_csr_row_slice(ModuleBuilder& m) { add<false>(m, "csr_row_slice"); }
void add_csr_row_slice_check(ModuleBuilder& m) { add<true>(m, "csr_row_slice_check"); }

}  // namespace velto::tarvel
