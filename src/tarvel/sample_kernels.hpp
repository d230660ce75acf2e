// Element sampling: Bx[k] = A[Bi[k], Bj[k]] of a CSR matrix, for a block of samples.
// Templates over raw pointers; no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/lower_bound.hpp"

namespace velto::tarvel {

// How a sample finds its entry in the row, and what it assumes of the row.
enum class RowSearch {
    scan,       // any row: the whole row is scanned and every match summed
    sorted,     // non-decreasing columns: lower bound, then the run of equal columns summed
    canonical,  // strictly increasing columns: lower bound, the first match copied as a word
};

// Signed integers are summed in their unsigned twin, so an overflowing sum wraps (two's
// complement) instead of being undefined; floats sum in their own precision.
template <class V, bool = std::is_integral_v<V>>
struct sum_of {
    using type = V;
};
template <class V>
struct sum_of<V, true> {
    using type = std::make_unsigned_t<V>;
};
template <class V>
using sum_type = typename sum_of<V>::type;

// Value of A[i, j]. The row i is a position in Ap (the caller's contract: 0 <= i < rows of A);
// the column j is only compared with stored indices, numerically, so a column outside the
// range of the index type (negative or too large for it) matches nothing and yields 0.
template <RowSearch search, class I, class V, class R, class C>
inline V sample_one(const I* Ap, const I* Aj, const V* Ax, const R i, const C j) {
    const I* row = Ap + i;  // Ap[i + 1] without forming i + 1 in the row type
    const I row_start = row[0], row_end = row[1];
    if (!std::in_range<I>(j)) return V(0);
    const I col = static_cast<I>(j);
    if constexpr (search == RowSearch::scan) {
        // Blocks without a match are skipped by a compare that vectorises (an unsigned OR over
        // the block); matches are still added one by one in storage order, so the sum is the
        // plain scan's.
        constexpr std::ptrdiff_t block = 64;
        sum_type<V> x = 0;
        const I* p = Aj + row_start;
        const I* const end = Aj + row_end;
        for (; end - p >= block; p += block) {
            unsigned any = 0;
            for (std::ptrdiff_t u = 0; u < block; ++u) any |= p[u] == col;
            if (any)
                for (std::ptrdiff_t u = 0; u < block; ++u)
                    if (p[u] == col) x += static_cast<sum_type<V>>(Ax[p - Aj + u]);
        }
        for (; p < end; ++p)
            if (*p == col) x += static_cast<sum_type<V>>(Ax[p - Aj]);
        return static_cast<V>(x);
    } else {
        if (row_start >= row_end) return V(0);
        I jj = lower_bound(Aj, row_start, row_end, col);
        if constexpr (search == RowSearch::canonical) {
            return (jj < row_end && Aj[jj] == col) ? Ax[jj] : V(0);
        } else {
            sum_type<V> x = 0;
            for (; jj < row_end && Aj[jj] == col; ++jj) x += static_cast<sum_type<V>>(Ax[jj]);
            return static_cast<V>(x);
        }
    }
}

// Samples k in [begin, end), each written exactly once to Bx[k]. After each sample the
// caller's tick(k) runs (interrupt polls, stop flags); it returns false to end the block.
// Cost: the row length per sample for scan, its logarithm plus the run for the others.
template <RowSearch search, class I, class V, class R, class C, class Tick>
void sample_values(const I* Ap, const I* Aj, const V* Ax, const R* Bi, const C* Bj, V* Bx,
                   const int64_t begin, const int64_t end, Tick&& tick) {
    for (int64_t k = begin; k < end; ++k) {
        Bx[k] = sample_one<search>(Ap, Aj, Ax, Bi[k], Bj[k]);
        if (!tick(k)) return;
    }
}

}  // namespace velto::tarvel
