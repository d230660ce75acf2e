// Pareto front of marker candidates: within one cell type (row), a flagged gene keeps its flag
// only when no other gene beats it in both detection rate and fold change. The scan below is
// the serial form's definition; front.hpp finds the same flags by sorting.
#pragma once

#include <cstdint>

#include "common/types.hpp"

namespace velto::tessaly {

// Serial form: gene j removes flagged gene i when j is flagged at that moment and i is not
// greater than j in either value (so a NaN of i counts as beaten). Flags cleared earlier in the
// scan no longer remove anyone; of equal flagged genes the highest index survives.
// In: rate[n], fold[n]   In/Out: flags[n], only ever cleared.   Cost: O(flagged * n).
inline void pareto_row_serial(const float* rate, const float* fold, mask_t* flags, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (!flags[i]) continue;
        for (uint32_t j = 0; j < n; ++j) {
            if (j == i || !flags[j]) continue;
            if (!(rate[i] > rate[j]) && !(fold[i] > fold[j])) {
                flags[i] = 0;
                break;
            }
        }
    }
}

}  // namespace velto::tessaly
