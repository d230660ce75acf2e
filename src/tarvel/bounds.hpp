// Index checks against an axis of `length` positions, and wrapping of negative indices.
// Serial and parallel callers share these per-block steps; `stop` is the early-finish mark
// that the block tests before each index.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace velto::tarvel {

// -length in the element type without overflow: the wrapped negation of the most negative
// length is that length itself, which still makes every index invalid.
template <class I>
inline I negated(I length) {
    using U = std::make_unsigned_t<I>;
    return static_cast<I>(U(0) - static_cast<U>(length));
}

// Valid signed index: -length <= v < length. An empty or negative length admits none,
// with the wrapped negation too.
template <class I>
inline bool in_bounds(I v, I length, I neg_length) {
    return v < length && v >= neg_length;
}

// Shared state of one check: the answer flags are only ever set (atomic OR), `stop` marks an
// early finish, and `negative_at_stop` keeps the negative-indices flag seen by a finisher.
struct CheckFlags {
    std::atomic<uint32_t> out_of_bounds{0};
    std::atomic<uint32_t> negative_indices{0};
    std::atomic<uint32_t> negative_at_stop{0};
    std::atomic<bool> stop{false};

    bool stopped() const { return stop.load(std::memory_order_relaxed); }
    void finish() {
        out_of_bounds.fetch_or(1, std::memory_order_relaxed);
        negative_at_stop.fetch_or(negative_indices.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
        stop.store(true, std::memory_order_relaxed);
    }
};

// Unsigned check of x[begin, end): x[i] >= length (length widened to x's width) is invalid.
template <class W>
void check_bounds_block(const W* x, W length, uint32_t begin, uint32_t end, CheckFlags& flags) {
    for (uint32_t i = begin; i < end && !flags.stopped(); ++i)
        if (x[i] >= length) return flags.finish();
}

// Signed check of x[begin, end): notes negative valid indices; the invalid index that ends
// the check never counts as negative.
template <class I>
void check_negative_block(const I* x, I length, uint32_t begin, uint32_t end, CheckFlags& flags) {
    const I neg_length = negated(length);
    bool negative = false;
    for (uint32_t i = begin; i < end && !flags.stopped(); ++i) {
        const I v = x[i];
        if (!in_bounds(v, length, neg_length)) return flags.finish();
        if (v < 0 && !negative) {
            negative = true;
            flags.negative_indices.fetch_or(1, std::memory_order_relaxed);
        }
    }
}

// Signed check of x[begin, end) that wraps valid negative indices in place.
template <class I>
void check_wrap_block(I* x, I length, uint32_t begin, uint32_t end, CheckFlags& flags) {
    const I neg_length = negated(length);
    for (uint32_t i = begin; i < end && !flags.stopped(); ++i) {
        const I v = x[i];
        if (!in_bounds(v, length, neg_length)) return flags.finish();
        if (v < 0) x[i] = v + length;  // in [0, length): no overflow
    }
}

// Adds length to every negative x[i], untested; the sum wraps in the element type rather
// than overflow, so an index below -length simply stays negative.
template <class I>
void wrap_block(I* x, I length, uint32_t begin, uint32_t end) {
    using U = std::make_unsigned_t<I>;
    for (uint32_t i = begin; i < end; ++i)
        if (x[i] < 0) x[i] = static_cast<I>(static_cast<U>(x[i]) + static_cast<U>(length));
}

}  // namespace velto::tarvel
