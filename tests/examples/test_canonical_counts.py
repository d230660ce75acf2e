"""The demo on the same counts stored in the forms that SciPy and anndata accept and write as
they are (rows out of order, a count split over two entries of its column, explicit zeros):
it mends them in place, says what it mended in one line, and its answers are those of the
canonical file bit for bit."""

import hashlib
import os
import stat

import numpy as np
import pytest
import scipy.sparse as sp
from threadpoolctl import threadpool_limits

import canonical
import demo
import reading
from synthetic import make_dataset

anndata = pytest.importorskip("anndata")
pd = pytest.importorskip("pandas")

# The demo runs the CPU's best level, which the sanitizer build does not make.
pytestmark = pytest.mark.no_sanitizer

# One thread: UMAP's epochs on several threads differ from run to run on the same file.
QUICK = ["--top-genes", "100", "--components", "10", "--threads", "1"]
OUTPUTS = ("communities", "markers", "doublet scores", "doublet calls", "UMAP", "PaCMAP")


@pytest.fixture(scope="module")
def counts():
    """Canonical counts with their genes in an order other than the stored one, as a subset
    `adata[:, genes]` takes them, and the same matrix with rows in the order anndata then
    writes (each row's entries in the old column order)."""
    ds = make_dataset(num_cells=600, num_genes=300, seed=5)
    order = np.random.default_rng(1).permutation(300)
    unsorted = ds.X.astype(np.float32)[:, order]  # SciPy keeps each row's old order
    assert not unsorted.has_sorted_indices
    X = unsorted.copy()
    X.sort_indices()
    return X, unsorted, np.asarray(ds.gene_names)[order], np.repeat(["a", "b"], [300, 300])


def rebuilt(X, rows, columns, values):
    """X's entries and the extra ones (rows, columns, values) in one CSR matrix, ordered by
    row and then column, stored as they are: nothing summed, nothing dropped."""
    coo = X.tocoo()
    r, c, v = (np.concatenate(pair) for pair in ((coo.row, rows), (coo.col, columns), (coo.data, values)))
    order = np.lexsort((c, r))
    indptr = np.concatenate([[0], np.cumsum(np.bincount(r, minlength=X.shape[0]))])
    return sp.csr_matrix((v[order], c[order].astype(np.int32), indptr.astype(np.int32)), shape=X.shape)


def with_duplicates(X, rng):
    """Every count of 2 or more, in a third of the entries, split over two entries of its column."""
    coo = X.tocoo()
    split = np.flatnonzero((coo.data >= 2) & (rng.random(coo.nnz) < 1 / 3))
    half = np.floor(coo.data[split] / 2)
    data = coo.data.copy()
    data[split] -= half
    return rebuilt(sp.csr_matrix((data, (coo.row, coo.col)), shape=X.shape), coo.row[split], coo.col[split], half)


def with_zeros(X, rng):
    """Explicit zeros stored in a tenth of the places that hold none."""
    empty = np.argwhere(X.toarray() == 0)
    picked = empty[rng.random(len(empty)) < 0.1]
    return rebuilt(X, picked[:, 0], picked[:, 1], np.zeros(len(picked), np.float32))


def shuffled(X, rng):
    """Each row's entries in a random order."""
    X = X.copy()
    for i in range(X.shape[0]):
        row = slice(X.indptr[i], X.indptr[i + 1])
        order = rng.permutation(X.indptr[i + 1] - X.indptr[i])
        X.indices[row], X.data[row] = X.indices[row][order], X.data[row][order]
    return X


def all_three(X, unsorted, rng):
    return shuffled(with_zeros(with_duplicates(X, rng), rng), rng)


# form: (its matrix from (canonical X, unsorted X, rng), the start of each part of the mend line)
FORMS = {
    "rows unsorted after a column reorder": (lambda X, u, rng: u, ["rows sorted: "]),
    "duplicate entries": (lambda X, u, rng: with_duplicates(X, rng), ["duplicate entries summed: "]),
    "explicit zeros": (lambda X, u, rng: with_zeros(X, rng), ["stored zeros dropped: "]),
    "all three at once": (all_three, ["rows sorted: ", "duplicate entries summed: ", "stored zeros dropped: "]),
}


