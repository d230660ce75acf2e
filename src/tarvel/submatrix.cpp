// Python bindings of submatrix extraction: get_csr_submatrix1, _check and _sorted (pass 1)
// and get_csr_submatrix2 and _sorted (pass 2).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "tarvel/functions.hpp"
#include "tarvel/row_pointer.hpp"
#include "tarvel/submatrix_kernels.hpp"
#include "tarvel/work_split.hpp"

namespace velto::tarvel {
namespace {

// The window bounds ir0, ir1, ic0, ic1 as given, bound from parameter `first` on.
template <class I>
struct Bounds {
    I ir0, ir1, ic0, ic1;

    Bounds(const Call& call, const int first)
        : ir0(call.scalar<I>(first)),
          ir1(call.scalar<I>(first + 1)),
          ic0(call.scalar<I>(first + 2)),
          ic1(call.scalar<I>(first + 3)) {}

    // The rows of the window, after checking in O(1) that [ir0, ir1) lies within the rows
    // of Ap (and has fewer than 2^32 rows), so that no kernel reads outside Ap.
    uint32_t rows_within(const View<const I>& Ap) const {
        const int64_t rows = Ap.size() - 1;
        if (ir0 < 0 || ir0 > ir1 || ir1 > rows || static_cast<uint64_t>(ir1 - ir0) > UINT32_MAX)
            throw std::invalid_argument("row window [" + std::to_string(ir0) + ", " + std::to_string(ir1) +
                                        ") is not within the " + std::to_string(rows < 0 ? 0 : rows) +
                                        " rows of Ap");
        return static_cast<uint32_t>(ir1 - ir0);
    }
    Window<I> of(const View<const I>& Ap, const View<const I>& Aj) const { return {Ap.data() + ir0, Aj.data(), ic0, ic1}; }
};

// Runs body(first, end, serial) over the window's rows: serially for T <= 1, else each of
// the T threads on the rows balanced by the window's own stored entries.
template <class I, class Body>
void over_window(const Window<I>& w, const uint32_t n, const uint32_t T, Body&& body) {
    over_row_ranges(T, n, [&](const uint32_t t) { return balanced_rows(w.Ap, n, t, T); }, body);
}

enum class Pass1 { plain, check, sorted };

// (n_row, n_col, Ap, Aj, ir0, ir1, ic0, ic1, Bp, num_threads): Bp of the block, and with
// check the tuple (has_canonical_format, has_sorted_indices) of the window rows.
template <Pass1 form>
struct Count {
    template <class I>
    struct kernel {
        static PyObject* call(Call& call) {
            call.scalar<uint32_t>(0);  // n_row, n_col: converted, not read
            call.scalar<uint32_t>(1);
            const auto Ap = call.input<I>(2);
            const auto Aj = call.input<I>(3);
            const Bounds<I> bounds(call, 4);
            const auto Bp = call.output<I>(8);
            const uint32_t num_threads = call.scalar<uint32_t>(9);
            const uint32_t n = bounds.rows_within(Ap);
            require::spans(Aj, Ap, uint64_t(bounds.ir1), "Aj", "Ap");
            require::row_pointer(Bp, n, "Bp", "ir1 - ir0");
            const Window<I> w = bounds.of(Ap, Aj);
            const uint32_t T = thread_count(num_threads, n);
            constexpr bool sorted_rows = form == Pass1::sorted;
            using Tick = std::conditional_t<sorted_rows, NoPoll, PollEvery8192>;
            SharedFlags shared;
            Bp[0] = 0;
            over_window(w, n, T, [&](const uint32_t first, const uint32_t end, const bool serial) {
                RowFlags flags;
                count_rows<sorted_rows>(w, Bp.data(), first, end, serial,
                                        form == Pass1::check ? &flags : nullptr, Tick{});
                shared.merge(flags);
            });
            if (T > 1) prefix_sum(Bp.data(), n);
            if constexpr (form == Pass1::check) return shared.tuple();
            Py_RETURN_NONE;
        }
    };
};

// (n_row, n_col, Ap, Aj, Ax, ir0, ir1, ic0, ic1, Bp, Bj, Bx, num_threads): Bj and Bx of the
// block; Bp is pass 1's row pointer, taken writable and read on the parallel route only.
template <bool sorted_rows>
struct Copy {
    template <class I, class W>
    struct kernel {
        static PyObject* call(Call& call) {
            call.scalar<uint32_t>(0);
            call.scalar<uint32_t>(1);
            const auto Ap = call.input<I>(2);
            const auto Aj = call.input<I>(3);
            const auto Ax = call.input<W>(4);
            const Bounds<I> bounds(call, 5);
            const auto Bp = call.writable_input<I>(9);
            const auto Bj = call.output<I>(10);
            const auto Bx = call.output<W>(11);
            const uint32_t num_threads = call.scalar<uint32_t>(12);
            const uint32_t n = bounds.rows_within(Ap);
            const uint32_t T = thread_count(num_threads, n);
            require::csr_entries(Ax, Aj, Ap, uint64_t(bounds.ir1), "Ax", "Aj", "Ap");
            if (T > 1) {  // the serial route does not read Bp
                require::row_pointer(Bp, n, "Bp", "ir1 - ir0");
                require::csr_entries(Bx, Bj, Bp, n, "Bx", "Bj", "Bp");
            }
            const Window<I> w = bounds.of(Ap, Aj);
            using Tick = std::conditional_t<sorted_rows, NoPoll, PollEvery8192>;
            over_window(w, n, T, [&](const uint32_t first, const uint32_t end, const bool serial) {
                copy_rows<sorted_rows>(w, Ax.data(), Bp.data(), Bj.data(), Bx.data(), first, end, serial, Tick{});
            });
            Py_RETURN_NONE;
        }
    };
};

const Params pass1_parameters = {"n_row", "n_col", "Ap", "Aj", "ir0", "ir1", "ic0", "ic1", "Bp", "num_threads"};
const Params pass2_parameters = {"n_row", "n_col", "Ap", "Aj", "Ax", "ir0", "ir1", "ic0", "ic1",
                                 "Bp", "Bj", "Bx", "num_threads"};

}  // namespace

void add_get_csr_submatrix1(ModuleBuilder& m) {
    m.add_fused<Count<Pass1::plain>::kernel>("get_csr_submatrix1", pass1_parameters, var<index_set>{2});
}
void add_get_csr_submatrix1_check(ModuleBuilder& m) {
    m.add_fused<Count<Pass1::check>::kernel>("get_csr_submatrix1_check", pass1_parameters, var<index_set>{2});
}
void add_get_csr_submatrix1_sorted(ModuleBuilder& m) {
    m.add_fused<Count<Pass1::sorted>::kernel>("get_csr_submatrix1_sorted", pass1_parameters, var<index_set>{2});
}
void add_get_csr_submatrix2(ModuleBuilder& m) {
    m.add_fused<Copy<false>::kernel>("get_csr_submatrix2", pass2_parameters, var<index_set>{2}, var<word_set>{4});
}
void add_get_csr_submatrix2_sorted(ModuleBuilder& m) {
    m.add_fused<Copy<true>::kernel>("get_csr_submatrix2_sorted", pass2_parameters, var<index_set>{2},
                                    var<word_set>{4});
}

}  // namespace velto::tarvel
