"""The graph against SciPy's A A^T, the worked examples, the map layout and every route."""
import numpy as np
import pytest

from ..tarvel.interrupts import interrupt_during
from .graph_oracle import random_neighbors, snn_graph

THIRD = np.float32(1) / np.float32(3)


def run(yarrok, neighbors, min_shared, map=None, num_rows=None, num_threads=1, key="knn"):
    rows = len(neighbors) if num_rows is None else num_rows
    indptr = np.full(rows + 1, -5, np.int64)
    indices, data = yarrok.yarrok(neighbors, map, indptr, min_shared, key, num_threads)
    assert indices.dtype == np.uint32 and data.dtype == np.float32
    return indptr, indices, data


EXAMPLE = np.array([[1], [2], [1]], np.uint32)


@pytest.mark.parametrize("min_shared, indptr, indices, data", [
    (1, [0, 2, 4, 6], [1, 2, 0, 2, 0, 1], [THIRD, THIRD, THIRD, 1, THIRD, 1]),
    (2, [0, 0, 1, 2], [2, 1], [1, 1]),
    (0, [0, 2, 4, 6], [1, 2, 0, 2, 0, 1], [THIRD, THIRD, THIRD, 1, THIRD, 1]),
    (3, [0, 0, 0, 0], [], []),
])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_worked_examples(yarrok, min_shared, indptr, indices, data, num_threads):
    got = run(yarrok, EXAMPLE, min_shared, num_threads=num_threads)
    for array, expected in zip(got, (indptr, indices, data)):
        np.testing.assert_array_equal(array, np.array(expected, array.dtype))


def test_the_map_lays_rows_out_in_the_full_dataset(yarrok):
    indptr, indices, data = run(yarrok, EXAMPLE, 1, map=np.array([0, 2, 5]), num_rows=6)
    np.testing.assert_array_equal(indptr, [0, 2, 2, 4, 4, 4, 6])
    np.testing.assert_array_equal(indices, [2, 5, 0, 5, 0, 2])
    np.testing.assert_array_equal(data, np.array([THIRD, THIRD, THIRD, 1, THIRD, 1], np.float32))


@pytest.mark.parametrize("K, min_shared", [(5, 0), (8, 2), (12, 5)])
def test_scipy_shared_counts(yarrok, rng, K, min_shared):
    neighbors = random_neighbors(rng, 300, K)
    # Near neighbours share: a few cells pick from their neighbours' rows.
    neighbors[100:150, :K // 2] = neighbors[neighbors[100:150, 0], :K // 2]
    neighbors = np.array([row if len(set(row)) == K and i not in row else random_neighbors(rng, 300, K)[i]
                          for i, row in enumerate(neighbors)], np.uint32)
    for got, expected in zip(run(yarrok, neighbors, min_shared), snn_graph(neighbors, min_shared)):
        np.testing.assert_array_equal(got, expected)


def test_scipy_shared_counts_with_a_map(yarrok, rng):
    neighbors = random_neighbors(rng, 120, 6)
    full = rng.permutation(400)[:120]
    indptr, indices, data = run(yarrok, neighbors, 2, map=full, num_rows=400, num_threads=3)
    sub_indptr, sub_indices, sub_data = snn_graph(neighbors, 2)
    counts = np.zeros(400, np.int64)
    counts[full] = np.diff(sub_indptr)
    np.testing.assert_array_equal(indptr, np.concatenate([[0], np.cumsum(counts)]))
    for i, row in enumerate(full):
        span = slice(sub_indptr[i], sub_indptr[i + 1])
        np.testing.assert_array_equal(indices[indptr[row]:indptr[row + 1]], full[sub_indices[span]])
        np.testing.assert_array_equal(data[indptr[row]:indptr[row + 1]], sub_data[span])


def test_the_graph_is_symmetric(yarrok, rng):
    import scipy.sparse as sp
    indptr, indices, data = run(yarrok, random_neighbors(rng, 200, 7), 1)
    graph = sp.csr_matrix((data, indices, indptr), shape=(200, 200))
    assert (graph != graph.T).nnz == 0
    assert graph.diagonal().sum() == 0


@pytest.mark.parametrize("num_threads", [0, 2, 3, 8])
def test_every_thread_count_gives_the_serial_graph(yarrok, rng, num_threads):
    neighbors = random_neighbors(rng, 257, 9)
    serial = run(yarrok, neighbors, 2)
    for got, expected in zip(run(yarrok, neighbors, 2, num_threads=num_threads), serial):
        np.testing.assert_array_equal(got, expected)
    full = rng.permutation(300)[:257]
    serial = run(yarrok, neighbors, 1, map=full, num_rows=300)
    for got, expected in zip(run(yarrok, neighbors, 1, map=full, num_rows=300, num_threads=num_threads), serial):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("key, shown", [("knn", "'knn'"), (None, "None"), ("it's", '"it\'s"')])
@pytest.mark.parametrize("num_cells, count", [(3, "3"), (1234, "1,234"), (1234567, "1,234,567")])
def test_out_of_range_neighbours_are_named(yarrok, key, shown, num_cells, count):
    neighbors = np.zeros((num_cells, 1), np.uint32)
    neighbors[-1, 0] = num_cells  # one past the last cell
    indptr = np.full(num_cells + 1, -5, np.int64)
    with pytest.raises(ValueError) as raised:
        yarrok.yarrok(neighbors, None, indptr, 1, key, 1)
    assert str(raised.value) == (
        f"some nearest-neighbor indices in obsm[{shown}] are >= the total number of cells, {count}. This may happen "
        "if you subset this DedaviZeze dataset between neighbors() and shared_neighbors(); if so, make sure to run "
        "neighbors() after, not before, subsetting.")
    assert (indptr == -5).all()


def test_with_a_map_the_cells_are_those_of_the_map(yarrok):
    """Three cells mapped into a dataset of six: neighbour 3 is out of range though below 6."""
    with pytest.raises(ValueError, match=r"the total number of cells, 3\."):
        yarrok.yarrok(np.array([[1], [3], [0]], np.uint32), np.array([0, 2, 5]), np.zeros(7, np.int64), 1, "k", 1)


def test_broken_rows_stay_inside_the_arrays(yarrok):
    """Rows that list their own cell or a cell twice are the caller's fault: the weights mean
    nothing, but the graph stays inside its arrays."""
    neighbors = np.array([[0, 1], [2, 2], [1, 0]], np.uint32)
    indptr, indices, data = run(yarrok, neighbors, 1)
    assert indptr[-1] == len(indices) == len(data)
    assert (indices < 3).all()


@pytest.mark.parametrize("num_threads", [1, 3])
def test_ctrl_c_stops_a_large_graph_between_its_passes(yarrok, num_threads):
    neighbors = random_neighbors(np.random.default_rng(1), 2000, 15)
    neighbors = np.tile(neighbors, (100, 1)) + np.repeat(np.arange(100, dtype=np.uint32) * 2000, 2000)[:, None]
    indptr = np.full(len(neighbors) + 1, -1, np.int64)
    args = (neighbors, None, indptr, 1, "knn", num_threads)

    def stopped_inside():
        """Stopped at the poll after the reverse index (indptr untouched) or after the counting
        pass (every row counted): either way before the running sum sets row 0."""
        stopped = indptr[0] == -1 and ((indptr[1:] == -1).all() or (indptr[1:] >= 0).all())
        indptr[:] = -1
        return stopped

    interrupt_during(lambda: yarrok.yarrok(*args), stopped_inside)
