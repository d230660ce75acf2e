"""groupby_sum_csr / groupby_sum_csc against SciPy's indicator products."""

import numpy as np
import pytest

from .conftest import SENTINEL, THREADS, filled
from .group_oracle import (INDEX_TYPES, VALUE_TYPES, counts_matrix, group_lists, group_map, group_sums,
                           lists_indicator, map_indicator)

TYPES = [pytest.param(v, i, id=f"{np.dtype(v)}-{np.dtype(i)}") for v in VALUE_TYPES for i in INDEX_TYPES]
N_CELLS, N_GENES, N_GROUPS = 60, 23, 7


@pytest.mark.parametrize("value_type, index_type", TYPES)
def test_sum_csr(tessaly, rng, value_type, index_type):
    X = counts_matrix(rng, N_CELLS, N_GENES, 0.3, value_type, index_type)
    cells, ends = group_lists(rng, N_CELLS, N_GROUPS)
    expected = group_sums(lists_indicator(cells, ends, N_CELLS), X)
    for threads in THREADS:
        result = filled((N_GROUPS + 2, N_GENES), np.uint32)
        tessaly.groupby_sum_csr(X.data, X.indices, X.indptr, cells, ends, result, threads)
        np.testing.assert_array_equal(result[:N_GROUPS], expected, err_msg=f"{threads} threads")
        assert (result[N_GROUPS:] == SENTINEL).all(), "rows beyond the groups are not touched"


@pytest.mark.parametrize("missing", [False, True], ids=["complete", "has_missing"])
@pytest.mark.parametrize("value_type, index_type", TYPES)
def test_sum_csc(tessaly, rng, value_type, index_type, missing):
    X = counts_matrix(rng, N_CELLS, N_GENES, 0.3, value_type, index_type)
    groups = group_map(rng, N_CELLS, N_GROUPS, missing)
    data, indices, indptr = X.csc()
    # Two rows no cell maps to: the whole output is zeroed first.
    expected = group_sums(map_indicator(groups, N_GROUPS + 2), X)
    for threads in THREADS:
        result = filled((N_GROUPS + 2, N_GENES), np.uint32)
        tessaly.groupby_sum_csc(data, indices, indptr, groups, missing, result, threads)
        np.testing.assert_array_equal(result, expected, err_msg=f"{threads} threads")


@pytest.mark.parametrize("dtype, values, expected", [
    (np.float32, [2.9], 2),
    (np.float32, [-2.9], 2**32 - 2),
    (np.float64, [2.9, -2.9, np.nan, 5.0], 5),
    (np.float32, [np.inf, -np.inf, 3e38, 7.5], 7),
    (np.int32, [-1], 2**32 - 1),
    (np.uint32, [2**31, 2**31], 0),
    (np.uint64, [2**32 + 3, 2**63], 3),
])
def test_sum_conversions_by_hand(tessaly, dtype, values, expected):
    """One gene, one cell per value, one group holding them all: the one cell of the result."""
    n = len(values)
    data = np.array(values, dtype)
    indices, indptr = np.zeros(n, np.int32), np.arange(n + 1, dtype=np.int32)
    result = filled((1, 1), np.uint32)
    tessaly.groupby_sum_csr(data, indices, indptr, np.arange(n, dtype=np.uint32), np.array([n], np.uint32),
                            result, 1)
    assert result[0, 0] == expected
    csc = filled((1, 1), np.uint32)
    tessaly.groupby_sum_csc(data, np.arange(n, dtype=np.int32), np.array([0, n], np.int32),
                            np.zeros(n, np.int32), False, csc, 1)
    assert csc[0, 0] == expected


def test_sum_csr_without_groups_writes_nothing(tessaly):
    result = filled((2, 3), np.uint32)
    tessaly.groupby_sum_csr(np.ones(1, np.float32), np.zeros(1, np.int32), np.array([0, 1], np.int32),
                            np.zeros(0, np.uint32), np.zeros(0, np.uint32), result, 4)
    assert (result == SENTINEL).all()


def test_sum_csc_skips_missing_cells(tessaly):
    """Cell 1 maps to -1: with has_missing its entries add nothing."""
    data = np.array([1, 10, 100], np.int64)
    indices = np.array([0, 1, 2], np.int64)
    indptr = np.array([0, 3], np.int64)
    result = filled((2, 1), np.uint32)
    tessaly.groupby_sum_csc(data, indices, indptr, np.array([0, -1, 1], np.int32), True, result, 1)
    np.testing.assert_array_equal(result[:, 0], [1, 100])


@pytest.mark.parametrize("function", ["csr", "csc"])
def test_sums_equal_on_both_levels(both_levels, rng, function):
    X = counts_matrix(rng, 300, 40, 0.2, np.float32, np.int64)
    results = []
    for level in both_levels:
        result = np.zeros((N_GROUPS, 40), np.uint32)
        if function == "csr":
            cells, ends = group_lists(np.random.default_rng(1), 300, N_GROUPS, max_size=80)
            level.tessaly.groupby_sum_csr(X.data, X.indices, X.indptr, cells, ends, result, 3)
        else:
            groups = group_map(np.random.default_rng(1), 300, N_GROUPS, True)
            level.tessaly.groupby_sum_csc(*X.csc(), groups, True, result, 3)
        results.append(result)
    np.testing.assert_array_equal(*results)
