"""Cell and gene statistics: velto against what a user would otherwise call.

One generated count matrix (about 10^5 cells x 3*10^4 genes, ~10^8 stored entries, float32
CSR) feeds every case. Each case times velto and its peer on the same arrays and thread
count (peers limited with threadpoolctl), best of several runs, and prints one row:
case, size, threads, velto s, peer s, speed-up.

    .venv/bin/python bench/stats.py [--cells N] [--genes G] [--repeats R] [--threads 1,8]

Cases are registered with @case; each gets the shared Context and one thread count and
returns (velto seconds, peer seconds).
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
import time
import warnings
from dataclasses import dataclass, field

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from synthetic import make_dataset  # noqa: E402

from harness import best_of, level  # noqa: E402

try:  # optional peers: the statistics and the clipping step of scanpy's seurat_v3 recipe
    import numba
    from fast_array_utils.stats import mean_var as _scanpy_mean_var
    from scanpy.preprocessing._highly_variable_genes import clip_square_sum as _scanpy_clip_square_sum
except Exception:  # scanpy absent or its layout changed
    numba = _scanpy_mean_var = _scanpy_clip_square_sum = None


def limit_numba(threads):
    if numba is not None:
        numba.set_num_threads(max(1, min(threads, numba.config.NUMBA_NUM_THREADS)))


@dataclass
class Context:
    ds: object
    level: object
    repeats: int
    cache: dict = field(default_factory=dict)

    def module(self, name):
        return importlib.import_module(f"{self.level.__name__}.{name}")

    @property
    def size(self):
        X = self.ds.X
        return f"{X.shape[0]}x{X.shape[1]} nnz={X.nnz:.2e}"


CASES = []


def case(name):
    def register(function):
        CASES.append((name, function))
        return function
    return register


# --- quenby ---------------------------------------------------------------------------------

def seurat_v3_clip(ds):
    """Per-batch clip values of the seurat_v3 recipe: the fitted standard deviation at each
    gene's mean, times sqrt(cells), plus the mean (a quadratic fit in log space stands in for
    the loess; it only sets the inputs, it is not timed)."""
    clips = {}
    X = ds.X
    for batch in np.unique(ds.obs["batch"]):
        rows = np.flatnonzero(ds.obs["batch"] == batch)
        part = X[rows]
        mean = np.asarray(part.mean(axis=0)).ravel()
        var = np.asarray(part.multiply(part).mean(axis=0)).ravel() - mean**2
        var *= rows.size / max(rows.size - 1, 1)
        keep = var > 0
        coef = np.polyfit(np.log10(mean[keep]), np.log10(var[keep]), 2)
        std = np.sqrt(10 ** np.polyval(coef, np.log10(np.maximum(mean, 1e-12))))
        clips[batch] = (rows.astype(np.int64), (std * np.sqrt(rows.size) + mean).astype(np.float32))
    return clips


def clipped_sums_numpy(X, rows, clip):
    """scanpy's seurat_v3 step: slice the batch, clip in float64, sum and sum of squares."""
    batch_counts = X[rows].astype(np.float64)
    mask = batch_counts.data > clip[batch_counts.indices]
    batch_counts.data[mask] = clip[batch_counts.indices[mask]]
    squared = np.asarray(batch_counts.multiply(batch_counts).sum(axis=0)).ravel()
    return np.asarray(batch_counts.sum(axis=0)).ravel(), squared


def mean_variance_against(peer_function):
    def run(ctx, threads):
        if peer_function is None:
            return None
        quenby = ctx.module("quenby")
        X = ctx.ds.X
        G = X.shape[1]
        mean, var, nonzero = np.empty(G, np.float32), np.empty(G, np.float32), np.empty(G, np.uint32)
        ours = best_of(ctx.repeats, lambda: quenby.gene_mean_and_variance_csr(
            X.data, X.indices, X.indptr, None, X.shape[0], G, mean, var, nonzero, threads))
        limit_numba(threads)
        peer_function(X[:100])  # compiles a JIT peer before it is timed
        peer = best_of(ctx.repeats, lambda: peer_function(X))
        return ours, peer
    return run


def _sklearn_mean_variance(X):
    from sklearn.utils.sparsefuncs import mean_variance_axis
    return mean_variance_axis(X, axis=0)


case("gene_mean_and_variance_csr vs sklearn mean_variance_axis")(mean_variance_against(_sklearn_mean_variance))
case("gene_mean_and_variance_csr vs scanpy (fast_array_utils mean_var)")(mean_variance_against(
    None if _scanpy_mean_var is None else lambda X: _scanpy_mean_var(X, axis=0, correction=1)))


def clipped_sums_scanpy(X, rows, clip):
    """scanpy's own step: the batch sliced out of the matrix, then its clipped sums."""
    return _scanpy_clip_square_sum(X[rows], clip.astype(np.float64))


@case("clipped_sum_csr per batch vs scanpy seurat_v3 clip_square_sum"
      if _scanpy_clip_square_sum else "clipped_sum_csr per batch vs seurat_v3 clipping (NumPy/SciPy)")
