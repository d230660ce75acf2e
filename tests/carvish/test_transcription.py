"""Labels and counts equal a plain transcription of the algorithm on small SNN graphs (float32
weights that sum exactly in doubles, so the match is exact); modularity is on a par with
leidenalg's at the same resolution."""
import functools

import numpy as np
import pytest

from .graphs import snn_graph
from .transcription import carvish_reference

# (seed, resolution, min_cluster_size, spread of the clusters): floors that retain everything,
# floors under which cells inherit their neighbours' labels, loose clusters that take several
# merging iterations.
CASES = [
    (0, 1.0, 1, 1.0),
    (1, 0.5, 5, 1.0),
    (2, 2.0, 12, 1.5),
    (3, 1.0, 30, 3.0),
    (4, 0.25, 0, 2.0),
    (5, 3.0, 8, 4.0),
]


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("shuffle_rows", [False, True], ids=["sorted", "shuffled"])
@pytest.mark.parametrize("seed,resolution,min_cluster_size,spread", CASES)
def test_single_resolution_equals_transcription(level, index_dtype, shuffle_rows, seed, resolution,
                                                min_cluster_size, spread):
    g = snn_graph(240, 10, seed=seed, shuffle_rows=shuffle_rows, spread=spread)
    data, indices, indptr = g.arrays(index_dtype)
    expected = carvish_reference(data, indices, indptr, g.neighbors, resolution, min_cluster_size, seed)
    labels = np.full(g.num_cells, 0xFFFFFFFF, np.uint32)
    result = level.carvish.carvish(data, indices, indptr, g.neighbors, labels, resolution, min_cluster_size, seed,
                                   False)
    assert result == (expected.count, False, False)
    np.testing.assert_array_equal(labels, expected.labels)


def test_cases_cover_inheritance_and_several_iterations():
    """The table above reaches what it is meant to: cells of too-small clusters and runs of
    more than one merging iteration."""
    inherited, iterations = 0, []
    for seed, resolution, min_cluster_size, spread in CASES:
        g = snn_graph(240, 10, seed=seed, spread=spread)
        result = carvish_reference(*g.arrays(), g.neighbors, resolution, min_cluster_size, seed)
        floor_free = carvish_reference(*g.arrays(), g.neighbors, resolution, 1, seed)
        inherited += result.count < floor_free.count
        iterations.append(result.iterations)
    assert inherited >= 2 and max(iterations) >= 3


def test_other_seed_other_order_same_seed_same_labels(level):
    g = snn_graph(240, 10, seed=7, spread=3.0)
    runs = {}
    for seed in (0, 0, 1):
        labels = np.zeros(g.num_cells, np.uint32)
        level.carvish.carvish(*g.arrays(), g.neighbors, labels, 1.0, 1, seed, False)
        runs.setdefault(seed, []).append(labels)
    np.testing.assert_array_equal(runs[0][0], runs[0][1])
    assert not np.array_equal(runs[0][0], runs[1][0])


def modularity_of(graph, membership, resolution):
    return graph.modularity(list(membership), weights="weight", resolution=resolution)


def igraph_of(g):
    igraph = pytest.importorskip("igraph")
    upper = g.csr()
    rows, cols = upper.nonzero()
    keep = rows < cols
    graph = igraph.Graph(n=g.num_cells, edges=list(zip(rows[keep].tolist(), cols[keep].tolist())))
    graph.es["weight"] = np.asarray(upper[rows[keep], cols[keep]]).ravel().astype(np.float64).tolist()
    return graph


@functools.lru_cache
def leiden_case(resolution):
    """The graph, its igraph form and leidenalg's modularity at the resolution."""
    leidenalg = pytest.importorskip("leidenalg")
    g = snn_graph(1500, 15, num_clusters=12, seed=3, spread=2.5)
    graph = igraph_of(g)
    partition = leidenalg.find_partition(graph, leidenalg.RBConfigurationVertexPartition, weights="weight",
                                         resolution_parameter=resolution, seed=0)
    return g, graph, modularity_of(graph, partition.membership, resolution)


@pytest.mark.parametrize("resolution", [0.5, 1.0, 2.0])
def test_modularity_within_one_percent_of_leidenalg(level, resolution):
    g, graph, theirs = leiden_case(resolution)
    labels = np.zeros(g.num_cells, np.uint32)
    level.carvish.carvish(*g.arrays(), g.neighbors, labels, resolution, 1, 0, False)
    ours = modularity_of(graph, labels, resolution)
    assert ours >= theirs - 0.01 * abs(theirs)


def test_a_member_far_lighter_than_its_root_keeps_the_root(level):
    """Refinement: cell 0 (weight 1e-30) joins root 5 (weight 1e30) without changing the
    root's weight in doubles; root 5 must still count as joined and stay a root, or cell 0
    would point at a root that receives no number (and land in the clique 1-4)."""
    from .graphs import csr_of_edges

    clique = [(a, b, 1.0) for a in range(1, 5) for b in range(a + 1, 5)]
    arrays = csr_of_edges(7, clique + [(0, 5, 1e-30), (5, 6, 1e30)])
    for resolution in (0.5, 0.25):
        expected = carvish_reference(*arrays, None, resolution, 1, 0)
        labels = np.full(7, 7, np.uint32)
        assert level.carvish.carvish(*arrays, None, labels, resolution, 1, 0, False) == (2, False, False)
        np.testing.assert_array_equal(labels, expected.labels)
        assert labels[0] == labels[5] == labels[6] != labels[1]
