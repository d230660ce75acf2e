// The tessaly routes that always fork: static blocks of rows (groups, cell types) in one region
// even for a team of one thread.
#pragma once

#include <cstdint>

#include "common/blocks.hpp"

namespace velto::tessaly {

// As each_block, but with no items the lock is still released and taken back, and no region
// runs.
template <class Body>
void fork_blocks(uint32_t parts, uint64_t items, Body body) {
    if (items == 0) {
        WithoutLock released;
        return;
    }
    each_block(parts, items, body);
}

}  // namespace velto::tessaly
