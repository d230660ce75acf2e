"""Sweep rows of zelbo (see README.md): 3 cells by 4 genes, gene 2 mitochondrial."""

import numpy as np

from tests.sweep.table import Row

I32, U8, U32, F32 = np.int32, np.uint8, np.uint32, np.float32
GENES = "gene numbers at or above len(mt_genes) are the caller's (a pass over indices would find them)"
CELLS = "cell numbers at or above the number of cells are the caller's (a pass over indices would find them)"


def csr():
    """Cell 0 stores genes 0 and 2, cell 1 nothing, cell 2 genes 1 and 3."""
    return dict(data=np.array([1, 2, 3, 4], F32), indices=np.array([0, 2, 1, 3], I32),
                indptr=np.array([0, 2, 2, 4], I32), mt_genes=np.array([0, 0, 1, 0], U8))


def csc():
    """The genes' columns: gene 0 in cell 0, gene 1 in cell 2, gene 2 in cell 0, gene 3 in cell 2."""
    return dict(data=np.array([1, 3, 2, 4], F32), indices=np.array([0, 2, 0, 2], I32),
                indptr=np.array([0, 1, 2, 3, 4], I32), mt_genes=np.array([0, 0, 1, 0], U8))


def metrics(matrix):
    return lambda: dict(**matrix(), num_counts=np.zeros(3, U32), num_genes_per_cell=np.zeros(3, U32),
                        mito_fraction=np.zeros(3, F32), num_threads=2)


def mito_mask(matrix):
    return lambda: dict(**matrix(), max_mito_fraction=0.5, mito_mask=np.zeros(3, U8), num_threads=2)


def malat1():
    matrix = csr()
    return dict(indices=matrix["indices"], indptr=matrix["indptr"], MALAT1_index=2, MALAT1_mask=np.zeros(3, U8),
                num_threads=2)


ROWS = [
    Row("zelbo_metrics_csr", metrics(csr), contract={"mt_genes:short": GENES}),
    Row("zelbo_metrics_csc", metrics(csc), contract={"num_counts:short": CELLS}),
    Row("mito_mask_csr", mito_mask(csr), contract={"mt_genes:short": GENES}),
    Row("mito_mask_csc", mito_mask(csc), contract={"mito_mask:short": CELLS}),
    Row("malat1_mask_csr", malat1),
    Row("malat1_mask_csr_check", malat1),
    Row("malat1_mask_csr_scan", malat1),
]
