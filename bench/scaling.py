"""Thread scaling of every module's long calls: seconds at 1, 2, 4 and 8 threads.

Each call runs on a generated single-cell workload sized to take about a second at 8 threads
(count matrices for the sparse kernels, principal-component-like coordinates and their
neighbour graph for clustering and layouts, an .h5ad-like file in the page cache for the
reads). A workload is built once and serves every thread count. BLAS of this process is held
at 1 thread. Columns: the call, its workload, seconds a call at each thread count (the best
of --repeats timings; a call shorter than --least seconds at 8 threads is timed over as many
calls as make it up, the same count at every thread count), 8 over 1, and for the calls whose
bytes moved are known the rate at the most threads against this machine's copy bandwidth
(measured first: a 512 MB row gather in place by plimso at all threads): "bw" marks a call at
half of it or more, whose threads are limited by memory, not by the route.
Calls with no thread argument (marked "serial") run once, at 1 thread.

    .venv/bin/python bench/scaling.py [--only TEXT] [--threads 1,2,4,8] [--repeats 2]
                                      [--scale 1.0] [--busy]

--scale multiplies every workload (0.05 is a quick check); --busy runs the table beside 8 busy
processes of its own (pure CPU spinners, stopped when the table ends, on Ctrl-C or on error)
and marks the calls slower at the most threads than at 1.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import importlib
import os
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import chain  # noqa: E402

from harness import (batch_components, best_of, count_matrix, h5ad_like_file, level,  # noqa: E402
                     principal_components, random_csr_blocks)

U32, F32 = np.uint32, np.float32


def module(name):
    return importlib.import_module(f"{level().__name__}.{name}")


@dataclass
class Call:
    """One timed call: run(threads) does it once; moved is the bytes it reads and writes."""
    workload: str
    run: object
    moved: float | None = None
    serial: bool = False


CASES = []  # (name, family, build(scale) -> Call)


def case(name, family):
    def register(build):
        CASES.append((name, family, build))
        return build
    return register


def sized(n, scale, least=1000):
    return max(least, int(n * scale))


# ---- shared workloads (built once per scale; released when the next family starts) -------------

@functools.cache
def counts(scale):
    """The count matrix of the sparse kernels: 10^5 cells x 2*10^4 genes, ~1.2*10^8 entries."""
    return count_matrix(sized(100_000, scale), 20_000, 1500.0, seed=0)[0]


@functools.cache
def counts_csc(scale):
    C = counts(scale).tocsc()
    C.sort_indices()
    return C


@functools.cache
def cells(scale):
    """10^5 principal-component-like cells with their cluster index and 15 neighbours."""
    X = principal_components(sized(100_000, scale))
    index = chain.ClusterIndex(module("bramtel"), X, os.cpu_count())
    neighbors, distances = chain.neighbours(module("filvor"), index, 15, os.cpu_count())
    return X, index, neighbors, distances


@functools.cache
def graph(scale):
    X, _, neighbors, _ = cells(scale)
    return chain.snn_graph(module("yarrok"), neighbors, 1, os.cpu_count())


@functools.cache
def layout_cells(scale):
    """10^5 cells with 60 neighbour candidates (squared distances), for PaCMAP and LocalMAP."""
    X = principal_components(sized(100_000, scale))
    index = chain.ClusterIndex(module("bramtel"), X, os.cpu_count())
    neighbors, distances = chain.neighbours(module("filvor"), index, 60, os.cpu_count())
    return X, neighbors, distances


FAMILY_DATA = {"counts": (counts, counts_csc), "cells": (cells, graph), "layout": (layout_cells,)}


def release(keep):
    for family, builders in FAMILY_DATA.items():
        if family != keep:
            for builder in builders:
                builder.cache_clear()


# ---- plimso ---------------------------------------------------------------------------------

@case("plimso.concatenate_dense", "plimso")
def concatenate_dense(scale):
    arrays = [np.random.default_rng(i).random(sized(10**6, scale), F32) for i in range(100)]
    total = sum(a.nbytes for a in arrays)
    return Call(f"100 x {arrays[0].size:.0e} float32", lambda t: module("plimso").concatenate_dense(arrays, t),
                2 * total)


@case("plimso.concatenate_indptrs_int64", "plimso")
def concatenate_indptrs(scale):
    rng = np.random.default_rng(1)
    arrays = [np.concatenate([[0], np.cumsum(rng.poisson(1000, size=sized(10**6, scale)))]) for _ in range(50)]
    total = sum(a.nbytes for a in arrays)
    return Call(f"50 x {arrays[0].size:.0e} row pointers",
                lambda t: module("plimso").concatenate_indptrs_int64(arrays, t), 2 * total)


@case("plimso.parallel_subset_1d_ruvo", "plimso")
def subset_1d(scale):
    rng = np.random.default_rng(2)
    n = sized(10**8, scale)
    source, indices, out = rng.integers(0, 2**32, n, dtype=U32), rng.integers(0, n, n), np.empty(n, U32)
    return Call(f"{n:.0e} uint32 by random int64", lambda t: module("plimso").parallel_subset_1d_ruvo(
        source, indices, out, t), source.nbytes + indices.nbytes + out.nbytes)


@case("plimso.parallel_subset_2d_ruvo", "plimso")
def subset_2d(scale):
    rng = np.random.default_rng(3)
    n = sized(10**6, scale)
    source = rng.integers(0, 2**32, size=(n, 200), dtype=U32)
    indices, out = rng.integers(0, n, n).astype(np.int32), np.empty_like(source)
    return Call(f"{n:.0e} x 200 uint32 rows", lambda t: module("plimso").parallel_subset_2d_ruvo(
        source, indices, out, t), 2 * source.nbytes)


@case("plimso.csr_hstack", "plimso")
def hstack(scale):
    rows = sized(10**6, scale)
    blocks = random_csr_blocks(rows, 2 * 10**4, sized(10**8, scale), 4, 2)
    nnz = sum(m.nnz for m in blocks)
    offsets = np.array([0, 5000, 10000, 15000], np.int32)
    words = [type("Csr", (), dict(data=m.data.view(U32), indices=m.indices, indptr=m.indptr)) for m in blocks]
    data, indices, indptr = np.empty(nnz, U32), np.empty(nnz, np.int32), np.empty(rows + 1, np.int32)
    return Call(f"4 blocks, {rows:.0e} rows, {nnz:.1e} nnz", lambda t: module("plimso").csr_hstack(
        words, offsets, data, indices, indptr, rows, t), 2 * 8 * nnz)


# ---- tarvel ---------------------------------------------------------------------------------

def matrix_text(X):
    return f"{X.shape[0]}x{X.shape[1]} nnz={X.nnz:.1e}"


@case("tarvel.csr_tocsc", "counts")
def tocsc(scale):
    X = counts(scale)
    n, g = X.shape
    Bp, Bi, Bx = np.empty(g + 1, np.int32), np.empty_like(X.indices), np.empty(X.nnz, U32)
    words = X.data.view(U32)
    return Call(matrix_text(X), lambda t: module("tarvel").csr_tocsc(n, g, X.indptr, X.indices, words, Bp, Bi, Bx, t),
                4 * (X.indices.nbytes + X.data.nbytes))


@case("tarvel.csr_row_index (random half)", "counts")
def row_index(scale):
    X = counts(scale)
    rows = np.random.default_rng(3).permutation(X.shape[0])[:X.shape[0] // 2].astype(np.int32)
    Bp = np.zeros(rows.size + 1, np.int32)
    np.cumsum(np.diff(X.indptr)[rows], out=Bp[1:])
    Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], U32)
    words = X.data.view(U32)
    return Call(matrix_text(X), lambda t: module("tarvel").csr_row_index(
        rows.size, rows, X.indptr, X.indices, words, Bp, Bj, Bx, t), 2 * 8 * int(Bp[-1]))


@case("tarvel.csr_column_index1+2 (2000 genes)", "counts")
def column_index(scale):
    X = counts(scale)
    n, g = X.shape
    cols = np.random.default_rng(4).choice(g, 2000, replace=False).astype(np.int32)
    col_order = np.argsort(cols, kind="stable")
    tarvel, words = module("tarvel"), X.data.view(U32)
    col_offsets, Bp = np.empty(g, np.int32), np.empty(n + 1, np.int32)
    tarvel.csr_column_index1(cols.size, cols, n, g, X.indptr, X.indices, col_offsets, Bp, 1)
    Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], U32)

    def run(t):
        tarvel.csr_column_index1(cols.size, cols, n, g, X.indptr, X.indices, col_offsets, Bp, t)
        tarvel.csr_column_index2(col_order, col_offsets, X.nnz, X.indptr, X.indices, words, Bp, Bj, Bx, t)

    return Call(matrix_text(X), run, 2 * X.indices.nbytes + 16 * int(Bp[-1]))


@case("tarvel.get_csr_submatrix1+2 (80% x 67%)", "counts")
def submatrix(scale):
    X = counts(scale)
    n, g = X.shape
    ir0, ir1, ic0, ic1 = n // 10, n - n // 10, g // 6, g - g // 6
    tarvel, words = module("tarvel"), X.data.view(U32)
    Bp = np.empty(ir1 - ir0 + 1, np.int32)
    tarvel.get_csr_submatrix1(n, g, X.indptr, X.indices, ir0, ir1, ic0, ic1, Bp, 1)
    Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], U32)

    def run(t):
        tarvel.get_csr_submatrix1(n, g, X.indptr, X.indices, ir0, ir1, ic0, ic1, Bp, t)
        tarvel.get_csr_submatrix2(n, g, X.indptr, X.indices, words, ir0, ir1, ic0, ic1, Bp, Bj, Bx, t)

    window = int(X.indptr[ir1] - X.indptr[ir0])
    return Call(matrix_text(X), run, 12 * window + 8 * int(Bp[-1]))


# ---- zelbo, quenby, dorvane -------------------------------------------------------------------

@case("zelbo.zelbo_metrics_csr", "counts")
def zelbo_metrics(scale):
    X = counts(scale)
    n = X.shape[0]
    mt = np.zeros(X.shape[1], np.uint8)
    mt[np.random.default_rng(5).choice(X.shape[1], 13, replace=False)] = 1
    out = np.empty(n, U32), np.empty(n, U32), np.empty(n, F32)
    return Call(matrix_text(X), lambda t: module("zelbo").zelbo_metrics_csr(X.data, X.indices, X.indptr, mt, *out, t),
                X.data.nbytes + X.indices.nbytes)


@case("quenby.gene_mean_and_variance_csr", "counts")
def mean_variance(scale):
    X = counts(scale)
    n, g = X.shape
    out = np.empty(g, F32), np.empty(g, F32), np.empty(g, U32)
    return Call(matrix_text(X), lambda t: module("quenby").gene_mean_and_variance_csr(
        X.data, X.indices, X.indptr, None, n, g, *out, t), X.data.nbytes + X.indices.nbytes)


@case("quenby.clipped_sum_csr (4 batches)", "counts")
def clipped_sum(scale):
    X = counts(scale)
    n, g = X.shape
    batches = np.array_split(np.arange(n, dtype=np.int64), 4)
    mean = np.bincount(X.indices, weights=X.data, minlength=g) / n
    clip = (mean + 3 * np.sqrt(mean * np.sqrt(n / 4))).astype(F32)  # about seurat_v3's clip values
    total, squares = np.empty(g, F32), np.empty(g, F32)

    def run(t):
        for rows in batches:
            module("quenby").clipped_sum_csr(X.data, X.indices, X.indptr, rows.size, g, rows, clip, total, squares, t)

    return Call(matrix_text(X), run, X.data.nbytes + X.indices.nbytes)


@case("dorvane.calc_dorvane (TMM)", "counts")
def tmm(scale):
    X = counts(scale)
    samples = 100
    groups = np.random.default_rng(6).integers(0, samples, X.shape[0])
    membership = sp.csr_matrix((np.ones(X.shape[0]), (groups, np.arange(X.shape[0]))), shape=(samples, X.shape[0]))
    bulk = np.rint((membership @ X.astype(np.float64)).toarray()).astype(np.int64)
    bulk = np.ascontiguousarray(np.tile(bulk, (1, max(1, int(round(scale * 4))))))
    library, out = bulk.sum(axis=1), np.empty(samples, F32)
    return Call(f"{samples} pseudobulk x {bulk.shape[1]} genes", lambda t: module("dorvane").calc_dorvane(
        bulk, 0.3, 0.05, -1e10, 0, out, library, t))


# ---- ostrin ---------------------------------------------------------------------------------

@case("ostrin.irlba (50 of 2000 genes, 1 restart)", "counts")
def irlba(scale):
    # one restart of a 100-vector subspace: the same work at every thread count, however
    # fast the generated spectrum converges
    X = counts(scale)
    variable = np.sort(np.argsort(np.bincount(X.indices, minlength=X.shape[1]))[::-1][:2000])
    L = chain.log_normalised(X, np.arange(X.shape[0]), variable, np.asarray(X.sum(axis=1)).ravel(),
                             os.cpu_count())
    C = L.tocsc()
    C.sort_indices()
    n, g = L.shape
    PCs = np.zeros((n, 50), F32)
    subspace = 100

    def run(t):
        A, B = (L, L) if t == 1 else (L, C)
        module("ostrin").irlba(A.data, A.indices, A.indptr, B.data, B.indices, B.indptr, n, g, 50, subspace, 1e-5, 1,
                               0, False, True, t, 1024, PCs)

    # each step of the subspace reads the whole matrix twice, for A v and for A^T u: the floor
    # of what a call moves
    return Call(matrix_text(L), run, 2 * subspace * (L.data.nbytes + L.indices.nbytes))


# ---- tessaly --------------------------------------------------------------------------------

@functools.cache
def groups(scale, count):
    labels = np.random.default_rng(count).integers(0, count, counts(scale).shape[0])
    order = np.argsort(labels, kind="stable").astype(U32)
    return labels, order, np.cumsum(np.bincount(labels, minlength=count)).astype(U32)


def tessaly_case(function, num_groups, csc):
    """A group sum or count over the shared matrix in either layout: CSR takes the cells in
    group order with the groups' ends, CSC each cell's group."""
    def build(scale):
        M = counts_csc(scale) if csc else counts(scale)
        labels, order, ends = groups(scale, num_groups)
        g = M.shape[1]
        grouping = (labels.astype(np.int32),) if csc else (order, ends)
        if function.startswith("groupby_sum"):
            middle, outputs = grouping, (np.empty((num_groups, g), U32),)
        else:
            middle = grouping + (np.arange(g, dtype=U32 if csc else np.int32),)
            outputs = np.empty((num_groups, g), U32), np.empty((num_groups, g))
        middle += (False,) if csc else ()  # the CSC forms' "sorted by group" flag
        call = getattr(module("tessaly"), function)
        return Call(matrix_text(M), lambda t: call(M.data, M.indices, M.indptr, *middle, *outputs, t),
                    M.data.nbytes + M.indices.nbytes)
    return build


for layout in ("csr", "csc"):
    case(f"tessaly.groupby_sum_{layout} (50 groups)", "counts")(
        tessaly_case(f"groupby_sum_{layout}", 50, layout == "csc"))
for layout in ("csr", "csc"):
    case(f"tessaly.getnnz_and_total_{layout} (20 types)", "counts")(tessaly_case(
        f"groupby_getnnz_and_total_{layout}_for_gene_subset", 20, layout == "csc"))


@case("tessaly.pareto_front (1 thread: serial form)", "tessaly")
def pareto(scale):
    # detection rates and fold changes of marker-like genes: most genes near 1, a tail above
    types, genes = 100, sized(30_000, scale)
    rng = np.random.default_rng(7)
    rate = rng.beta(0.5, 4.0, (types, genes)).astype(F32)
    fold = np.exp(rng.normal(0.0, 0.8, (types, genes))).astype(F32)
    flags = ((rate >= 0.1) & (fold >= 2.0)).astype(np.uint8)
    tessaly = module("tessaly")
    return Call(f"{types} types x {genes} genes, {int(flags.sum())} candidates",
                lambda t: tessaly.pareto_front(rate, fold, flags.copy(), t))


# ---- doublets -------------------------------------------------------------------------------

@functools.cache
def doublet_genes(scale):
    """The 500 genes doublets chooses, the matrix restricted to them (column k = gene k) and
    the pair counts and statistics the later steps read."""
    d, X = module("doublets"), counts(scale)
    n = X.shape[0]
    detected = np.bincount(X.indices, minlength=X.shape[1]).astype(U32)
    dc, ps, genes, gaps = np.empty(500, U32), np.empty(500, F32), np.empty(500, U32), np.empty(500, F32)
    kept = d.get_quenbys(detected, dc, ps, genes, gaps, n, len(detected), 500)
    dc, ps = dc[:kept].copy(), ps[:kept].copy()
    sub = X[:, genes[:kept]].tocsr()
    sub.sort_indices()
    obs, S = np.empty((kept, kept), U32), np.zeros((kept, kept), F32)
    d.compute_obs(dc, sub.indices, sub.indptr, obs, os.cpu_count())
    d.compute_S(obs, ps, n, S, os.cpu_count())
    return dc, ps, sub, obs, S


@case("doublets.compute_obs (500 genes)", "counts")
def compute_obs(scale):
    dc, _, sub, obs, _ = doublet_genes(scale)
    out = np.empty_like(obs)
    return Call(matrix_text(sub), lambda t: module("doublets").compute_obs(dc, sub.indices, sub.indptr, out, t),
                sub.indices.nbytes)


@case("doublets.compute_S (500 genes)", "counts")
def compute_S(scale):
    _, ps, sub, obs, S = doublet_genes(scale)
    out = np.zeros_like(S)
    n = sub.shape[0]
    # The doublet step's 500 genes are some 10^5 pairs: too little work to fork for, so the call
    # runs on the calling thread whatever num_threads says.
    return Call(f"{obs.shape[0]}^2 pairs of {n} cells", lambda t: module("doublets").compute_S(obs, ps, n, out, t),
                serial=True)


@case("doublets.compute_cxds (500 genes)", "counts")
def compute_cxds(scale):
    _, _, sub, _, S = doublet_genes(scale)
    out = np.empty(sub.shape[0], F32)
    return Call(matrix_text(sub), lambda t: module("doublets").compute_cxds(sub.indices, sub.indptr, S, out, t),
                sub.indices.nbytes)


@case("doublets.simulate_doublets (with max_nnz)", "counts")
def simulation(scale):
    _, _, sub, _, _ = doublet_genes(scale)
    d, n = module("doublets"), sub.shape[0]

    def run(t):
        capacity = d.get_simulated_doublets_max_nnz(sub.indptr, n, 0)
        sim_indices, sim_indptr = np.empty(capacity, sub.indices.dtype), np.empty(n + 1, sub.indices.dtype)
        d.simulate_doublets(sub.data, sub.indices, sub.indptr, sim_indices, sim_indptr, n, 0)

    return Call(matrix_text(sub), run, serial=True)


# ---- bramtel, filvor, yarrok, carvish ----------------------------------------------------------

@case("bramtel.bramtel (K=200, 30 iterations)", "cells")
def kmeans(scale):
    X = principal_components(sized(200_000, scale))
    return Call(f"{len(X)}x50", lambda t: chain.kmeans(module("bramtel"), X, 200, t))


@case("filvor.filvor_self (k=15, 8 probes)", "cells")
def filvor_self(scale):
    _, index, _, _ = cells(scale)
    return Call(f"{len(index.X)}x50, {index.num_clusters} clusters",
                lambda t: chain.neighbours(module("filvor"), index, 15, t))


@case("filvor.filvor_cross (k=30, 8 probes)", "cells")
def filvor_cross(scale):
    _, index, _, _ = cells(scale)
    queries = principal_components(len(index.X), seed=1)
    return Call(f"{len(queries)} queries x {len(index.X)}",
                lambda t: chain.cross_neighbours(module("filvor"), index, queries, 30, t))


@case("yarrok.yarrok (k=15 Jaccard)", "cells")
def yarrok(scale):
    _, _, neighbors, _ = cells(scale)
    neighbors, indptr = np.ascontiguousarray(neighbors, U32), np.empty(len(neighbors) + 1, np.int64)
    return Call(f"{len(neighbors)}x15", lambda t: module("yarrok").yarrok(neighbors, None, indptr, 1, "knn", t))


@case("carvish.carvish (resolution 1)", "cells")
def carvish_single(scale):
    data, indices, indptr = graph(scale)
    neighbors = cells(scale)[2]
    labels = np.empty(len(indptr) - 1, U32)
    return Call(f"{len(indptr) - 1} cells, {len(indices):.1e} edges", lambda t: module("carvish").carvish(
        data, indices, indptr, neighbors, labels, 1.0, 1, 0, False), serial=True)


@case("carvish.carvish_multiresolution (8)", "cells")
def carvish_multi(scale):
    g = graph(scale)
    neighbors = cells(scale)[2]
    resolutions = [0.2, 0.4, 0.6, 0.8, 1.0, 1.5, 2.0, 3.0]
    return Call(f"{len(g[2]) - 1} cells, {len(g[1]):.1e} edges",
                lambda t: chain.communities(module("carvish"), g, neighbors, resolutions, 1, t))


# ---- embed ----------------------------------------------------------------------------------

@case("embed.pacmap (450 iterations)", "layout")
def pacmap(scale):
    X, neighbors, distances = layout_cells(scale)
    return Call(f"{len(X)}x50", lambda t: chain.pacmap(module("embed"), X, neighbors, distances, t))


@case("embed.localmap (450 iterations)", "layout")
def localmap(scale):
    X, neighbors, distances = layout_cells(scale)
    return Call(f"{len(X)}x50", lambda t: chain.pacmap(module("embed"), X, neighbors, distances, t, max_distance=10.0))


@case("embed.umap_fuzzy_weights (15 neighbours)", "cells")
def umap_weights(scale):
    _, _, neighbors, distances = cells(scale)
    reps = max(1, int(round(5 * scale)))
    d = np.ascontiguousarray(np.tile(np.sqrt(np.maximum(distances, 0)), (reps, 1)), F32)
    out = np.empty(d.size, F32)
    return Call(f"{len(d)}x15", lambda t: module("embed").umap_fuzzy_weights(d, out, t), d.nbytes + out.nbytes)


@case("embed.umap_optimize (25 epochs)", "cells")
def umap_optimize(scale):
    X, _, neighbors, distances = cells(scale)
    n, k = neighbors.shape
    embed = module("embed")
    weights = np.zeros(n * k, F32)
    embed.umap_fuzzy_weights(np.ascontiguousarray(np.sqrt(np.maximum(distances, 0)), F32), weights, os.cpu_count())
    W = sp.csr_matrix((weights, neighbors.reshape(-1).astype(np.int64), np.arange(0, n * k + 1, k)), shape=(n, n))
    g = (W + W.T - W.multiply(W.T)).tocoo()
    head, tail, w = g.row.astype(np.int32), g.col.astype(np.int32), g.data.astype(F32)
    start = np.ascontiguousarray(10 * X[:, :2] / np.abs(X[:, :2]).max(axis=0), F32)

    def run(t):
        embed.umap_optimize(start.copy(), head, tail, w, 25, 1.577, 0.895, 1.0, 1.0, 5, 0, t)

    return Call(f"{n} vertices, {len(w):.2e} edges", run)


# ---- harmonize ------------------------------------------------------------------------------

@case("harmonize.harmony (100 clusters, 3 x 4 iterations)", "harmony")
def harmony(scale):
    n = sized(200_000, scale)
    PCs, batches, _ = batch_components(n)
    Z0 = chain.unit_rows(PCs)
    Y0 = chain.unit_rows(chain.kmeans(module("bramtel"), Z0, 100, os.cpu_count(), max_iterations=10)[1])
    harmonize = module("harmonize")

    def run(t):
        Z, Y, R = Z0.copy(), Y0.copy(), np.empty((n, 100), F32)
        harmonize.harmony(PCs, Z, Y, R, batches, 4, 3, 4, 0.05, -1e30, False, -1e30, 2.0, 0.0, 0.2, 0.1, 256, 0, False,
                          t)

    return Call(f"{n}x50, 4 batches", run)


@case("harmonize.label_transfer (k=30, 20 labels)", "harmony")
def label_transfer(scale):
    rng = np.random.default_rng(2)
    m = sized(10**6, scale)
    labels = rng.integers(0, 20, 200_000).astype(U32)
    neighbors = rng.integers(0, len(labels), (m, 30)).astype(U32)
    out = np.empty(m, U32), np.empty(m, F32), np.empty(m, U32), np.empty(m, F32)
    return Call(f"{m} queries x 30", lambda t: module("harmonize").label_transfer(neighbors, labels, 20, *out, t),
                neighbors.nbytes + 16 * m)


@case("harmonize.normalize_rows", "harmony")
def normalize_rows(scale):
    X = np.random.default_rng(3).normal(size=(sized(4 * 10**6, scale), 50)).astype(F32)
    out = np.empty_like(X)
    return Call(f"{len(X)}x50", lambda t: module("harmonize").normalize_rows(X, out, t), 2 * X.nbytes)


# ---- wembly ---------------------------------------------------------------------------------

@functools.cache
def h5_file(scale):
    folder = tempfile.mkdtemp(prefix="velto-scaling-")
    path = os.path.join(folder, "bench.h5")
    h5ad_like_file(path, sized(10**8, scale), sized(10**6, scale), 20_000)
    with open(path, "rb") as f:  # into the page cache
        while f.read(1 << 26):
            pass
    return path


def wembly_case(chunks):
    def build(scale):
        import h5py

        path = h5_file(scale)
        wembly = module("wembly")
        u64 = functools.partial(np.array, dtype=np.uint64)
        with h5py.File(path, "r") as f:
            offset_size, length_size = f.id.get_create_plist().get_sizes()
            fixed = [f["X/data"], f["X/indices"]]
            fixed_at = u64([d.id.get_offset() for d in fixed])
            outs = [np.empty(d.shape, d.dtype) for d in fixed]
            infos = [d.id.get_chunk_info(i) for d in (f["Xz/data"], f["Xz/indices"])
                     for i in range(d.id.get_num_chunks())]
        chunk_at, chunk_sizes = u64([c.byte_offset for c in infos]), u64([c.size for c in infos])
        buffer = np.empty(int(chunk_sizes.sum()), np.uint8)
        destinations = u64(np.concatenate([[0], np.cumsum(chunk_sizes)[:-1]]) + buffer.ctypes.data)
        ends = np.cumsum(chunk_sizes)
        none = u64([])

        def run(t):
            fd = os.open(path, os.O_RDONLY)
            try:
                if chunks:  # each thread a run of chunks of about equal bytes
                    bounds = u64([0] + [np.searchsorted(ends, ends[-1] * k / t) for k in range(1, t)] + [len(ends)])
                    wembly.read_all_datasets(fd, [], none, chunk_at, chunk_sizes, destinations, bounds, none, none,
                                             length_size, offset_size, t)
                else:
                    wembly.read_all_datasets(fd, outs, fixed_at, none, none, none, u64([0] * (t + 1)), none, none,
                                             length_size, offset_size, t)
            finally:
                os.close(fd)
            buffer.size  # keeps the chunk buffer alive with the call

        moved = 2 * (int(chunk_sizes.sum()) if chunks else sum(o.nbytes for o in outs))
        text = f"{len(infos)} gzip chunks, {chunk_sizes.sum() / 1e9:.2f} GB" if chunks else \
            f"X data+indices, {sum(o.nbytes for o in outs) / 1e9:.2f} GB"
        return Call(text + " (page cache)", run, moved)
    return build


case("wembly.read_all_datasets (contiguous X)", "wembly")(wembly_case(False))
case("wembly.read_all_datasets (gzip chunks)", "wembly")(wembly_case(True))


# ---- the machine ----------------------------------------------------------------------------

def copy_bandwidth(threads, repeats=5):
    """Bytes read and written per second by a copy of 512 MB at `threads` threads: plimso's row
    gather with every row in place, into an output touched before it is timed."""
    plimso = module("plimso")
    source = np.ones((1 << 20, 128), U32)
    rows, out = np.arange(len(source), dtype=np.int64), np.zeros_like(source)
    seconds = best_of(repeats, lambda: plimso.parallel_subset_2d_ruvo(source, rows, out, threads))
    return (2 * source.nbytes + rows.nbytes) / seconds


SPINNER = "import time\nend = time.monotonic() + {seconds}\nwhile time.monotonic() < end:\n    pass\n"


@contextlib.contextmanager
def busy(count, seconds):
    """`count` pure-CPU spinner processes, each ending by itself after `seconds` at the latest;
    stopped when the block ends, however it ends."""
    spinners = []
    try:
        for _ in range(count):
            spinners.append(subprocess.Popen([sys.executable, "-c", SPINNER.format(seconds=seconds)]))
        yield spinners
    finally:
        for p in spinners:
            p.terminate()
        for p in spinners:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def table(args, thread_counts, bandwidth):
    top = max(thread_counts)
    heads = "".join(f"{f'{t} thr':>9}" for t in thread_counts)
    print(f"{'call':<52} {'workload':<58}{heads} {f'{top}/1':>7} {'GB/s':>6} {'of copy':>7}", flush=True)
    slower = []
    family = None
    for name, group, build in CASES:
        if args.only not in name:
            continue
        if group != family:
            release(group)
            family = group
        call = build(args.scale)
        # an untimed run at the most threads touches the outputs first and sets how many calls
        # one timing makes, so that short calls are timed over --least seconds at the most threads
        first = best_of(1, lambda: call.run(min(thread_counts) if call.serial else top))
        loops = max(1, int(np.ceil(args.least / max(first, 1e-6))))
        seconds = {}
        for t in thread_counts:
            if call.serial and t != min(thread_counts):
                continue
            seconds[t] = best_of(args.repeats, lambda: [call.run(t) for _ in range(loops)]) / loops
        workload = call.workload + (f" ({loops} calls a timing)" if loops > 1 else "")
        cells = "".join(f"{seconds[t]:>9.3f}" if t in seconds else f"{'-':>9}" for t in thread_counts)
        if call.serial:
            ratio, rate, share = f"{'serial':>7}", "", ""
        else:
            first = seconds[min(thread_counts)]
            ratio = f"{first / seconds[top]:>6.2f}x"
            rate = share = ""
            if call.moved:
                per_second = call.moved / seconds[top]
                rate = f"{per_second / 1e9:6.1f}"
                share = f"{per_second / bandwidth:>6.0%}" + ("bw" if per_second >= 0.5 * bandwidth else "  ")
            if seconds[top] > first:
                slower.append(name)
                ratio += " SLOWER"
        print(f"{name:<52} {workload:<58}{cells} {ratio:>7} {rate:>6} {share:>8}", flush=True)
    return slower


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="", help="run the calls whose name contains this text")
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--scale", type=float, default=1.0, help="workload size factor (0.05: a quick check)")
    parser.add_argument("--least", type=float, default=0.5,
                        help="shorter calls are timed over this many seconds at the most threads")
    parser.add_argument("--busy", action="store_true", help="run beside 8 busy processes of the script's own")
    parser.add_argument("--busy-seconds", type=float, default=1800.0, help="the spinners' own time limit")
    args = parser.parse_args()
    thread_counts = [int(t) for t in args.threads.split(",")]
    # SIGTERM ends the run like Ctrl-C does, so the spinners are stopped on the way out
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    load = os.getloadavg()
    print(f"# load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} at start; {os.cpu_count()} CPUs; "
          f"level {level().__name__}; best of {args.repeats}; BLAS at 1 thread; scale {args.scale}; "
          f"OpenMP wait policy {os.environ.get('OMP_WAIT_POLICY', 'unset (the runtime default)')}", flush=True)
    start = time.perf_counter()
    with threadpool_limits(1):
        bandwidth = copy_bandwidth(max(thread_counts))
        print(f"# copy bandwidth {bandwidth / 1e9:.1f} GB/s (read + write, plimso.parallel_subset_2d_ruvo of 512 MB at "
              f"{max(thread_counts)} threads); 'bw': the call moves half of it or more", flush=True)
        with busy(8 if args.busy else 0, args.busy_seconds):
            if args.busy:
                print("# beside 8 busy processes (pure CPU spinners)", flush=True)
            slower = table(args, thread_counts, bandwidth)
    print(f"# {time.perf_counter() - start:.0f} s; load average {os.getloadavg()[0]:.2f} at the end")
    if args.busy:
        print(f"# slower at {max(thread_counts)} threads than at 1: {', '.join(slower) if slower else 'none'}")


if __name__ == "__main__":
    main()
