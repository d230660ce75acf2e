"""Independent answers for the group sums and counts: indicator matrices times the converted
values, through SciPy."""

import numpy as np
import scipy.sparse as sp

VALUE_TYPES = (np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64)
INDEX_TYPES = (np.int32, np.int64)
MASK32 = 0xFFFFFFFF

# Values that exercise each type's conversion to a uint32 amount.
EDGE_VALUES = {
    np.int32: [-1, -7, 2**31 - 1, -2**31],
    np.uint32: [2**31, 2**32 - 1],
    np.int64: [-1, 2**40 + 3, -2**40 - 5, 2**63 - 1],
    np.uint64: [2**63 + 5, 2**32 + 7, 2**64 - 1],
    np.float32: [2.9, -2.9, np.nan, np.inf, -np.inf, 1e30, -0.5, 2.0**31],
    np.float64: [2.9, -2.9, np.nan, np.inf, -np.inf, 1e300, -0.5, 2.0**62],
}


class Counts:
    """A cells x genes matrix as the raw CSR arrays the functions take (SciPy may narrow index
    types, so they are kept apart from the oracle's matrices)."""

    def __init__(self, data, indices, indptr, shape):
        self.data, self.indices, self.indptr, self.shape = data, indices, indptr, shape

    def matrix(self, values):
        """The pattern with other values (int64 or float64), for the oracle."""
        return sp.csr_matrix((values, self.indices.astype(np.int64), self.indptr.astype(np.int64)),
                             shape=self.shape)

    def csc(self):
        """(data, indices, indptr) of the same matrix in CSC layout, in the same index type."""
        order = self.matrix(np.arange(1, len(self.data) + 1, dtype=np.int64)).tocsc()
        order.sort_indices()
        index_dtype = self.indices.dtype
        return (self.data[order.data - 1], order.indices.astype(index_dtype),
                order.indptr.astype(index_dtype))


def counts_matrix(rng, n_cells, n_genes, density, dtype, index_dtype, edges=True):
    """Small whole counts, explicit zeros and (with `edges`) the awkward values of the type,
    with sorted indices of `index_dtype`."""
    X = sp.random(n_cells, n_genes, density=density, format="csr", random_state=rng,
                  data_rvs=lambda n: rng.integers(1, 60, n).astype(np.float64))
    data = X.data.astype(dtype)
    data[::7] = 0
    if edges:
        values = np.array(EDGE_VALUES[dtype], dtype=dtype)
        where = rng.choice(len(data), size=min(len(data), 3 * len(values)), replace=False)
        data[where] = np.resize(values, len(where))
    return Counts(data, X.indices.astype(index_dtype), X.indptr.astype(index_dtype), X.shape)


def group_lists(rng, n_cells, n_groups, max_size=12):
    """GroupLists with an empty group and cells listed twice; returns (group_indices, group_ends)."""
    sizes = rng.integers(0, max_size, n_groups)
    if n_groups > 1:
        sizes[1] = 0
    cells = rng.integers(0, n_cells, sizes.sum()).astype(np.uint32)
    if len(cells) > 2:
        cells[1] = cells[0]
    return cells, np.cumsum(sizes).astype(np.uint32)


def group_map(rng, n_cells, n_groups, missing):
    """A GroupMap: a group per cell, -1 for about a fifth of them when `missing`."""
    groups = rng.integers(0, n_groups, n_cells).astype(np.int32)
    if missing:
        groups[rng.random(n_cells) < 0.2] = -1
    return groups


def lists_indicator(group_indices, group_ends, n_cells):
    """groups x cells: how often each group lists each cell."""
    starts = np.concatenate([[0], group_ends[:-1]]).astype(np.int64)
    rows = np.repeat(np.arange(len(group_ends)), group_ends.astype(np.int64) - starts)
    return sp.csr_matrix((np.ones(len(rows), np.int64), (rows, group_indices[: len(rows)])),
                         shape=(len(group_ends), n_cells))


def map_indicator(groups, n_groups):
    """groups x cells: 1 where the cell's group is the row (cells of -1 in none)."""
    cells = np.flatnonzero(groups >= 0)
    return sp.csr_matrix((np.ones(len(cells), np.int64), (groups[cells], cells)),
                         shape=(n_groups, len(groups)))


def low32(values):
    """The uint32 amount of each stored value, as int64: floats truncated toward zero to int64
    (NaN, infinities and values outside the int64 range give 0), then the low 32 bits."""
    if values.dtype.kind == "f":
        x = values.astype(np.float64)
        valid = np.isfinite(x) & (x >= -2.0**63) & (x < 2.0**63)
        out = np.zeros(len(x), np.int64)
        out[valid] = np.trunc(x[valid]).astype(np.int64)
        return out & MASK32
    return (values.astype(np.uint64) & MASK32).astype(np.int64)


def group_sums(G, X):
    """G @ (converted X), masked to 32 bits."""
    return ((G @ X.matrix(low32(X.data))).toarray() & MASK32).astype(np.uint32)


def group_counts(G, X):
    """G @ (stored-entry pattern of X): explicit zeros count."""
    return ((G @ X.matrix(np.ones(len(X.data), np.int64))).toarray() & MASK32).astype(np.uint32)


def group_totals(G, X):
    return (G.astype(np.float64) @ X.matrix(X.data.astype(np.float64))).toarray()
