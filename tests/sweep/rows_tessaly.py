"""Sweep rows of tessaly (see README.md): 3 cells by 4 genes, as CSR with the groups {2, 0} and
{1}, and as CSC with cells 0 and 2 in group 0 and cell 1 in group 1; 2 cell types by 3 genes
for the marker statistics."""

import numpy as np

from tests.sweep.table import Row

I32, U8, U32, F32 = np.int32, np.uint8, np.uint32, np.float32
LISTED = "listed cells at or above len(indptr) - 1 are the caller's (a pass over group_indices would find them)"
GENES = "genes at or above the output's columns are the caller's (a pass over indices would find them)"
MAPPED = "genes at or above len(gene_map) are the caller's (a pass over indices would find them)"
CELLS = "cells at or above len(group_map) are the caller's (a pass over indices would find them)"
GROUPS = "group numbers at or above the output's rows are the caller's (a pass over group_map would find them)"
COLUMNS = "gene_map entries at or above the output's columns are the caller's (a pass over gene_map would find them)"
SOURCES = "gene_map entries at or above len(indptr) - 1 are the caller's (a pass over gene_map would find them)"


def csr(values=True):
    call = dict(data=np.array([1, 2, 3, 4], F32), indices=np.array([0, 3, 1, 2], I32),
                indptr=np.array([0, 2, 3, 4], I32), group_indices=np.array([2, 0, 1], U32),
                group_ends=np.array([2, 3], U32))
    if not values:
        del call["data"]
    return call


def csc(values=True):
    call = dict(data=np.array([1, 3, 4, 2], F32), indices=np.array([0, 1, 2, 0], I32),
                indptr=np.array([0, 1, 2, 3, 4], I32), group_map=np.array([0, 1, 0], I32))
    if not values:
        del call["data"]
    return call


def table(columns=4, dtype=U32):
    return np.zeros((2, columns), dtype)


def sum_csr():
    return dict(**csr(), result=table(), num_threads=2)


def sum_csc():
    return dict(**csc(), has_missing=False, result=table(), num_threads=2)


def getnnz_csr():
    return dict(**csr(False), nnz=table(), num_threads=2)


def getnnz_csr_subset():
    return dict(**csr(False), gene_map=np.array([0, 1, -1, 1], I32), nnz=table(2), num_threads=2)


def getnnz_total_csr_subset():
    return dict(**csr(), gene_map=np.array([0, 1, -1, 1], I32), nnz=table(2), total=table(2, np.float64),
                num_threads=2)


def getnnz_csc():
    return dict(**csc(False), has_missing=False, nnz=table(), num_threads=2)


def getnnz_csc_subset():
    return dict(**csc(False), gene_map=np.array([3, 0], U32), has_missing=False, nnz=table(2), num_threads=2)


def getnnz_total_csc_subset():
    return dict(**csc(), gene_map=np.array([3, 0], U32), has_missing=False, nnz=table(2),
                total=table(2, np.float64), num_threads=2)


def markers(fold=True, candidates=True):
    call = dict(detection_count=np.array([[1, 2, 0], [0, 3, 4]], U32), total_detection_count=np.array([1, 5, 4], U32),
                num_cells_per_cell_type=np.array([4, 6], U32), total_num_cells=10)
    if candidates:
        call.update(min_detection_rate=0.1, min_fold_change=1.0)
    call["detection_rate"] = np.zeros((2, 3), F32)
    if fold:
        call["fold_change"] = np.zeros((2, 3), F32)
    if candidates:
        call["is_pareto"] = np.zeros((2, 3), U8)
    return dict(call, num_threads=2)


def pareto():
    return dict(detection_rate=np.array([[0.5, 0.6, 0.1], [0.2, 0.2, 0.9]], F32),
                fold_change=np.array([[2, 1, 3], [1, 1, 4]], F32), is_pareto=np.ones((2, 3), U8), num_threads=2)


ROWS = [
    Row("groupby_sum_csr", sum_csr, contract={"indptr:short": LISTED, "result:narrow": GENES}),
    Row("groupby_sum_csc", sum_csc, contract={"group_map:short": CELLS, "group_map:empty": CELLS, "result:short": GROUPS, "result:empty": GROUPS}),
    Row("groupby_getnnz_csr", getnnz_csr, contract={"indptr:short": LISTED, "nnz:narrow": GENES}),
    Row("groupby_getnnz_csr_for_gene_subset", getnnz_csr_subset,
        contract={"indptr:short": LISTED, "gene_map:short": MAPPED, "gene_map:empty": MAPPED, "nnz:narrow": COLUMNS}),
    Row("groupby_getnnz_and_total_csr_for_gene_subset", getnnz_total_csr_subset,
        contract={"indptr:short": LISTED, "gene_map:short": MAPPED, "gene_map:empty": MAPPED, "nnz:narrow": COLUMNS}),
    Row("groupby_getnnz_csc", getnnz_csc, contract={"group_map:short": CELLS, "group_map:empty": CELLS, "nnz:short": GROUPS, "nnz:empty": GROUPS}),
    Row("groupby_getnnz_csc_for_gene_subset", getnnz_csc_subset,
        contract={"group_map:short": CELLS, "group_map:empty": CELLS, "nnz:short": GROUPS, "nnz:empty": GROUPS, "indptr:short": SOURCES}),
    Row("groupby_getnnz_and_total_csc_for_gene_subset", getnnz_total_csc_subset,
        contract={"group_map:short": CELLS, "group_map:empty": CELLS, "nnz:short": GROUPS, "nnz:empty": GROUPS, "indptr:short": SOURCES}),
    Row("get_detection_rate", lambda: markers(False, False)),
    Row("get_detection_rate_and_fold_change", lambda: markers(True, False)),
    Row("get_detection_rate_and_fold_change_and_pareto_candidates", markers),
    Row("pareto_front", pareto),
]
