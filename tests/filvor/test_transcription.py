"""On small-integer data every float32 operation is exact, so every output must equal the Python
transcription of the offer order and of plimso's heaps: ties, short last chunks and blocks,
tiles of one and of all clusters, empty clusters and rows with fewer candidates than k."""
import numpy as np
import pytest

from . import heap_transcription
from .search_index import in_order_norms, integer_index, outputs, cross_args, self_args

# (cells, dimensions, clusters, searched, k, chunk_size_bramtel, chunk_size_search, empty clusters)
CASES = {
    "ties everywhere": (60, 2, 6, 3, 5, 16, 8, ()),
    "short last chunk and block": (37, 3, 5, 2, 4, 8, 5, ()),
    "one chunk, one block": (25, 3, 4, 4, 6, 1000, 1000, ()),
    "tiles of one cluster": (20, 3, 5, 3, 4, 300000, 7, ()),
    "one tile of all clusters": (20, 3, 9, 4, 4, 1, 3, ()),
    "tiles of four, last of two": (30, 3, 10, 5, 4, 65536, 6, ()),
    "empty clusters": (40, 3, 8, 4, 5, 9, 4, (0, 3, 7)),
    "rows shorter than k": (24, 2, 8, 1, 9, 5, 4, ()),
    "every cluster searched": (30, 4, 5, 5, 29, 7, 11, ()),
}


@pytest.mark.parametrize("route", [dict(num_threads=1), dict(num_threads=3), dict(num_threads=1, is_mac=True)],
                         ids=["serial", "team", "team of one"])
@pytest.mark.parametrize("form", ["self", "cross"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_outputs_equal_the_transcription(filvor, rng, case, form, route):
    cells, d, clusters, searched, k, chunk_size_bramtel, chunk_size_search, empty = case
    index = integer_index(rng, cells, d, clusters, empty)
    settings = dict(chunk_size_bramtel=chunk_size_bramtel, chunk_size_search=chunk_size_search, **route)
    if form == "self":
        queries = index.X
        result = outputs(cells, k, searched, fill=0xABCDEF)
        filvor.filvor_self(**self_args(index, result, k, searched, **settings))
    else:
        queries = rng.integers(-3, 4, (cells + 3, d)).astype(np.float32)
        result = outputs(len(queries), k, searched, fill=0xABCDEF, query_norms=True)
        filvor.filvor_cross(**cross_args(index, queries, result, k, searched, **settings))
        np.testing.assert_array_equal(result.query_norms, in_order_norms(queries))
    initial = np.full((len(queries), k), 0xABCDEF, np.uint32)
    nearest, centroid_distances, neighbors, distances = heap_transcription.search(
        index, queries, k, searched, initial, self_search=form == "self")
    np.testing.assert_array_equal(result.nearest_clusters, nearest)
    np.testing.assert_array_equal(result.centroid_distances, centroid_distances)
    np.testing.assert_array_equal(result.neighbors, neighbors)
    np.testing.assert_array_equal(result.distances, distances)


def test_unfilled_slots_keep_the_callers_identifiers(filvor, rng):
    """Three cells in one searched cluster give each cell two neighbours; the other slots keep
    the largest float32 and the identifiers the caller put there (moved by the heap sort)."""
    index = integer_index(rng, 3, 2, 1)
    result = outputs(3, 4, 1, fill=0xDEAD)
    filvor.filvor_self(**self_args(index, result, 4, 1))
    assert (result.distances[:, 2:] == np.finfo(np.float32).max).all()
    assert (result.neighbors[:, 2:] == 0xDEAD).all()
    for p, row in enumerate(result.neighbors):
        assert set(row[:2]) == set(range(3)) - {index.sorted_order[p]}
