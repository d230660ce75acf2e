import numpy as np
import pytest
import scipy.sparse as sp

THREADS = (0, 1, 2, 3, 8)


@pytest.fixture
def doublets(level):
    return level.doublets


def binary_rows(rng, n_cells, n_genes, density, index_dtype=np.int32):
    """(indices, indptr) of a random binarised cells x genes matrix, strictly ascending rows."""
    X = sp.random(n_cells, n_genes, density=density, format="csr", random_state=rng)
    X.sort_indices()
    return X.indices.astype(index_dtype), X.indptr.astype(index_dtype)
