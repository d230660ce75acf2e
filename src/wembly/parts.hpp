// The reading regions of read_all_datasets: each of the T parts has its own list of byte
// ranges, read in order, with an action after each completed range. A signal's handler runs
// at the calling thread's next poll: one that raises ends the region and the call, one that
// raises nothing (a timer's, SIGCHLD's) lets every part read on.
#pragma once

#include <cstdint>
#include <vector>

#include "common/parallel.hpp"
#include "wembly/pread.hpp"

namespace velto::wembly {

// One byte range of the file and where it goes; `tag` tells the action what was read.
struct Range {
    char* destination;
    uint64_t bytes;
    uint64_t offset;
    uint64_t tag;
};

struct PartRanges {
    std::vector<Range> ranges;
};

// Reads every part's ranges on a team of parts.size() threads (each part runs, also when the
// runtime grants fewer threads), calling after_range(part, range) once per completed range, in
// order. A part stops at the first stored failure, which is raised after the region.
template <class AfterRange>
void read_parts(Reader& reader, std::vector<PartRanges>& parts, AfterRange&& after_range) {
    const auto T = static_cast<uint32_t>(parts.size());
    parallel(T, [&](uint32_t t) {
        for (const Range& range : parts[t].ranges) {
            if (reader.failed() || !reader.read(range.destination, range.bytes, range.offset)) return;
            after_range(t, range);
        }
    });
    reader.raise_stored_error();
}

}  // namespace velto::wembly