def write(path, X, genes, samples):
    obs = pd.DataFrame({"sample": samples}, index=[f"c{i}" for i in range(len(samples))])
    anndata.AnnData(X=X, obs=obs, var=pd.DataFrame(index=genes)).write_h5ad(path)
    return str(path)


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def run(path, tmp_path, capsys):
    with threadpool_limits(1):
        result, _ = demo.main([path] + QUICK + ["--figure", str(tmp_path / "layouts.png")])
    return result, capsys.readouterr().out


@pytest.fixture(scope="module")
def canonical_run(counts, tmp_path_factory):
    X, _, genes, samples = counts
    folder = tmp_path_factory.mktemp("canonical")
    path = write(folder / "canonical.h5ad", X, genes, samples)
    with threadpool_limits(1):
        result, _ = demo.main([path] + QUICK + ["--figure", str(folder / "layouts.png")])
    return result


@pytest.mark.parametrize("form", list(FORMS))
def test_each_form_gives_the_canonical_answers_bit_for_bit(tmp_path, counts, canonical_run, capsys, form):
    X, unsorted, genes, samples = counts
    make, parts = FORMS[form]
    stored = make(X, unsorted, np.random.default_rng(7))
    assert (stored != X).nnz == 0 and not canonical.form(None, stored, 1).mended
    path = write(tmp_path / "form.h5ad", stored, genes, samples)
    os.chmod(path, stat.S_IRUSR)  # the demo opens the user's file read-only and never writes it
    before = digest(path)
    result, out = run(path, tmp_path, capsys)
    assert digest(path) == before
    lines = out.splitlines()
    mended = lines[[i for i, line in enumerate(lines) if line.startswith("  dataset: ")][0] + 1].strip().split("; ")
    assert [part.split(": ")[0] + ": " for part in mended] == parts, out
    print(form, "->", "; ".join(mended))
    for name in OUTPUTS:
        if name in canonical_run:
            np.testing.assert_array_equal(result[name], canonical_run[name], err_msg=name)


def test_a_canonical_file_gets_no_mend_line(tmp_path, counts, capsys):
    X, _, genes, samples = counts
    demo_lines = run(write(tmp_path / "c.h5ad", X, genes, samples), tmp_path, capsys)[1].splitlines()
    after = demo_lines[[i for i, line in enumerate(demo_lines) if line.startswith("  dataset: ")][0] + 1]
    assert not after.strip().startswith(("rows sorted", "duplicate", "stored zeros"))


@pytest.mark.parametrize("tarvel", ["tarvel", None])
@pytest.mark.parametrize("threads", [1, 3])
def test_mend_counts_what_it_mends_and_equals_scipys_canonical_form(counts, tarvel, threads):
    X, unsorted, _, _ = counts
    rng = np.random.default_rng(11)
    stored = all_three(X, unsorted, rng)
    duplicates = stored.nnz - sp.coo_matrix(stored).tocsr().nnz  # SciPy sums them on the way
    zeros = int(np.count_nonzero(stored.data == 0))
    unsorted_rows = sum(bool((np.diff(stored.indices[stored.indptr[i]:stored.indptr[i + 1]]) < 0).any())
                        for i in range(stored.shape[0]))
    module = reading.module("tarvel") if tarvel else None
    found = canonical.form(module, stored, threads)
    assert found == canonical.Form(False, False, True)
    line = canonical.mend(module, stored, found, threads)
    want = X.copy()
    want.eliminate_zeros()
    assert line == f"rows sorted: {unsorted_rows:,} of {X.shape[0]:,}; duplicate entries summed: {duplicates:,}; " \
                   f"stored zeros dropped: {zeros:,}"
    for name in ("data", "indices", "indptr"):
        np.testing.assert_array_equal(getattr(stored, name), getattr(want, name), err_msg=name)
    assert canonical.form(module, stored, threads) == canonical.Form(True, True, False)
