"""Files the demo cannot use and arguments it cannot take: each stops with status 2 and one
line on standard error (argparse's usage error for arguments), before the first step, with
nothing on standard output; none ends with a signal."""

import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

from synthetic import make_dataset

# The demo runs the CPU's best level, which the sanitizer build does not make.
pytestmark = pytest.mark.no_sanitizer

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "demo.py")
QUICK = ["--top-genes", "50", "--components", "5", "--threads", "2"]
CELLS, GENES = 200, 100


@pytest.fixture(scope="module")
def counts():
    ds = make_dataset(num_cells=CELLS, num_genes=GENES, seed=2)
    X = ds.X.astype(np.float32)
    return {"data": X.data, "indices": X.indices, "indptr": X.indptr, "shape": X.shape,
            "genes": np.asarray(ds.gene_names)}


def write(path, counts, compression=None, encoding="csr_matrix", **changes):
    """An .h5ad of `counts` with `changes` to its arrays (name: new array), as h5py writes it."""
    parts = {**counts, **changes}
    with h5py.File(path, "w") as f:
        if parts["data"] is not None:
            X = f.create_group("X")
            X.attrs.update({"encoding-type": encoding, "encoding-version": "0.1.0", "shape": parts["shape"]})
            for name in ("data", "indices", "indptr"):
                X.create_dataset(name, data=parts[name], compression=compression,
                                 chunks=(min(256, parts[name].size),) if compression and parts[name].size else None)
        var = f.create_group("var")
        var.attrs["_index"] = "_index"
        var.create_dataset("_index", data=parts["genes"].astype("S"))
        cells = parts["shape"][0]
        f.create_group("obs").create_dataset("sample", data=np.repeat([b"a", b"b"], [cells // 2, cells - cells // 2]))
    return path


def write_10x(path, counts, **changes):
    parts = {**counts, **changes}
    with h5py.File(path, "w") as f:
        g = f.create_group("matrix")
        for name in ("data", "indices", "indptr"):
            g.create_dataset(name, data=parts[name])
        g.create_dataset("shape", data=np.array(parts["shape"][::-1]))
        g.create_group("features").create_dataset("name", data=parts["genes"].astype("S"))
    return path


def changed(array, positions, values):
    array = array.copy()
    array[positions] = values
    return array


def cut(path, share):
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate(int(size * share))
    return path


def spoiled_chunk(path):
    """The file with the middle of a compressed chunk of X/data overwritten."""
    with h5py.File(path, "r") as f:
        info = f["X/data"].id.get_chunk_info(1)
    with open(path, "r+b") as f:
        f.seek(info.byte_offset + info.size // 2)
        f.write(b"\xff" * 8)
    return path


def csc(counts, **changes):
    """The counts stored by gene, with `changes` to the CSC arrays."""
    import scipy.sparse as sp
    X = sp.csr_matrix((counts["data"], counts["indices"], counts["indptr"]), shape=counts["shape"]).tocsc()
    return {"data": X.data, "indices": X.indices, "indptr": X.indptr, "encoding": "csc_matrix",
            **{name: change(getattr(X, name)) for name, change in changes.items()}}


def few_cells(counts, cells):
    end = int(counts["indptr"][cells])
    return dict(data=counts["data"][:end], indices=counts["indices"][:end], indptr=counts["indptr"][:cells + 1],
                shape=(cells, GENES))


def not_10x(path):
    with h5py.File(path, "w") as f:
        f.create_dataset("values", data=np.arange(10))
    return path


def text(path):
    path.write_text("cell,gene,count\n")
    return path


def seeded(counts, seed):
    """A few indices, a few row pointers, or both, changed at random (by the seed's remainder
    of 3)."""
    rng = np.random.default_rng(seed)
    nnz = counts["indices"].size
    indices, indptr = counts["indices"], counts["indptr"]
    if seed % 3 != 1:
        indices = changed(indices, rng.integers(0, nnz, 3), rng.integers(-2 * GENES, 2 * GENES, 3))
    if seed % 3 != 0:
        indptr = changed(indptr, rng.integers(1, CELLS + 1, 2), rng.integers(-nnz, 2 * nnz, 2))
    return dict(indices=indices.astype(np.int32), indptr=indptr.astype(np.int32))


N = "counts.h5ad"
# case: (make the file from (folder, counts), its line on standard error)
FILES = {
    "a column index past the genes":
        (lambda d, c: write(d / N, c, indices=changed(c["indices"], [3, 50, 700], GENES + 4)),
         f"{N}: X/indices holds 3 column numbers outside [0, {GENES})"),
    "a column index below zero":
        (lambda d, c: write(d / N, c, indices=changed(c["indices"], [9, 10], -1)),
         f"{N}: X/indices holds 2 column numbers outside [0, {GENES})"),
    "a row pointer past the stored values":
        (lambda d, c: write(d / N, c, indptr=changed(c["indptr"], [50], c["indices"].size + 10)),
         f"{N}: X/indptr falls at 1 of its {CELLS} rows"),
    "a last row pointer past the stored values":
        (lambda d, c: write(d / N, c, indptr=changed(c["indptr"], [CELLS], c["indices"].size + 10)),
         f"{N}: X/indptr ends at #, but X/indices holds # values"),
    "a shape that names fewer genes than the indices use":
        (lambda d, c: write(d / N, c, shape=(CELLS, 40), genes=c["genes"][:40]),
         f"{N}: X/indices holds # column numbers outside [0, 40)"),
    "data and indices of different lengths":
        (lambda d, c: write(d / N, c, data=c["data"][:-1]), f"{N}: X/data holds # values, X/indices #"),
    "a CSC X whose row numbers run past the cells":
        (lambda d, c: write(d / N, c, **csc(c, indices=lambda i: changed(i, [7], CELLS + 1))),
         f"{N}: X/indices holds 1 row number outside [0, {CELLS})"),
    "a CSC X whose column pointers fall":
        (lambda d, c: write(d / N, c, **csc(c, indptr=lambda p: changed(p, [30], 0))),
         f"{N}: X/indptr falls at 1 of its {GENES} columns"),
    "a row pointer shorter than the rows":
        (lambda d, c: write(d / N, c, indptr=c["indptr"][:-5]),
         f"{N}: X/indptr holds {CELLS - 4} row pointers for {CELLS} rows, not {CELLS + 1}"),
    "var shorter than the matrix":
        (lambda d, c: write(d / N, c, genes=c["genes"][:-3]), f"{N}: var names {GENES - 3} genes, but X has {GENES}"),
    "no such file": (lambda d, c: d / "missing.h5ad", "missing.h5ad: no such file"),
    "a text file named .h5ad": (lambda d, c: text(d / N), f"{N}: not an HDF5 file (neither an .h5ad nor a 10x .h5)"),
    "a file cut at 90 %": (lambda d, c: cut(write(d / N, c), 0.9),
                           f"{N}: the file is cut short, as an interrupted copy leaves it ("),
    "a corrupt compressed chunk": (lambda d, c: spoiled_chunk(write(d / N, c, compression="gzip")),
                                   f"{N}: X: a compressed chunk does not decode ("),
    "a 10x .h5 whose indices run past its features":
        (lambda d, c: write_10x(d / "counts.h5", c, indices=changed(c["indices"], [5], GENES)),
         f"counts.h5: matrix/indices holds 1 column number outside [0, {GENES})"),
    "an .h5 that is not a 10x matrix": (lambda d, c: not_10x(d / "counts.h5"), "counts.h5: not a 10x Genomics "
                                        "feature-barcode matrix (a group with data, indices, indptr, shape and "
                                        "features)"),
    "an .h5ad without X": (lambda d, c: write(d / N, c, data=None), f"{N}: the file has no X or layers/counts or "
                                                                      f"raw/X: the demo needs raw counts"),
    "no cells": (lambda d, c: write(d / N, c, **few_cells(c, 0)), f"{N}: X holds no cells (0 x {GENES})"),
    "fewer cells than the chain needs": (lambda d, c: write(d / N, c, **few_cells(c, 5)),
                                         f"{N}: X holds 5 cells; the chain needs at least 7"),
}


def demo(path, *arguments):
    return subprocess.run([sys.executable, DEMO, str(path), *QUICK, *arguments, "--figure", os.devnull],
                          capture_output=True, text=True, timeout=300)


def matches(got, line):
    """Whether the line `got` is `line`, where a # of `line` stands for a number, and a `line`
    ending in an open bracket for the start of one that ends in its closing bracket."""
    import re
    pattern = re.escape(line).replace("\\#", "[0-9,]+") + (".*\\)" if line.endswith("(") else "")
    return re.fullmatch(pattern, got) is not None


@pytest.mark.parametrize("case", list(FILES))
def test_a_file_the_demo_cannot_use_stops_with_one_line(tmp_path, counts, case):
    make, line = FILES[case]
    run = demo(make(tmp_path, counts))
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert run.stderr.count("\n") == 1 and "Traceback" not in run.stderr
    assert matches(run.stderr.rstrip("\n"), line), run.stderr


@pytest.mark.parametrize("seed", range(12))
def test_random_changes_to_indices_and_row_pointers_never_crash(tmp_path, counts, seed):
    run = demo(write(tmp_path / N, counts, **seeded(counts, seed)))
    assert run.returncode in (0, 2), run.stderr  # a signal gives a negative status
    if run.returncode == 2:
        assert run.stdout == "" and run.stderr.count("\n") == 1 and run.stderr.startswith(f"{N}: X/ind")


@pytest.mark.parametrize("arguments, named", [
    (["--threads", "0"], "--threads"), (["--threads", "-2"], "--threads"), (["--threads", "100000"], "--threads"),
    (["--top-genes", "0"], "--top-genes"), (["--components", "0"], "--components"),
    (["--neighbors", "0"], "--neighbors"), (["--snn-neighbors", "0"], "--snn-neighbors"),
    (["--max-mito-fraction", "-1"], "--max-mito-fraction"), (["--max-mito-fraction", "nan"], "--max-mito-fraction"),
    (["--min-shared", "100"], "--min-shared"), (["--snn-neighbors", "1"], "--min-shared"),
    (["--cells", "3"], "--cells"),
])
def test_arguments_are_checked_before_the_read(tmp_path, arguments, named):
    run = demo(tmp_path / "missing.h5ad", *arguments)  # argparse's error comes first: the file is never opened
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr.startswith("usage: ") and f"error: argument {named}" in run.stderr.splitlines()[-1]


@pytest.mark.parametrize("arguments, line", [
    (["--neighbors", "800"], f"{N}: --neighbors 800: # cells pass quality control, so a cell has at most # "
                             f"neighbours"),
    (["--snn-neighbors", "500", "--min-shared", "3"], f"{N}: --snn-neighbors 500: # cells pass quality control, "
                                                      f"so a cell has at most # neighbours"),
    (["--sample-key", "donor"], f"{N}: obs has no column 'donor' (--sample-key); its columns: sample"),
    (["--max-mito-fraction", "0"], f"{N}: # of {CELLS} cells pass quality control (--max-mito-fraction 0); the "
                                   f"chain needs at least 7"),
])
def test_an_argument_the_data_rules_out_stops_with_a_line_naming_it(tmp_path, counts, arguments, line):
    run = demo(write(tmp_path / N, counts), *arguments)
    assert run.returncode == 2 and run.stderr.count("\n") == 1, run.stderr
    assert matches(run.stderr.rstrip("\n"), line), run.stderr


def test_the_smallest_file_runs_the_whole_chain(tmp_path, counts):
    # Every cell passes quality control at a fraction of 1: 7 cells, the fewest the chain takes.
    run = demo(write(tmp_path / N, counts, **few_cells(counts, 7)), "--max-mito-fraction", "1")
    assert run.returncode == 0 and "Traceback" not in run.stderr, run.stderr
    assert "UMAP layout" in run.stdout and "communities at resolutions" in run.stdout and "total" in run.stdout
    run = demo(write(tmp_path / N, counts, **few_cells(counts, 6)), "--max-mito-fraction", "1")
    assert (run.returncode, run.stderr) == (2, f"{N}: X holds 6 cells; the chain needs at least 7\n")
