"""Canonical counts: every row's column numbers ascend strictly and no stored value is zero.

The steps count stored entries (genes per cell, non-zero counts per group), the doublet scores
pair a row's entries in order, and the sorted forms of the kernels search rows by bisection:
rows out of order, a count split over two entries of its column or an explicit zero change
their answers. `form` tests a checked CSR matrix in one parallel pass of tarvel's kernels and
of NumPy on threads; `mend` repairs in place only what the test found, so that no second copy
of the counts is made: tarvel sorts the rows, duplicates are summed into the first entry of
their column and the others set to zero, and tarvel's zero removal then drops them together
with the stored zeros in one forward pass.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

import numpy as np

PIECE = 1 << 20   # stored values per task of the zero test
ROWS = 4096       # rows per task of the row passes


class Form(NamedTuple):
    canonical: bool       # column numbers ascend strictly in every row
    sorted: bool          # they never fall
    zeros: bool           # some stored value is zero

    @property
    def mended(self):
        return self.canonical and not self.zeros


def _pieces(size, step):
    return [(first, min(first + step, size)) for first in range(0, size, step)]


def _row_parts(indptr, rows=ROWS):
    """(first row, end row, first position, end position) of each part of the rows."""
    n = indptr.size - 1
    return [(r, min(r + rows, n), int(indptr[r]), int(indptr[min(r + rows, n)])) for r in range(0, n, rows)]


def _threads(threads):
    return ThreadPoolExecutor(max(1, threads))


def form(tarvel, X, threads):
    """The form of the checked CSR matrix X (Form). The values are tested for zeros on threads
    while tarvel tests the rows; NumPy's `all` lets go of the interpreter lock, where its
    count of non-zeros would hold it (the mend counts what it drops)."""
    n = X.shape[0]
    with _threads(threads) as pool:
        zeros = pool.map(lambda p: not np.all(X.data[p[0]:p[1]]), _pieces(X.nnz, PIECE))
        if tarvel is None:
            canonical = X.has_canonical_format
            ordered = canonical or X.has_sorted_indices
        else:
            canonical = tarvel.csr_has_canonical_format(n, X.indptr, X.indices, threads)
            ordered = canonical or tarvel.csr_has_sorted_indices(n, X.indptr, X.indices, threads)
        return Form(bool(canonical), bool(ordered), any(list(zeros)))


def _within_rows(X, part, compare):
    """Where compare(column, column before) holds for two neighbours of one row of the part,
    as a mask over the part's positions (never at a row's first entry)."""
    r0, r1, p0, p1 = part
    columns = X.indices[p0:p1]
    mask = np.zeros(columns.size, bool)
    compare(columns[1:], columns[:-1], out=mask[1:])
    starts = X.indptr[r0 + 1:r1].astype(np.int64) - p0
    mask[starts[(starts > 0) & (starts < columns.size)]] = False
    return mask


def _unsorted_rows(X, part):
    """How many rows of the part have a column number below the one before it."""
    falls = np.flatnonzero(_within_rows(X, part, np.less))
    if falls.size == 0:
        return 0
    r0, r1, p0, _ = part
    return int(np.unique(np.searchsorted(X.indptr[r0:r1 + 1], falls + p0, side="right")).size)


def _sum_duplicates(X, part):
    """Adds each run of equal column numbers of a sorted row into its first entry and sets the
    others to zero; returns how many entries were so emptied."""
    repeat = _within_rows(X, part, np.equal)
    emptied = int(np.count_nonzero(repeat))
    if emptied:
        values = X.data[part[2]:part[3]]
        firsts = np.flatnonzero(~repeat)
        values[firsts] = np.add.reduceat(values, firsts)
        values[repeat] = 0
    return emptied


def mend(tarvel, X, found, threads):
    """Makes X canonical in place, given its Form `found`, and returns the line that says what
    was mended: the rows sorted, the duplicate entries summed, the stored zeros dropped."""
    said, n = [], X.shape[0]
    parts = _row_parts(X.indptr)
    with _threads(threads) as pool:
        if not found.sorted:
            said.append(f"rows sorted: {sum(pool.map(lambda p: _unsorted_rows(X, p), parts)):,} of {n:,}")
            if tarvel is None:
                X.sort_indices()
            else:  # the values move as words of their width
                words = X.data.view(np.uint32 if X.data.itemsize == 4 else np.uint64)
                tarvel.csr_sort_indices(n, X.indptr, X.indices, words, threads)
        emptied = 0 if found.canonical else sum(pool.map(lambda p: _sum_duplicates(X, p), parts))
    if emptied:
        said.append(f"duplicate entries summed: {emptied:,}")
    before = X.nnz
    if emptied or found.zeros:
        if tarvel is None:
            X.eliminate_zeros()
        else:
            tarvel.csr_eliminate_zeros(n, X.shape[1], X.indptr, X.indices, X.data)
            nnz = int(X.indptr[-1])
            X.data, X.indices = X.data[:nnz], X.indices[:nnz]
    if before - X.nnz - emptied:
        said.append(f"stored zeros dropped: {before - X.nnz - emptied:,}")
    X.has_canonical_format = True
    return "; ".join(said)
