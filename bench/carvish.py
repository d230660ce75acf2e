"""Community detection: velto's carvish against leidenalg and igraph's community_leiden.

Shared-nearest-neighbour graphs (k = 15, Jaccard weights of the neighbourhoods including the
cell itself) of Gaussian clusters of uneven size in 10 dimensions. Cases:
  - carvish at resolution 1 against leidenalg (RBConfigurationVertexPartition) and igraph's
    community_leiden (objective "modularity"), both at their default two iterations;
  - carvish_multiresolution over 8 resolutions at 1 thread and at all threads against
    leidenalg looped over the same resolutions.
Each row gives the modularity of both sides (igraph's Graph.modularity at the resolution;
for the sweep, the mean over the resolutions). Above --loop-cells cells the leidenalg loop is
not run: its time is estimated as 8 times its run at resolution 1 (marked "~", no peer Q).

    .venv/bin/python bench/carvish.py [--cells 100000,1000000] [--repeats R] [--threads 1,8]
                                      [--loop-cells 500000]

Graphs are cached under $TMPDIR (they take a while to build at 10^6 cells).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

import importlib

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import best_of, level  # noqa: E402

import igraph  # noqa: E402
import leidenalg  # noqa: E402

K = 15
RESOLUTIONS = np.array([0.2, 0.4, 0.6, 0.8, 1.0, 1.5, 2.0, 3.0], np.float32)


def clustered_points(num_cells, dims=10, num_clusters=40, seed=0):
    rng = np.random.default_rng(seed)
    sizes = rng.dirichlet(np.full(num_clusters, 0.7))
    labels = rng.choice(num_clusters, size=num_cells, p=sizes)
    centres = rng.normal(scale=3.0, size=(num_clusters, dims))
    return (centres[labels] + rng.normal(size=(num_cells, dims))).astype(np.float32)


def snn_graph(num_cells, seed=0):
    """data, indices (int32), indptr (int32) of the SNN graph and the k-NN array (uint32)."""
    path = os.path.join(tempfile.gettempdir(), f"velto-carvish-snn-{num_cells}-{K}-{seed}.npz")
    if os.path.exists(path):
        f = np.load(path)
        return f["data"], f["indices"], f["indptr"], f["neighbors"]
    from sklearn.neighbors import NearestNeighbors

    points = clustered_points(num_cells, seed=seed)
    _, neighbors = NearestNeighbors(n_neighbors=K + 1, n_jobs=-1).fit(points).kneighbors(points)
    neighbors = neighbors[:, 1:].astype(np.uint32)  # drop each cell itself
    cells = np.arange(num_cells)
    knn = sp.csr_matrix((np.ones(num_cells * K, np.float32), (np.repeat(cells, K), neighbors.ravel())),
                        shape=(num_cells, num_cells))
    adjacency = ((knn + knn.T) > 0).tocsr()
    adjacency.sort_indices()
    membership = (knn + sp.identity(num_cells, np.float32, format="csr")).tocsr()
    weights = np.empty(adjacency.nnz, np.float32)
    step = 50_000  # the shared counts of a block of rows, read at the graph's entries
    for start in range(0, num_cells, step):
        stop = min(start + step, num_cells)
        shared = (membership[start:stop] @ membership.T).tocsr()
        block = adjacency[start:stop]
        rows = np.repeat(np.arange(stop - start), np.diff(block.indptr))
        s = np.asarray(shared[rows, block.indices]).ravel()
        weights[adjacency.indptr[start]:adjacency.indptr[stop]] = s / (2 * (K + 1) - s)
    data, indices, indptr = weights, adjacency.indices.astype(np.int32), adjacency.indptr.astype(np.int32)
    np.savez(path, data=data, indices=indices, indptr=indptr, neighbors=neighbors)
    return data, indices, indptr, neighbors


def igraph_of(data, indices, indptr):
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    upper = rows < indices
    graph = igraph.Graph(n=len(indptr) - 1, edges=np.column_stack([rows[upper], indices[upper]]).tolist())
    graph.es["weight"] = data[upper].astype(np.float64).tolist()
    return graph


def modularity(graph, membership, resolution):
    return graph.modularity(list(membership), weights="weight", resolution=float(resolution))


def timed(repeats, function):
    """(best seconds, the last result)."""
    result = []
    seconds = best_of(repeats, lambda: result.append(function()))
    return seconds, result[-1]


def row(case, size, threads, ours, peer, q_ours, q_peer, estimated=False):
    mark = "~" if estimated else " "
    q_text = f"{q_peer:>9.4f}" if q_peer is not None else f"{'n/a':>9}"
    print(f"{case:<40} {size:<16} {threads:>7} {ours:>9.3f} {mark}{peer:>8.3f} {mark}{peer / ours:>6.1f}x "
          f"{q_ours:>9.4f} {q_text}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", default="100000,1000000")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--loop-cells", type=int, default=500_000)
    args = parser.parse_args()
    carvish = importlib.import_module(level().__name__ + ".carvish")
    thread_counts = [int(t) for t in args.threads.split(",")]
    print(f"# level {level().__name__}, best of {args.repeats} (10^6 cells: best of 1); machine shared")
    print(f"{'case':<40} {'size':<16} {'threads':>7} {'velto s':>9} {'peer s':>9} {'speed-up':>8} "
          f"{'velto Q':>9} {'peer Q':>9}")
    for num_cells in (int(n) for n in args.cells.split(",")):
        repeats = args.repeats if num_cells < 10 ** 6 else 1
        data, indices, indptr, neighbors = snn_graph(num_cells)
        graph = igraph_of(data, indices, indptr)
        size = f"{num_cells:,} cells"
        labels = np.zeros(num_cells, np.uint32)

        ours, _ = timed(repeats, lambda: carvish.carvish(data, indices, indptr, neighbors, labels, 1.0, 1, 0, False))
        q_ours = modularity(graph, labels, 1.0)
        leiden_once, partition = timed(repeats, lambda: leidenalg.find_partition(
            graph, leidenalg.RBConfigurationVertexPartition, weights="weight", resolution_parameter=1.0, seed=0))
        row("carvish vs leidenalg, resolution 1", size, 1, ours, leiden_once, q_ours,
            modularity(graph, partition.membership, 1.0))
        peer, clusters = timed(repeats, lambda: graph.community_leiden(
            objective_function="modularity", weights="weight", resolution=1.0, n_iterations=2))
        row("carvish vs igraph community_leiden", size, 1, ours, peer, q_ours,
            modularity(graph, clusters.membership, 1.0))

        # leidenalg is single-threaded: one loop over the resolutions serves every row.
        estimated = num_cells > args.loop_cells
        if estimated:
            peer, q_peer = len(RESOLUTIONS) * leiden_once, None
        else:
            peer_memberships = []
            start = time.perf_counter()
            for resolution in RESOLUTIONS:
                peer_memberships.append(leidenalg.find_partition(
                    graph, leidenalg.RBConfigurationVertexPartition, weights="weight",
                    resolution_parameter=float(resolution), seed=0).membership)
            peer = time.perf_counter() - start
            q_peer = np.mean([modularity(graph, m, r) for m, r in zip(peer_memberships, RESOLUTIONS)])
        rows = np.zeros((len(RESOLUTIONS), num_cells), np.uint32)
        counts = np.zeros(len(RESOLUTIONS), np.uint32)
        for threads in thread_counts:
            with threadpool_limits(threads):
                ours, _ = timed(repeats, lambda: carvish.carvish_multiresolution(
                    data, indices, indptr, neighbors, rows, counts, RESOLUTIONS, 1, 0, threads))
            q_ours = np.mean([modularity(graph, rows[i], r) for i, r in enumerate(RESOLUTIONS)])
            row("multiresolution (8) vs leidenalg loop", size, threads, ours, peer, q_ours, q_peer, estimated)


if __name__ == "__main__":
    main()
