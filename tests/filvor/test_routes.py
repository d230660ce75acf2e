"""The same bits on every route, thread count and level; the edge cases of empty inputs and of
keys that never enter a heap."""
import numpy as np
import pytest

from .search_index import FLT_MAX, NO_CLUSTER, make_index, outputs, random_index, run_cross, run_self, self_args

ROUTES = [dict(num_threads=t, is_mac=m) for t in (0, 1, 2, 3, 8) for m in (False, True)]


@pytest.fixture
def index(rng):
    return random_index(rng, num_cells=500, num_dimensions=6, num_clusters=10)


def assert_same(a, b):
    for x, y in zip(a.arrays(), b.arrays()):
        np.testing.assert_array_equal(x.view(np.uint32), y.view(np.uint32))


@pytest.mark.parametrize("route", ROUTES, ids=[f"{r['num_threads']}-{'mac' if r['is_mac'] else 'plain'}" for r in ROUTES])
def test_every_route_gives_the_serial_bits(filvor, index, rng, route):
    Y = rng.standard_normal((230, 6)).astype(np.float32) * 3
    chunks = dict(chunk_size_bramtel=16, chunk_size_search=12)
    assert_same(run_self(filvor, index, 8, 4, **chunks, **route), run_self(filvor, index, 8, 4, **chunks))
    assert_same(run_cross(filvor, index, Y, 8, 4, **chunks, **route), run_cross(filvor, index, Y, 8, 4, **chunks))


def test_both_levels_give_the_same_bits(both_levels, index, rng):
    v2, v4 = (level.filvor for level in both_levels)
    Y = rng.standard_normal((100, 6)).astype(np.float32)
    assert_same(run_self(v2, index, 6, 3, num_threads=3), run_self(v4, index, 6, 3, num_threads=3))
    assert_same(run_cross(v2, index, Y, 6, 3), run_cross(v4, index, Y, 6, 3))


def test_concurrent_calls_from_python_threads(filvor, index):
    from concurrent.futures import ThreadPoolExecutor
    expected = run_self(filvor, index, 5, 3)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda t: run_self(filvor, index, 5, 3, num_threads=t), [1, 2, 3, 2, 1, 3]))
    for result in results:
        assert_same(result, expected)


@pytest.mark.parametrize("is_mac", [False, True])
def test_no_cells_touch_nothing(filvor, rng, is_mac):
    centroids = rng.standard_normal((3, 4)).astype(np.float32)
    empty = make_index(np.zeros((0, 4), np.float32), centroids, np.zeros(0, np.int64))
    result = outputs(0, 2, 2)
    assert filvor.filvor_self(**self_args(empty, result, 2, 2, is_mac=is_mac, num_threads=4)) is None
    full = random_index(rng, 30, 4, 3)
    assert run_cross(filvor, full, np.zeros((0, 4), np.float32), 2, 2, is_mac=is_mac).neighbors.shape == (0, 2)


@pytest.mark.parametrize("route", [dict(num_threads=1), dict(num_threads=2, is_mac=True)])
def test_every_cluster_empty_in_a_cross_search_is_refused(filvor, rng, route):
    index = random_index(rng, 20, 3, 2)
    index.num_cells_per_cluster[:] = 0
    Y = rng.standard_normal((5, 3)).astype(np.float32)
    with pytest.raises(ValueError, match="^every cluster in num_cells_per_cluster is empty$"):
        run_cross(filvor, index, Y, 2, 2, **route)


@pytest.mark.parametrize("route", [dict(num_threads=1), dict(num_threads=3), dict(num_threads=1, is_mac=True)])
def test_clusters_whose_keys_overflow_are_never_searched(filvor, rng, route):
    """A centroid whose squared norm overflows has an infinite key for every query, so it never
    enters a heap: its slot keeps the marker no cluster has, the largest float32 as its key,
    and its cells are not searched (whatever the caller's array held before)."""
    data = rng.standard_normal((40, 3)).astype(np.float32)
    labels = np.arange(40) % 3
    centroids = np.array([[0, 0, 0], [1, 1, 1], [3e19, 3e19, 3e19]], np.float32)
    index = make_index(data, centroids, labels)
    result = outputs(40, 4, 3)
    result.nearest_clusters[:] = 1 << 30
    filvor.filvor_self(**self_args(index, result, 4, 3, chunk_size_bramtel=8, chunk_size_search=8, **route))
    assert (result.nearest_clusters[:, 2] == NO_CLUSTER).all()
    assert (result.centroid_distances[:, 2] == FLT_MAX).all()
    assert set(result.nearest_clusters[:, :2].ravel()) == {0, 1}
    assert not np.isin(result.neighbors, np.flatnonzero(labels == 2)).any()


def test_nan_keys_stay_inside_the_outputs(filvor, rng):
    """NaN keys pass the root test and enter the heaps; the identifiers stay cluster numbers and
    every route gives the same bits."""
    index = random_index(rng, 60, 3, 4)
    index.centroids[1, 0] = np.nan
    serial = run_self(filvor, index, 5, 3, chunk_size_bramtel=8, chunk_size_search=8)
    assert (serial.nearest_clusters < 4).all()
    assert_same(serial, run_self(filvor, index, 5, 3, chunk_size_bramtel=8, chunk_size_search=8, num_threads=3))


def test_a_query_outside_its_own_cluster_excludes_nothing(filvor):
    """Cell 0 sits in cluster 1 but nearest to centroid 0: searching one cluster it finds the
    cells of cluster 0 only, among them its twin at distance 0."""
    data = np.array([[0, 0], [0, 0], [1, 0], [5, 5], [6, 5]], np.float32)
    labels = np.array([1, 0, 0, 1, 1])
    centroids = np.array([[0, 0], [5, 5]], np.float32)
    index = make_index(data, centroids, labels)
    result = run_self(filvor, index, 2, 1)
    row = result.neighbors[list(index.sorted_order).index(0)]
    np.testing.assert_array_equal(row, [1, 2])


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("route", [dict(num_threads=1), dict(num_threads=1, is_mac=True)], ids=["serial", "team"])
def test_scratch_that_cannot_be_allocated_raises_memory_error(filvor, route):
    """One cluster of 300,000 cells searched in one block: its distances would take 360 GB."""
    cells = 300_000
    data = np.arange(cells, dtype=np.float32)[:, None]
    index = make_index(data, np.zeros((1, 1), np.float32), np.zeros(cells, np.int64))
    result = outputs(cells, 1, 1)
    with pytest.raises(MemoryError):
        filvor.filvor_self(**self_args(index, result, 1, 1, chunk_size_bramtel=cells, chunk_size_search=cells,
                                       **route))


def test_blas_keeps_its_thread_count(filvor, index):
    """The searches hold SciPy's OpenBLAS at one thread while they run and give it back."""
    from threadpoolctl import threadpool_info

    def blas_threads():
        return sorted((pool["filepath"], pool["num_threads"]) for pool in threadpool_info()
                      if pool["internal_api"] == "openblas")

    before = blas_threads()
    run_self(filvor, index, 4, 2)
    run_self(filvor, index, 4, 2, num_threads=3)
    assert blas_threads() == before
