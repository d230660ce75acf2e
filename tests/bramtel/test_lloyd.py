"""Lloyd iterations against scikit-learn's, the outputs the neighbour search reads, and results
that must not depend on the route, the thread count or the build level."""
import threading

import numpy as np
import pytest
from sklearn.cluster import KMeans

from .calls import blobs, run
from .reference import in_order_sum, random_start, squared_norms


def sklearn_lloyd(X, start, max_iter):
    km = KMeans(len(start), init=start, n_init=1, algorithm="lloyd", tol=0, max_iter=max_iter).fit(X)
    return km.labels_, km.cluster_centers_


@pytest.mark.parametrize("barbar", [False, True], ids=["random", "barbar"])
@pytest.mark.parametrize("iterations", [3, 0], ids=["3-iterations", "converged"])
def test_against_sklearn_from_the_same_start(bramtel, barbar, iterations):
    X, truth = blobs(n=1500, d=6, centers=5)
    # A random start with a cell of every blob, so that no blob is split between two clusters
    # (whose border cells float32 rounding may place either way).
    seed = next(s for s in range(1000) if len(set(truth[random_start(X, 5, s)])) == 5)
    settings = dict(bramtel_barbar=barbar, tolerance=1e-6, seed=seed)
    # After one iteration `centroids` still holds the start.
    start = run(bramtel, X, 5, num_bramtel_iterations=1, **settings).centroids
    result = run(bramtel, X, 5, num_bramtel_iterations=iterations, **settings)
    labels, centers = sklearn_lloyd(X, start, max_iter=iterations or 300)
    if iterations:
        assert result.iterations == iterations
    np.testing.assert_array_equal(result.cluster_labels, labels)
    np.testing.assert_allclose(result.final, centers, rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("iterations, final", [(1, "centroids_new"), (2, "centroids"), (3, "centroids_new")])
def test_final_centroids_by_the_parity_of_the_count(bramtel, iterations, final):
    X, _ = blobs()
    result = run(bramtel, X, 5, num_bramtel_iterations=iterations)
    assert result.iterations == iterations
    assert result.final is getattr(result, final)
    means = np.stack([X[result.cluster_labels == c].mean(axis=0) for c in range(5)])
    # The final assignment is made against the final centroids, which are then the means of
    # their cells once the labels have settled (separated blobs settle at once).
    np.testing.assert_allclose(result.final, means, rtol=1e-5, atol=1e-5)


def test_outputs_for_the_neighbour_search(bramtel, rng):
    X = rng.normal(size=(2000, 7)).astype(np.float32)
    result = run(bramtel, X, 9, chunk_size=100)
    centroids = result.final.astype(np.float64)
    squared = ((X[:, None, :].astype(np.float64) - centroids[None]) ** 2).sum(axis=2)
    # Labels: the nearest final centroid (float32 rounding may swap near ties only).
    nearest = squared.argmin(axis=1)
    assert np.mean(result.cluster_labels == nearest) > 0.999
    own = squared[np.arange(len(X)), result.cluster_labels]
    scale = result.cell_norms + (centroids ** 2).sum(axis=1)[result.cluster_labels]
    np.testing.assert_allclose(result.min_distances + result.cell_norms, own, atol=1e-5 * scale.max())
    assert np.array_equal(result.cell_norms, squared_norms(X))  # bit for bit, in column order
    np.testing.assert_array_equal(result.num_cells_per_cluster, np.bincount(result.cluster_labels, minlength=9))


def test_without_cell_norms_the_results_are_the_same(bramtel, rng):
    X = rng.normal(size=(700, 5)).astype(np.float32)
    stored = run(bramtel, X, 6)
    for cell_norms in (None, np.zeros(0, np.float32)):
        result = run(bramtel, X, 6, store_norms=False, **({"cell_norms": None} if cell_norms is None else {}))
        for ours, theirs in zip(stored.outputs()[:-1], result.outputs()[:-1]):
            np.testing.assert_array_equal(ours, theirs)


SHAPES = {"several chunks": dict(n=1000, chunk_size=64, K=7),
          "ragged last chunk": dict(n=1001, chunk_size=100, K=7),
          "several cluster tiles": dict(n=3000, chunk_size=65536, K=10),  # tiles of 4 clusters
          "one cluster": dict(n=500, chunk_size=64, K=1)}


@pytest.mark.parametrize("barbar", [False, True], ids=["random", "barbar"])
@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_identical_for_every_thread_count_and_route(bramtel, one_blas_thread, rng, shape, barbar):
    X = rng.normal(size=(shape["n"], 6)).astype(np.float32)
    # A few iterations suffice, and keep eight threads on a busy machine quick.
    settings = dict(bramtel_barbar=barbar, chunk_size=shape["chunk_size"], tolerance=1e-6, num_bramtel_iterations=6)
    serial = run(bramtel, X, shape["K"], **settings)
    for num_threads in (1, 2, 3, 8):
        for is_mac in (False, True):
            result = run(bramtel, X, shape["K"], num_threads=num_threads, is_mac=is_mac, **settings)
            assert result.iterations == serial.iterations
            for ours, theirs in zip(serial.outputs()[1:], result.outputs()[1:]):
                np.testing.assert_array_equal(ours, theirs)
    # num_threads 0 on the is_mac route means every thread.
    result = run(bramtel, X, shape["K"], num_threads=0, is_mac=True, **settings)
    for ours, theirs in zip(serial.outputs(), result.outputs()):
        np.testing.assert_array_equal(ours, theirs)


def test_both_levels_agree(both_levels, one_blas_thread, rng):
    X = rng.normal(size=(900, 8)).astype(np.float32)
    v2, v4 = (run(level.bramtel.bramtel, X, 6, bramtel_barbar=True, num_threads=3) for level in both_levels)
    for ours, theirs in zip(v2.outputs(), v4.outputs()):
        np.testing.assert_array_equal(ours, theirs)


def test_one_cluster_is_the_mean_of_all_cells(bramtel, rng):
    X = rng.normal(size=(300, 4)).astype(np.float32)
    result = run(bramtel, X, 1, chunk_size=1000)
    assert result.iterations <= 3
    assert not result.cluster_labels.any() and result.num_cells_per_cluster[0] == 300
    expected = np.float32(1.0 / 300) * in_order_sum_rows(X)
    np.testing.assert_array_equal(result.final[0], expected)


def in_order_sum_rows(X):
    return np.array([in_order_sum(X[:, k]) for k in range(X.shape[1])], np.float32)


def test_objective_test_and_iteration_limit(bramtel, rng):
    X = rng.normal(size=(400, 3)).astype(np.float32)
    # A negative tolerance never ends the loop: the limit alone does.
    assert run(bramtel, X, 8, tolerance=-1.0, num_bramtel_iterations=7).iterations == 7
    # Without a limit a loose tolerance stops at the second iteration already.
    assert run(bramtel, X, 8, tolerance=0.9).iterations == 2


def run_with_deadline(call, seconds=60):
    """call() on a worker thread (the parallel route releases the lock); fails on a hang."""
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(call()), daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), "the call did not end"
    return outcome[0]


@pytest.mark.parametrize("num_clusters", [8, 400], ids=["some-clusters", "every-cell-a-centroid"])
def test_without_a_limit_a_zero_tolerance_ends_when_the_objective_stops_falling(bramtel, rng, num_clusters):
    X = rng.normal(size=(400, 3)).astype(np.float32)
    result = run_with_deadline(lambda: run(bramtel, X, num_clusters, tolerance=0.0, is_mac=True))
    assert result.iterations >= 2
    np.testing.assert_array_equal(result.num_cells_per_cluster,
                                  np.bincount(result.cluster_labels, minlength=num_clusters))
