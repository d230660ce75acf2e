// Static schedules written out: the items of a region in one contiguous block per part.
#pragma once

#include <cstdint>

#include "common/parallel.hpp"

namespace velto {

// body(item) for every item of [0, items), in one region of `parts` parts with the lock
// released; part t takes the block [t*items/parts, (t+1)*items/parts). Every part runs even on
// fewer granted threads, and each item is handled by exactly one part.
template <class Body>
void each_block(uint32_t parts, uint64_t items, Body body, OnError mode = OnError::stop_all) {
    parallel(
        parts,
        [&](uint32_t part) {
            const uint64_t stop = split_point(items, part + 1, parts);
            for (uint64_t item = split_point(items, part, parts); item < stop; ++item) body(item);
        },
        mode);
}

// As each_block, serially in item order with the lock held when parts <= 1.
template <class Body>
void run_blocks(uint32_t parts, uint64_t items, Body body) {
    if (parts <= 1) {
        for (uint64_t item = 0; item < items; ++item) body(item);
        return;
    }
    each_block(parts, items, body);
}

}  // namespace velto
