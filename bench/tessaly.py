"""Group sums and marker statistics: velto's tessaly against what a user would otherwise write.

One generated count matrix (default 2*10^5 cells x 2*10^4 genes, ~10^8 stored entries, float32
counts) in CSR and CSC layout, with int32 and int64 indices. Sums over 50 random groups and
counts with totals over 20 cell types are timed against the indicator products G @ X and
G @ pattern (SciPy) and scanpy.get.aggregate; detection rates, candidates and the Pareto front
of 20 cell types against NumPy (the 2-D front by sorting and a running maximum), and the front
again on 100 generated cell types over 30,000 genes (~5,800 candidates a type). Each row:
case, size, threads, velto s, peer s, speed-up, and whether the results agree.

    .venv/bin/python bench/tessaly.py [--cells N] [--genes G] [--library-size L] [--threads 1,8]
"""

from __future__ import annotations

import importlib
import os
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from synthetic import make_dataset  # noqa: E402

import rows  # noqa: E402
from harness import best_of, level  # noqa: E402

try:
    import anndata
    import numba
    import scanpy
except Exception:  # scanpy is a benchmark peer only
    anndata = numba = scanpy = None


class Setup:
    def __init__(self, args):
        start = time.perf_counter()
        ds = make_dataset(num_cells=args.cells, num_genes=args.genes, mean_library_size=args.library_size,
                          num_cell_types=20, seed=0)
        self.X = ds.X
        self.n_cells, self.n_genes = ds.X.shape
        self.repeats = args.repeats
        self.tessaly = importlib.import_module(f"{level().__name__}.tessaly")
        rng = np.random.default_rng(1)
        self.groups = rng.integers(0, 50, self.n_cells)          # 50 random groups
        self.cell_types = ds.obs["cell_type"].astype(np.int64)   # 20 cell types
        C = self.Xc = ds.X.tocsc()
        self.csc = {np.int32: (C.data, C.indices, C.indptr),
                    np.int64: (C.data, C.indices.astype(np.int64), C.indptr.astype(np.int64))}
        self.csr = {np.int32: (ds.X.data, ds.X.indices, ds.X.indptr),
                    np.int64: (ds.X.data, ds.X.indices.astype(np.int64), ds.X.indptr.astype(np.int64))}
        self.size = f"{self.n_cells}x{self.n_genes} nnz={ds.X.nnz:.2e}"
        print(f"# data: {self.size}, generated in {time.perf_counter() - start:.1f} s; level {level().__name__}")

    def time(self, function):
        return best_of(self.repeats, function)


def group_lists(labels, n):
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    return order, np.cumsum(np.bincount(labels, minlength=n)).astype(np.uint32)


def indicator(labels, n):
    cells = len(labels)
    return sp.csr_matrix((np.ones(cells, np.float64), (labels, np.arange(cells))), shape=(n, cells))


def limit_numba(threads):
    """scanpy's kernels run on numba's threads, which threadpoolctl does not limit."""
    if numba is not None:
        numba.set_num_threads(max(1, min(threads, numba.config.NUMBA_NUM_THREADS)))


def aggregate(s, labels, funcs):
    """scanpy.get.aggregate over `labels`; None when scanpy is absent."""
    if scanpy is None:
        return None
    adata = anndata.AnnData(s.X)
    adata.obs["group"] = labels.astype(str)

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return scanpy.get.aggregate(adata, by="group", func=funcs)
    return run


def wide_markers(tessaly, types=100, genes=30_000):
    """Rates, fold changes and candidates of many cell types over a whole gene list, about a
    fifth of the genes candidates in each type: the Pareto front's large case."""
    rng = np.random.default_rng(2)
    cells = rng.integers(200, 3000, types).astype(np.uint32)
    share = np.clip(rng.beta(0.3, 2.0, genes)[None, :] * rng.lognormal(0.0, 0.7, (types, genes)), 0.0, 1.0)
    count = rng.binomial(cells[:, None], share).astype(np.uint32)
    rate, fold = np.empty((types, genes), np.float32), np.empty((types, genes), np.float32)
    flags = np.empty((types, genes), np.uint8)
    tessaly.get_detection_rate_and_fold_change_and_pareto_candidates(
        count, count.sum(axis=0).astype(np.uint32), cells, int(cells.sum()), 0.03, 1.2, rate, fold, flags, 1)
    return rate, fold, flags


