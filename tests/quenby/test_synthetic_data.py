"""quenby on the generated dataset of the examples, per sample, against scikit-learn."""

import numpy as np
import pytest
from sklearn.utils.sparsefuncs import mean_variance_axis
from synthetic import make_dataset


@pytest.fixture(scope="module")
def dataset():
    return make_dataset(num_cells=1200, num_genes=400, num_samples=3, seed=5)


def test_generator_is_seeded(dataset):
    again = make_dataset(num_cells=1200, num_genes=400, num_samples=3, seed=5)
    assert (dataset.X != again.X).nnz == 0
    assert dataset.X.has_canonical_format and dataset.X.indices.dtype == np.int32
    assert dataset.mt_genes.sum() == 13 and dataset.gene_names[dataset.malat1_index] == "MALAT1"


@pytest.mark.parametrize("num_threads", [1, 4])
def test_per_sample_mean_and_variance(quenby, dataset, num_threads):
    X, G = dataset.X, dataset.X.shape[1]
    for sample in range(3):
        cells = np.flatnonzero(dataset.obs["sample"] == sample).astype(np.int64)
        mean, var, nonzero = np.empty(G, np.float32), np.empty(G, np.float32), np.empty(G, np.uint32)
        quenby.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, cells, cells.size, G, mean, var, nonzero,
                                          num_threads)
        want_mean, want_var = mean_variance_axis(X[cells].astype(np.float64), axis=0)
        np.testing.assert_allclose(mean, want_mean, rtol=1e-6)
        np.testing.assert_allclose(var, want_var * cells.size / (cells.size - 1), rtol=1e-5, atol=1e-7)
        np.testing.assert_array_equal(nonzero, X[cells].getnnz(axis=0))
