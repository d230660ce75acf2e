"""Slow, obvious references for quenby's per-gene statistics, built from NumPy."""

import numpy as np

TWO_63 = np.uint64(1 << 63)

DATA_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]


def count_values(data):
    """Stored values as the exact unsigned 64-bit counts the kernels sum."""
    data = np.asarray(data)
    if data.dtype.kind == "i":
        return data.astype(np.int64).view(np.uint64)
    if data.dtype.kind == "u":
        return data.astype(np.uint64)
    x = data.astype(np.float64) if data.dtype == np.float32 else data
    out = np.full(x.shape, TWO_63, dtype=np.uint64)
    with np.errstate(invalid="ignore"):
        negative = (x < 0) & (x > -2.0**63)
        small = (x >= 0) & (x < 2.0**63)
        large = (x >= 2.0**63) & (x < 2.0**64)
    out[negative] = np.trunc(x[negative]).astype(np.int64).view(np.uint64)
    out[small] = np.trunc(x[small]).astype(np.uint64)
    out[large] = (np.trunc(x[large]) - 2.0**63).astype(np.uint64) + TWO_63
    return out


def selected_entries(csr, cell_indices=None):
    """(gene, count) of the stored entries of the selected rows, rows listed twice twice."""
    rows = np.arange(csr.shape[0]) if cell_indices is None or len(cell_indices) == 0 else np.asarray(cell_indices)
    starts, ends = csr.indptr[rows].astype(np.int64), csr.indptr[rows + 1].astype(np.int64)
    positions = np.concatenate([np.arange(s, e) for s, e in zip(starts, ends)] or [np.zeros(0, np.int64)])
    positions = positions.astype(np.int64)
    return csr.indices[positions].astype(np.int64), count_values(csr.data[positions])


def integer_sums(genes, values, num_genes):
    """Per-gene S, Q modulo 2^64 and the entry count."""
    S = np.zeros(num_genes, np.uint64)
    Q = np.zeros(num_genes, np.uint64)
    with np.errstate(over="ignore"):
        np.add.at(S, genes, values)
        np.add.at(Q, genes, values * values)
    C = np.bincount(genes, minlength=num_genes).astype(np.uint32)
    return S, Q, C


def mean_variance(S, Q, num_cells):
    """The final per-gene arithmetic on exact sums: float32 mean, float32 sample variance."""
    n = np.uint64(num_cells)
    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        inv_cells = np.float32(1.0 / np.float64(n))
        inv_pairs = np.float32(1.0 / np.float64(n * (n - np.uint64(1))))
        mean = S.astype(np.float32) * inv_cells
        S64 = S.astype(np.float64)
        var = ((Q.astype(np.float64) * np.float64(n) - S64 * S64) * np.float64(inv_pairs)).astype(np.float32)
    return mean, var


def clipped_sums(genes, values, clip_val):
    """Per-gene clipped sums: out-of-range entries counted, the rest summed exactly."""
    num_genes = len(clip_val)
    out = values.astype(np.float32) > clip_val[genes]
    n = np.bincount(genes[out], minlength=num_genes)
    S, Q, _ = integer_sums(genes[~out], values[~out], num_genes)
    c = clip_val.astype(np.float32)
    nf = n.astype(np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        total = np.where(n > 0, nf * c + S.astype(np.float32), S.astype(np.float32))
        squares = np.where(n > 0, (nf * c) * c + Q.astype(np.float32), Q.astype(np.float32))
    return total.astype(np.float32), squares.astype(np.float32)