def cases(s):
    out = rows.Cases()
    case = out.case

    G50, G20 = indicator(s.groups, 50), indicator(s.cell_types, 20)
    lists50, lists20 = group_lists(s.groups, 50), group_lists(s.cell_types, 20)
    pattern = s.X.copy()
    pattern.data = np.ones_like(pattern.data)
    pattern_csc = pattern.tocsc()
    expected_sums = np.rint((G50 @ s.X.astype(np.float64)).toarray()).astype(np.int64) & 0xFFFFFFFF
    expected_nnz = np.rint((G20 @ pattern).toarray()).astype(np.int64)
    expected_total = (G20 @ s.X.astype(np.float64)).toarray()

    for index in (np.int32, np.int64):
        tag = np.dtype(index).name

        @case(f"groupby_sum_csr 50 groups ({tag}) vs G @ X")
        def sum_csr(threads, index=index):
            result = np.empty((50, s.n_genes), np.uint32)
            ours = s.time(lambda: s.tessaly.groupby_sum_csr(*s.csr[index], *lists50, result, threads))
            peer = s.time(lambda: G50 @ s.X)
            return ours, peer, f"equal={np.array_equal(result, expected_sums)}"

        @case(f"groupby_sum_csc 50 groups ({tag}) vs G @ X")
        def sum_csc(threads, index=index):
            result = np.empty((50, s.n_genes), np.uint32)
            group_map = s.groups.astype(np.int32)
            Xc = s.Xc
            ours = s.time(lambda: s.tessaly.groupby_sum_csc(*s.csc[index], group_map, False, result, threads))
            peer = s.time(lambda: G50 @ Xc)
            return ours, peer, f"equal={np.array_equal(result, expected_sums)}"

        @case(f"getnnz_and_total_csr 20 types ({tag}) vs G @ pattern, G @ X")
        def nnz_total_csr(threads, index=index):
            nnz, total = np.empty((20, s.n_genes), np.uint32), np.empty((20, s.n_genes))
            genes = np.arange(s.n_genes, dtype=np.int32)
            ours = s.time(lambda: s.tessaly.groupby_getnnz_and_total_csr_for_gene_subset(
                *s.csr[index], *lists20, genes, nnz, total, threads))
            peer = s.time(lambda: (G20 @ pattern, G20 @ s.X))
            ok = np.array_equal(nnz, expected_nnz) and np.array_equal(total, expected_total)
            return ours, peer, f"equal={ok}"

        @case(f"getnnz_and_total_csc 20 types ({tag}) vs G @ pattern, G @ X")
        def nnz_total_csc(threads, index=index):
            nnz, total = np.empty((20, s.n_genes), np.uint32), np.empty((20, s.n_genes))
            genes = np.arange(s.n_genes, dtype=np.uint32)
            group_map = s.cell_types.astype(np.int32)
            Pc, Xc = pattern_csc, s.Xc
            ours = s.time(lambda: s.tessaly.groupby_getnnz_and_total_csc_for_gene_subset(
                *s.csc[index], group_map, genes, False, nnz, total, threads))
            peer = s.time(lambda: (G20 @ Pc, G20 @ Xc))
            ok = np.array_equal(nnz, expected_nnz) and np.array_equal(total, expected_total)
            return ours, peer, f"equal={ok}"

    @case("groupby_sum_csr 50 groups (int32) vs scanpy.get.aggregate sum")
    def sum_scanpy(threads):
        run = aggregate(s, s.groups, "sum")
        if run is None:
            return None
        limit_numba(threads)
        result = np.empty((50, s.n_genes), np.uint32)
        ours = s.time(lambda: s.tessaly.groupby_sum_csr(*s.csr[np.int32], *lists50, result, threads))
        return ours, s.time(run), f"equal={np.array_equal(result, expected_sums)}"

    @case("getnnz_and_total_csr 20 types vs scanpy.get.aggregate")
    def nnz_scanpy(threads):
        run = aggregate(s, s.cell_types, ["count_nonzero", "sum"])
        if run is None:
            return None
        limit_numba(threads)
        nnz, total = np.empty((20, s.n_genes), np.uint32), np.empty((20, s.n_genes))
        genes = np.arange(s.n_genes, dtype=np.int32)
        ours = s.time(lambda: s.tessaly.groupby_getnnz_and_total_csr_for_gene_subset(
            *s.csr[np.int32], *lists20, genes, nnz, total, threads))
        return ours, s.time(run), f"equal={np.array_equal(nnz, expected_nnz)}"

    counts = expected_nnz.astype(np.uint32)
    totals = np.bincount(s.cell_types, minlength=20).astype(np.uint32)
    total_counts = counts.sum(axis=0).astype(np.uint32)

    def numpy_markers():
        rate = counts.astype(np.float32) / totals.astype(np.float32)[:, None]
        background = (np.uint32(s.n_cells) - totals).astype(np.float32)[:, None]
        with np.errstate(divide="ignore", invalid="ignore"):
            fold = (background * rate) / (total_counts[None, :] - counts).astype(np.float32)
            flags = (rate >= np.float32(0.1)) & (fold >= np.float32(2.0))
        return rate, fold, flags

    rate0, fold0, flags0 = numpy_markers()

    @case("rates, fold changes, candidates 20 types vs NumPy")
    def markers(threads):
        rate, fold = np.empty(counts.shape, np.float32), np.empty(counts.shape, np.float32)
        flags = np.empty(counts.shape, np.uint8)
        ours = s.time(lambda: s.tessaly.get_detection_rate_and_fold_change_and_pareto_candidates(
            counts, total_counts, totals, s.n_cells, 0.1, 2.0, rate, fold, flags, threads))
        peer = s.time(numpy_markers)
        ok = (np.array_equal(rate.view(np.uint32), rate0.view(np.uint32))
              and np.array_equal(fold.view(np.uint32), fold0.view(np.uint32)) and np.array_equal(flags, flags0))
        return ours, peer, f"bitwise={ok} candidates={int(flags.sum())}"

    def numpy_front(rate, fold, flags):
        """Per type: candidates by (rate, fold, index) descending; kept where the fold change
        beats the running maximum of all before it."""
        front = np.zeros(flags.shape, np.uint8)
        for c in range(flags.shape[0]):
            genes = np.flatnonzero(flags[c])
            order = np.lexsort((-genes, -fold[c, genes], -rate[c, genes]))
            f = fold[c, genes[order]]
            best_before = np.concatenate([[-np.inf], np.maximum.accumulate(f)[:-1]])
            front[c, genes[order[f > best_before]]] = 1
        return front

    def pareto_row(rate, fold, flags, threads):
        """Both fronts timed on the same flags; ours on fresh copies made outside the timing."""
        expected = numpy_front(rate, fold, flags)
        copies = iter([flags.copy() for _ in range(s.repeats)])
        ours = s.time(lambda: s.tessaly.pareto_front(rate, fold, next(copies), threads))
        result = flags.copy()
        s.tessaly.pareto_front(rate, fold, result, threads)
        peer = s.time(lambda: numpy_front(rate, fold, flags))
        return ours, peer, (f"equal={np.array_equal(result, expected)} candidates={int(flags.sum())} "
                            f"front={int(result.sum())}")

    @case("pareto_front 20 types vs NumPy sort + running max")
    def pareto(threads):
        return pareto_row(rate0, fold0, flags0.astype(np.uint8), threads)

    wide = wide_markers(s.tessaly)

    @case("pareto_front 100 types x 30000 genes vs NumPy sort + running max")
    def pareto_wide(threads):
        return pareto_row(*wide, threads)

    return out


def main():
    options = rows.parser(__doc__.splitlines()[0])
    rows.main(options, Setup, cases)


if __name__ == "__main__":
    main()
