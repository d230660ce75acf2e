"""What every benchmark script shares: timing, the level to run, and the printed table.

A script registers cases with ``@bench.case(name)``; each case gets the thread count and
returns (velto seconds, peer seconds[, size text[, bytes moved]]). ``bench.main()`` runs every
case at 1 thread and at all threads and prints one row per case and thread count. The data
builders at the end are the generated workloads more than one script times.
"""

from __future__ import annotations

import argparse
import importlib
import os
import subprocess
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits


def best_of(repeats, function, prepare=None):
    """The shortest of `repeats` wall-clock runs of function(), in seconds; prepare(), when
    given, runs untimed before each (fresh inputs for a call that overwrites its own)."""
    best = float("inf")
    for _ in range(repeats):
        if prepare is not None:
            prepare()
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def on_build(build, script, child_args, what):
    """Runs `script --child child_args...` in a child process on `build` (a folder holding a
    velto package; "" for the installed one) and returns its output's two words: the number it
    timed and the file of the package it imported, so the caller can tell which build ran."""
    environment = dict(os.environ)
    if build:
        environment["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.abspath(build),
                                                                  environment.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, script, "--child", *map(str, child_args)],
                            env=environment, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{what} on {build or 'the installed build'}:\n{result.stderr}")
    number, where = result.stdout.split()
    return float(number), where


def level():
    """The velto package of the highest level this CPU runs (the wider level's import refuses a
    CPU that cannot run it)."""
    try:
        importlib.import_module("velto.x86_64_v4.plimso")
        return importlib.import_module("velto.x86_64_v4")
    except ImportError:
        return importlib.import_module("velto.x86_64_v2")


class Bench:
    def __init__(self, description):
        self.description = description
        self.cases = []

    def case(self, name):
        def register(function):
            self.cases.append((name, function))
            return function
        return register

    def main(self, setup=None):
        parser = argparse.ArgumentParser(description=self.description)
        parser.add_argument("--repeats", type=int, default=3)
        parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
        parser.add_argument("--only", default="", help="run the cases whose name contains this text")
        args = parser.parse_args()
        self.repeats = args.repeats
        if setup:
            setup(self)
        print(f"# level {level().__name__}, best of {args.repeats}")
        print(f"{'case':<48} {'size':<22} {'threads':>7} {'velto s':>9} {'peer s':>9} {'speed-up':>8} {'GB/s':>6}")
        for name, function in self.cases:
            if args.only not in name:
                continue
            for threads in [int(t) for t in args.threads.split(",")]:
                with threadpool_limits(threads):
                    result = function(threads)
                ours, peer, size, moved = (tuple(result) + ("", None))[:4]
                rate = f"{moved / ours / 1e9:6.1f}" if moved else ""
                print(f"{name:<48} {size:<22} {threads:>7} {ours:>9.4f} {peer:>9.4f} {peer / ours:>7.1f}x {rate:>6}",
                      flush=True)

    def time(self, function):
        return best_of(self.repeats, function)


# ---- data builders that more than one script uses ----------------------------------------------

def principal_components(num_cells, dims=50, groups=60, seed=0):
    """float32 coordinates like principal components: cells drawn around `groups` population
    means, with a spread that falls with the component."""
    rng = np.random.default_rng(seed)
    spread = 10.0 / np.sqrt(1.0 + np.arange(dims))
    means = rng.normal(size=(groups, dims)) * spread
    labels = rng.integers(0, groups, num_cells)
    X = means[labels] + rng.normal(size=(num_cells, dims)) * (0.4 * spread)
    return np.ascontiguousarray(X, dtype=np.float32)


