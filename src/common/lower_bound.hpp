// Lower bound in one row of column indices, for the kernels that rely on sorted rows.
#pragma once

namespace velto {

// First position in [first, last) of Aj whose column index is not less than key, or last.
// Equal keys do not advance the search, so it lands on the first of a run of equal columns.
// Comparisons are signed, in the index type.
template <class I>
inline I lower_bound(const I* Aj, I first, const I last, const I key) {
    I length = last - first;
    while (length > 0) {
        const I half = length / 2;
        if (Aj[first + half] < key) {
            first += half + 1;
            length -= half + 1;
        } else {
            length = half;
        }
    }
    return first;
}

}  // namespace velto
