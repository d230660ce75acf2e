"""The front of a single-cell analysis with velto's compiled core.

    python examples/demo.py                      # a generated dataset (20k cells x 20k genes)
    python examples/demo.py data.h5ad            # an AnnData file (CSR, CSC or dense X)
    python examples/demo.py filtered.h5          # a 10x Genomics feature-barcode matrix
    python examples/demo.py data.h5ad --sample-key donor --threads 4

Steps: per-cell quality-control metrics and the mitochondrial-fraction filter, MALAT1
presence, pseudobulk samples with TMM effective library sizes, and highly variable genes by
the seurat_v3 recipe (per-batch means and variances, a loess fit of the variance, clipped
sums). Each step prints how long it took; a summary follows.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


# --- loading ----------------------------------------------------------------------------------

def _decode(values):
    return np.array([v.decode() if isinstance(v, bytes) else str(v) for v in values])


def _read_column(group, name):
    """An AnnData obs/var column: a categorical group or a plain dataset."""
    item = group[name]
    if hasattr(item, "keys") and "categories" in item:
        categories = _decode(item["categories"][()])
        return categories[item["codes"][()]]
    return _decode(item[()]) if item.dtype.kind in "SOU" else item[()]


def read_h5ad(path, sample_key):
    import h5py
    with h5py.File(path, "r") as f:
        X = f["X"]
        if hasattr(X, "keys"):
            encoding = X.attrs.get("encoding-type", "csr_matrix")
            encoding = encoding.decode() if isinstance(encoding, bytes) else encoding
            shape = tuple(X.attrs["shape"])
            arrays = (X["data"][()], X["indices"][()], X["indptr"][()])
            matrix = (sp.csc_matrix if encoding == "csc_matrix" else sp.csr_matrix)(arrays, shape=shape)
        else:
            matrix = sp.csr_matrix(X[()])
        var = f["var"]
        index = var.attrs.get("_index", "_index")
        genes = _read_column(var, index.decode() if isinstance(index, bytes) else index)
        samples = None
        obs = f["obs"]
        for key in [sample_key] if sample_key else ["sample", "batch", "donor", "sample_id"]:
            if key in obs:
                samples = _read_column(obs, key)
                break
    return matrix.tocsr(), genes, samples


def read_10x_h5(path):
    import h5py
    with h5py.File(path, "r") as f:
        group = f["matrix"] if "matrix" in f else f[next(iter(f.keys()))]
        genes = _decode(group["features"]["name"][()] if "features" in group else group["gene_names"][()])
        n_genes, n_cells = group["shape"][()]
        # Stored per barcode (CSC of genes x cells): the same arrays are CSR of cells x genes.
        matrix = sp.csr_matrix((group["data"][()], group["indices"][()], group["indptr"][()]),
                               shape=(n_cells, n_genes))
    return matrix, genes, None


def normalise_arrays(X):
    """One index type for indices and indptr, and a data type the kernels take."""
    index = np.int64 if max(X.indices.dtype.itemsize, X.indptr.dtype.itemsize) == 8 else np.int32
    X.indices = X.indices.astype(index, copy=False)
    X.indptr = X.indptr.astype(index, copy=False)
    if X.data.dtype not in (np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64):
        X.data = X.data.astype(np.float32)
    return X


# --- steps ------------------------------------------------------------------------------------

class Steps:
    def __init__(self):
        self.rows = []

    def run(self, name, function, *args):
        start = time.perf_counter()
        result = function(*args)
        seconds = time.perf_counter() - start
        self.rows.append((name, seconds))
        print(f"  {name:<58} {seconds:8.3f} s", flush=True)
        return result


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


def pseudobulk(X, sample_codes, num_samples):
    """Samples x genes count sums of the given cells (sample_codes per row of X)."""
    indicator = sp.csr_matrix((np.ones(X.shape[0]), (sample_codes, np.arange(X.shape[0]))),
                              shape=(num_samples, X.shape[0]))
    bulk = np.asarray((indicator @ X).todense())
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
    """Local quadratic regression with tricube weights, evaluated on a grid and interpolated."""
    order = np.argsort(x)
    xs, ys = x[order], y[order]
    k = max(int(np.ceil(span * xs.size)), 4)
    grid = np.unique(np.quantile(xs, np.linspace(0, 1, points)))
    fitted = np.empty(grid.size)
    for i, x0 in enumerate(grid):
        distance = np.abs(xs - x0)
        near = np.argpartition(distance, k - 1)[:k]
        radius = max(distance[near].max(), 1e-12)
        weight = (1 - (distance[near] / radius) ** 3) ** 3
        coef = np.polyfit(xs[near] - x0, ys[near], 2, w=np.sqrt(weight))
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


# --- driver -----------------------------------------------------------------------------------

def pick_level():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            v4 = "avx512f" in cpuinfo.read()
    except OSError:
        v4 = False
    return "velto.x86_64_v4" if v4 else "velto.x86_64_v2"


def load_modules(package):
    modules = {}
    for name in ("zelbo", "quenby", "dorvane"):
        try:
            modules[name] = importlib.import_module(f"{package}.{name}")
        except ImportError as error:
            print(f"  ({name} is not available: {error}; its steps are skipped)")
    return modules


def main(argv=None):
    parser = argparse.ArgumentParser(description="velto demo: QC, TMM and highly variable genes")
    parser.add_argument("path", nargs="?", help=".h5ad or 10x .h5 file (default: a generated dataset)")
    parser.add_argument("--cells", type=int, default=20_000, help="cells of the generated dataset")
    parser.add_argument("--genes", type=int, default=20_000, help="genes of the generated dataset")
    parser.add_argument("--sample-key", help="obs column naming each cell's sample (h5ad)")
    parser.add_argument("--max-mito-fraction", type=float, default=0.15)
    parser.add_argument("--top-genes", type=int, default=2000)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args(argv)

    markers = None
    package = pick_level()
    print(f"velto demo — {package}, {args.threads} threads")
    steps = Steps()
    if args.path:
        reader = read_10x_h5 if args.path.endswith(".h5") else read_h5ad
        X, genes, samples = steps.run(f"read {os.path.basename(args.path)}", reader,
                                      *((args.path,) if reader is read_10x_h5 else (args.path, args.sample_key)))
    else:
        from synthetic import make_dataset
        ds = steps.run(f"generate {args.cells} x {args.genes} negative-binomial counts", make_dataset,
                       args.cells, args.genes)
        X, genes, samples = ds.X, ds.gene_names, np.array(ds.sample_names)[ds.obs["sample"]]
        markers = ds.var["marker"]
    X = normalise_arrays(X)
    print(f"  dataset: {X.shape[0]} cells x {X.shape[1]} genes, {X.nnz} stored counts "
          f"({X.nnz / max(1, X.shape[0] * X.shape[1]):.1%}), data {X.data.dtype}, indices {X.indices.dtype}")
    modules = load_modules(package)
    summary = []
    T = args.threads
    n_cells = X.shape[0]

    mt_genes = np.char.startswith(np.char.upper(genes.astype(str)), "MT-").astype(np.uint8)
    passing = np.ones(n_cells, bool)
    if "zelbo" in modules:
        zelbo = modules["zelbo"]
        counts, detected, fraction, passing = steps.run("quality-control metrics and mito filter (zelbo)",
                                                        quality_control, zelbo, X, mt_genes,
                                                        args.max_mito_fraction, T)
        summary.append(f"cells passing the mitochondrial filter (fraction <= {args.max_mito_fraction:g}, "
                       f"{int(mt_genes.sum())} MT- genes): {passing.sum()} of {n_cells} ({passing.mean():.1%}); "
                       f"median counts {np.median(counts):.0f}, median genes {np.median(detected):.0f}, "
                       f"median mito fraction {np.nanmedian(fraction):.3f}")
        hits = np.flatnonzero(np.char.upper(genes.astype(str)) == "MALAT1")
        if hits.size:
            present, canonical, sorted_indices = steps.run("MALAT1 presence (zelbo)", malat1_presence,
                                                           zelbo, X, int(hits[0]), T)
            summary.append(f"MALAT1 present in {present.sum()} of {n_cells} cells ({present.mean():.1%}), "
                           f"in {present[passing].mean():.1%} of the passing cells; "
                           f"canonical format {canonical}, sorted indices {sorted_indices}")
        else:
            summary.append("MALAT1 is not among the genes")

    kept = np.flatnonzero(passing)
    if samples is None:
        samples = np.full(n_cells, "all")
    sample_names, sample_codes = np.unique(samples, return_inverse=True)
    if "dorvane" in modules and sample_names.size >= 2:
        kept_codes = sample_codes[kept]
        bulk = steps.run("pseudobulk sums of the passing cells (NumPy/SciPy)", pseudobulk,
                         X[kept], kept_codes, sample_names.size)
        library, effective, reference = steps.run("TMM effective library sizes (dorvane)", tmm_library_sizes,
                                                  modules["dorvane"], bulk, T)
        lines = [f"TMM effective library sizes (reference {sample_names[reference]}):"]
        for s, name in enumerate(sample_names):
            lines.append(f"    {name:<12} cells {np.sum(kept_codes == s):>7}  library {float(library[s]):>14.0f}  "
                         f"effective {effective[s]:>14.0f}  factor {effective[s] / float(library[s]):.4f}")
        summary.append("\n".join(lines))
    elif "dorvane" in modules:
        summary.append("TMM needs at least two samples; the data has one")

    if "quenby" in modules:
        groups = [kept[sample_codes[kept] == s] for s in range(sample_names.size)]
        groups = [g for g in groups if g.size > 1]
        top, batches, score = steps.run(f"highly variable genes, seurat_v3 over {len(groups)} batches (quenby)",
                                        seurat_v3_hvg, modules["quenby"], X, groups, args.top_genes, T)
        shown = ", ".join(f"{genes[g]}" for g in top[:20])
        summary.append(f"top {min(20, top.size)} of {top.size} highly variable genes (seurat_v3): {shown}")
        if markers is not None:
            summary.append(f"cell-type marker genes of the generator among the {top.size} highly variable genes: "
                           f"{markers[top].mean():.1%} (markers are {markers.mean():.1%} of all genes)")

    total = sum(seconds for _, seconds in steps.rows)
    print(f"  {'total':<58} {total:8.3f} s\n")
    print("Summary")
    for line in summary:
        print("  " + line)


if __name__ == "__main__":
    main()
