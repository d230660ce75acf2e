// Static split of n positions into `parts` contiguous blocks, the same for every caller, and the
// kernel-call shape built on it: serially for at most one part, else one region of `parts`.
#pragma once

#include <cstdint>

#include "common/parallel.hpp"

namespace velto::tarvel {

struct Block {
    uint64_t begin, end;
};

// Block `part` of `parts` (> 0): the first n % parts blocks are one position longer. No product
// of n and a part number is formed, so any n and part count are safe.
inline Block block_of(uint64_t n, uint32_t part, uint32_t parts) {
    const uint64_t base = n / parts, longer = n % parts;
    const uint64_t begin = part * base + (part < longer ? part : longer);
    return {begin, begin + base + (part < longer ? 1 : 0)};
}

// Runs body(begin, end) over [0, n): serially with the lock held when parts <= 1, otherwise
// one block per part in a region of `parts` threads without the lock.
template <class Body>
void run_blocks(uint64_t n, uint32_t parts, Body&& body) {
    if (parts <= 1) return body(uint64_t(0), n);
    velto::parallel(parts, [&](uint32_t part) {
        const Block block = block_of(n, part, parts);
        body(block.begin, block.end);
    });
}

}  // namespace velto::tarvel
