// Layout kernels of CSR matrices: canonical-format and sortedness tests, in-place index
// sorting, explicit-zero removal. Templates over raw pointers; no Python here.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

namespace velto::tarvel {

// Row i of a CSR matrix: canonical when Ap[i] <= Ap[i+1] and its column indices strictly
// increase. Comparisons are signed, in the index type.
template <class I>
inline bool row_is_canonical(const I* Ap, const I* Aj, uint32_t i) {
    const I begin = Ap[i], end = Ap[i + 1];
    if (begin > end) return false;
    for (I jj = begin + 1; jj < end; ++jj)
        if (Aj[jj - 1] >= Aj[jj]) return false;
    return true;
}

// Row i has sorted indices when its column indices never decrease. A row pointer that
// steps backwards names no neighbouring pair, so such a row passes.
template <class I>
inline bool row_is_sorted(const I* Ap, const I* Aj, uint32_t i) {
    const I end = Ap[i + 1];
    for (I jj = Ap[i]; jj + 1 < end; ++jj)
        if (Aj[jj] > Aj[jj + 1]) return false;
    return true;
}

// One entry of a row seen through two parallel arrays: the column index and its data word.
template <class I, class W>
struct Entry {
    I col;
    W word;
};

// Reference to position k of both arrays: assigning through it writes both words, so the
// standard sort permutes the two arrays together without a copy into pairs.
template <class I, class W>
struct EntryRef {
    I* col;
    W* word;
    operator Entry<I, W>() const { return {*col, *word}; }
    EntryRef& operator=(const Entry<I, W>& e) {
        *col = e.col;
        *word = e.word;
        return *this;
    }
    EntryRef& operator=(const EntryRef& other) { return *this = Entry<I, W>(other); }
    friend void swap(EntryRef a, EntryRef b) {
        std::swap(*a.col, *b.col);
        std::swap(*a.word, *b.word);
    }
};

template <class I, class W>
struct EntryIterator {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Entry<I, W>;
    using difference_type = std::ptrdiff_t;
    using reference = EntryRef<I, W>;
    using pointer = void;

    I* col;
    W* word;

    reference operator*() const { return {col, word}; }
    reference operator[](difference_type d) const { return {col + d, word + d}; }
    EntryIterator& operator++() { ++col, ++word; return *this; }
    EntryIterator& operator--() { --col, --word; return *this; }
    EntryIterator operator++(int) { auto old = *this; ++*this; return old; }
    EntryIterator operator--(int) { auto old = *this; --*this; return old; }
    EntryIterator& operator+=(difference_type d) { col += d, word += d; return *this; }
    EntryIterator& operator-=(difference_type d) { col -= d, word -= d; return *this; }
    friend EntryIterator operator+(EntryIterator it, difference_type d) { return it += d; }
    friend EntryIterator operator+(difference_type d, EntryIterator it) { return it += d; }
    friend EntryIterator operator-(EntryIterator it, difference_type d) { return it -= d; }
    friend difference_type operator-(const EntryIterator& a, const EntryIterator& b) { return a.col - b.col; }
    friend bool operator==(const EntryIterator& a, const EntryIterator& b) { return a.col == b.col; }
    friend auto operator<=>(const EntryIterator& a, const EntryIterator& b) { return a.col <=> b.col; }
};

// Sorts rows [row_begin, row_end) in place by column index, each data word moving with its
// index; entries with equal indices end in unspecified order. No scratch memory.
template <class I, class W>
void sort_rows(const I* Ap, I* Aj, W* Ax, uint32_t row_begin, uint32_t row_end) {
    using Value = Entry<I, W>;
    for (uint32_t i = row_begin; i < row_end; ++i) {
        EntryIterator<I, W> first{Aj + Ap[i], Ax + Ap[i]}, last{Aj + Ap[i + 1], Ax + Ap[i + 1]};
        std::sort(first, last, [](const Value& a, const Value& b) { return a.col < b.col; });
    }
}

// A float counts as non-zero only when it is below or above zero, so -0.0 and NaN are zero.
template <class V>
inline bool is_nonzero(V v) {
    if constexpr (std::is_floating_point_v<V>)
        return v < V(0) || v > V(0);
    else
        return v != V(0);
}

// Removes the stored zeros of rows [0, n_row) in one forward pass; kept entries keep their
// order and only move down, so nothing is overwritten before it is read. Ap[0] is neither
// read nor written: the first row starts at 0.
template <class I, class V>
void eliminate_zeros(uint32_t n_row, I* Ap, I* Aj, V* Ax) {
    I nnz = 0, row_end = 0;
    for (uint32_t i = 0; i < n_row; ++i) {
        I jj = row_end;
        row_end = Ap[i + 1];
        for (; jj < row_end; ++jj) {
            if (is_nonzero(Ax[jj])) {
                Aj[nnz] = Aj[jj];
                Ax[nnz] = Ax[jj];
                ++nnz;
            }
        }
        Ap[i + 1] = nnz;
    }
}

}  // namespace velto::tarvel
