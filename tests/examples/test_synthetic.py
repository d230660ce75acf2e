"""The generator: the same matrix in memory and streamed into an .h5ad whatever the threads,
the file as anndata lays it out, and a realistic depth."""

import numpy as np
import pytest

import reading
from synthetic import make_dataset, write_dataset

SIZE = dict(num_cells=9000, num_genes=700, doublet_fraction=0.06, seed=2)


@pytest.fixture(scope="module")
def reference():
    return make_dataset(**SIZE, threads=1)


@pytest.mark.parametrize("threads", [2, 5])
def test_streamed_file_holds_the_in_memory_matrix(tmp_path, reference, threads):
    assert (make_dataset(**SIZE, threads=threads).X != reference.X).nnz == 0
    path = str(tmp_path / "counts.h5ad")
    ds = write_dataset(path, **SIZE, threads=threads)
    assert ds.X is None and (ds.obs["doublet"] == reference.obs["doublet"]).all()
    X, genes, samples, *_ = reading.read_counts(path, None, threads)
    assert X.has_canonical_format and (X != reference.X).nnz == 0
    np.testing.assert_array_equal(genes, reference.gene_names)
    np.testing.assert_array_equal(samples, np.array(reference.sample_names)[reference.obs["sample"]])


def test_anndata_reads_the_file(tmp_path, reference):
    anndata = pytest.importorskip("anndata")
    path = str(tmp_path / "counts.h5ad")
    write_dataset(path, **SIZE, threads=3)
    adata = anndata.read_h5ad(path)
    assert (adata.X != reference.X).nnz == 0
    assert list(adata.var_names) == list(reference.gene_names)
    np.testing.assert_array_equal(adata.obs["cell_type"].cat.codes, reference.obs["cell_type"])


def test_depth_and_planted_doublets():
    ds = make_dataset(num_cells=2000, num_genes=20_000, doublet_fraction=0.06, seed=1, threads=2)
    genes = np.diff(ds.X.indptr)
    singlet = ~ds.obs["doublet"] & ~ds.obs["damaged"]
    assert 1000 <= np.median(genes[singlet]) <= 2000
    assert ds.obs["doublet"].mean() == pytest.approx(0.06, abs=0.002)
    assert np.median(genes[ds.obs["doublet"]]) > 1.5 * np.median(genes[singlet])
