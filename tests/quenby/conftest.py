
import numpy as np
import pytest
import scipy.sparse as sp


@pytest.fixture
def quenby(level):
    return level.quenby


def random_counts(rng, shape, density, dtype, index_dtype, fractional=False):
    """A CSR count matrix with a heavy tail, explicit zeros and (optionally) fractional values."""
    X = sp.random(*shape, density=density, format="csr", random_state=rng,
                  data_rvs=lambda n: rng.negative_binomial(1, 0.2, n) + rng.random(n) * fractional)
    X.data = X.data.astype(dtype)
    X.data[:: max(1, X.nnz // 7)] = 0  # explicit zeros are stored entries too
    X.indices = X.indices.astype(index_dtype)
    X.indptr = X.indptr.astype(index_dtype)
    return X


@pytest.fixture
def counts_factory():
    def make(dtype=np.float32, index_dtype=np.int32, shape=(300, 70), density=0.15, seed=0):
        rng = np.random.default_rng(seed)
        return random_counts(rng, shape, density, dtype, index_dtype, fractional=np.dtype(dtype).kind == "f")
    return make
