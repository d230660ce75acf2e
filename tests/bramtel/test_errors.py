"""Every failure of `bramtel`: argument binding, the relations checked at entry, the starts and the
relocation, with their texts and the traceback entry of the routine that raised."""
import math
import re
import traceback

import numpy as np
import pytest

from .calls import DEFAULTS, arrays

N, D, K = 30, 3, 4


def normal_cells(n=N):
    return np.random.default_rng(1).normal(size=(n, D)).astype(np.float32)


def identical_cells(n):
    return np.ones((n, D), np.float32)


def column_slice(shape, dtype=np.float32):
    return np.zeros((shape[0], shape[1] + 1), dtype)[:, :shape[1]]


def read_only(array):
    array.flags.writeable = False
    return array


# (case, X, num_clusters, argument changes, exception, message, routine that raised)
CASES = [
    ("chunk_size 0", None, K, dict(chunk_size=0), ValueError, "chunk_size must be at least 1", None),
    ("no clusters", None, 0, {}, ValueError, "num_clusters must be at least 1", None),
    ("more clusters than cells", normal_cells(1000), 1200, {}, ValueError,
     "num_clusters (1,200) is greater than the number of cells (1,000); decrease num_clusters", None),
    ("no cells", np.zeros((0, D), np.float32), K, {}, ValueError,
     "num_clusters (4) is greater than the number of cells (0); decrease num_clusters", None),
    *[(f"oversampling {value}", None, K, dict(bramtel_barbar=True, oversampling_factor=value), ValueError,
       "oversampling_factor must be greater than 0", None) for value in (0.0, -1.0, math.nan)],
    ("X columns", None, K, dict(X=np.zeros((N, D + 1), np.float32)), ValueError, "X must have shape", None),
    ("centroids_new shape", None, K, dict(centroids_new=np.zeros((K + 1, D), np.float32)), ValueError,
     "centroids_new must have shape", None),
    ("cluster_labels length", None, K, dict(cluster_labels=np.zeros(N - 1, np.uint32)), ValueError,
     "cluster_labels must have the length", None),
    ("num_cells_per_cluster length", None, K, dict(num_cells_per_cluster=np.zeros(K + 1, np.uint32)), ValueError,
     "num_cells_per_cluster must have the length", None),
    ("min_distances length", None, K, dict(min_distances=np.zeros(N + 1, np.float32)), ValueError,
     "min_distances must have the length", None),
    ("cell_norms length", None, K, dict(cell_norms=np.zeros(5, np.float32)), ValueError,
     "cell_norms must be empty or have the length", None),
    ("no dimensions", np.zeros((N, 0), np.float32), K, {}, ValueError, "centroids must have at least one column",
     None),
    *[(f"{name} padded rows", None, K, {name: column_slice(shape)}, ValueError, "Buffer not C contiguous.", None)
      for name, shape in [("X", (N, D)), ("centroids", (K, D)), ("centroids_new", (K, D))]],
    ("X float64", None, K, dict(X=np.zeros((N, D))), ValueError,
     "Buffer dtype mismatch, expected 'float' but got 'double'", None),
    ("cluster_labels int32", None, K, dict(cluster_labels=np.zeros(N, np.int32)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'int'", None),
    ("X one-dimensional", None, K, dict(X=np.zeros(N, np.float32)), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)", None),
    ("read-only centroids", None, K, dict(centroids=read_only(np.zeros((K, D), np.float32))), ValueError,
     "read-only", None),
    ("negative num_threads", None, K, dict(num_threads=-1), OverflowError,
     "can't convert negative value to unsigned int", None),
    ("seed beyond 64 bits", None, K, dict(seed=2**64), OverflowError, "int too big to convert", None),
    ("unknown keyword", None, K, dict(threads=1), TypeError, "bramtel() got an unexpected keyword argument 'threads'",
     None),
    ("identical cells, k-means||", identical_cells(N), K, dict(bramtel_barbar=True), ValueError,
     "all cells have the same principal component loadings", "bramtel_barbar_init"),
    ("one cell, k-means||", identical_cells(1), 1, dict(bramtel_barbar=True, is_mac=True), ValueError,
     "all cells have the same principal component loadings", "bramtel_barbar_init_parallel"),
    ("three distinct positions, four clusters", np.repeat(np.eye(3, D, dtype=np.float32) * 4, 20, axis=0), 4,
     dict(bramtel_barbar=True, oversampling_factor=0.01), ValueError,
     "num_clusters (4) is greater than the number of cells with distinct principal component loadings; "
     "decrease num_clusters", "bramtel_barbar_init"),
    ("ten identical cells, two clusters", identical_cells(10), 2, {}, ValueError,
     "num_clusters (2) is greater than the number of cells with distinct principal component loadings (1); "
     "decrease num_clusters", "relocate_empty_clusters"),
    ("ten identical cells, parallel route", identical_cells(10), 2, dict(is_mac=True), ValueError,
     "num_clusters (2) is greater than the number of cells with distinct principal component loadings (1); "
     "decrease num_clusters", "relocate_empty_clusters_parallel"),
    ("1,500 identical cells", identical_cells(1500), 1500, dict(num_threads=3), ValueError,
     "num_clusters (1,500) is greater than the number of cells with distinct principal component loadings (1); "
     "decrease num_clusters", "relocate_empty_clusters_parallel"),
]


@pytest.mark.parametrize("case, X, num_clusters, changes, exception, message, routine", CASES,
                         ids=[case[0] for case in CASES])
def test_errors(level, case, X, num_clusters, changes, exception, message, routine):
    args = arrays(normal_cells() if X is None else X, num_clusters)
    args.update(DEFAULTS)
    args.update(changes)
    with pytest.raises(exception, match=re.escape(message)) as raised:
        level.bramtel.bramtel(**args)
    if exception is ValueError and message.endswith(("clusters", "loadings", "than 0", "least 1")):
        assert str(raised.value) == message
    entries = [frame.name for frame in traceback.extract_tb(raised.tb)]
    assert f"{level.package}.bramtel.bramtel" in entries
    if routine:
        assert entries[-1] == f"{level.package}.bramtel.{routine}"


def test_argument_count(level):
    with pytest.raises(TypeError, match=re.escape("bramtel() takes exactly 16 positional arguments (15 given)")):
        level.bramtel.bramtel(*range(15))


def test_oversampling_is_not_read_by_the_random_start(level):
    args = arrays(normal_cells(), K)
    args.update(DEFAULTS, oversampling_factor=0.0, num_bramtel_iterations=2)
    assert level.bramtel.bramtel(**args) == 2


def test_nothing_is_written_before_a_failed_check(level):
    args = arrays(normal_cells(), K)
    before = {name: value.copy() for name, value in args.items() if isinstance(value, np.ndarray)}
    args.update(DEFAULTS, min_distances=np.zeros(N + 1, np.float32))
    with pytest.raises(ValueError):
        level.bramtel.bramtel(**args)
    for name, value in before.items():
        if name != "min_distances":
            np.testing.assert_array_equal(args[name], value)
