// The six arrays that every row-copying kernel of tarvel takes in a row: the input matrix
// Ap, Aj, Ax and the output Bp, Bj, Bx.
#pragma once

#include "common/args.hpp"

namespace velto::tarvel {

// Binds the six arrays from parameter `first` on, in parameter order. Bp is taken writable,
// as the callers declare it, though the copying kernels only read it.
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
          Bp(call.output<I>(first + 3)),
          Bj(call.output<I>(first + 4)),
          Bx(call.output<W>(first + 5)) {}
};

}  // namespace velto::tarvel
