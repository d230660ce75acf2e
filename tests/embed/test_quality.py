"""Layout quality against the peer libraries on the same neighbour lists: trustworthiness (15
neighbours) within 0.01 of pacmap's PaCMAP and LocalMAP and of umap-learn's UMAP."""
import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.manifold import trustworthiness

from .conftest import LayoutCase, knn, run

pytestmark = pytest.mark.slow
CELLS = 1000
# The peers' layouts do not depend on our thread count: each is computed once per module.
PEER_LAYOUTS = {}


@pytest.fixture(scope="module")
def problem():
    case = LayoutCase(n=CELLS, dims=10, K=10, extra=20, M=5, F=20, phases=(100, 100, 250))
    case.neighbors, case.distances = knn(case.X, 30)
    return case


def peer_layout(problem, values, localmap):
    if localmap in PEER_LAYOUTS:
        return PEER_LAYOUTS[localmap]
    pacmap = pytest.importorskip("pacmap")
    n, K = values["neighbor_pairs"].shape
    pairs = np.stack([np.repeat(np.arange(n), K), values["neighbor_pairs"].reshape(-1)], 1).astype(np.int32)
    model = (pacmap.LocalMAP if localmap else pacmap.PaCMAP)(
        n_components=2, n_neighbors=K, MN_ratio=0.5, FP_ratio=2.0, pair_neighbors=pairs, num_iters=(100, 100, 250),
        apply_pca=False, random_state=0)
    PEER_LAYOUTS[localmap] = model.fit_transform(problem.X, init="pca")
    return PEER_LAYOUTS[localmap]


@pytest.mark.parametrize("localmap", [False, True], ids=["pacmap", "localmap"])
@pytest.mark.parametrize("num_threads", [1, 8])
def test_layouts_are_as_trustworthy_as_the_pacmap_package(embed, problem, localmap, num_threads):
    function = embed.localmap if localmap else embed.pacmap
    values = run(function, problem.args(localmap=localmap, num_threads=num_threads))
    ours = trustworthiness(problem.X, values["embedding"], n_neighbors=15)
    peer = trustworthiness(problem.X, peer_layout(problem, values, localmap), n_neighbors=15)
    assert ours >= peer - 0.01, (ours, peer)


@pytest.mark.parametrize("num_threads", [1, 8])
def test_umap_is_as_trustworthy_as_umap_learn(embed, problem, num_threads):
    umap = pytest.importorskip("umap")
    index, distance = knn(problem.X, 15)
    distance = np.sqrt(distance)  # umap-learn's own metric; the weights take it as given
    weights = np.zeros(CELLS * 15, np.float32)
    embed.umap_fuzzy_weights(distance, weights, num_threads)
    W = sp.csr_matrix((weights, index.reshape(-1).astype(np.int64), np.arange(0, CELLS * 15 + 1, 15)),
                      shape=(CELLS, CELLS))
    graph = (W + W.T - W.multiply(W.T)).tocoo()
    init = np.ascontiguousarray(problem.X[:, :2])
    layout = init.copy()
    embed.umap_optimize(layout, graph.row.astype(np.int32), graph.col.astype(np.int32), graph.data.astype(np.float32),
                        200, 1.577, 0.895, 1.0, 1.0, 5, 0, num_threads)
    with_self = (np.concatenate([np.arange(CELLS)[:, None], index], 1),
                 np.concatenate([np.zeros((CELLS, 1), np.float32), distance], 1))
    if "umap" not in PEER_LAYOUTS:
        PEER_LAYOUTS["umap"] = umap.UMAP(n_neighbors=16, precomputed_knn=(*with_self, None), init=init,
                                         n_epochs=200, random_state=0).fit_transform(problem.X)
    peer = PEER_LAYOUTS["umap"]
    ours, theirs = (trustworthiness(problem.X, y, n_neighbors=15) for y in (layout, peer))
    assert ours >= theirs - 0.01, (ours, theirs)
