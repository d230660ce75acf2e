"""The demo on Cell Ranger 2 files, one top-level group per genome: genomes of the same
barcodes give every genome's genes side by side for those cells, as Cell Ranger 3 stores them,
with a line naming each genome; genomes of different barcodes stop with one line and status 2
before anything is read; a file of one genome reads that genome as it always has."""

import h5py
import numpy as np
import pytest
import scipy.sparse as sp

import demo
import genomes
import reading
from synthetic import make_dataset

# The demo runs the CPU's best level, which the sanitizer build does not make.
pytestmark = pytest.mark.no_sanitizer

QUICK = ["--top-genes", "50", "--components", "5", "--threads", "2"]
CELLS, GENES = 200, 300
# Each genome's genes of the generated dataset; counts of their own so that a join that
# swapped or shifted them shows.
SPLIT = {"hg19": slice(0, 180), "mm10": slice(180, GENES)}


@pytest.fixture(scope="module")
def counts():
    ds = make_dataset(num_cells=CELLS, num_genes=GENES, seed=4)
    barcodes = np.array([f"C{i:07d}-1" for i in range(CELLS)]).astype("S")
    return ds.X.astype(np.float32).tocsr(), np.asarray(ds.gene_names), barcodes


def write_cr2(path, counts, names, storage="contiguous", barcodes=None):
    """A Cell Ranger 2 .h5 of the genomes `names` (their genes as SPLIT gives them), each a
    group of genes x cells in CSC; `barcodes` (name: array) replace a genome's."""
    X, genes, shared = counts
    options = dict(chunks=(97,), compression="gzip") if storage == "gzip" else {}
    with h5py.File(path, "w", track_order=True) as f:  # the groups in the order of `names`
        for name in names:
            part = X[:, SPLIT[name]].tocsr()  # CSR of cells x genes: the arrays of CSC of genes x cells
            g = f.create_group(name)
            for array in ("data", "indices", "indptr"):
                g.create_dataset(array, data=getattr(part, array), **options)
            g.create_dataset("shape", data=np.array(part.shape[::-1], np.int32))
            g.create_dataset("barcodes", data=(barcodes or {}).get(name, shared))
            g.create_dataset("genes", data=np.char.add(f"{name}-", genes[SPLIT[name]]).astype("S"))
            g.create_dataset("gene_names", data=genes[SPLIT[name]].astype("S"))
    return path


def joined_by_scipy(path):
    """The file's genome groups read with h5py, as cells x genes, side by side (SciPy), and
    their gene names one after another."""
    with h5py.File(path, "r") as f:
        groups = [f[name] for name in f]
        parts = [sp.csc_matrix((g["data"][()], g["indices"][()], g["indptr"][()]), shape=tuple(g["shape"][()])).T
                 for g in groups]
        names = np.concatenate([g["gene_names"][()].astype(str) for g in groups])
    return sp.hstack(parts, format="csr"), names


@pytest.fixture
def watched(monkeypatch):
    """What the demo reads and runs on: "reads", the dataset names of each read, and once the
    counts are checked "X", the matrix the chain runs on, and "genes", its genes."""
    seen = {"reads": []}
    check, read_datasets = demo.check, reading.read_datasets

    def watched_check(*arguments):
        counts, X, found = check(*arguments)
        seen.update(X=X.copy(), genes=counts.genes)
        return counts, X, found

    def watched_read(path, names, num_threads):
        seen["reads"].append(list(names))
        return read_datasets(path, names, num_threads)

    monkeypatch.setattr(demo, "check", watched_check)
    monkeypatch.setattr(reading, "read_datasets", watched_read)
    return seen


def run(path):
    demo.main([str(path)] + QUICK + ["--figure", str(path.parent / "layouts.png")])


