"""filvor and yarrok against the libraries a user would otherwise pick.

- filvor_self against faiss IndexIVFFlat on the same centroids and the same partition, at the
  probe count where faiss's recall@15 first reaches 0.95 (search only, all cells as queries);
- the whole road (k-means index, cluster sort, norms and search) against pynndescent (what
  scanpy's pp.neighbors runs), at a probe count whose recall is at least pynndescent's;
- yarrok on the neighbours of the largest size against SciPy's A A^T with the Jaccard weights.

Cells are a Gaussian mixture in 50 dimensions with principal-component-like variances. Recall
is measured on 2,000 sampled cells against exact neighbours (faiss IndexFlatL2). The k-means
index comes from scikit-learn's KMeans (10 Lloyd iterations, one start).

    python bench/filvor.py [--sizes 200000,1000000] [--threads 1,8] [--repeats 3]
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
import time
from types import SimpleNamespace

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import best_of, level  # noqa: E402

K = 15
SAMPLE = 2000
PROBES = (1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 48, 64)
CHUNK_SIZE_BRAMTEL, CHUNK_SIZE_SEARCH = 256, 256


def make_cells(n, d=50, types=40, seed=0):
    rng = np.random.default_rng(seed)
    spread = (1.0 / np.sqrt(np.arange(1, d + 1))).astype(np.float32)
    centres = rng.standard_normal((types, d)).astype(np.float32) * 4 * spread
    cells = rng.standard_normal((n, d), dtype=np.float32) * spread
    cells += centres[rng.integers(0, types, n)]
    return cells


def kmeans(X, num_clusters, threads):
    from sklearn.cluster import KMeans
    with threadpool_limits(threads):
        model = KMeans(num_clusters, init="random", n_init=1, max_iter=10, tol=0, random_state=0).fit(X)
    return model.cluster_centers_.astype(np.float32)


def assign(X, centroids, threads):
    import faiss
    faiss.omp_set_num_threads(threads)
    quantizer = faiss.IndexFlatL2(X.shape[1])
    quantizer.add(centroids)
    return quantizer.search(X, 1)[1][:, 0]


class Index:
    """The index as filvor takes it: rows in cluster order, sizes, norms and the order."""

    def __init__(self, X, centroids, labels):
        self.centroids = centroids
        self.sorted_order = np.argsort(labels, kind="stable").astype(np.uint32)
        self.X = np.ascontiguousarray(X[self.sorted_order])
        self.sizes = np.bincount(labels, minlength=len(centroids)).astype(np.uint32)
        self.norms = np.einsum("ij,ij->i", self.X, self.X).astype(np.float32)


def filvor_self(filvor, index, searched, threads):
    """Neighbours in dataset order (rows and numbers), and their distances."""
    n = len(index.X)
    neighbors = np.empty((n, K), np.uint32)
    distances = np.empty((n, K), np.float32)
    filvor.filvor_self(index.X, index.sorted_order, index.centroids, index.sizes, neighbors, distances, index.norms,
                       np.empty((n, searched), np.float32), np.empty((n, searched), np.uint32), K, searched,
                       CHUNK_SIZE_BRAMTEL, CHUNK_SIZE_SEARCH, False, threads)
    by_cell = np.empty_like(neighbors)
    by_cell[index.sorted_order] = neighbors
    return by_cell


def faiss_ivf(X, centroids):
    import faiss
    quantizer = faiss.IndexFlatL2(X.shape[1])
    quantizer.add(centroids)
    ivf = faiss.IndexIVFFlat(quantizer, X.shape[1], len(centroids))
    ivf.is_trained = True
    ivf.add(X)  # faiss's wrapper keeps the quantizer alive with the index
    return ivf


def faiss_search(ivf, queries, probes, threads):
    import faiss
    faiss.omp_set_num_threads(threads)
    ivf.nprobe = probes
    return ivf.search(queries, K + 1)[1]


def without_self(rows, ids):
    """K neighbours per row, the row's own cell removed (or the last one when absent)."""
    out = np.empty((len(rows), K), np.int64)
    for r, (cell, row) in enumerate(zip(ids, rows)):
        row = row[row != cell]
        out[r] = row[:K]
    return out


def recall(found, truth):
    return np.mean([len(np.intersect1d(a, b)) / K for a, b in zip(found, truth)])


def exact_truth(X, sample, threads):
    import faiss
    faiss.omp_set_num_threads(threads)
    flat = faiss.IndexFlatL2(X.shape[1])
    flat.add(X)
    return without_self(flat.search(X[sample], K + 1)[1], sample)


def table_row(case, size, threads, ours, peer, quality):
    print(f"{case:<34} {size:<18} {threads:>7} {ours:>9.3f} {peer:>9.3f} {peer / ours:>7.1f}x  {quality}", flush=True)


