"""Count matrices with awkward values, and the per-cell sums they must give, from SciPy."""
import numpy as np
import scipy.sparse as sp

DATA_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
INDEX_TYPES = [np.int32, np.int64]
THREADS = [0, 1, 2, 7, 64]
NUM_CELLS, NUM_GENES = 300, 80

# Values each data type adds to ordinary counts: wrap-around, truncation, NaN and the like.
_SPECIAL = {
    np.int32: [-7, 2**31 - 1, -(2**31)],
    np.uint32: [2**32 - 1, 2**31 + 3],
    np.int64: [2**32 + 5, -(2**40) - 3, 2**63 - 1],
    np.uint64: [2**32 + 5, 2**64 - 1, 2**63],
    np.float32: [np.nan, np.inf, -np.inf, 0.5, -1.5, 2.9, 1e19, 2.0**63, -(2.0**62), 3e9],
    np.float64: [np.nan, np.inf, -np.inf, 0.5, -1.5, 2.9, 1e19, 2.0**63, -(2.0**62), 5e9 + 0.7],
}


def random_csr(rng, num_cells, num_genes, data_type, index_type, density=0.2):
    """Unsorted rows with duplicates, explicit zeros, empty rows and the type's special values."""
    lengths = rng.binomial(num_genes, density, size=num_cells)
    lengths[rng.random(num_cells) < 0.1] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(index_type)
    nnz = int(indptr[-1])
    indices = rng.integers(0, num_genes, size=nnz).astype(index_type)
    if np.dtype(data_type).kind == "f":
        data = rng.uniform(-3, 60, size=nnz)
    else:
        low = -5 if np.dtype(data_type).kind == "i" else 0
        data = rng.integers(low, 100, size=nnz)
    data = data.astype(data_type)
    data[rng.random(nnz) < 0.1] = 0
    special = np.array(_SPECIAL[data_type], dtype=data_type)
    where = rng.random(nnz) < 0.05
    data[where] = rng.choice(special, size=int(where.sum()))
    return data, indices, indptr


def to_csc(data, indices, indptr, num_genes):
    """The same stored entries, explicit zeros and duplicates kept, as a genes-by-cells CSC."""
    num_cells = len(indptr) - 1
    csr = sp.csr_matrix((data, indices, indptr), shape=(num_cells, num_genes))
    csc = csr.tocsc()
    return csc.data, csc.indices.astype(indices.dtype), csc.indptr.astype(indptr.dtype)


def contributions(data):
    """Low 32 bits of integers; floats truncated through int64, 0 where that is undefined."""
    if data.dtype.kind == "f":
        with np.errstate(invalid="ignore"):
            defined = np.abs(data) < 2.0**63
        return np.where(defined, data, 0).astype(np.int64).astype(np.uint32)
    return data.astype(np.uint32)


def cell_sums(data, indices, indptr, mt_genes):
    """(total, mito, entries) per cell of a CSR matrix, uint32, sums modulo 2^32."""
    num_cells, num_genes = len(indptr) - 1, len(mt_genes)
    values = contributions(data).astype(np.int64)
    matrix = sp.csr_matrix((values, indices, indptr), shape=(num_cells, num_genes))
    mito_columns = np.flatnonzero(mt_genes)
    total = np.asarray(matrix.sum(axis=1)).ravel()
    mito = np.asarray(matrix[:, mito_columns].sum(axis=1)).ravel()
    entries = matrix.getnnz(axis=1)
    wrap = lambda v: (np.asarray(v, np.int64) % 2**32).astype(np.uint32)
    return wrap(total), wrap(mito), wrap(entries)


def fraction(total, mito):
    with np.errstate(divide="ignore", invalid="ignore"):
        return mito.astype(np.float32) / total.astype(np.float32)
