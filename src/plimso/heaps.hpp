// Binary heaps over two parallel caller-owned arrays: uint32 identifiers and float keys.
// Positions count from 1 (position p is element p - 1); the children of p are 2p and 2p + 1.
// A max-heap keeps no key above its parent's, a min-heap none below. The comparisons are
// written so that a sifted pair sinks below every child with an equal key, and with equal
// children the right one is taken: callers rely on that order among ties.
// Pre: size >= 1 for replace and pop; both arrays hold at least size elements; the sorts get
// a valid heap. No allocation; different threads may work on different heaps at once.
#pragma once

#include <cstdint>

namespace velto::plimso {

struct MaxOrder {
    static bool above(const float a, const float b) { return a > b; }
};
struct MinOrder {
    static bool above(const float a, const float b) { return a < b; }
};

// Places (id, key) from the root downwards, considering children up to position bound.
template <class Order>
inline void heap_sift_down(uint32_t* ids, float* keys, const uint32_t id, const float key,
                           const uint64_t bound) {
    uint64_t hole = 1;
    for (;;) {
        uint64_t child = 2 * hole;
        if (child > bound) break;
        if (child < bound && !Order::above(keys[child - 1], keys[child])) ++child;
        if (Order::above(key, keys[child - 1])) break;
        ids[hole - 1] = ids[child - 1];
        keys[hole - 1] = keys[child - 1];
        hole = child;
    }
    ids[hole - 1] = id;
    keys[hole - 1] = key;
}

// The last pair is sifted from the root with its own position still inside the bound, so it
// may meet itself as a child, compare equal and move up; position size keeps its old pair.
template <class Order>
inline void heap_pop(uint32_t* ids, float* keys, const uint32_t size) {
    heap_sift_down<Order>(ids, keys, ids[size - 1], keys[size - 1], size);
}

template <class Order>
inline void heap_sort(uint32_t* ids, float* keys, const uint32_t size) {
    for (uint32_t m = size; m >= 1; --m) {
        const uint32_t top_id = ids[0];
        const float top_key = keys[0];
        heap_pop<Order>(ids, keys, m);
        ids[m - 1] = top_id;
        keys[m - 1] = top_key;
    }
}

inline void max_heap_replace_top(uint32_t* ids, float* keys, const uint32_t id, const float key,
                                 const uint32_t size) {
    heap_sift_down<MaxOrder>(ids, keys, id, key, size);
}
inline void min_heap_replace_top(uint32_t* ids, float* keys, const uint32_t id, const float key,
                                 const uint32_t size) {
    heap_sift_down<MinOrder>(ids, keys, id, key, size);
}
inline void max_heap_pop(uint32_t* ids, float* keys, const uint32_t size) {
    heap_pop<MaxOrder>(ids, keys, size);
}
inline void min_heap_pop(uint32_t* ids, float* keys, const uint32_t size) {
    heap_pop<MinOrder>(ids, keys, size);
}
// A max-heap ends in ascending key order, a min-heap in descending order.
inline void max_heap_sort(uint32_t* ids, float* keys, const uint32_t size) {
    heap_sort<MaxOrder>(ids, keys, size);
}
inline void min_heap_sort(uint32_t* ids, float* keys, const uint32_t size) {
    heap_sort<MinOrder>(ids, keys, size);
}

}  // namespace velto::plimso
