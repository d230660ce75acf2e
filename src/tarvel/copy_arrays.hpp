// The six arrays that every row-copying kernel of tarvel takes in a row: the input matrix
// Ap, Aj, Ax and the output Bp, Bj, Bx.
#pragma once

#include "common/args.hpp"
#include "common/checks.hpp"

namespace velto::tarvel {

// Binds the six arrays from parameter `first` on, in parameter order. Bp is taken writable,
// as the callers declare it, though the copying kernels only read it (so it may share memory
// with the inputs).
template <class I, class W>
struct CopyArrays {
    View<const I> Ap, Aj;
    View<const W> Ax;
    View<I> Bp, Bj;
    View<W> Bx;

    CopyArrays(const Call& call, const int first)
        : Ap(call.input<I>(first)),
          Aj(call.input<I>(first + 1)),
          Ax(call.input<W>(first + 2)),
          Bp(call.writable_input<I>(first + 3)),
          Bj(call.output<I>(first + 4)),
          Bx(call.output<W>(first + 5)) {}

    // The relations of a copy of k rows (k named `count_name`): Aj and Ax hold what Ap spans,
    // and where the route reads Bp (the serial routes of most copies do not), Bp has k + 1
    // entries and Bj, Bx hold what it spans.
    void require_rows(uint64_t k, const char* count_name, bool reads_Bp = true) const {
        require::csr_entries(Ax, Aj, Ap, "Ax", "Aj", "Ap");
        if (!reads_Bp) return;
        require::row_pointer(Bp, k, "Bp", count_name);
        require::csr_entries(Bx, Bj, Bp, k, "Bx", "Bj", "Bp");
    }
};

}  // namespace velto::tarvel
