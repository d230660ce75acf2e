"""The six non-zero-count functions against SciPy's indicator products, on every thread path."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from .conftest import SENTINEL, THREADS, filled
from .group_oracle import (INDEX_TYPES, VALUE_TYPES, counts_matrix, group_counts, group_lists, group_map,
                           group_totals, lists_indicator, map_indicator)

INDEX = [pytest.param(i, id=np.dtype(i).name) for i in INDEX_TYPES]
TYPES = [pytest.param(v, i, id=f"{np.dtype(v)}-{np.dtype(i)}") for v in VALUE_TYPES for i in INDEX_TYPES]
N_CELLS, N_GENES = 80, 19
# 3 groups: 1 thread serial, 2 and 3 the group path, 8 the split path, 0 the group path on all.
# 7 groups: 8 threads split the groups' cells, the rest as above.
GROUP_COUNTS = [3, 7]


def subset_csr(rng, n_genes, n_columns):
    """A CSR GeneSubsetMap (gene -> output column, -1 left out) and its genes x columns matrix."""
    gene_map = rng.integers(0, n_columns, n_genes).astype(np.int32)
    gene_map[rng.random(n_genes) < 0.3] = -1
    M = np.zeros((n_genes, n_columns), np.int64)
    kept = np.flatnonzero(gene_map >= 0)
    M[kept, gene_map[kept]] = 1
    return gene_map, M


def subset_csc(rng, n_genes, n_columns):
    """A CSC GeneSubsetMap (output column -> gene), naming one gene twice."""
    gene_map = rng.integers(0, n_genes, n_columns).astype(np.uint32)
    gene_map[-1] = gene_map[0]
    return gene_map


class CsrCase:
    def __init__(self, rng, n_groups, value_type=np.float32, index_type=np.int32):
        self.X = counts_matrix(rng, N_CELLS, N_GENES, 0.25, value_type, index_type, edges=False)
        self.cells, self.ends = group_lists(rng, N_CELLS, n_groups, max_size=30)
        G = lists_indicator(self.cells, self.ends, N_CELLS)
        self.counts, self.totals = group_counts(G, self.X), group_totals(G, self.X)
        self.n_groups = n_groups

    def outputs(self, n_columns):
        shape = (self.n_groups + 2, n_columns)
        return filled(shape, np.uint32), filled(shape, np.float64, -1.0)

    def untouched_beyond_groups(self, *outputs):
        for out, value in zip(outputs, (SENTINEL, -1.0)):
            assert (out[self.n_groups:] == value).all()


@pytest.mark.parametrize("n_groups", GROUP_COUNTS)
@pytest.mark.parametrize("index_type", INDEX)
def test_getnnz_csr(tessaly, rng, index_type, n_groups):
    case = CsrCase(rng, n_groups, index_type=index_type)
    X = case.X
    for threads in THREADS:
        nnz, _ = case.outputs(N_GENES)
        tessaly.groupby_getnnz_csr(X.indices, X.indptr, case.cells, case.ends, nnz, threads)
        np.testing.assert_array_equal(nnz[:n_groups], case.counts, err_msg=f"{threads} threads")
        case.untouched_beyond_groups(nnz)


@pytest.mark.parametrize("n_groups", GROUP_COUNTS)
@pytest.mark.parametrize("index_type", INDEX)
def test_getnnz_csr_for_gene_subset(tessaly, rng, index_type, n_groups):
    case = CsrCase(rng, n_groups, index_type=index_type)
    gene_map, M = subset_csr(rng, N_GENES, 5)
    for threads in THREADS:
        nnz, _ = case.outputs(5)
        tessaly.groupby_getnnz_csr_for_gene_subset(case.X.indices, case.X.indptr, case.cells, case.ends, gene_map,
                                                   nnz, threads)
        np.testing.assert_array_equal(nnz[:n_groups], case.counts @ M, err_msg=f"{threads} threads")
        case.untouched_beyond_groups(nnz)


@pytest.mark.parametrize("n_groups", GROUP_COUNTS)
@pytest.mark.parametrize("value_type, index_type", TYPES)
def test_getnnz_and_total_csr_for_gene_subset(tessaly, rng, value_type, index_type, n_groups):
    """Whole-number values: totals are exact, so every path gives the oracle's sums."""
    case = CsrCase(rng, n_groups, value_type, index_type)
    gene_map, M = subset_csr(rng, N_GENES, 6)
    for threads in THREADS:
        nnz, total = case.outputs(6)
        tessaly.groupby_getnnz_and_total_csr_for_gene_subset(case.X.data, case.X.indices, case.X.indptr, case.cells,
                                                             case.ends, gene_map, nnz, total, threads)
        np.testing.assert_array_equal(nnz[:n_groups], case.counts @ M, err_msg=f"{threads} threads")
        np.testing.assert_array_equal(total[:n_groups], case.totals @ M, err_msg=f"{threads} threads")
        case.untouched_beyond_groups(nnz, total)


