"""Random CSR matrices and word views shared by the tarvel tests."""
from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp


@dataclass
class Csr:
    """Raw CSR arrays (scipy would narrow int64 indices that fit in int32)."""
    indptr: np.ndarray
    indices: np.ndarray
    data: np.ndarray
    shape: tuple

    def scipy(self):
        return sp.csr_matrix((self.data.copy(), self.indices.copy(), self.indptr.copy()),
                             shape=self.shape)


def random_csr(rng, n_row, n_col, density, index_dtype=np.int32, data_dtype=np.float32,
               shuffled=False, duplicates=False):
    """A random CSR matrix with the given index and data types.

    shuffled: each row's column indices in random order; duplicates: about a tenth of the
    entries stored twice (with the rows shuffled too)."""
    m = sp.random(n_row, n_col, density=density, format="csr", random_state=rng,
                  data_rvs=lambda k: rng.integers(1, 100, k))
    rows = np.repeat(np.arange(n_row), np.diff(m.indptr))
    cols, data = m.indices, m.data
    if duplicates and m.nnz:
        extra = rng.choice(m.nnz, size=max(1, m.nnz // 10), replace=False)
        rows, cols, data = (np.concatenate([a, a[extra]]) for a in (rows, cols, data))
        shuffled = True
    key = rng.random(rows.size) if shuffled else cols
    order = np.lexsort((key, rows))
    indptr = np.zeros(n_row + 1, index_dtype)
    np.cumsum(np.bincount(rows, minlength=n_row), out=indptr[1:])
    return Csr(indptr, cols[order].astype(index_dtype), data[order].astype(data_dtype),
               (n_row, n_col))


def words(a):
    """The same bytes viewed as unsigned words of the element width (uint32 or uint64)."""
    return a.view(np.uint32 if a.itemsize == 4 else np.uint64)
