"""The README's demo runs the whole chain end to end on a small generated dataset and on small
files, finds what the generator planted, and draws its picture."""

import importlib
import re

import h5py
import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.metrics import adjusted_rand_score, roc_auc_score

import demo
import reading
import recovery
from synthetic import make_dataset

# The demo and its reader run the CPU's best level, which the sanitizer build does not make.
pytestmark = pytest.mark.no_sanitizer

SMALL = ["--cells", "3000", "--genes", "2000", "--top-genes", "500", "--components", "20", "--threads", "2"]


def available(*names):
    for name in names:
        try:
            importlib.import_module(f"{demo.package()}.{name}")
        except ImportError:
            return False
    return True


# Floors a correct chain reaches with margin on well-separated planted types, with the
# modules each one needs.
FLOORS = [
    ("communities: ARI >= 0.8", ("ostrin", "bramtel", "filvor", "yarrok", "carvish"),
     lambda r, t: recovery.adjusted_rand_index(t["cell_type"], r["communities"][demo.RESOLUTIONS.index(1.0)]) >= 0.8),
    ("more neighbours from other batches after Harmony", ("ostrin", "bramtel", "filvor", "harmonize"),
     lambda r, t: r["mixing after"] > r["mixing before"] + 0.1),
    ("label transfer accuracy >= 0.9", ("ostrin", "bramtel", "filvor", "harmonize"),
     lambda r, t: r["label accuracy"] >= 0.9),
    ("doublet AUROC >= 0.8", ("doublets",), lambda r, t: recovery.auroc(t["doublet"], r["doublet scores"]) >= 0.8),
    ("planted markers >= 80% of the markers found", ("ostrin", "bramtel", "filvor", "yarrok", "carvish", "tessaly"),
     lambda r, t: r["markers"].any() and t["marker"][r["markers"].any(axis=0)].mean() >= 0.8),
]


def test_the_chain_recovers_what_was_planted_and_draws_it(tmp_path, capsys):
    # One run for every figure: the chain is the expensive part.
    figure = tmp_path / "layouts.png"
    result, truth = demo.main(SMALL + ["--figure", str(figure)])
    out = capsys.readouterr().out
    for text in ("cells passing the mitochondrial filter", "MALAT1 present in", "TMM effective library sizes",
                 "highly variable genes (seurat_v3)", "read generated.h5ad (wembly)", "total"):
        assert text in out
    # Every chain module names a timed step of the default run: the generated data goes
    # through the reader too.
    timed = "\n".join(re.findall(r"^  .*\(([^()]*)\)\s+[0-9.]+ s\s+[0-9.]+ GB$", out, re.M))
    named = set(re.findall(r"[a-z]+", timed))
    assert len(demo.MODULES) == 14
    assert [name for name in demo.MODULES if available(name) and name not in named] == []
    checked = [name for name, modules, _ in FLOORS if available(*modules)]
    failed = [name for name, modules, holds in FLOORS if name in checked and not holds(result, truth)]
    assert not failed, f"{failed} (summary:\n{out})"
    if not available("ostrin", "bramtel", "filvor", "embed"):
        return
    import matplotlib.image
    assert f"layouts drawn into {figure}" in out
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    image = matplotlib.image.imread(figure)
    assert image.ndim == 3 and image.shape[0] > 300 and image.shape[1] > 2 * image.shape[0]
    assert np.ptp(image[..., :3]) > 0.5  # not blank
    for name in ("UMAP", "PaCMAP"):
        assert result[name].shape == (len(result["embedding"]), 2) and np.isfinite(result[name]).all()


def test_a_step_whose_module_is_missing_is_skipped_in_one_line(tmp_path, capsys, monkeypatch):
    real = demo.load
    monkeypatch.setattr(demo, "load", lambda names: {k: v for k, v in real(names).items() if k != "quenby"})
    demo.main(["--cells", "400", "--genes", "200", "--threads", "2", "--figure", str(tmp_path / "none.png")])
    out = capsys.readouterr().out
    assert "highly variable genes: skipped (quenby not available)" in out
    assert "principal components" not in out and "TMM effective library sizes" in out