def bench_size(v, n, thread_counts, repeats, road):
    X = make_cells(n)
    num_clusters = int(round(np.sqrt(n)))
    all_threads = max(thread_counts)
    centroids = kmeans(X, num_clusters, all_threads)
    labels = assign(X, centroids, all_threads)
    index = Index(X, centroids, labels)
    sample = np.random.default_rng(1).choice(n, SAMPLE, replace=False)
    truth = exact_truth(X, sample, all_threads)
    ivf = faiss_ivf(X, centroids)
    curve = {p: recall(without_self(faiss_search(ivf, X[sample], p, all_threads), sample), truth) for p in PROBES}
    probes = next((p for p in PROBES if curve[p] >= 0.95), PROBES[-1])
    size = f"{n}x50 C={num_clusters}"

    for threads in thread_counts:
        ours_result = filvor_self(v.filvor, index, probes, threads)
        ours = best_of(repeats, lambda: filvor_self(v.filvor, index, probes, threads))
        peer_result = without_self(faiss_search(ivf, X, probes, threads), np.arange(n))
        peer = best_of(repeats, lambda: faiss_search(ivf, X, probes, threads))
        table_row("filvor_self vs faiss IVFFlat", size, threads, ours, peer,
                  f"probes {probes}: recall@15 {recall(ours_result[sample], truth):.3f} vs "
                  f"{recall(peer_result[sample], truth):.3f}")

    if road:
        import pynndescent
        for threads in thread_counts:
            start = time.perf_counter()
            graph = pynndescent.NNDescent(X, n_neighbors=K + 1, n_jobs=threads, random_state=0,
                                          compressed=True).neighbor_graph[0]
            peer = time.perf_counter() - start
            peer_recall = recall(without_self(graph[sample], sample), truth)
            road_probes = next((p for p in PROBES if curve[p] >= peer_recall), PROBES[-1])

            def velto_road():
                road_centroids = kmeans(X, num_clusters, threads)
                return filvor_self(v.filvor, Index(X, road_centroids, assign(X, road_centroids, threads)),
                                   road_probes, threads)

            start = time.perf_counter()
            found = velto_road()
            ours = time.perf_counter() - start
            table_row("road: k-means + filvor vs pynndescent", size, threads, ours, peer,
                      f"probes {road_probes}: recall@15 {recall(found[sample], truth):.3f} vs {peer_recall:.3f}")
    return filvor_self(v.filvor, index, probes, all_threads)


def scipy_snn(neighbors):
    n = len(neighbors)
    members = np.hstack([np.arange(n, dtype=np.int64)[:, None], neighbors.astype(np.int64)])
    A = sp.csr_matrix((np.ones(members.size, np.float32), members.ravel(),
                       np.arange(0, members.size + 1, K + 1)), shape=(n, n))
    shared = A @ A.T
    shared.setdiag(0)
    shared.eliminate_zeros()
    shared.data /= np.float32(2 * K + 2) - shared.data
    return shared


def bench_yarrok(v, neighbors, thread_counts, repeats):
    n = len(neighbors)
    indptr = np.empty(n + 1, np.int64)
    peer = best_of(repeats, lambda: scipy_snn(neighbors))
    expected = scipy_snn(neighbors)
    expected.sort_indices()
    for threads in thread_counts:
        ours = best_of(repeats, lambda: v.yarrok.yarrok(neighbors, None, indptr, 1, "knn", threads))
        indices, data = v.yarrok.yarrok(neighbors, None, indptr, 1, "knn", threads)
        same = np.array_equal(indptr, expected.indptr) and np.array_equal(indices, expected.indices)
        table_row("yarrok vs scipy A A^T", f"{n}x{K}", threads, ours, peer,
                  f"{len(indices)} edges, {'same graph' if same else 'GRAPHS DIFFER'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", default="200000,1000000")
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--road-sizes", default="200000,1000000", help="sizes that also time the whole road")
    parser.add_argument("--yarrok-threads", default="", help="thread counts of the yarrok case (default --threads)")
    args = parser.parse_args()
    package = level().__name__
    v = SimpleNamespace(__name__=package, filvor=importlib.import_module(package + ".filvor"),
                        yarrok=importlib.import_module(package + ".yarrok"))
    thread_counts = [int(t) for t in args.threads.split(",")]
    road_sizes = {int(s) for s in args.road_sizes.split(",") if s}
    print(f"# level {v.__name__}, best of {args.repeats} (the road: one run); "
          f"chunk sizes {CHUNK_SIZE_BRAMTEL} and {CHUNK_SIZE_SEARCH}")
    print(f"{'case':<34} {'size':<18} {'threads':>7} {'velto s':>9} {'peer s':>9} {'speed-up':>8}  quality")
    neighbors = None
    for n in (int(s) for s in args.sizes.split(",")):
        neighbors = bench_size(v, n, thread_counts, args.repeats, n in road_sizes)
    bench_yarrok(v, neighbors, [int(t) for t in (args.yarrok_threads or args.threads).split(",")], args.repeats)


if __name__ == "__main__":
    main()