def batch_components(num_cells, num_pcs=50, num_batches=4, num_types=12, seed=0):
    """(PCs float32, batches uint32, types): cell types as Gaussian blobs, each batch shifting
    every cell by its own offset."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=4.0, size=(num_types, num_pcs))
    shifts = rng.normal(scale=2.0, size=(num_batches, num_pcs))
    types = rng.integers(0, num_types, num_cells)
    batches = rng.integers(0, num_batches, num_cells).astype(np.uint32)
    PCs = centres[types] + shifts[batches] + rng.normal(size=(num_cells, num_pcs))
    return PCs.astype(np.float32), batches, types


def random_csr_blocks(rows, cols, nnz, blocks, seed):
    """`blocks` CSR matrices of rows x cols/blocks with about nnz entries in all (unsorted columns)."""
    import scipy.sparse as sp

    g = np.random.default_rng(seed)
    width = cols // blocks
    out = []
    for _ in range(blocks):
        lengths = g.poisson(nnz / rows / blocks, size=rows)
        indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
        indices = g.integers(0, width, size=int(indptr[-1]), dtype=np.int32)
        data = g.random(int(indptr[-1]), dtype=np.float32)
        out.append(sp.csr_matrix((data, indices, indptr), shape=(rows, width)))
    return out


def count_matrix(num_cells, num_genes, library_size=1500.0, num_types=12, seed=0, block=10_000):
    """(X, cell types): a cells x genes CSR matrix of UMI counts (float32 data, int32 sorted
    unique indices), built in O(reads). Each cell's reads (log-normal library sizes) fall on
    genes of log-normal expression, each cell type raising or lowering a tenth of the genes;
    the counts are how many reads hit each gene. A cell's reads are drawn already in order
    (cumulated exponential gaps), so nothing is sorted; blocks of cells are drawn on all
    cores, each from its own random stream."""
    import concurrent.futures

    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    expression = rng.lognormal(0.0, 1.5, num_genes)
    bins = 1 << 20  # read positions in [0, 1) quantised, then looked up in the cell type's table
    gene_of_bin = np.empty((num_types, bins), np.int32)
    for t in range(num_types):
        weight = expression * np.where(rng.random(num_genes) < 0.1, rng.lognormal(0.0, 1.5, num_genes), 1.0)
        weight = np.cumsum(weight)
        gene_of_bin[t] = np.minimum(np.searchsorted(weight / weight[-1], (np.arange(bins) + 0.5) / bins),
                                    num_genes - 1)
    types = rng.integers(0, num_types, num_cells)
    reads = np.maximum(1, rng.lognormal(np.log(library_size) - 0.125, 0.5, num_cells)).astype(np.int64)
    firsts = range(0, num_cells, block)
    streams = np.random.SeedSequence(seed).spawn(len(firsts))

    def draw(first, stream):
        r = reads[first:first + block]
        starts = np.concatenate([[0], np.cumsum(r)[:-1]])
        position = np.cumsum(np.random.default_rng(stream).standard_exponential(int(r.sum()), np.float32),
                             dtype=np.float64)
        before = np.concatenate([[0.0], position])[starts]
        rows = np.repeat(np.arange(len(r)), r)
        # each cell's positions scaled into [0, 1); the gap after its last read spreads them
        span = (position[starts + r - 1] - before) * (1 + 1 / r)
        at_bin = ((position - before[rows]) / span[rows] * bins).astype(np.int64)
        genes = gene_of_bin[types[first:first + block][rows], at_bin]
        new = np.ones(genes.size, bool)
        new[1:] = genes[1:] != genes[:-1]
        new[starts] = True
        at = np.flatnonzero(new)
        return genes[at], np.diff(np.append(at, genes.size)).astype(np.float32), np.bincount(rows[at], minlength=len(r))

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        parts = list(pool.map(draw, firsts, streams))
    indptr = np.zeros(num_cells + 1, np.int64)
    np.cumsum(np.concatenate([p[2] for p in parts]), out=indptr[1:])
    X = sp.csr_matrix((num_cells, num_genes), dtype=np.float32)
    X.data = np.concatenate([p[1] for p in parts])
    X.indices = np.concatenate([p[0] for p in parts])
    X.indptr = indptr.astype(np.int32)
    return X, types


def h5ad_like_file(path, nnz, cells, genes):
    """A generated .h5ad-like file: X as CSR, contiguous and as gzip-chunked copies (Xz), cell
    and gene names as variable-length strings."""
    import h5py

    rng = np.random.default_rng(0)
    with h5py.File(path, "w") as f:
        x = f.create_group("X")
        data = rng.integers(1, 20, size=nnz).astype(np.float32)
        indices = rng.integers(0, genes, size=nnz, dtype=np.int32)
        x.create_dataset("data", data=data)
        x.create_dataset("indices", data=indices)
        x.create_dataset("indptr", data=np.linspace(0, nnz, cells + 1).astype(np.int64))
        z = f.create_group("Xz")
        z.create_dataset("data", data=data, chunks=(1 << 18,), compression="gzip", compression_opts=1)
        z.create_dataset("indices", data=indices, chunks=(1 << 18,), compression="gzip", compression_opts=1)
        f.create_dataset("obs_names", data=np.array([f"cell-{i:07d}-AACGT" for i in range(cells)],
                                                    dtype=h5py.string_dtype()))
        f.create_dataset("var_names", data=np.array([f"GENE{i}" for i in range(genes)], dtype=h5py.string_dtype()))
