"""Sweep rows of ostrin (see README.md)."""

import numpy as np
import scipy.sparse as sp

from tests.sweep.table import Row

COUNTS = np.array([[1, 0, 2, 0], [0, 3, 0, 1], [4, 0, 0, 2], [0, 1, 5, 0], [2, 2, 0, 0], [0, 0, 1, 3]], np.float32)


def irlba_call():
    """The parallel route (CSR for Z, CSC for Z^T) on six cells and four genes."""
    csr, csc = sp.csr_matrix(COUNTS), sp.csc_matrix(COUNTS)
    return dict(data_matvec=csr.data, indices_matvec=csr.indices.astype(np.int32),
                indptr_matvec=csr.indptr.astype(np.int32), data_rmatvec=csc.data,
                indices_rmatvec=csc.indices.astype(np.int32), indptr_rmatvec=csc.indptr.astype(np.int32),
                num_cells=6, num_genes=4, k=2, subspace_size=3, tolerance=1e-5, max_iterations=5, seed=0,
                match_parallel=False, is_csr=True, num_threads=2, chunk_size=2, PCs=np.zeros((6, 2), np.float32))


ROWS = [Row("irlba", irlba_call, out_of_memory=("subspace_size:1e6",))]
