// Presence of one gene column in the rows of a CSR matrix. Only the structure is read, so a
// stored explicit zero counts as presence.
#pragma once

#include <cstdint>

#include "common/lower_bound.hpp"

namespace velto::zelbo {

// Lower-bound search of target in the row [begin, end); right only for a sorted row.
template <class I>
inline uint8_t row_has_gene_sorted(const I* indices, I begin, I end, I target) {
    const I first = lower_bound(indices, begin, end, target);
    return first < end && indices[first] == target;
}

// Scan of the row until the first hit; right for any order.
template <class I>
inline uint8_t row_has_gene_scan(const I* indices, I begin, I end, I target) {
    for (I j = begin; j < end; ++j)
        if (indices[j] == target) return 1;
    return 0;
}

// Order of the neighbouring indices met so far; flags only go from true to false.
struct RowOrder {
    bool canonical = true;  // strictly increasing within every row
    bool sorted = true;     // non-decreasing within every row
};

// Full scan of the row: presence of target, and the order of every neighbouring pair of the
// row (pairs that span two rows are never compared).
template <class I>
inline uint8_t row_has_gene_checked(const I* indices, I begin, I end, I target, RowOrder& order) {
    if (begin >= end) return 0;
    uint8_t found = indices[begin] == target;
    bool canonical = true, sorted = true;
    for (I j = begin + 1; j < end; ++j) {
        canonical &= indices[j - 1] < indices[j];
        sorted &= indices[j - 1] <= indices[j];
        found |= indices[j] == target;
    }
    order.canonical &= canonical;
    order.sorted &= sorted;
    return found;
}

}  // namespace velto::zelbo
