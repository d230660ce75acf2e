// Pareto front of one row by sorting: genes by descending rate, then a sweep that keeps a
// gene when its fold change beats every gene of higher rate and it heads its group of equal
// rates. O(n log n) per row in place of a dominance scan of flagged x genes comparisons.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/intrinsics.hpp"
#include "common/lanes.hpp"
#include "common/types.hpp"
#include "tessaly/pareto.hpp"

namespace velto::tessaly {

// A gene in the sort: its rate's key above, its index below.
using FrontItem = uint64_t;

// Floats as unsigned integers of the same order, -0 and +0 equal (they compare equal), and
// back; for one float or every lane of FloatLanes. Pre: not NaN. Negatives have every bit
// flipped, the rest their sign bit set: written with the sign spread to a mask, so loops over
// it vectorise.
template <class F>
inline auto ascending_bits(F value) {
    using U = std::conditional_t<std::is_same_v<F, float>, uint32_t, UintLanes>;
    const U bits = std::bit_cast<U>(value + 0.0f);
    return U(bits ^ ((0u - (bits >> 31)) | 0x80000000u));
}
inline float from_ascending_bits(uint32_t key) {
    return std::bit_cast<float>((key & 0x80000000u) ? (key & 0x7fffffffu) : ~key);
}

// Ascending keys are descending rates.
inline uint32_t descending_key(float rate) { return ~ascending_bits(rate); }

inline FrontItem front_item(const float* rate, uint32_t gene) {
    return (uint64_t(descending_key(rate[gene])) << 32) | gene;
}

// Stable least-significant-digit radix sort of items by their upper 32 bits, three 11-bit
// digits; a digit every item shares is skipped (rates of one row mostly share their exponent).
// Returns whichever of the two buffers holds the result. Items of equal key keep their order.
// Fewer than few_items go to a comparison sort instead: the radix sort's clearing and running
// sums over its buckets cost as much as sorting some thousand items. Items are gathered in
// ascending gene order and hold the gene below the key, so the order by whole items is the
// stable order by key.
inline constexpr uint32_t digit_bits = 11, buckets = 1u << digit_bits, digits = 3, few_items = 512;
inline FrontItem* sort_by_key(FrontItem* items, FrontItem* spare, uint32_t* histogram, uint32_t count) {
    if (count < few_items) {
        std::sort(items, items + count);
        return items;
    }
    std::fill(histogram, histogram + digits * buckets, 0u);
    auto digit = [](FrontItem item, uint32_t d) { return uint32_t(item >> (32 + d * digit_bits)) & (buckets - 1); };
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t d = 0; d < digits; ++d) ++histogram[d * buckets + digit(items[i], d)];
    for (uint32_t d = 0; d < digits; ++d) {
        uint32_t* start = histogram + d * buckets;
        if (count == 0 || start[digit(items[0], d)] == count) continue;
        uint32_t offset = 0;
        for (uint32_t b = 0; b < buckets; ++b) offset += std::exchange(start[b], offset);
        for (uint32_t i = 0; i < count; ++i) spare[start[digit(items[i], d)]++] = items[i];
        std::swap(items, spare);
    }
    return items;
}

// Folds as ordered integers in [0, 2^32); -1 stands below every fold. Pre: not NaN.
inline int64_t ascending_fold(float fold) { return ascending_bits(fold); }

// Clears the flag of every item that some other item dominates, over items sorted by
// descending rate and, within equal rates, ascending index. Among equal rates the head is the
// greatest fold change, the highest index of those; it survives when its fold change beats the
// maximum of all higher rates. Every other item of the group is dominated by its head.
// Groups are mostly a few items long, so both passes are free of branches: the first, from
// the back, notes for each item the greatest fold of the later items of its group (in
// `later`); the second keeps an item whose fold is at least that of the earlier items of its
// group, above that of the later ones and above every fold of the groups before.
inline void sweep_front(const FrontItem* sorted, int64_t* later, uint32_t count, const float* fold, mask_t* flags) {
    constexpr uint64_t no_key = uint64_t(1) << 32;
    auto key_of = [&](uint32_t p) { return sorted[p] >> 32; };
    auto fold_of = [&](uint32_t p) { return ascending_fold(fold[uint32_t(sorted[p])]); };
    int64_t after = -1;
    uint64_t next_key = no_key;
    for (uint32_t p = count; p-- > 0;) {
        const uint64_t key = key_of(p);
        after = key == next_key ? after : -1;
        later[p] = after;
        after = std::max(after, fold_of(p));
        next_key = key;
    }
    int64_t groups_before = -1, earlier = -1, all_before = -1;
    uint64_t previous_key = no_key;
    for (uint32_t p = 0; p < count; ++p) {
        const uint64_t key = key_of(p);
        const bool same = key == previous_key;
        groups_before = same ? groups_before : all_before;
        earlier = same ? earlier : -1;
        const int64_t f = fold_of(p);
        const bool kept = (f > groups_before) & (f >= earlier) & (f > later[p]);
        mask_t& flag = flags[uint32_t(sorted[p])];
        flag = kept ? flag : mask_t(0);
        earlier = std::max(earlier, f);
        all_before = std::max(all_before, f);
        previous_key = key;
    }
}