# case: (genomes, storage, the genomes line or None)
FILES = {
    "two genomes": (["hg19", "mm10"], "contiguous", "  genomes: hg19 (180 genes), mm10 (120 genes)"),
    "two genomes in gzip chunks": (["hg19", "mm10"], "gzip", "  genomes: hg19 (180 genes), mm10 (120 genes)"),
    "the same genomes in the other order": (["mm10", "hg19"], "contiguous",
                                            "  genomes: mm10 (120 genes), hg19 (180 genes)"),
    "one genome": (["hg19"], "contiguous", None),
}


@pytest.mark.parametrize("case", list(FILES))
def test_the_demo_runs_on_every_genome_of_the_same_cells(tmp_path, counts, watched, capsys, case):
    names, storage, line = FILES[case]
    path = write_cr2(tmp_path / "counts.h5", counts, names, storage)
    run(path)
    out = capsys.readouterr().out
    X, (want, want_genes) = watched["X"], joined_by_scipy(path)
    assert X.shape == want.shape and X.data.dtype == want.data.dtype
    for array in ("indptr", "indices", "data"):
        np.testing.assert_array_equal(getattr(X, array), getattr(want, array), err_msg=array)
    np.testing.assert_array_equal(watched["genes"], want_genes)
    assert [text for text in out.splitlines() if text.startswith("  genomes: ")] == ([line] if line else [])
    assert f"  dataset: {CELLS} cells x {want.shape[1]} genes," in out and "total" in out
    # One parallel read of every genome's arrays.
    assert watched["reads"] == [[f"{name}/{array}" for name in names for array in ("data", "indices", "indptr")]]


def other_order(barcodes):
    return barcodes[::-1].copy()


def one_changed(barcodes):
    changed = barcodes.copy()
    changed[57] = b"C9999999-1"
    return changed


@pytest.mark.parametrize("change", [one_changed, other_order])
def test_genomes_of_different_barcodes_stop_with_one_line_before_the_read(tmp_path, counts, watched, capsys,
                                                                          change):
    path = write_cr2(tmp_path / "counts.h5", counts, ["hg19", "mm10"], barcodes={"mm10": change(counts[2])})
    with pytest.raises(SystemExit) as stopped:
        run(path)
    out, err = capsys.readouterr()
    assert (stopped.value.code, out, watched["reads"]) == (2, "", [])
    assert err == ("counts.h5: genomes hg19, mm10: the barcodes of mm10 are not those of hg19, so their genes "
                   "cannot stand side by side for the same cells\n")


# genome: (data type, index type of its indices and indptr)
KINDS = {
    "all 32-bit": {"hg19": (np.float32, np.int32), "mm10": (np.float32, np.int32)},
    "a 64-bit genome widens every index": {"hg19": (np.float32, np.int32), "mm10": (np.float64, np.int64)},
    "narrow values are widened": {"hg19": (np.uint16, np.int32), "mm10": (np.uint8, np.uint32)},
}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("kinds", list(KINDS))
def test_join_equals_scipy_hstack_for_every_type(counts, kinds, threads):
    X, genes, _ = counts
    parts = {name: X[:, SPLIT[name]].tocsr() for name in SPLIT}
    arguments = [(name, (part.data.astype(value), part.indices.astype(index), part.indptr.astype(index)),
                  genes[SPLIT[name]], part.shape[::-1]) for (name, (value, index)), part
                 in zip(KINDS[kinds].items(), parts.values())]
    data, indices, indptr = genomes.join(arguments, reading.module("tarvel"), reading.module("plimso"), threads)
    want = sp.hstack([sp.csr_matrix(a, shape=(CELLS, n)) for _, a, _, (n, _) in arguments], format="csr")
    wide = any(np.dtype(index) != np.int32 for _, index in KINDS[kinds].values())
    assert indices.dtype == indptr.dtype == (np.int64 if wide else np.int32)
    assert data.dtype == want.data.dtype or (data.dtype == np.int32 and want.data.dtype.itemsize < 4)
    np.testing.assert_array_equal(indptr, want.indptr)
    np.testing.assert_array_equal(indices, want.indices)
    np.testing.assert_array_equal(data, want.data)
