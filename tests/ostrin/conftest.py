"""irlba's callers' view: count matrices with a clear low-rank structure, the routes it offers,
and the dense double-precision decomposition it is held to."""

from dataclasses import dataclass

import numpy as np
import pytest
import scipy.sparse as sp
from threadpoolctl import threadpool_limits


@pytest.fixture
def ostrin(level):
    return level.ostrin


def factor_counts(num_cells=300, num_genes=60, rank=4, seed=0, index_dtype=np.int32):
    """Poisson counts whose log-rates come from `rank` factors of decreasing strength, so the
    leading singular values of the standardised matrix stand well apart; CSR, float32."""
    rng = np.random.default_rng(seed)
    loadings = rng.normal(size=(num_cells, rank)) * np.linspace(1.6, 0.8, rank)
    factors = rng.normal(size=(rank, num_genes))
    rates = np.exp(loadings @ factors / np.sqrt(rank) - 1.0)
    X = sp.csr_matrix(rng.poisson(rates).astype(np.float32))
    X.indices = X.indices.astype(index_dtype)
    X.indptr = X.indptr.astype(index_dtype)
    return X


def with_index_dtype(X, index_dtype):
    X = X.copy()
    X.indices = X.indices.astype(index_dtype)
    X.indptr = X.indptr.astype(index_dtype)
    return X


def csc_of(X):
    """The CSC layout with the index type of X (SciPy may widen it) and sorted cells."""
    C = X.tocsc()
    C.sort_indices()
    return with_index_dtype(C, X.indices.dtype)


def standardised_svd(X):
    """Singular values and left vectors of the dense standardised matrix in float64: per-gene
    mean removed, divided by the sample standard deviation (ddof 1); genes without spread are
    zero columns."""
    dense = X.toarray().astype(np.float64)
    sd = dense.std(axis=0, ddof=1)
    Z = np.zeros_like(dense)
    spread = sd > 1e-6 * max(sd.max(), 1.0)
    Z[:, spread] = (dense[:, spread] - dense[:, spread].mean(axis=0)) / sd[spread]
    with threadpool_limits(1):  # small: BLAS threads would only wait for each other
        U, S, _ = np.linalg.svd(Z, full_matrices=False)
    return S, U


@dataclass(frozen=True)
class Route:
    """How a call is routed: threads, match_parallel, is_csr, and which layouts it passes."""
    name: str
    num_threads: int
    match_parallel: bool
    is_csr: bool

    @property
    def serial(self):
        return self.num_threads == 1 and not self.match_parallel

    def layouts(self, X):
        C = csc_of(X)
        if self.serial:
            return (X, X) if self.is_csr else (C, C)
        return X, C


ROUTES = [Route("single CSR", 1, False, True), Route("single CSC", 1, False, False),
          Route("parallel, 1 thread", 1, True, True), Route("parallel, 4 threads", 4, False, True)]


def irlba(ostrin, X, route, k=4, subspace_size=16, tolerance=1e-5, max_iterations=200, seed=0, chunk_size=64,
          PCs=None, num_cells=None, num_genes=None):
    """Runs irlba on X (CSR) as `route` passes it; returns (result, PCs)."""
    A, B = route.layouts(X)
    n, g = X.shape
    if PCs is None:
        PCs = np.full((n, k), np.nan, np.float32)
    result = ostrin.irlba(A.data, A.indices, A.indptr, B.data, B.indices, B.indptr,
                          n if num_cells is None else num_cells, g if num_genes is None else num_genes,
                          k, subspace_size, tolerance, max_iterations, seed, route.match_parallel, route.is_csr,
                          route.num_threads, chunk_size, PCs)
    return result, PCs


def assert_components(PCs, S, U, rtol=1e-4):
    """PCs holds sigma_i u_i up to sign: the singular values as column norms, each column along
    its singular vector, centred and orthogonal."""
    k = PCs.shape[1]
    P = PCs.astype(np.float64)
    norms = np.linalg.norm(P, axis=0)
    np.testing.assert_allclose(norms, S[:k], rtol=rtol)
    alignment = np.abs(np.sum(P / norms * U[:, :k], axis=0))
    np.testing.assert_allclose(alignment, 1.0, atol=rtol)
    np.testing.assert_allclose(P.mean(axis=0) / norms, 0.0, atol=1e-6)
    gram = (P / norms).T @ (P / norms)
    np.testing.assert_allclose(gram, np.eye(k), atol=rtol)
