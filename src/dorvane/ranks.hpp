// Argsort and average ranks over single-precision keys.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

namespace velto::dorvane {

// The key as an unsigned integer whose order is the order of the numbers (-0.0 just below
// +0.0), with every NaN mapped to the largest value: a total order for any input.
inline uint32_t sortable_bits(float key) {
    if (std::isnan(key)) return UINT32_MAX;
    const uint32_t bits = std::bit_cast<uint32_t>(key);
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// order[0..n) = a permutation of 0..n-1 that sorts the keys ascending, NaN keys last.
// An LSD radix sort of (sortable bits, position) items in three 11-bit digits; it never reads
// or writes outside the n entries, whatever the keys hold.
// Scratch: items[n], buffer[n].
inline void argsort(const float* keys, uint32_t* order, uint32_t n, uint64_t* items,
                    uint64_t* buffer) {
    constexpr int digit_bits = 11;
    constexpr uint32_t radix = 1u << digit_bits, digit_mask = radix - 1;
    uint32_t counts[3][radix] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t bits = sortable_bits(keys[i]);
        items[i] = (uint64_t(bits) << 32) | i;
        ++counts[0][bits & digit_mask];
        ++counts[1][(bits >> digit_bits) & digit_mask];
        ++counts[2][bits >> (2 * digit_bits)];
    }
    for (int pass = 0; pass < 3; ++pass) {
        const int shift = 32 + pass * digit_bits;
        uint32_t* count = counts[pass];
        if (count[(items[0] >> shift) & digit_mask] == n) continue;  // one bucket: order kept
        uint32_t offset = 0;
        for (uint32_t d = 0; d < radix; ++d) offset += std::exchange(count[d], offset);
        for (uint32_t i = 0; i < n; ++i)
            buffer[count[(items[i] >> shift) & digit_mask]++] = items[i];
        std::swap(items, buffer);
    }
    for (uint32_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(items[i]);
}

// ranks[i] = 1-based average rank of keys[i]: a run of sorted keys that compare equal to its
// first key shares the mean of its positions. NaN keys compare equal to nothing and rank alone.
// Pre: n >= 1. Scratch: order[n], items[n], buffer[n].
inline void average_ranks(const float* keys, uint32_t* order, float* ranks, uint32_t n,
                          uint64_t* items, uint64_t* buffer) {
    argsort(keys, order, n, items, buffer);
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
