"""Trimmed mean of M-values in float64, straight from the formulas."""
import numpy as np
from scipy.stats import rankdata

X_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
LIBRARY_TYPES = [np.int64, np.uint64, np.float32, np.float64]


def trim_bounds(n, trim):
    """The kept-gene window [low + 1, n - low]; the product is formed in single precision."""
    low = int(np.float32(n) * np.float32(trim))
    return low + 1, n - low


def tmm_factor(counts, ref_counts, library_size, ref_library_size, logratio_trim, sum_trim,
               A_cutoff):
    c, r = counts.astype(np.float64), ref_counts.astype(np.float64)
    L, Lr = float(library_size), float(ref_library_size)
    shared = (c != 0) & (r != 0) & ~np.isnan(c) & ~np.isnan(r)
    c, r = c[shared], r[shared]
    M = np.log2((c / L) / (r / Lr))
    A = (np.log2(c / L) + np.log2(r / Lr)) / 2
    kept = A > np.float32(A_cutoff)
    M, A, c, r = M[kept], A[kept], c[kept], r[kept]
    if not (np.abs(M) >= 1e-6).any():
        return 1.0
    n = len(M)
    lo_M, hi_M = trim_bounds(n, logratio_trim)
    lo_A, hi_A = trim_bounds(n, sum_trim)
    rank_M, rank_A = rankdata(M), rankdata(A)
    inside = (lo_M <= rank_M) & (rank_M <= hi_M) & (lo_A <= rank_A) & (rank_A <= hi_A)
    variance = 1 / r[inside] + 1 / c[inside] - 1 / L - 1 / Lr
    with np.errstate(invalid="ignore", divide="ignore"):
        factor = 2 ** (np.sum(M[inside] / variance) / np.sum(1 / variance))
    return 1.0 if np.isnan(factor) else factor


def effective_library_sizes(X, library_size, ref_sample, logratio_trim, sum_trim, A_cutoff):
    factors = np.array([
        tmm_factor(X[i], X[ref_sample], library_size[i], library_size[ref_sample],
                   logratio_trim, sum_trim, A_cutoff)
        for i in range(len(X))])
    factors /= np.exp(np.mean(np.log(factors)))
    return library_size.astype(np.float64) * factors


def pseudobulk(rng, num_samples, num_genes, x_type):
    """Counts of varied depth and composition; a few genes missing from some samples."""
    gene_means = rng.lognormal(4.0, 1.5, size=num_genes)
    depth = rng.uniform(0.3, 3.0, size=(num_samples, 1))
    composition = rng.lognormal(0.0, 0.3, size=(num_samples, num_genes))
    means = gene_means * depth * composition
    if np.dtype(x_type).kind == "f":
        X = rng.gamma(2.0, means / 2.0)
    else:
        X = rng.poisson(means)
    X[rng.random(X.shape) < 0.05] = 0
    return X.astype(x_type)
