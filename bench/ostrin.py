"""Principal components: velto's irlba against the ARPACK PCA of scanpy and scikit-learn.

The shared generator's counts (10^5 cells by default) reduced to 2,000 highly variable genes
(about 3*10^7 stored entries), k = 50 components from a 100-column subspace, tolerance 1e-5,
chunk_size 1024. The peers get the counts divided by irlba's own scale factors (the clipped
per-gene sample standard deviation), so that all three compute the PCA of the same
standardised matrix. Quality: the largest relative error of the 50 explained variances against
the exact ones, from the double-precision gene Gram matrix. velto runs alone on the cells
repeated ten times (10^6 by default).

    .venv/bin/python bench/ostrin.py [--cells N] [--threads 1,8] [--repeats R] [--large-copies 10]

At one thread velto takes its single-thread route, otherwise its parallel one.

    .venv/bin/python bench/ostrin.py --blas-counts [--threads 1,2,4,8] [--repeats R]

times irlba's parallel route alone (match_parallel true, so one thread takes it too) with SciPy's
BLAS at its default count and at one thread (threadpoolctl), on 10,000 cells by 2,000 genes of
200 stored counts per cell, k = 20 from a 40-column subspace: the calling thread's products
come between the team's regions, and a BLAS with a pool of its own would spin on their cores.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp
from threadpoolctl import threadpool_info, threadpool_limits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from synthetic import make_dataset  # noqa: E402

from harness import best_of, level  # noqa: E402

K, SUBSPACE, TOLERANCE, CHUNK = 50, 100, 1e-5, 1024


def highly_variable(X, count, num_bins=20):
    """The `count` genes of largest normalised dispersion (variance over mean of counts per
    10^4, z-scored within bins of mean expression), in gene order."""
    library = np.asarray(X.sum(axis=1)).ravel()
    normalised = sp.diags(1e4 / np.maximum(library, 1)) @ X
    mean = np.asarray(normalised.mean(axis=0)).ravel()
    variance = np.asarray(normalised.multiply(normalised).mean(axis=0)).ravel() - mean**2
    dispersion = np.log(np.maximum(variance, 1e-12) / np.maximum(mean, 1e-12))
    log_mean = np.log1p(mean)
    bins = np.digitize(log_mean, np.linspace(log_mean.min(), log_mean.max(), num_bins + 1)[1:-1])
    score = np.zeros_like(dispersion)
    for b in np.unique(bins):
        members = bins == b
        spread = dispersion[members].std()
        score[members] = (dispersion[members] - dispersion[members].mean()) / (spread if spread > 0 else 1.0)
    return np.sort(np.argsort(score)[::-1][:count])


class Matrix:
    """A count matrix in both layouts, its scale factors and its exact explained variances."""

    def __init__(self, X, base=None, copies=1):
        self.X = X
        self.C = X.tocsc()
        self.C.sort_indices()
        n = X.shape[0]
        # Sums in double (SciPy would add float32 in float32). `copies` stacked copies of a base
        # matrix have its mean and `copies` times its Gram matrix.
        if base is None:
            X64 = X.astype(np.float64)
            self.gram = (X64.T @ X64).toarray()
            self.mean = np.bincount(X.indices, weights=X64.data, minlength=X.shape[1]) / n
        else:
            self.gram, self.mean = base.gram, base.mean
        gram, mean = self.gram, self.mean
        covariance = (gram * copies - n * mean[:, None] * mean[None, :]) / (n - 1)
        sd = np.sqrt(np.maximum(np.diag(covariance), 0.0))
        self.scale = np.where(sd >= 1e-8, sd, 1e-8).astype(np.float32)
        spread = self.scale > 1e-8
        inverse = np.where(spread, 1.0 / sd.clip(1e-300), 0.0)
        with threadpool_limits(os.cpu_count()):
            self.exact = np.linalg.eigvalsh(covariance * inverse[:, None] * inverse[None, :])[::-1][:K]

    @property
    def size(self):
        return f"{self.X.shape[0]}x{self.X.shape[1]} nnz={self.X.nnz:.1e}"

    def scaled(self):
        return (self.X @ sp.diags(1.0 / self.scale.astype(np.float64))).astype(np.float32).tocsr()

    def error(self, explained_variance):
        return float(np.max(np.abs(np.asarray(explained_variance[:K], np.float64) - self.exact) / self.exact))


def velto_pca(ostrin, matrix, threads):
    X, C = matrix.X, matrix.C
    A, B = (X, X) if threads == 1 else (X, C)
    PCs = np.zeros((X.shape[0], K), np.float32)
    converged = ostrin.irlba(A.data, A.indices, A.indptr, B.data, B.indices, B.indptr, X.shape[0], X.shape[1], K,
                             SUBSPACE, TOLERANCE, 1000, 0, False, True, threads, CHUNK, PCs)
    if not converged:
        warnings.warn("irlba did not converge")
    return np.sum(PCs.astype(np.float64) ** 2, axis=0) / (X.shape[0] - 1)


def scanpy_pca(scaled):
    import anndata
    import scanpy as sc

    adata = anndata.AnnData(scaled)
    sc.pp.pca(adata, n_comps=K, svd_solver="arpack", zero_center=True)
    return adata.uns["pca"]["variance"]


def sklearn_pca(scaled):
    from sklearn.decomposition import PCA

    return PCA(n_components=K, svd_solver="arpack", random_state=0).fit(scaled).explained_variance_


def timed(repeats, function):
    result = []
    seconds = best_of(repeats, lambda: result.append(function()))
    return seconds, result[-1]


def uniform_counts(num_cells, num_genes, per_cell, seed=0):
    """CSR counts of `per_cell` distinct genes in every cell, drawn uniformly, each 1 + Poisson(2)."""
    rng = np.random.default_rng(seed)
    genes = np.sort(rng.random((num_cells, num_genes)).argpartition(per_cell, axis=1)[:, :per_cell], axis=1)
    counts = (rng.poisson(2.0, num_cells * per_cell) + 1).astype(np.float32)
    indptr = np.arange(0, num_cells * per_cell + 1, per_cell, dtype=np.int32)
    return sp.csr_matrix((counts, genes.ravel().astype(np.int32), indptr), shape=(num_cells, num_genes))


def blas_counts(ostrin, threads, repeats):
    """The --blas-counts table: per thread count, irlba's parallel route with SciPy's BLAS at
    its default count and at one thread."""
    k, subspace = 20, 40
    X = uniform_counts(10_000, 2_000, 200)
    C = X.tocsc()
    C.sort_indices()
    PCs = np.zeros((X.shape[0], k), np.float32)

    def run(count):
        if not ostrin.irlba(X.data, X.indices, X.indptr, C.data, C.indices, C.indptr, *X.shape, k, subspace,
                            TOLERANCE, 1000, 0, True, True, count, CHUNK, PCs):
            warnings.warn("irlba did not converge")

    default = next(pool["num_threads"] for pool in threadpool_info() if "scipy.libs" in pool["filepath"])
    print(f"# level {level().__name__}, best of {repeats}; SciPy's BLAS at {default} threads by default")
    print(f"{'case':<30} {'size':<26} {'threads':>7} {'default s':>9} {'1 BLAS s':>9} {'ratio':>6}")
    for count in threads:
        unheld = best_of(repeats, lambda: run(count))
        with threadpool_limits(1):
            held = best_of(repeats, lambda: run(count))
        print(f"{'irlba, BLAS default vs 1':<30} {f'{X.shape[0]}x{X.shape[1]} nnz={X.nnz:.1e}':<26} {count:>7} "
              f"{unheld:>9.3f} {held:>9.3f} {unheld / held:>6.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--threads", default=None, help="default: 1 and all CPUs; 1,2,4,8 with --blas-counts")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--large-copies", type=int, default=10, help="0 skips the large case")
    parser.add_argument("--blas-counts", action="store_true", help="only the table of BLAS thread counts")
    args = parser.parse_args()
    ostrin = __import__(f"{level().__name__}.ostrin", fromlist=["ostrin"])
    if args.blas_counts:
        blas_counts(ostrin, [int(t) for t in (args.threads or "1,2,4,8").split(",")], args.repeats)
        return
    threads = [int(t) for t in (args.threads or f"1,{os.cpu_count()}").split(",")]

    start = time.perf_counter()
    ds = make_dataset(num_cells=args.cells, num_genes=5000, seed=0)
    X = ds.X[:, highly_variable(ds.X, 2000)].tocsr()
    X.sort_indices()
    matrix = Matrix(X)
    scaled = matrix.scaled()
    print(f"# level {level().__name__}, best of {args.repeats}; data ready in {time.perf_counter() - start:.0f} s")
    print(f"{'case':<30} {'size':<26} {'threads':>7} {'velto s':>9} {'peer s':>9} {'speed-up':>8} "
          f"{'velto err':>10} {'peer err':>10}")
    for count in threads:
        with threadpool_limits(count):
            ours, variance = timed(args.repeats, lambda: velto_pca(ostrin, matrix, count))
            for name, peer in (("scanpy pp.pca arpack", scanpy_pca), ("sklearn PCA arpack", sklearn_pca)):
                theirs, peer_variance = timed(1 if count == 1 else args.repeats, lambda: peer(scaled))
                print(f"{'irlba vs ' + name:<30} {matrix.size:<26} {count:>7} {ours:>9.3f} {theirs:>9.3f} "
                      f"{theirs / ours:>7.1f}x {matrix.error(variance):>10.1e} {matrix.error(peer_variance):>10.1e}",
                      flush=True)
    if args.large_copies > 1:
        large = Matrix(sp.vstack([X] * args.large_copies, format="csr"), base=matrix, copies=args.large_copies)
        count = max(threads)
        with threadpool_limits(count):
            ours, variance = timed(1, lambda: velto_pca(ostrin, large, count))
        print(f"{'irlba alone':<30} {large.size:<26} {count:>7} {ours:>9.3f} {'':>9} {'':>8} "
              f"{large.error(variance):>10.1e}", flush=True)


if __name__ == "__main__":
    main()