// Scratch of one thread, sized on first use and reused for every row it handles.
struct FrontScratch {
    std::vector<FrontItem> items, spare;
    std::vector<uint32_t> histogram, genes;
    uint32_t* gene_list(uint32_t n) {
        if (genes.size() < n) genes.resize(n);
        return genes.data();
    }
    FrontItem* fill(uint32_t n) {
        histogram.resize(digits * buckets);
        if (items.size() < n) {
            items.resize(n);
            spare.resize(n);
        }
        return items.data();
    }
};

inline void sort_and_sweep(FrontScratch& scratch, uint32_t count, const float* fold, mask_t* flags) {
    const FrontItem* sorted = sort_by_key(scratch.items.data(), scratch.spare.data(), scratch.histogram.data(), count);
    FrontItem* free = sorted == scratch.items.data() ? scratch.spare.data() : scratch.items.data();
    static_assert(sizeof(FrontItem) == sizeof(int64_t));
    sweep_front(sorted, reinterpret_cast<int64_t*>(free), count, fold, flags);
}

// Gathers the genes g < n, ascending, that pass test(g) into items, as item(g); returns their
// number. Branch-free (every gene is written, the count advances by the test), so the cost
// does not depend on how the passing genes are scattered. Pre: items has room for n.
template <class Test, class Item>
inline uint32_t gather(uint32_t first, uint32_t end, FrontItem* items, uint32_t count, Test test, Item item) {
    for (uint32_t g = first; g < end; ++g) {
        items[count] = item(g);
        count += test(g) ? 1u : 0u;
    }
    return count;
}

// As gather over the flagged genes, skipping eight unflagged genes at a time: flagged genes
// are often a small share of a row.
template <class Item>
inline uint32_t gather_flagged(const mask_t* flags, uint32_t n, FrontItem* items, Item item) {
    auto flagged = [&](uint32_t g) { return flags[g] != 0; };
    uint32_t count = 0, g = 0;
    for (; g + 8 <= n; g += 8) {
        uint64_t word;
        std::memcpy(&word, flags + g, sizeof word);
        if (word) count = gather(g, g + 8, items, count, flagged, item);
    }
    return gather(g, n, items, count, flagged, item);
}

// Serial form. Without NaNs among the flagged genes, the scan over the flags as they stand
// keeps exactly the flagged genes that no flagged gene beats (at least as good in both values,
// better in one), and of flagged genes with equal values the highest index: a cleared gene is
// always beaten by a survivor or by a later flagged gene that beats it too. So the front of
// the flagged genes alone is the result. A NaN breaks that chain (it is beaten by, and beats,
// genes on either side), so rows with a flagged NaN take the scan itself.
inline void front_row_serial(const float* rate, const float* fold, mask_t* flags, uint32_t n,
                             FrontScratch& scratch) {
    // Every fold of a block with a flag is read here, in order, where the sweep will read the
    // flagged ones again in rate order: from the cache rather than memory.
    bool any_nan = false;
    const uint32_t count = gather_flagged(flags, n, scratch.fill(n), [&](uint32_t g) {
        const float r = rate[g], f = fold[g];
        any_nan |= (flags[g] != 0) & (std::isnan(r) | std::isnan(f));
        return front_item(rate, g);
    });
    if (any_nan) return pareto_row_serial(rate, fold, flags, n);
    sort_and_sweep(scratch, count, fold, flags);
}

// The smallest ascending keys of the rate and of the fold over the flagged genes without a
// NaN, UINT32_MAX where there is none. Genes that do not count are lifted to the top key by an
// all-ones mask rather than skipped, so the loop has no branch and vectorises on either level;
// it runs over blocks of 16 genes with a flag, as flagged genes are often a small share of a
// row.
inline void worst_flagged_keys(const float* rate, const float* fold, const mask_t* flags, uint32_t n,
                               uint32_t& low_rate_key, uint32_t& low_fold_key) {
    uint32_t low_rate = UINT32_MAX, low_fold = UINT32_MAX;
    auto genes = [&](uint32_t first, uint32_t end) {
        for (uint32_t g = first; g < end; ++g) {
            const float r = rate[g], f = fold[g];
            const uint32_t left_out = uint32_t((flags[g] == 0) | (r != r) | (f != f)) * UINT32_MAX;
            low_rate = std::min(low_rate, ascending_bits(r) | left_out);
            low_fold = std::min(low_fold, ascending_bits(f) | left_out);
        }
    };
    constexpr uint32_t block = 16;
    uint32_t g = 0;
    for (; g + block <= n; g += block) {
        uint64_t words[block / 8], any = 0;
        std::memcpy(words, flags + g, sizeof words);
        for (const uint64_t word : words) any |= word;
        if (any != 0) genes(g, g + block);
    }
    genes(g, n);
    low_rate_key = low_rate, low_fold_key = low_fold;
}