class CscCase:
    def __init__(self, rng, missing, value_type=np.float32, index_type=np.int32, n_groups=5):
        self.X = counts_matrix(rng, N_CELLS, N_GENES, 0.25, value_type, index_type, edges=False)
        self.csc = self.X.csc()
        self.groups = group_map(rng, N_CELLS, n_groups, missing)
        # One row no cell maps to: the outputs are zeroed completely.
        G = map_indicator(self.groups, n_groups + 1)
        self.counts, self.totals = group_counts(G, self.X), group_totals(G, self.X)
        self.rows = n_groups + 1


MISSING = [pytest.param(False, id="complete"), pytest.param(True, id="has_missing")]


@pytest.mark.parametrize("missing", MISSING)
@pytest.mark.parametrize("index_type", INDEX)
def test_getnnz_csc(tessaly, rng, index_type, missing):
    case = CscCase(rng, missing, index_type=index_type)
    _, indices, indptr = case.csc
    for threads in THREADS:
        nnz = filled((case.rows, N_GENES), np.uint32)
        tessaly.groupby_getnnz_csc(indices, indptr, case.groups, missing, nnz, threads)
        np.testing.assert_array_equal(nnz, case.counts, err_msg=f"{threads} threads")


@pytest.mark.parametrize("missing", MISSING)
@pytest.mark.parametrize("index_type", INDEX)
def test_getnnz_csc_for_gene_subset(tessaly, rng, index_type, missing):
    case = CscCase(rng, missing, index_type=index_type)
    _, indices, indptr = case.csc
    gene_map = subset_csc(rng, N_GENES, 7)
    for threads in THREADS:
        nnz = filled((case.rows, 7), np.uint32)
        tessaly.groupby_getnnz_csc_for_gene_subset(indices, indptr, case.groups, gene_map, missing, nnz, threads)
        np.testing.assert_array_equal(nnz, case.counts[:, gene_map], err_msg=f"{threads} threads")


@pytest.mark.parametrize("missing", MISSING)
@pytest.mark.parametrize("value_type, index_type", TYPES)
def test_getnnz_and_total_csc_for_gene_subset(tessaly, rng, value_type, index_type, missing):
    case = CscCase(rng, missing, value_type, index_type)
    gene_map = subset_csc(rng, N_GENES, 7)
    for threads in THREADS:
        nnz, total = filled((case.rows, 7), np.uint32), filled((case.rows, 7), np.float64, -1.0)
        tessaly.groupby_getnnz_and_total_csc_for_gene_subset(*case.csc, case.groups, gene_map, missing, nnz, total,
                                                             threads)
        np.testing.assert_array_equal(nnz, case.counts[:, gene_map], err_msg=f"{threads} threads")
        np.testing.assert_array_equal(total, case.totals[:, gene_map], err_msg=f"{threads} threads")


def test_explicit_zero_and_nan_totals_by_hand(tessaly):
    """One cell with an explicit zero and a NaN: both count, the total is NaN / 0."""
    data = np.array([0.0, np.nan, 4.0], np.float32)
    indices, indptr = np.array([0, 1, 1], np.int32), np.array([0, 2, 3], np.int32)
    cells, ends = np.array([0, 1], np.uint32), np.array([1, 2], np.uint32)
    for threads in (1, 2, 8):
        nnz, total = np.zeros((2, 2), np.uint32), np.zeros((2, 2))
        tessaly.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, cells, ends,
                                                             np.array([0, 1], np.int32), nnz, total, threads)
        np.testing.assert_array_equal(nnz, [[1, 1], [0, 1]])
        np.testing.assert_array_equal(total, [[0.0, np.nan], [0.0, 4.0]])


@pytest.mark.parametrize("n_groups", [0, 3])
def test_split_path_without_columns_raises(tessaly, n_groups):
    indices, indptr = np.zeros(0, np.int32), np.zeros(5, np.int32)
    cells, ends = np.zeros(0, np.uint32), np.zeros(n_groups, np.uint32)
    nnz = np.zeros((n_groups, 0), np.uint32)
    with pytest.raises(ValueError, match="no columns"):
        tessaly.groupby_getnnz_csr(indices, indptr, cells, ends, nnz, 8)
    tessaly.groupby_getnnz_csr(indices, indptr, cells, ends, nnz, 1)  # serial: nothing to fill


