"""embed against the pacmap package and umap-learn on the same neighbour lists.

Cells x PCs, candidates and pair counts follow the usual PaCMAP settings (10/5/20 pairs, 450
iterations); EMBED_BENCH_CELLS sets the cell count (default 200000). Trustworthiness (15
neighbours) is measured on a fixed sample of 4000 cells and printed in the size column as
velto/peer.
"""
import importlib
import os

import numpy as np
import scipy.sparse as sp
from sklearn.manifold import trustworthiness
from sklearn.neighbors import NearestNeighbors

from harness import Bench, level

bench = Bench(__doc__)
CELLS = int(os.environ.get("EMBED_BENCH_CELLS", 200_000))
PCS, CANDIDATES, K, M, F, PHASES = 50, 60, 10, 5, 20, (100, 100, 250)
data = {}


def embed():
    return importlib.import_module(level().__name__ + ".embed")


def setup(b):
    rng = np.random.default_rng(0)
    centers = rng.normal(scale=4.0, size=(30, PCS))
    X = (centers[rng.integers(0, 30, CELLS)] + rng.normal(size=(CELLS, PCS))).astype(np.float32)
    distance, index = NearestNeighbors(n_neighbors=CANDIDATES + 1, n_jobs=-1).fit(X).kneighbors(X)
    data.update(X=X, index=index, distance=distance.astype(np.float32),
                sample=rng.choice(CELLS, min(CELLS, 4000), replace=False))


def quality(layout):
    s = data["sample"]
    return trustworthiness(data["X"][s], layout[s], n_neighbors=15)


def layout_args(threads, localmap):
    n = CELLS
    u32, f32 = np.uint32, np.float32
    args = dict(
        PCs=data["X"], embedding=np.zeros((n, 2), f32), momentum=np.zeros((n, 2), f32),
        velocity=np.zeros((n, 2), f32), gradients=np.zeros((n, 2), f32), average_distances=np.zeros(n, f32),
        neighbor_pairs=np.zeros((n, K), u32), mid_near_pairs=np.zeros((n, M), u32), further_pairs=np.zeros((n, F), u32),
        neighbor_pair_indices=np.zeros(2 * n * K, u32), neighbor_pair_indptr=np.zeros(n + 1, u32),
        mid_near_pair_indices=np.zeros(2 * n * M, u32), mid_near_pair_indptr=np.zeros(n + 1, u32),
        further_pair_indices=np.zeros(2 * n * F, u32), further_pair_indptr=np.zeros(n + 1, u32),
        neighbors=np.ascontiguousarray(data["index"][:, 1:], u32),
        distances=np.ascontiguousarray(data["distance"][:, 1:] ** 2), num_neighbors=K,
        num_extra_neighbors=CANDIDATES - K, num_mid_near_pairs=M, num_further_pairs=F,
        num_phase_1_iterations=PHASES[0], num_phase_2_iterations=PHASES[1], num_phase_3_iterations=PHASES[2],
        learning_rate=1.0)
    if localmap:
        args["max_distance"] = 10.0
    args.update(seed=0, match_parallel=False, neighbors_key="knn", num_threads=threads)
    return args


def pacmap_pairs():
    """The pacmap package's own scaled-distance choice of neighbour pairs from our candidates."""
    d, nbrs = data["distance"][:, 1:], data["index"][:, 1:]
    sig = np.maximum(d[:, 3:6].mean(axis=1), 1e-10)
    scaled = d ** 2 / sig[:, None] / sig[nbrs]
    chosen = np.take_along_axis(nbrs, np.argsort(scaled, axis=1)[:, :K], 1)
    return np.stack([np.repeat(np.arange(CELLS), K), chosen.reshape(-1)], axis=1).astype(np.int32)


def layout_case(threads, localmap):
    import numba
    import pacmap
    numba.set_num_threads(threads)
    velto = embed()
    args = layout_args(threads, localmap)
    ours = bench.time(lambda: (velto.localmap if localmap else velto.pacmap)(**args))
    peer_class = pacmap.LocalMAP if localmap else pacmap.PaCMAP
    pairs = pacmap_pairs()
    result = {}

    def peer():
        model = peer_class(n_components=2, n_neighbors=K, MN_ratio=M / K, FP_ratio=F / K, pair_neighbors=pairs,
                           num_iters=PHASES, apply_pca=False, random_state=0)
        result["layout"] = model.fit_transform(data["X"], init="pca")

    peer_time = bench.time(peer)
    return ours, peer_time, f"{CELLS}x{PCS} tw {quality(args['embedding']):.3f}/{quality(result['layout']):.3f}"


@bench.case("pacmap (450 iterations, 10/5/20 pairs)")
def pacmap_case(threads):
    return layout_case(threads, False)


@bench.case("localmap (450 iterations, 10/5/20 pairs)")
def localmap_case(threads):
    return layout_case(threads, True)


def umap_knn():
    """15 neighbours with the cell itself first, Euclidean distances (as umap-learn takes them)."""
    return data["index"][:, :16].astype(np.int64), data["distance"][:, :16].astype(np.float32)


def fuzzy_union(weights, index):
    n = CELLS
    W = sp.csr_matrix((weights, index[:, 1:].reshape(-1), np.arange(0, n * 15 + 1, 15)), shape=(n, n))
    return (W + W.T - W.multiply(W.T)).tocoo()


@bench.case("umap_fuzzy_weights (15 neighbours)")
def weights_case(threads):
    import numba
    from umap.umap_ import fuzzy_simplicial_set
    numba.set_num_threads(threads)
    index, distance = umap_knn()
    out = np.zeros(CELLS * 15, np.float32)
    ours = bench.time(lambda: embed().umap_fuzzy_weights(np.ascontiguousarray(distance[:, 1:]), out, threads))
    peer = bench.time(lambda: fuzzy_simplicial_set(data["X"], 16, 0, "euclidean", knn_indices=index,
                                                   knn_dists=distance))
    return ours, peer, f"{CELLS}x15"


@bench.case("umap chain (weights, union, 200 epochs)")
def umap_case(threads):
    import numba
    import umap
    numba.set_num_threads(threads)
    index, distance = umap_knn()
    init = np.ascontiguousarray(data["X"][:, :2])
    layout = {}

    def ours():
        w = np.zeros(CELLS * 15, np.float32)
        embed().umap_fuzzy_weights(np.ascontiguousarray(distance[:, 1:]), w, threads)
        graph = fuzzy_union(w, index)
        embedding = init.copy()
        embed().umap_optimize(embedding, graph.row.astype(np.int32), graph.col.astype(np.int32),
                                    graph.data.astype(np.float32), 200, 1.577, 0.895, 1.0, 1.0, 5, 0, threads)
        layout["ours"] = embedding

    def peer():
        layout["peer"] = umap.UMAP(n_neighbors=16, precomputed_knn=(index, distance, None), init=init,
                                   n_epochs=200, random_state=None, n_jobs=threads).fit_transform(data["X"])

    return (bench.time(ours), bench.time(peer),
            f"{CELLS}x{PCS} tw {quality(layout['ours']):.3f}/{quality(layout['peer']):.3f}")


if __name__ == "__main__":
    bench.main(setup)
