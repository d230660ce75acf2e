"""Sweep rows of quenby (see README.md): 3 cells by 4 genes, as CSR (cells 2 and 0 listed) and
as CSC (cell 1 masked out)."""

import numpy as np

from tests.sweep.table import Row

I32, I64, U8, U32, F32 = np.int32, np.int64, np.uint8, np.uint32, np.float32
GENES = "gene numbers at or above num_dataset_genes are the caller's (a pass over indices would find them)"
LISTED = "listed rows at or above len(indptr) - 1 are the caller's (a pass over cell_indices would find them)"
MASKED = "cell numbers at or above len(cell_mask) are the caller's (a pass over indices would find them)"


def csr():
    return dict(data=np.array([1, 2, 3, 4], F32), indices=np.array([0, 2, 1, 3], I32),
                indptr=np.array([0, 2, 2, 4], I32))


def csc():
    return dict(data=np.array([1, 3, 2, 4], F32), indices=np.array([0, 2, 0, 2], I32),
                indptr=np.array([0, 1, 2, 3, 4], I32))


def statistics():
    return dict(mean=np.zeros(4, F32), var=np.zeros(4, F32), nonzero_count=np.zeros(4, U32), num_threads=2)


def sums():
    return dict(clip_val=np.full(4, 2.5, F32), batch_counts_sum=np.zeros(4, F32),
                squared_batch_counts_sum=np.zeros(4, F32), num_threads=2)


def mean_variance_csr(**changes):
    call = dict(**csr(), cell_indices=np.array([2, 0], I64), num_cells=2, num_dataset_genes=4, **statistics())
    return {**call, **changes}


def mean_variance_csc():
    return dict(**csc(), cell_mask=np.array([1, 0, 1], U8), num_cells=3, num_dataset_genes=4, **statistics())


def clipped_sum_csr(**changes):
    call = dict(**csr(), num_cells=2, num_dataset_genes=4, cell_indices=np.array([2, 0], I64), **sums())
    return {**call, **changes}


def clipped_sum_csc():
    return dict(**csc(), cell_mask=np.array([1, 0, 1], U8), **sums())


def all_rows(make, **changes):
    """The call without listed rows (cell_indices None: every row of the matrix)."""
    return lambda: make(cell_indices=None, **{k: v(make()[k]) for k, v in changes.items()})


ROWS = [
    Row("gene_mean_and_variance_csr", mean_variance_csr,
        contract={"indptr:short": LISTED, "num_dataset_genes:0": GENES},
        extra={"all-rows,data:short": all_rows(mean_variance_csr, data=lambda a: a[:-1].copy()),
               "all-rows,indptr:None": all_rows(mean_variance_csr, indptr=lambda a: None)}),
    Row("gene_mean_and_variance_csc", mean_variance_csc,
        contract={"cell_mask:short": MASKED, "num_dataset_genes:0": GENES}),
    Row("clipped_sum_csr", clipped_sum_csr,
        contract={"indptr:short": LISTED, "num_dataset_genes:0": GENES},
        extra={"all-rows,num_cells:+2": all_rows(clipped_sum_csr, num_cells=lambda n: n + 2),
               "all-rows,indptr:short": all_rows(clipped_sum_csr, num_cells=lambda n: n + 1,
                                                  indptr=lambda a: a[:-1].copy()),
               "all-rows,data:short": all_rows(clipped_sum_csr, num_cells=lambda n: n + 1,
                                                data=lambda a: a[:-1].copy())}),
    Row("clipped_sum_csc", clipped_sum_csc, contract={"cell_mask:short": MASKED}),
]
