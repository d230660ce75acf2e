"""Batch integration and label transfer: velto against what a user would otherwise call.

- harmony / harmony_original: Harmony on generated principal components (cells x 50 PCs,
  4 batches, 100 clusters), 10 outer x 4 clustering iterations with both convergence tests
  off, against harmonypy.run_harmony on the same components and the same initial centroids
  (harmonypy's own k-means start, which its 0-iteration run computes and which is subtracted
  from its time). Quality: iLISI (batch mixing, up to 4) and cLISI (cell-type purity, 1 best)
  by harmonypy.compute_lisi on a subsample, and the relative difference of the corrections,
  ||Z_velto - Z_peer|| / ||Z_peer - PCs||.
- label_transfer: 10^6 queries, k = 30 neighbours, 20 labels, against a vectorised NumPy
  vote (bincount of row * labels + label, first argmax).
- normalize_rows: 10^6 x 50 against sklearn.preprocessing.normalize.

    .venv/bin/python bench/harmonize.py [--cells 100000,500000] [--threads 1,8] [--repeats 1]
"""

from __future__ import annotations

import argparse
import importlib
import logging
import os
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import batch_components, best_of, level  # noqa: E402

NUM_PCS, NUM_BATCHES, NUM_CLUSTERS, NUM_TYPES = 50, 4, 100, 12
LISI_CELLS = 20_000


def unit_rows(X):
    return (X / np.linalg.norm(X, axis=1, keepdims=True)).astype(np.float32)


def lisi(harmonypy, X, batches, types):
    rng = np.random.default_rng(1)
    cells = rng.choice(len(X), min(LISI_CELLS, len(X)), replace=False)
    meta = {"batch": batches[cells].astype(str), "type": types[cells].astype(str)}
    return harmonypy.compute_lisi(np.asarray(X[cells], np.float64), meta, ["batch", "type"]).mean(axis=0)


def harmony_rows(module, num_cells, threads, repeats):
    import harmonypy
    logging.getLogger("harmonypy").setLevel(logging.WARNING)
    PCs, batches, types = batch_components(num_cells, NUM_PCS, NUM_BATCHES, NUM_TYPES)
    meta = {"batch": batches.astype(str)}
    peer_args = dict(nclust=NUM_CLUSTERS, max_iter_kmeans=4, epsilon_cluster=-1e30, epsilon_harmony=-1e30,
                     verbose=False, random_state=0, ncores=threads)
    start = time.perf_counter()
    initial = harmonypy.run_harmony(PCs, meta, "batch", max_iter_harmony=0, **peer_args)
    setup = time.perf_counter() - start
    runs = []
    peer_total = best_of(repeats, lambda: runs.append(
        harmonypy.run_harmony(PCs, meta, "batch", max_iter_harmony=10, **peer_args)))
    peer, peer_seconds = runs[-1], peer_total - setup
    Z_peer = np.asarray(peer.Z_corr, np.float32)
    Y0 = np.asarray(initial.Y, np.float32)
    Y0 = unit_rows(Y0.T if Y0.shape[0] == NUM_PCS else Y0)
    peer_lisi = lisi(harmonypy, Z_peer, batches, types)
    rows = []
    for form in ("harmony", "harmony_original"):
        if form == "harmony_original" and threads != 1:
            continue
        out = {}

        # Fresh unit rows, centroids and assignments for every run, made outside the timing (the
        # peer's time leaves out its set-up too).
        def prepare():
            out.update(Z=unit_rows(PCs), Y=Y0.copy(), R=np.zeros((num_cells, NUM_CLUSTERS), np.float32))

        def call():
            arguments = [PCs, out["Z"], out["Y"], out["R"], batches, NUM_BATCHES, 10, 4, 0.05, -1e30, False, -1e30,
                         2.0, 0.0, 0.2, 0.1, 256, 0, False]
            getattr(module, form)(*arguments, *([threads] if form == "harmony" else []))

        ours = best_of(repeats, call, prepare)
        ours_lisi = lisi(harmonypy, out["Z"], batches, types)
        difference = np.linalg.norm(out["Z"] - Z_peer) / np.linalg.norm(Z_peer - PCs)
        quality = (f"iLISI {ours_lisi[0]:.3f}/{peer_lisi[0]:.3f} cLISI {ours_lisi[1]:.3f}/{peer_lisi[1]:.3f} "
                   f"rel.diff {difference:.1e}")
        rows.append((form, f"{num_cells}x{NUM_PCS}", threads, ours, peer_seconds, quality))
    return rows


