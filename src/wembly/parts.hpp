// The reading regions of read_all_datasets: each of the T parts has its own list of byte
// ranges, read in order, with an action after each completed range. A region that a signal
// stopped is resumed where every part stood once the signal's handler has run without raising
// (a timer or SIGCHLD must not keep the call from finishing); a handler that raises ends it.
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
    std::size_t next = 0;  // first range not yet complete
    uint64_t done = 0;     // bytes of that range already read
};

// Reads every part's ranges on a team of parts.size() threads (each part runs, also when the
// runtime grants fewer threads), calling after_range(part, range) once per completed range, in
// order. A part stops at the first stop request or stored failure. After the region: a
// stopped region runs the pending signal handlers and, when none raised, resumes; then a
// stored failure is raised.
template <class AfterRange>
void read_parts(Reader& reader, std::vector<PartRanges>& parts, AfterRange&& after_range) {
    const auto T = static_cast<uint32_t>(parts.size());
    for (;;) {
        parallel(T, [&](uint32_t t) {
            PartRanges& part = parts[t];
            while (part.next < part.ranges.size() && !reader.should_stop()) {
                const Range& range = part.ranges[part.next];
                part.done = reader.read(range.destination, range.bytes, range.offset, part.done);
                if (part.done < range.bytes) return;
                after_range(t, range);
                ++part.next;
                part.done = 0;
            }
        });
        if (!reader.stopped()) break;
        check(PyErr_CheckSignals());
        reader.resume();
    }
    reader.raise_stored_error();
}

}  // namespace velto::wembly
