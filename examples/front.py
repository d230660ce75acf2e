"""The front of the chain: quality control, MALAT1 presence, TMM library sizes of pseudobulk
samples and highly variable genes by the seurat_v3 recipe (per-batch means and variances, a
loess fit of the variance, clipped sums)."""

from __future__ import annotations

import warnings

import numpy as np


def normalise_arrays(X):
    """One index type for indices and indptr, and a data type the kernels take. 32-bit
    indices stay as they are where the row pointer fits them (anndata may write a 64-bit row
    pointer beside 32-bit indices): the indices are the large array, not to be copied."""
    wide = X.indices.dtype.itemsize == 8 or int(X.indptr[-1]) >= 2**31 or max(X.shape) >= 2**31
    index = np.int64 if wide else np.int32
    X.indices = X.indices.astype(index, copy=False)
    X.indptr = X.indptr.astype(index, copy=False)
    if X.data.dtype not in (np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64):
        X.data = X.data.astype(np.float32)
    return X




def quality_control(zelbo, X, mt_genes, max_mito_fraction, threads):
    n = X.shape[0]
    num_counts = np.empty(n, np.uint32)
    num_genes = np.empty(n, np.uint32)
    mito_fraction = np.empty(n, np.float32)
    zelbo.zelbo_metrics_csr(X.data, X.indices, X.indptr, mt_genes, num_counts, num_genes, mito_fraction, threads)
    passing = np.empty(n, np.uint8)
    zelbo.mito_mask_csr(X.data, X.indices, X.indptr, mt_genes, max_mito_fraction, passing, threads)
    return num_counts, num_genes, mito_fraction, passing.astype(bool)


def malat1_presence(zelbo, X, malat1_index, threads):
    mask = np.empty(X.shape[0], np.uint8)
    canonical, sorted_indices = zelbo.malat1_mask_csr_check(X.indices, X.indptr, malat1_index, mask, threads)
    return mask.astype(bool), canonical, sorted_indices


def pseudobulk(tessaly, X, rows, sample_codes, num_samples, threads):
    """Samples x genes count sums of the cells `rows` of X (sample_codes: one per row), read in
    place: integer counts as int64, others as float64."""
    order = np.argsort(sample_codes, kind="stable")
    group_indices = np.asarray(rows)[order].astype(np.uint32)
    ends = np.cumsum(np.bincount(sample_codes, minlength=num_samples)).astype(np.uint32)
    genes = X.shape[1]
    nnz, bulk = np.empty((num_samples, genes), np.uint32), np.empty((num_samples, genes))
    tessaly.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, group_indices, ends,
                                                         np.arange(genes, dtype=np.int32), nnz, bulk, threads)
    if np.all(bulk == np.rint(bulk)):
        bulk = np.rint(bulk).astype(np.int64)
    return np.ascontiguousarray(bulk)


def tmm_library_sizes(dorvane, bulk, threads):
    library_size = bulk.sum(axis=1).astype(np.int64 if bulk.dtype.kind == "i" else np.float64)
    # Reference: the sample whose upper-quartile count per million is closest to their mean.
    upper = np.array([np.percentile(row[row > 0] / row.sum() * 1e6, 75) if row.sum() else 0 for row in bulk])
    reference = int(np.argmin(np.abs(upper - upper.mean())))
    effective = np.empty(bulk.shape[0], np.float32)
    dorvane.calc_dorvane(bulk, 0.3, 0.05, -1e10, reference, effective, library_size, threads)
    return library_size, effective, reference


def loess(x, y, span=0.3, points=200):
    """Local quadratic regression with tricube weights, evaluated on a grid and interpolated.
    A neighbourhood with fewer distinct weighted points than a quadratic needs, as the few
    means of a file of a few cells give, is fitted by a line or a weighted mean instead."""
    order = np.argsort(x)
    xs, ys = x[order], y[order]
    k = min(max(int(np.ceil(span * xs.size)), 4), xs.size)
    grid = np.unique(np.quantile(xs, np.linspace(0, 1, points)))
    fitted = np.empty(grid.size)
    for i, x0 in enumerate(grid):
        distance = np.abs(xs - x0)
        near = np.argpartition(distance, k - 1)[:k]
        radius = max(distance[near].max(), 1e-12)
        weight = (1 - (distance[near] / radius) ** 3) ** 3
        degree = min(2, np.unique(xs[near][weight > 0]).size - 1)
        if degree < 0:  # every point at the radius: all weigh the same
            degree, weight = 0, np.ones(k)
        coef = np.polyfit(xs[near] - x0, ys[near], degree, w=np.sqrt(weight))
        fitted[i] = coef[-1]
    return np.interp(x, grid, fitted)


def seurat_v3_hvg(quenby, X, cell_groups, n_top, threads):
    """Normalised variances per batch on clipped counts; genes ranked across batches."""
    G = X.shape[1]
    normalised = []
    for cells in cell_groups:
        cells = cells.astype(np.int64)
        N = cells.size
        mean, var, nonzero = np.empty(G, np.float32), np.empty(G, np.float32), np.empty(G, np.uint32)
        quenby.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, cells, N, G, mean, var, nonzero, threads)
        mean, var = mean.astype(np.float64), var.astype(np.float64)
        estimate = np.zeros(G)
        varying = var > 0
        if varying.any():
            estimate[varying] = loess(np.log10(mean[varying]), np.log10(var[varying]))
        reg_std = np.sqrt(10**estimate)
        clip_val = (reg_std * np.sqrt(N) + mean).astype(np.float32)
        total, squares = np.empty(G, np.float32), np.empty(G, np.float32)
        quenby.clipped_sum_csr(X.data, X.indices, X.indptr, N, G, cells, clip_val, total, squares, threads)
        total, squares = total.astype(np.float64), squares.astype(np.float64)
        normalised.append((N * mean**2 + squares - 2 * total * mean) / ((N - 1) * reg_std**2))
    normalised = np.array(normalised)
    ranks = np.argsort(np.argsort(-normalised, axis=1), axis=1).astype(np.float64)
    num_batches = (ranks < n_top).sum(axis=0)
    ranks[ranks >= n_top] = np.nan
    with warnings.catch_warnings():  # genes outside every batch's top have an all-NaN median
        warnings.simplefilter("ignore", RuntimeWarning)
        median_rank = np.nanmedian(ranks, axis=0)
    order = np.lexsort((np.where(np.isnan(median_rank), np.inf, median_rank), -num_batches))
    return order[:n_top], num_batches, normalised.mean(axis=0)


