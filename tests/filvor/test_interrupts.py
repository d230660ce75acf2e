"""Ctrl-C stops a long exhaustive search on either route."""
import numpy as np
import pytest

from ..tarvel.interrupts import interrupt_during
from .search_index import make_index, outputs, self_args


@pytest.mark.parametrize("route", [dict(num_threads=1), dict(num_threads=3)], ids=["serial", "team"])
def test_ctrl_c_stops_an_exhaustive_search(filvor, route):
    rng = np.random.default_rng(3)
    cells, clusters = 24000, 24
    data = rng.standard_normal((cells, 16)).astype(np.float32)
    labels = rng.integers(0, clusters, cells)
    centroids = np.stack([data[labels == c].mean(0) for c in range(clusters)])
    index = make_index(data, centroids, labels)
    result = outputs(cells, 10, clusters)
    args = self_args(index, result, 10, clusters, chunk_size_bramtel=64, chunk_size_search=8, **route)

    def stopped_inside():
        """Under way (phase 1 wrote keys) and stopped before every row was searched."""
        stopped = result.centroid_distances.any() and (result.distances == 0).all(1).any()
        result.distances[:] = 0
        result.centroid_distances[:] = 0
        return stopped

    interrupt_during(lambda: filvor.filvor_self(**args), stopped_inside)
