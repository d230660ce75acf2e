"""Empty clusters refilled by the cells farthest from their centroids. A random start that holds
copies of one position leaves every copy but the lowest-numbered cluster empty after the first
assignment (ties go to the lower cluster number), so the seeds below are searched for starts
made of the first cells."""
import numpy as np
import pytest

from .calls import run
from .reference import random_start

A = [0, 0]
CASES = {
    # Cells 5 and 6 lie 9 and 4 from A (squared): the farther refills the lower empty cluster.
    "two empty clusters": dict(cells=[A, A, A, [10, 0], [0, 10], [0, 3], [2, 0], [10, 1]], start=5, refill=[5, 6],
                               kept_mean=A, kept_count=3),
    # Cells 4 and 5 both lie 9 from A: the lower-numbered one is taken, cell 5 stays with A.
    "tied farthest cells": dict(cells=[A, A, [10, 0], [0, 10], [0, 3], [3, 0], [10, 1]], start=4, refill=[4],
                                kept_mean=[1, 0], kept_count=3),
}


@pytest.mark.parametrize("is_mac", [False, True], ids=["serial", "parallel"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_farthest_cells_refill_the_empty_clusters(bramtel, case, is_mac):
    X = np.array(case["cells"], np.float32)
    K = case["start"]
    seed = next(s for s in range(10000) if sorted(random_start(X, K, s)) == list(range(K)))
    result = run(bramtel, X, K, seed=seed, num_bramtel_iterations=1, is_mac=is_mac, chunk_size=3)
    start = X[random_start(X, K, seed)]
    copies = np.flatnonzero((start == A).all(axis=1))
    kept, emptied = copies[0], copies[1:]
    assert len(emptied) == len(case["refill"])
    final = result.centroids_new
    for cluster, cell in zip(emptied, case["refill"]):
        np.testing.assert_array_equal(final[cluster], X[cell])
        assert result.cluster_labels[cell] == cluster and result.num_cells_per_cluster[cluster] == 1
    # The old cluster lost the moved cells: its mean is that of the cells that remain.
    np.testing.assert_array_equal(final[kept], case["kept_mean"])
    assert result.num_cells_per_cluster[kept] == case["kept_count"]
    np.testing.assert_array_equal(result.num_cells_per_cluster, np.bincount(result.cluster_labels, minlength=K))


def test_no_empty_cluster_changes_nothing(bramtel, rng):
    X = rng.normal(size=(200, 3)).astype(np.float32)
    result = run(bramtel, X, 4, num_bramtel_iterations=1)
    start = result.centroids
    labels = (((X[:, None] - start[None]) ** 2).sum(axis=2)).argmin(axis=1)
    means = np.stack([X[labels == c].mean(axis=0) for c in range(4)])
    np.testing.assert_allclose(result.centroids_new, means, rtol=1e-5, atol=1e-6)
