// What every embed kernel shares: plimso's random numbers and heaps through the bound table, the
// largest float key, and traceback entries for the internal operations.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/module.hpp"
#include "plimso/table.hpp"

namespace velto::embed {

// Unfilled heap keys and "no distance yet": the largest finite float32, 3.4028235e38.
inline constexpr float largest_key = std::numeric_limits<float>::max();

inline uint64_t srand(uint64_t seed) { return plimso::bound<plimso::Entry::srand>()(seed); }
inline uint32_t randint(uint32_t bound, uint64_t* state) {
    return plimso::bound<plimso::Entry::randint>()(bound, state);
}
inline float random_uniform(uint64_t* state) { return plimso::bound<plimso::Entry::random_uniform>()(state); }
inline float random_normal(uint64_t* state) { return plimso::bound<plimso::Entry::random_normal>()(state); }
inline void max_heap_replace_top(uint32_t* ids, float* keys, uint32_t id, float key, uint32_t size) {
    plimso::bound<plimso::Entry::max_heap_replace_top>()(ids, keys, id, key, size);
}
inline void max_heap_sort(uint32_t* ids, float* keys, uint32_t size) {
    plimso::bound<plimso::Entry::max_heap_sort>()(ids, keys, size);
}

// Runs f(); a failure leaving it carries the entry "velto.<level>.embed.<operation>" below the
// entry of the function that called it.
template <class F>
auto traced(const char* operation, F&& f) -> decltype(f()) {
    const std::string module = level_package() + "embed";
    const std::string function = module + "." + operation;
    return velto::traced(function.c_str(), module.c_str(), std::forward<F>(f));
}

// True when `value` is among values[0 .. count-1]: the rejection scans of the pair samplers,
// linear because the lists are a few dozen numbers at most.
inline bool listed(uint32_t value, const uint32_t* values, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i)
        if (values[i] == value) return true;
    return false;
}

}  // namespace velto::embed