def clipped_sum(ctx, threads):
    quenby = ctx.module("quenby")
    X = ctx.ds.X
    G = X.shape[1]
    if "clips" not in ctx.cache:
        ctx.cache["clips"] = seurat_v3_clip(ctx.ds)
    clips = ctx.cache["clips"]
    total, squares = np.empty(G, np.float32), np.empty(G, np.float32)

    def ours():
        for rows, clip in clips.values():
            quenby.clipped_sum_csr(X.data, X.indices, X.indptr, rows.size, G, rows, clip, total, squares,
                                   threads)

    step = clipped_sums_scanpy if _scanpy_clip_square_sum else clipped_sums_numpy

    def peer():
        for rows, clip in clips.values():
            step(X, rows, clip)

    limit_numba(threads)
    step(X[:100], np.arange(10), clips[next(iter(clips))][1])  # compiles a JIT peer first
    return best_of(ctx.repeats, ours), best_of(ctx.repeats, peer)


# --- zelbo, dorvane ---------------------------------------------------------------------------

try:  # optional peer: TMM factors in vectorised NumPy
    import conorm
    import conorm.normalize
except Exception:
    conorm = None
else:
    class _NumpyForConorm:
        """NumPy as conorm expects it: its quantiles pass NumPy 1's `interpolation` keyword,
        which NumPy 2 calls `method`."""

        def __getattr__(self, name):
            return getattr(np, name)

        @staticmethod
        def nanquantile(a, q, axis=None, interpolation="linear", **kwargs):
            return np.nanquantile(a, q, axis=axis, method=interpolation, **kwargs)

    conorm.normalize.np = _NumpyForConorm()


@case("zelbo_metrics_csr vs scanpy calculate_qc_metrics")
def qc_metrics(ctx, threads):
    try:
        import anndata
        import numba
        import scanpy
    except ImportError:
        print("# zelbo_metrics_csr: scanpy is not installed (pip install scanpy), no peer to time")
        return None
    zelbo = ctx.module("zelbo")
    X = ctx.ds.X
    n = X.shape[0]
    mt_genes = ctx.ds.mt_genes.copy()
    num_counts, num_genes = np.empty(n, np.uint32), np.empty(n, np.uint32)
    mito_fraction = np.empty(n, np.float32)
    ours = best_of(ctx.repeats, lambda: zelbo.zelbo_metrics_csr(
        X.data, X.indices, X.indptr, mt_genes, num_counts, num_genes, mito_fraction, threads))
    adata = anndata.AnnData(X=X)
    adata.var["mt"] = mt_genes.astype(bool)
    numba.set_num_threads(min(threads, numba.config.NUMBA_NUM_THREADS))
    with warnings.catch_warnings():  # scanpy's notices of coming default changes
        warnings.simplefilter("ignore", FutureWarning)
        peer = best_of(ctx.repeats, lambda: scanpy.pp.calculate_qc_metrics(
            adata, qc_vars=["mt"], percent_top=None, log1p=False, inplace=True))
    return ours, peer


def pseudobulk(ds, num_samples=100, seed=0):
    """Sums of the counts of num_samples random groups of cells: samples x genes, int64."""
    import scipy.sparse as sp
    n = ds.X.shape[0]
    groups = np.random.default_rng(seed).integers(0, num_samples, size=n)
    membership = sp.csr_matrix((np.ones(n, np.float64), (groups, np.arange(n))),
                               shape=(num_samples, n))
    return np.rint((membership @ ds.X.astype(np.float64)).toarray()).astype(np.int64)


@case("calc_dorvane (100 pseudobulk samples) vs conorm tmm_norm_factors")
def tmm(ctx, threads):
    if conorm is None:
        print("# calc_dorvane: conorm is not installed (pip install conorm), no peer to time")
        return None
    dorvane = ctx.module("dorvane")
    if "pseudobulk" not in ctx.cache:
        ctx.cache["pseudobulk"] = pseudobulk(ctx.ds)
    X = ctx.cache["pseudobulk"]
    library_size = X.sum(axis=1)
    out = np.empty(len(X), np.float32)
    ours = best_of(ctx.repeats, lambda: dorvane.calc_dorvane(
        X, 0.3, 0.05, -1e10, 0, out, library_size, threads))
    peer = best_of(ctx.repeats, lambda: library_size * conorm.tmm_norm_factors(X.T, index_ref=0))
    return ours, peer


# --- driver ---------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=30_000)
    parser.add_argument("--library-size", type=float, default=1500.0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--only", default="", help="run the cases whose name contains this text")
    args = parser.parse_args()

    start = time.perf_counter()
    ds = make_dataset(num_cells=args.cells, num_genes=args.genes, mean_library_size=args.library_size, seed=0)
    ctx = Context(ds=ds, level=level(), repeats=args.repeats)
    print(f"# data: {ctx.size}, generated in {time.perf_counter() - start:.1f} s; level {ctx.level.__name__}")
    print(f"{'case':<66} {'size':<26} {'threads':>7} {'velto s':>9} {'peer s':>9} {'speed-up':>8}")
    for name, function in CASES:
        if args.only not in name:
            continue
        for threads in (int(t) for t in args.threads.split(",")):
            with threadpool_limits(threads):
                result = function(ctx, threads)
            if result is None:
                continue
            ours, peer = result
            print(f"{name:<66} {ctx.size:<26} {threads:>7} {ours:>9.4f} {peer:>9.4f} {peer / ours:>7.1f}x",
                  flush=True)


if __name__ == "__main__":
    main()