def write_h5ad(path, X, genes, layout):
    """A minimal AnnData file with X stored contiguous, or chunked with gzip (and shuffle)."""
    options = {"contiguous": {}, "gzip": dict(chunks=(97,), compression="gzip"),
               "gzip+shuffle": dict(chunks=(61,), compression="gzip", shuffle=True)}[layout]
    with h5py.File(path, "w") as f:
        g = f.create_group("X")
        g.attrs["encoding-type"], g.attrs["shape"] = "csr_matrix", X.shape
        for name in ("data", "indices", "indptr"):
            g.create_dataset(name, data=getattr(X, name), **options)
        var = f.create_group("var")
        var.attrs["_index"] = "_index"
        var.create_dataset("_index", data=genes.astype("S"))
        f.create_group("obs").create_dataset("sample", data=np.repeat([b"a", b"b"], [X.shape[0] // 2,
                                                                                     X.shape[0] - X.shape[0] // 2]))


def write_10x(path, X, genes):
    with h5py.File(path, "w") as f:
        g = f.create_group("matrix")
        for name in ("data", "indices", "indptr"):
            g.create_dataset(name, data=getattr(X, name), chunks=(128,), compression="gzip")
        g.create_dataset("shape", data=np.array([X.shape[1], X.shape[0]]))
        g.create_group("features").create_dataset("name", data=genes.astype("S"))


@pytest.fixture(scope="module")
def small():
    ds = make_dataset(num_cells=500, num_genes=300, seed=3)
    return ds.X, ds.gene_names


@pytest.mark.parametrize("layout", ["contiguous", "gzip", "gzip+shuffle", "10x"])
def test_files_read_back_the_matrix_they_hold(tmp_path, small, layout):
    X, genes = small
    path = tmp_path / ("counts.h5" if layout == "10x" else "counts.h5ad")
    write_10x(path, X, genes) if layout == "10x" else write_h5ad(path, X, genes, layout)
    found, found_genes, samples, _, by_h5py = reading.read_counts(str(path), None, 3)
    assert (by_h5py == []) == available("wembly")
    assert (found != X).nnz == 0 and found.shape == X.shape
    np.testing.assert_array_equal(found_genes, genes)
    assert (samples is None) == (layout == "10x")


def test_a_10x_file_gives_its_gene_expression_features(tmp_path, small):
    X, genes = small
    antibodies = sp.random(X.shape[0], 20, density=0.9, format="csr", random_state=3, dtype=np.float32)
    antibodies.data = np.ceil(antibodies.data * 500)
    order = np.random.default_rng(2).permutation(X.shape[1] + 20)  # the types interleaved
    both = sp.hstack([X, antibodies], format="csr")[:, order]
    types = np.array(["Gene Expression"] * X.shape[1] + ["Antibody Capture"] * 20)[order]
    names = np.concatenate([genes, [f"AB{i}" for i in range(20)]])[order]
    write_10x(tmp_path / "cite.h5", both, names)
    with h5py.File(tmp_path / "cite.h5", "a") as f:
        f["matrix/features"].create_dataset("feature_type", data=types.astype("S"))
    stored = reading.read_stored(str(tmp_path / "cite.h5"), None, 2)
    assert reading.left_out(stored) == {"Antibody Capture": 20}
    found = reading.to_counts(stored, 2, reading.module("tarvel"))
    kept = types == "Gene Expression"
    np.testing.assert_array_equal(found.genes, names[kept])
    assert found.matrix.shape == (X.shape[0], X.shape[1]) and (found.matrix != both[:, np.flatnonzero(kept)]).nnz == 0


def test_chunks_read_back_a_batch_at_a_time(tmp_path, small, monkeypatch):
    X, genes = small
    write_h5ad(tmp_path / "counts.h5ad", X, genes, "gzip+shuffle")
    monkeypatch.setattr(reading, "BATCH", 700)  # a few chunks per batch
    found, *_ = reading.read_counts(str(tmp_path / "counts.h5ad"), None, 3)
    assert (found != X).nnz == 0


def test_the_demo_runs_on_a_file(tmp_path, small, capsys):
    X, genes = small
    write_h5ad(tmp_path / "counts.h5ad", X, genes, "gzip+shuffle")
    demo.main([str(tmp_path / "counts.h5ad"), "--top-genes", "100", "--components", "10", "--threads", "2",
               "--figure", str(tmp_path / "file.png")])
    out = capsys.readouterr().out
    assert "read counts.h5ad" in out and "total" in out


def test_recovery_figures_agree_with_scikit_learn(rng):
    truth = rng.integers(0, 5, 400)
    found = np.where(rng.random(400) < 0.7, truth, rng.integers(0, 7, 400))
    assert recovery.adjusted_rand_index(truth, found) == pytest.approx(adjusted_rand_score(truth, found))
    assert recovery.adjusted_rand_index(truth, truth + 3) == pytest.approx(1.0)
    scores = rng.integers(0, 6, 400).astype(np.float32)  # many ties
    positive = rng.random(400) < scores / 8
    assert recovery.auroc(positive, scores) == pytest.approx(roc_auc_score(positive, scores))
    neighbours = np.array([[1, 2], [0, 2], [0, 1]])
    assert recovery.cross_batch_share(neighbours, np.array([0, 0, 1])) == pytest.approx(4 / 6)