// Gathers the items of the genes g < n, ascending, whose rate and fold are at least low_rate
// and low_fold (a NaN is neither) into the scratch's items; returns their number. This runs over
// every gene of the row, where a scalar gather costs several cycles a gene, so the genes go in
// vectors. Where the level has 512-bit vectors, sixteen at a time: their items, eight to a
// vector, are packed down to the passing ones, and each vector is stored whole at the end of
// those gathered so far. A whole store stays within n: before genes [g, g + 16) at most g
// items are gathered, so the second store ends by g + 16 (as the narrower level's stores of
// four genes end by g + 4).
inline uint32_t gather_candidates(const float* rate, const float* fold, uint32_t n, float low_rate, float low_fold,
                                  FrontScratch& scratch) {
    FrontItem* items = scratch.fill(n);
    uint32_t count = 0, g = 0;
#ifdef VELTO_WIDE_VECTORS
    const __m512 rate_floor = _mm512_set1_ps(low_rate), fold_floor = _mm512_set1_ps(low_fold);
    const __m512i eight = _mm512_set1_epi64(8);
    __m512i genes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    // the items of eight genes from their keys: the passing ones packed to the front and
    // stored at the end of those gathered so far
    auto store_passing = [&](__m256i keys, __mmask8 passing) {
        const __m512i packed = _mm512_or_si512(_mm512_slli_epi64(_mm512_cvtepu32_epi64(keys), 32), genes);
        _mm512_storeu_si512(items + count, _mm512_maskz_compress_epi64(passing, packed));
        count += uint32_t(__builtin_popcount(passing));
        genes = _mm512_add_epi64(genes, eight);
    };
    for (; g + vector_lanes <= n; g += vector_lanes) {
        const __m512 r = _mm512_loadu_ps(rate + g), f = _mm512_loadu_ps(fold + g);
        const __mmask16 passing =
            _mm512_cmp_ps_mask(r, rate_floor, _CMP_GE_OQ) & _mm512_cmp_ps_mask(f, fold_floor, _CMP_GE_OQ);
        const __m512i descending = __m512i(~ascending_bits(FloatLanes(r)));
        store_passing(_mm512_castsi512_si256(descending), __mmask8(passing));
        store_passing(_mm512_extracti64x4_epi64(descending, 1), __mmask8(passing >> 8));
    }
#else
    // Four genes at a time: the passing ones shuffled to the front of a vector (the shuffle of
    // each mask of passing lanes from a table) and stored whole at the end of those gathered so
    // far; their items are formed afterwards. No branch depends on which genes pass.
    static constexpr auto to_front = [] {
        std::array<std::array<uint8_t, 16>, 16> table{};
        for (uint32_t mask = 0; mask < 16; ++mask)
            for (uint32_t lane = 0, to = 0; lane < 4; ++lane)
                if (mask >> lane & 1) {
                    for (uint32_t byte = 0; byte < 4; ++byte) table[mask][4 * to + byte] = uint8_t(4 * lane + byte);
                    ++to;
                }
        return table;
    }();
    uint32_t* genes = scratch.gene_list(n);
    const __m128 rate_floor = _mm_set1_ps(low_rate), fold_floor = _mm_set1_ps(low_fold);
    __m128i quad = _mm_set_epi32(3, 2, 1, 0);
    for (; g + 4 <= n; g += 4) {
        const __m128 r = _mm_loadu_ps(rate + g), f = _mm_loadu_ps(fold + g);
        const auto passing = uint32_t(_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(r, rate_floor), _mm_cmpge_ps(f, fold_floor))));
        const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(to_front[passing].data()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(genes + count), _mm_shuffle_epi8(quad, order));
        count += uint32_t(std::popcount(passing));
        quad = _mm_add_epi32(quad, _mm_set1_epi32(4));
    }
    for (uint32_t i = 0; i < count; ++i) items[i] = front_item(rate, genes[i]);
#endif
    return gather(
        g, n, items, count, [&](uint32_t gene) { return (rate[gene] >= low_rate) & (fold[gene] >= low_fold); },
        [&](uint32_t gene) { return front_item(rate, gene); });
}

// Parallel form: every gene of the row may dominate; flagged NaNs are never dominated and
// genes with a NaN never dominate, so both stay out. Only genes at least as good as the worst
// flagged gene in both values can beat a flagged gene, so the sort takes those alone; the
// unflagged among them are cleared again, which leaves them 0.
inline void front_row_parallel(const float* rate, const float* fold, mask_t* flags, uint32_t n,
                               FrontScratch& scratch) {
    // The worst flagged rate and fold, as integer minimums over the whole row (the filter
    // below reads the row anyway). No counted gene leaves them at the top key, which no number
    // has.
    uint32_t low_rate_key, low_fold_key;
    worst_flagged_keys(rate, fold, flags, n, low_rate_key, low_fold_key);
    if (low_rate_key == UINT32_MAX) return;
    const float low_rate = from_ascending_bits(low_rate_key), low_fold = from_ascending_bits(low_fold_key);
    const uint32_t count = gather_candidates(rate, fold, n, low_rate, low_fold, scratch);
    sort_and_sweep(scratch, count, fold, flags);
}

}  // namespace velto::tessaly
