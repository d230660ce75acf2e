"""The chain's neighbour search fills every row: where the clusters it searches first hold too
few cells, it searches more of them, and no unwritten entry reaches a later step."""

import numpy as np
import pytest

import chain
import reading

filvor, bramtel = reading.module("filvor"), reading.module("bramtel")
pytestmark = pytest.mark.skipif(filvor is None or bramtel is None, reason="filvor or bramtel is not built")


@pytest.fixture(scope="module")
def index():
    points = np.random.default_rng(3).normal(size=(400, 8)).astype(np.float32)
    return points, chain.ClusterIndex(bramtel, points, 2)


def exact(points, queries, k, skip_self):
    distances = ((queries[:, None, :] - points[None, :, :]) ** 2).sum(-1)
    if skip_self:
        np.fill_diagonal(distances, np.inf)
    return np.sort(np.argsort(distances, axis=1, kind="stable")[:, :k], axis=1)


# 300 neighbours: more than the 8 clusters first searched of 20 hold
@pytest.mark.parametrize("k", [10, 300, 399])
def test_every_row_is_full(index, k):
    points, found_index = index
    assert found_index.searched() * len(points) / found_index.num_clusters < 300  # the first search falls short
    neighbors, distances = chain.neighbours(filvor, found_index, k, 2)
    assert (distances < chain.UNFILLED).all() and (neighbors < len(points)).all()
    assert all(len(set(row)) == k and i not in row for i, row in enumerate(neighbors))
    if k == 399:  # every other cell
        np.testing.assert_array_equal(np.sort(neighbors, axis=1), exact(points, points, k, True))
    queries = points[:50] + 0.01
    near = chain.cross_neighbours(filvor, found_index, queries, k, 2)
    assert all(len(set(row)) == k for row in near) and (near < len(points)).all()


def test_a_search_that_cannot_fill_its_rows_says_so(index):
    with pytest.raises(ValueError, match="leaves entries unfilled"):
        chain.neighbours(filvor, index[1], 400, 2)  # 400 cells have 399 others
