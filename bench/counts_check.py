"""What the demo's check of a file's counts costs beside the chain: the structural check (row
pointer, lengths, tarvel's bounds check of every column number) and the form test (tarvel's
canonical and sorted tests, the values tested for zeros on threads), on canonical counts of the
generated dataset's size, about 1,300 stored values per cell over 20,000 genes.

    .venv/bin/python bench/counts_check.py --cells 100000,1000000 --threads 8

The counts are laid out directly (each row's columns ascend by a fixed step), not drawn by
the generator: building 10^6 cells through it takes minutes, and the check reads every stored
value whatever they are. The chain's time to compare with is the README's (`make demo`).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples"))

import canonical  # noqa: E402
import reading  # noqa: E402
import validity  # noqa: E402

GENES, PER_CELL, STEP = 20_000, 1_300, 15
BLOCK = 10_000  # rows laid out at a time


def counts(cells):
    """Canonical float32 counts: row i holds the columns i mod STEP + STEP * j, j < PER_CELL."""
    nnz = cells * PER_CELL
    data = np.empty(nnz, np.float32)
    indices = np.empty(nnz, np.int32)
    steps = (STEP * np.arange(PER_CELL, dtype=np.int32))[None, :]
    for first in range(0, cells, BLOCK):
        rows = np.arange(first, min(first + BLOCK, cells), dtype=np.int32)
        block = slice(first * PER_CELL, (first + rows.size) * PER_CELL)
        indices[block] = ((rows % STEP)[:, None] + steps).ravel()
        data[block] = 1 + (indices[block] & 7)
    indptr = np.arange(0, nnz + 1, PER_CELL, dtype=np.int32 if nnz < 2**31 else np.int64)
    return data, indices, indptr


def best(repeats, function):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", default="100000,1000000")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    tarvel, T = reading.module("tarvel"), args.threads
    print(f"{'cells':>9} {'stored values':>15} {'threads':>7} {'structure s':>11} {'form s':>8} {'total s':>8}")
    for cells in map(int, args.cells.split(",")):
        data, indices, indptr = counts(cells)
        structure, _ = best(args.repeats, lambda: validity.compressed(tarvel, "X", data, indices, indptr, cells,
                                                                      GENES, T))
        X = sp.csr_matrix((data, indices, indptr), shape=(cells, GENES), copy=False)
        form, found = best(args.repeats, lambda: canonical.form(tarvel, X, T))
        assert found == canonical.Form(True, True, False)
        print(f"{cells:>9,} {indices.size:>15,} {T:>7} {structure:>11.3f} {form:>8.3f} {structure + form:>8.3f}",
              flush=True)
        del data, indices, indptr, X


if __name__ == "__main__":
    main()
