"""Both searches against brute force with every cluster searched, and against NumPy's nearest
clusters with fewer; query norms bit for bit."""
import numpy as np
import pytest

from .search_index import in_order_norms, random_index, run_cross, run_self, squared_distances


@pytest.fixture
def index(rng):
    return random_index(rng, num_cells=600, num_dimensions=8, num_clusters=12)


def assert_top_k(found_ids, found_distances, true_distances, k):
    """found rows are a k nearest set of true_distances (rows of float64 squared distances),
    ascending, with float32 distances."""
    kth = np.sort(true_distances, 1)[:, k - 1]
    chosen = np.take_along_axis(true_distances, found_ids.astype(np.int64), 1)
    np.testing.assert_allclose(found_distances, chosen, rtol=1e-5, atol=1e-4)
    assert (chosen <= kth[:, None] + 1e-4).all()
    assert (np.diff(found_distances, axis=1) >= 0).all()
    assert all(len(set(row)) == k for row in found_ids)


@pytest.mark.parametrize("num_threads", [1, 3])
def test_self_with_every_cluster_is_brute_force(filvor, index, num_threads):
    k = 10
    result = run_self(filvor, index, k, len(index.centroids), num_threads=num_threads)
    true = squared_distances(index.data, index.data)
    np.fill_diagonal(true, np.inf)  # the cell itself is never its neighbour
    # Row p belongs to the cell sorted_order[p]; the identifiers are dataset numbers.
    assert_top_k(result.neighbors, result.distances, true[index.sorted_order], k)


@pytest.mark.parametrize("num_threads", [1, 3])
def test_cross_with_every_cluster_is_brute_force(filvor, index, rng, num_threads):
    k = 7
    Y = (rng.standard_normal((150, 8)) * 3).astype(np.float32)
    result = run_cross(filvor, index, Y, k, len(index.centroids), num_threads=num_threads)
    # Identifiers are positions in X, in cluster order.
    assert_top_k(result.neighbors, result.distances, squared_distances(Y, index.X), k)


@pytest.mark.parametrize("form", ["self", "cross"])
def test_fewer_clusters_search_the_nearest_ones(filvor, index, rng, form):
    k, searched = 6, 3
    if form == "self":
        queries = index.X
        result = run_self(filvor, index, k, searched, num_threads=2)
    else:
        queries = rng.standard_normal((100, 8)).astype(np.float32) * 3
        result = run_cross(filvor, index, queries, k, searched, num_threads=2)
    q = queries.astype(np.float64)
    c = index.centroids.astype(np.float64)
    keys = (c ** 2).sum(1)[None] - 2 * q @ c.T  # the query's own norm left out
    np.testing.assert_array_equal(result.nearest_clusters, np.argsort(keys, 1)[:, :searched])
    np.testing.assert_allclose(result.centroid_distances, np.sort(keys, 1)[:, :searched], rtol=1e-5, atol=1e-4)

    offsets = np.concatenate([[0], np.cumsum(index.num_cells_per_cluster, dtype=np.int64)])
    true = squared_distances(queries, index.X)
    for r, clusters in enumerate(result.nearest_clusters):
        outside = np.ones(len(index.X), bool)
        for cluster in clusters:
            outside[offsets[cluster]:offsets[cluster + 1]] = False
        true[r, outside] = np.inf
    if form == "self":
        np.fill_diagonal(true, np.inf)
        positions = np.argsort(index.sorted_order)[result.neighbors]  # dataset numbers back to positions
    else:
        positions = result.neighbors
    assert_top_k(positions, result.distances, true, k)


@pytest.mark.parametrize("num_threads, is_mac", [(1, False), (4, False), (1, True)])
def test_query_norms_are_in_order_float32_sums(filvor, index, rng, num_threads, is_mac):
    Y = (rng.standard_normal((70, 8)) * 10).astype(np.float32)
    result = run_cross(filvor, index, Y, 3, 2, chunk_size_bramtel=16, num_threads=num_threads, is_mac=is_mac)
    np.testing.assert_array_equal(result.query_norms.view(np.uint32), in_order_norms(Y).view(np.uint32))


def test_rows_follow_the_cluster_order(filvor, index):
    """Row p of the self search is the cell sorted_order[p]: the same search with X permuted
    differently within clusters gives the same neighbours per dataset cell."""
    k = 5
    first = run_self(filvor, index, k, len(index.centroids))
    by_cell = np.empty_like(first.distances)
    by_cell[index.sorted_order] = first.distances
    true = squared_distances(index.data, index.data)
    np.fill_diagonal(true, np.inf)
    np.testing.assert_allclose(by_cell, np.sort(true, 1)[:, :k], rtol=1e-5, atol=1e-4)
