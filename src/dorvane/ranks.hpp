// Argsort and average ranks over single-precision keys.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velto::dorvane {

// Ascending by the keys; NaN keys are placed after every number, so the comparison is a strict
// weak order for any input and the sort never leaves the n entries.
inline bool key_before(float a, float b) {
    return a < b || (std::isnan(b) && !std::isnan(a));
}

// order[0..n) = a permutation of 0..n-1 sorting keys ascending; ties in any order.
inline void argsort(const float* keys, uint32_t* order, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order, order + n,
              [keys](uint32_t a, uint32_t b) { return key_before(keys[a], keys[b]); });
}

// ranks[i] = 1-based average rank of keys[i]: a run of keys that compare equal to its first key
// shares the mean of its positions. NaN keys compare equal to nothing and rank alone.
// Pre: n >= 1; order has n entries of scratch.
inline void average_ranks(const float* keys, uint32_t* order, float* ranks, uint32_t n) {
    argsort(keys, order, n);
    uint32_t start = 0;
    while (start < n) {
        const float key = keys[order[start]];
        uint32_t end = start + 1;
        while (end < n && keys[order[end]] == key) ++end;
        const float rank = static_cast<float>((double(start) + double(end)) * 0.5 + 0.5);
        for (uint32_t s = start; s < end; ++s) ranks[order[s]] = rank;
        start = end;
    }
}

}  // namespace velto::dorvane
