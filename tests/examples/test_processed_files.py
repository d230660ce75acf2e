"""The demo on .h5ad files as analyses leave them, written by anndata itself: the counts are
found in X, layers/counts or raw/X, whichever holds non-negative whole numbers, and a file
without them stops with one line and status 2. Dense matrices are read through wembly too."""

import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import demo
import reading
from synthetic import make_dataset

anndata = pytest.importorskip("anndata")
pd = pytest.importorskip("pandas")

# The demo runs the CPU's best level, which the sanitizer build does not make.
pytestmark = pytest.mark.no_sanitizer

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "demo.py")
QUICK = ["--top-genes", "100", "--components", "10", "--threads", "2"]


def has_wembly():
    try:
        __import__(f"{demo.package()}.wembly")
        return True
    except ImportError:
        return False


@pytest.fixture(scope="module")
def counts():
    ds = make_dataset(num_cells=600, num_genes=300, seed=5)
    return ds.X.astype(np.float32), np.asarray(ds.gene_names), np.repeat(["a", "b"], [300, 300])


def log_normalised(X):
    """log1p of counts scaled to 10^4 per cell: non-negative, and not whole numbers."""
    totals = np.asarray(X.sum(axis=1)).ravel()
    return sp.csr_matrix(sp.diags(1e4 / np.maximum(totals, 1)) @ X).log1p().astype(np.float32)


def scaled(X):
    """The log values centred and scaled per gene, dense: negative values among them."""
    dense = log_normalised(X).toarray()
    return ((dense - dense.mean(0)) / np.maximum(dense.std(0), 1e-6)).astype(np.float32)


def write(path, X, genes, samples, layers=None, raw=None, **options):
    adata = anndata.AnnData(X=X, obs=pd.DataFrame({"sample": samples}, index=[f"c{i}" for i in range(len(samples))]),
                            var=pd.DataFrame(index=genes), layers=layers)
    if raw is not None:
        raw_X, raw_genes = raw
        adata.raw = anndata.AnnData(X=raw_X, obs=adata.obs, var=pd.DataFrame(index=raw_genes))
    adata.write_h5ad(path, **options)
    return str(path)


def with_indices(X, dtype):
    X = X.copy()
    X.indices, X.indptr = X.indices.astype(dtype), X.indptr.astype(dtype)
    return X


# (name, how the file is made from (counts, genes, samples), where the counts are, options)
KINDS = {
    "dense scaled X, counts in layers/counts":
        (lambda X, g, s: dict(X=scaled(X), layers={"counts": X}), "layers/counts"),
    "log-normalised X of 200 genes, counts of all in raw/X":
        (lambda X, g, s: dict(X=log_normalised(X)[:, :200], genes=g[:200], raw=(X, g)), "raw/X"),
    "CSR X of float counts": (lambda X, g, s: dict(X=X), "X"),
    "CSR X of integer counts, 64-bit indices": (lambda X, g, s: dict(X=with_indices(X.astype(np.int32), np.int64)), "X"),
    "CSC X of counts": (lambda X, g, s: dict(X=X.tocsc()), "X"),
    "dense X of counts, contiguous": (lambda X, g, s: dict(X=X.toarray()), "X"),
    "dense X of counts, gzip chunks": (lambda X, g, s: dict(X=X.toarray(), compression="gzip"), "X"),
}


def make(path, kind, counts):
    X, genes, samples = counts
    parts = KINDS[kind][0](X, genes, samples)
    return write(path, parts.pop("X"), parts.pop("genes", genes), samples, **parts)


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_counts_are_read_from_where_the_file_keeps_them(tmp_path, counts, kind):
    X, genes, samples = counts
    path = make(tmp_path / "processed.h5ad", kind, counts)
    found = reading.read_counts(path, None, 3)
    assert found.source == KINDS[kind][1]
    assert found.matrix.format == "csr" and found.matrix.shape == X.shape and (found.matrix != X).nnz == 0
    np.testing.assert_array_equal(found.genes, genes)
    np.testing.assert_array_equal(found.samples, samples)
    assert (found.by_h5py == []) == has_wembly()


@pytest.mark.filterwarnings("error::RuntimeWarning")  # log1p of negative values warned so
@pytest.mark.parametrize("kind", ["dense scaled X, counts in layers/counts",
                                  "log-normalised X of 200 genes, counts of all in raw/X"])
def test_the_demo_runs_on_the_counts_of_a_processed_file(tmp_path, counts, kind, capsys):
    path = make(tmp_path / "processed.h5ad", kind, counts)
    result, _ = demo.main([path] + QUICK + ["--figure", str(tmp_path / "layouts.png")])
    out = capsys.readouterr().out
    assert f"read processed.h5ad, the counts in {KINDS[kind][1]} (" in out and "total" in out
    assert "not available" not in out
    if "communities" in result:
        assert result["num_communities"].max() >= 2


@pytest.mark.parametrize("case, expected", [
    ("scaled X only", "X holds negative values; the file has no layers/counts or raw/X: the demo needs raw counts"),
    ("log values in X and raw/X", "X holds values that are not whole numbers; raw/X holds values that are not whole "
                                  "numbers; the file has no layers/counts: the demo needs raw counts"),
])
def test_a_file_without_counts_stops_with_one_line(tmp_path, counts, case, expected):
    X, genes, samples = counts
    path = tmp_path / "processed.h5ad"
    if case == "scaled X only":
        write(path, scaled(X), genes, samples)
    else:
        write(path, log_normalised(X), genes, samples, raw=(log_normalised(X), genes))
    run = subprocess.run([sys.executable, DEMO, str(path)] + QUICK, capture_output=True, text=True, timeout=300)
    assert run.returncode == 2
    assert run.stdout == "" and run.stderr == f"processed.h5ad: {expected}\n"


def test_h5py_reads_only_what_wembly_cannot_and_says_why(tmp_path, counts):
    if not has_wembly():
        pytest.skip("wembly is not built")
    X, genes, samples = counts
    path = write(tmp_path / "lzf.h5ad", X, genes, samples, compression="lzf")
    found = reading.read_counts(path, None, 2)
    assert (found.matrix != X).nnz == 0
    assert [name for name, _ in found.by_h5py] == ["X/data", "X/indices", "X/indptr"]
    assert all(why == "stored with the filter lzf, which this reader does not decode" for _, why in found.by_h5py)