def test_split_path_parts_follow_the_team(tessaly):
    """2^32 - 1 threads split each group over the capped team: the counts of one thread, at the
    cost of 1024 scratch rows rather than 2^32 - 1."""
    X = counts_matrix(np.random.default_rng(0), 10, 50, 0.3, np.float32, np.int32, edges=False)
    groups = (np.arange(10, dtype=np.uint32), np.array([4, 10], np.uint32))
    expected, nnz = filled((2, 50), np.uint32), filled((2, 50), np.uint32)
    tessaly.groupby_getnnz_csr(X.indices, X.indptr, *groups, expected, 1)
    tessaly.groupby_getnnz_csr(X.indices, X.indptr, *groups, nnz, 2**32 - 1)
    np.testing.assert_array_equal(nnz, expected)


THREAD_LIMIT_SCRIPT = """
import json, sys
import numpy as np
from velto.{level} import tessaly
args = [np.array(a, dtype=d) for a, d in json.loads(sys.stdin.read())]
data, indices, indptr, cells, ends, gene_map = args
out = {{}}
for threads in (8, 2, 0):
    nnz, total = np.zeros((3, 4), np.uint32), np.zeros((3, 4))
    tessaly.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, cells, ends, gene_map, nnz, total,
                                                         threads)
    out[threads] = [nnz.tolist(), total.tolist()]
print(json.dumps(out))
"""


@pytest.mark.no_sanitizer
def test_csr_paths_under_thread_limit(tessaly, level, rng):
    """OMP_THREAD_LIMIT=2 grants 2 of 8 threads: the split path still fills every scratch row."""
    case = CsrCase(rng, 3)
    gene_map, M = subset_csr(rng, N_GENES, 4)
    X = case.X
    args = [(a.tolist(), a.dtype.str) for a in (X.data, X.indices, X.indptr, case.cells, case.ends, gene_map)]
    env = dict(os.environ, OMP_THREAD_LIMIT="2")
    run = subprocess.run([sys.executable, "-c", THREAD_LIMIT_SCRIPT.format(level=level.name)], env=env,
                         input=json.dumps(args), capture_output=True, text=True, check=True)
    for threads, (nnz, total) in json.loads(run.stdout).items():
        np.testing.assert_array_equal(nnz, case.counts @ M, err_msg=f"{threads} threads")
        np.testing.assert_array_equal(total, case.totals @ M, err_msg=f"{threads} threads")


@pytest.mark.parametrize("function", ["csr", "csc"])
def test_counts_equal_on_both_levels(both_levels, rng, function):
    X = counts_matrix(rng, 400, 50, 0.2, np.float64, np.int32)
    X.data[::3] += 0.25  # fractional totals: the same order of additions on both levels
    outputs = []
    for level in both_levels:
        nnz, total = np.zeros((4, 50), np.uint32), np.zeros((4, 50))
        if function == "csr":
            cells, ends = group_lists(np.random.default_rng(3), 400, 4, max_size=150)
            level.tessaly.groupby_getnnz_and_total_csr_for_gene_subset(
                X.data, X.indices, X.indptr, cells, ends, np.arange(50, dtype=np.int32), nnz, total, 8)
        else:
            groups = group_map(np.random.default_rng(3), 400, 4, True)
            level.tessaly.groupby_getnnz_and_total_csc_for_gene_subset(
                *X.csc(), groups, np.arange(50, dtype=np.uint32), True, nnz, total, 3)
        outputs.append((nnz, total))
    for a, b in zip(*outputs):
        np.testing.assert_array_equal(a, b)


def test_concurrent_calls_from_python_threads(tessaly, rng):
    """Calls that release the lock, from several Python threads at once, each with its own
    outputs: every one gets the serial answer."""
    from concurrent.futures import ThreadPoolExecutor
    case = CsrCase(rng, 3)
    X = case.X

    def count(threads):
        nnz = np.zeros((3, N_GENES), np.uint32)
        tessaly.groupby_getnnz_csr(X.indices, X.indptr, case.cells, case.ends, nnz, threads)
        return nnz

    with ThreadPoolExecutor(4) as pool:
        for nnz in pool.map(count, [2, 8, 3, 0] * 3):
            np.testing.assert_array_equal(nnz, case.counts)
