// Static blocks of rows (groups, cell types) over the parts of a region.
#pragma once

#include <cstdint>

#include "common/parallel.hpp"

namespace velto::tessaly {

// body(item) for every item of [0, items), in one region of `parts` parts with the lock
// released; part t takes the block [t*items/parts, (t+1)*items/parts).
template <class Body>
void each_block(uint32_t parts, uint64_t items, Body body) {
    parallel(parts, [&](uint32_t part) {
        const uint64_t stop = split_point(items, part + 1, parts);
        for (uint64_t item = split_point(items, part, parts); item < stop; ++item) body(item);
    });
}

// The routes that always fork: as each_block, but with no items the lock is still released
// and taken back, and no region runs.
template <class Body>
void fork_blocks(uint32_t parts, uint64_t items, Body body) {
    if (items == 0) {
        WithoutLock released;
        return;
    }
    each_block(parts, items, body);
}

}  // namespace velto::tessaly
