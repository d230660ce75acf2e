// Row-pointer helpers shared by the two-pass kernels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

namespace velto::tarvel {

// Format flags of the rows scanned: canonical (columns strictly increase) and sorted (they
// never decrease). Scanning only clears them, so scans in any order give the same result.
struct RowFlags {
    bool canonical = true;
    bool sorted = true;

    // Compares every neighbouring pair of the positions [row_start, row_end), signed.
    template <class I>
    void scan(const I* Aj, const I row_start, const I row_end) {
        for (I jj = row_start + 1; jj < row_end; ++jj) {
            canonical &= !(Aj[jj - 1] >= Aj[jj]);
            sorted &= !(Aj[jj - 1] > Aj[jj]);
        }
    }
};

// Turns per-row counts Bp[1 .. n] into a row pointer in place (Bp[0] is already 0).
template <class I>
inline void prefix_sum(I* Bp, const uint64_t n) {
    for (uint64_t r = 1; r < n; ++r) Bp[r + 1] += Bp[r];
}

// Rows [first, end) of thread t among T (T >= 1) for the rows described by indptr[0 .. n],
// balanced by the stored entries of these rows alone: offsets count from indptr[0], so a
// stretch far from row 0 splits as evenly as one that starts there. Thread t takes the rows
// starting at offsets in [t * step, (t + 1) * step), step = entries / T, and the last thread
// also every row starting later, trailing empty rows included.
template <class I>
std::pair<uint32_t, uint32_t> balanced_rows(const I* indptr, const uint32_t n, const uint32_t t,
                                            const uint32_t T) {
    const I base = indptr[0];
    const uint64_t step = static_cast<uint64_t>(indptr[n] - base) / T;
    auto boundary = [&](const uint32_t k) {
        const uint64_t target = static_cast<uint64_t>(k) * step;
        const I* p = std::partition_point(indptr, indptr + n + 1, [&](const I offset) {
            return static_cast<uint64_t>(offset - base) < target;
        });
        return static_cast<uint32_t>(std::min<uint64_t>(n, static_cast<uint64_t>(p - indptr)));
    };
    return {t == 0 ? 0u : boundary(t), t == T - 1 ? n : boundary(t + 1)};
}

}  // namespace velto::tarvel
