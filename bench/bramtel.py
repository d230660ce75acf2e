"""k-means of principal components: velto's bramtel against scikit-learn's KMeans.

Each case clusters one matrix of principal-component-like float32 coordinates (cells drawn
around cluster means whose spread falls with the component, as PCs do) with bramtel's
k-means|| start (5 rounds, oversampling 2), tolerance 1e-5, at most 300 iterations, chunks of
1024 cells, and with KMeans(n_clusters=K, n_init=1) at its defaults (k-means++, lloyd). Both
run at the same thread count; BLAS is at its default. Quality: the inertia (float64 sum of
squared distances of the cells to their centroids) from each one's labels and centroids.

    .venv/bin/python bench/bramtel.py [--scale 0.1] [--repeats 1] [--threads 1,8]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import importlib

import numpy as np
from sklearn.cluster import KMeans
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import level, principal_components  # noqa: E402

CASES = [("200k cells, K=500", 200_000, 500), ("1M cells, K=30", 1_000_000, 30)]
DIMENSIONS = 50


def inertia(X, labels, centroids):
    total = 0.0
    for first in range(0, len(X), 100_000):
        block = X[first:first + 100_000].astype(np.float64)
        total += ((block - centroids.astype(np.float64)[labels[first:first + 100_000]]) ** 2).sum()
    return total


def velto_kmeans(bramtel, X, K, threads):
    n, d = X.shape
    labels = np.zeros(n, np.uint32)
    centroids = np.zeros((K, d), np.float32)
    centroids_new = np.zeros((K, d), np.float32)
    counts = np.zeros(K, np.uint32)
    min_distances = np.zeros(n, np.float32)
    cell_norms = np.zeros(n, np.float32)
    iterations = bramtel.bramtel(X, labels, centroids, centroids_new, counts, min_distances, cell_norms, True, 5, 300,
                                 1e-5, 2.0, 1024, 0, False, threads)
    return labels, (centroids_new if iterations % 2 else centroids), iterations


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the cells of each case")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    args = parser.parse_args()
    bramtel = importlib.import_module(level().__name__ + ".bramtel")
    print(f"# {bramtel.__name__}, best of {args.repeats}")
    print(f"{'case':<20} {'size':<12} {'threads':>7} {'velto s':>8} {'peer s':>8} {'speed-up':>8} "
          f"{'iters':>5} {'peer iters':>10} {'velto inertia':>14} {'peer inertia':>14} {'ratio':>7}")
    for name, num_cells, K in CASES:
        X = principal_components(int(num_cells * args.scale))
        for threads in [int(t) for t in args.threads.split(",")]:
            ours = peer = None
            for _ in range(args.repeats):
                seconds, (labels, centroids, iterations) = timed(lambda: velto_kmeans(bramtel, X, K, threads))
                if ours is None or seconds < ours[0]:
                    ours = (seconds, inertia(X, labels, centroids), iterations)
                with threadpool_limits(threads):
                    seconds, km = timed(lambda: KMeans(n_clusters=K, n_init=1, random_state=0).fit(X))
                if peer is None or seconds < peer[0]:
                    peer = (seconds, inertia(X, km.labels_, km.cluster_centers_), km.n_iter_)
            print(f"{name:<20} {f'{len(X)}x{DIMENSIONS}':<12} {threads:>7} {ours[0]:>8.2f} {peer[0]:>8.2f} "
                  f"{peer[0] / ours[0]:>7.1f}x {ours[2]:>5} {peer[2]:>10} {ours[1]:>14.6e} {peer[1]:>14.6e} "
                  f"{ours[1] / peer[1]:>7.4f}", flush=True)


if __name__ == "__main__":
    main()