def label_transfer_row(module, threads, repeats, num_queries=1_000_000, k=30, num_labels=20):
    rng = np.random.default_rng(2)
    labels = rng.integers(0, num_labels, 200_000).astype(np.uint32)
    neighbors = rng.integers(0, len(labels), (num_queries, k)).astype(np.uint32)
    out = [np.empty(num_queries, np.uint32), np.empty(num_queries, np.float32), np.empty(num_queries, np.uint32),
           np.empty(num_queries, np.float32)]
    ours = best_of(repeats, lambda: module.label_transfer(neighbors, labels, num_labels, *out, threads))

    def vote():
        votes = labels[neighbors] + (np.arange(num_queries, dtype=np.int64) * num_labels)[:, None]
        counts = np.bincount(votes.ravel(), minlength=num_queries * num_labels).reshape(num_queries, num_labels)
        best = counts.argmax(axis=1)
        confidence = counts[np.arange(num_queries), best].astype(np.float32) * np.float32(1 / k)
        counts[np.arange(num_queries), best] = -1
        second = counts.argmax(axis=1)
        return best, confidence, second

    peer = best_of(repeats, vote)
    best, confidence, second = vote()
    same = (best == out[0]).all() and (confidence == out[1]).all() and (second == out[2]).all()
    return ("label_transfer", f"{num_queries}x{k}", threads, ours, peer, f"identical {same}")


def normalize_row(module, threads, repeats, rows=1_000_000):
    from sklearn.preprocessing import normalize
    X = np.random.default_rng(3).normal(size=(rows, NUM_PCS)).astype(np.float32)
    out = np.empty_like(X)
    ours = best_of(repeats, lambda: module.normalize_rows(X, out, threads))
    peer = best_of(repeats, lambda: normalize(X))
    difference = np.abs(out - normalize(X)).max()
    return ("normalize_rows", f"{rows}x{NUM_PCS}", threads, ours, peer, f"max |diff| {difference:.1e}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cells", default="100000,500000")
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--only", default="", help="run the cases whose name contains this text")
    args = parser.parse_args()
    module = importlib.import_module(f"{level().__name__}.harmonize")
    print(f"# level {level().__name__}, best of {args.repeats}; load average {os.getloadavg()[0]:.1f} at start")
    print(f"{'case':<18} {'size':<14} {'threads':>7} {'velto s':>9} {'peer s':>9} {'speed-up':>8}  quality (velto/peer)")
    for threads in [int(t) for t in args.threads.split(",")]:
        with threadpool_limits(threads):
            rows = []
            if "harmony" in "harmony" + args.only and (not args.only or "harmony" in args.only):
                for cells in [int(c) for c in args.cells.split(",")]:
                    rows += harmony_rows(module, cells, threads, args.repeats)
            if not args.only or "label" in args.only:
                rows.append(label_transfer_row(module, threads, args.repeats))
            if not args.only or "normalize" in args.only:
                rows.append(normalize_row(module, threads, args.repeats))
        for name, size, t, ours, peer, quality in rows:
            print(f"{name:<18} {size:<14} {t:>7} {ours:>9.3f} {peer:>9.3f} {peer / ours:>7.1f}x  {quality}", flush=True)


if __name__ == "__main__":
    main()
