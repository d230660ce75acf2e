// The chunk numbering shared by the parallel concatenations: every input array is cut into
// chunks of 64 bytes, numbered through all arrays in list order, and thread t of T takes the
// chunks [t*C/T, (t+1)*C/T). A thread's share is therefore one contiguous range of the output,
// met in at most one segment per array, and boundaries inside an array fall on multiples of
// 64 bytes from its start. No allocation; pure functions of their arguments.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/parallel.hpp"

namespace velto::plimso {

inline constexpr uint64_t chunk_bytes = 64;

struct ChunkRange {
    uint64_t begin;
    uint64_t end;
};

// Chunk counts per array and their running offsets (chunk_offset[i] = chunks before array i).
struct ChunkLayout {
    std::vector<uint64_t> chunk_count;
    std::vector<uint64_t> chunk_offset;
    uint64_t total_chunks = 0;

    void add(const uint64_t chunks) {
        chunk_offset.push_back(total_chunks);
        chunk_count.push_back(chunks);
        total_chunks += chunks;
    }

    // The chunks of thread `part` among `parts`.
    ChunkRange share(const uint32_t part, const uint32_t parts) const {
        return {split_point(total_chunks, part, parts), split_point(total_chunks, part + 1, parts)};
    }

    // Calls segment(array, first_chunk, num_chunks, crossed) for each array segment among the chunks
    // [range.begin, range.end), in order; first_chunk counts from the array's start and
    // `crossed` tells whether the segment ended past a multiple of 2^crossing_shift chunks.
    // Arrays without chunks are passed over.
    template <class Segment>
    void walk(const ChunkRange range, const unsigned crossing_shift, Segment&& segment) const {
        const size_t num_arrays = chunk_count.size();
        // The first array whose chunk range ends after range.begin holds range.begin.
        size_t array = 0;
        {
            size_t low = 0, high = num_arrays;
            while (low < high) {
                const size_t mid = low + (high - low) / 2;
                if (chunk_offset[mid] + chunk_count[mid] <= range.begin) low = mid + 1;
                else high = mid;
            }
            array = low;
        }
        uint64_t current = range.begin;
        while (current < range.end) {
            if (chunk_count[array] == 0) {
                ++array;
                continue;
            }
            const uint64_t first = current - chunk_offset[array];
            const uint64_t count = std::min(range.end - current, chunk_count[array] - first);
            const uint64_t previous = current;
            current += count;
            const bool crossed = (previous >> crossing_shift) != (current >> crossing_shift);
            segment(array, first, count, crossed);
            ++array;
        }
    }
};

}  // namespace velto::plimso
