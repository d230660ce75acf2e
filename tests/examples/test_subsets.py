"""The chain's row and gene subsets of the counts against SciPy's indexing."""

import numpy as np
import pytest
import scipy.sparse as sp

import chain


@pytest.fixture(scope="module")
def counts():
    rng = np.random.default_rng(4)
    X = sp.random(3 * chain.PART // 2, 300, density=0.05, format="csr", random_state=rng, dtype=np.float32)
    X.data = np.ceil(X.data * 9).astype(np.float32)
    return X


ROWS = {"all": lambda n, rng: np.arange(n), "a run": lambda n, rng: np.arange(n // 3, n - 5),
        "scattered": lambda n, rng: np.flatnonzero(rng.random(n) < 0.8), "one": lambda n, rng: np.array([7])}


@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("threads", [1, 3])
def test_subset_and_log_normalised_are_scipys(counts, rows, threads):
    rng = np.random.default_rng(5)
    picked = ROWS[rows](counts.shape[0], rng)
    genes = np.sort(rng.choice(counts.shape[1], 40, replace=False))
    want = counts[picked][:, genes]
    got = chain.subset(counts, picked, genes, threads)
    assert got.has_sorted_indices and got.shape == want.shape and (got != want).nnz == 0
    library = rng.uniform(50, 500, picked.size)
    normalised = chain.log_normalised(counts, picked, genes, library, threads)
    want.data = np.log1p(want.data * np.repeat((1e4 / library).astype(np.float32), np.diff(want.indptr)))
    np.testing.assert_allclose(normalised.toarray(), want.toarray(), rtol=1e-6)
    np.testing.assert_array_equal(chain.detected(counts, picked, threads), counts[picked].getnnz(axis=0))
