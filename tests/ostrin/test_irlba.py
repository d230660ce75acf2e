"""irlba against the dense decomposition of the standardised matrix, on every route."""

import numpy as np
import pytest
import scipy.sparse as sp

from .conftest import ROUTES, Route, assert_components, factor_counts, irlba, standardised_svd, with_index_dtype

ROUTE_IDS = [route.name for route in ROUTES]


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("route", ROUTES, ids=ROUTE_IDS)
def test_matches_dense_svd(ostrin, route, index_dtype):
    X = factor_counts(index_dtype=index_dtype)
    S, U = standardised_svd(X)
    converged, PCs = irlba(ostrin, X, route)
    assert converged is True
    assert_components(PCs, S, U)


def spread_out(X, rng):
    """X with an empty gene, a gene of one value in every cell and a gene of one non-integer
    value in every cell inserted among its genes, and one gene rescaled."""
    n, g = X.shape
    dense = X.toarray()
    dense[:, 3] *= 7.5
    extra = np.zeros((n, 3), np.float32)
    extra[:, 1] = 5.0
    extra[:, 2] = 0.1
    columns = np.insert(dense, [0, g // 2, g], extra, axis=1)
    return sp.csr_matrix(columns.astype(np.float32)), columns


@pytest.mark.parametrize("route", ROUTES, ids=ROUTE_IDS)
def test_genes_without_spread_and_gene_scale_change_nothing(ostrin, route, rng):
    X = factor_counts()
    S, U = standardised_svd(X)
    wider, _ = spread_out(X, rng)
    wider = with_index_dtype(wider, np.int32)
    converged, PCs = irlba(ostrin, wider, route)
    assert converged is True
    assert_components(PCs, S, U)


@pytest.mark.parametrize("route", ROUTES, ids=ROUTE_IDS)
def test_equal_arguments_equal_bits_and_another_seed_same_values(ostrin, route):
    X = factor_counts(seed=3)
    _, first = irlba(ostrin, X, route, seed=11)
    _, again = irlba(ostrin, X, route, seed=11)
    np.testing.assert_array_equal(first.view(np.uint32), again.view(np.uint32))
    S, U = standardised_svd(X)
    _, other = irlba(ostrin, X, route, seed=12)
    assert_components(other, S, U)


@pytest.mark.parametrize("route", ROUTES, ids=ROUTE_IDS)
def test_no_iterations_give_zeros_and_false(ostrin, route):
    converged, PCs = irlba(ostrin, factor_counts(), route, max_iterations=0)
    assert converged is False
    np.testing.assert_array_equal(PCs, 0.0)


@pytest.mark.parametrize("route", ROUTES, ids=ROUTE_IDS)
def test_one_iteration_without_convergence(ostrin, route):
    X = factor_counts()
    S, _ = standardised_svd(X)
    converged, PCs = irlba(ostrin, X, route, subspace_size=6, tolerance=1e-12, max_iterations=1)
    assert converged is False
    norms = np.linalg.norm(PCs, axis=0)
    # Ritz values of one Krylov space: below the singular values, the leading one already close.
    assert np.all(norms <= S[:4] * (1 + 1e-5))
    np.testing.assert_allclose(norms[0], S[0], rtol=1e-2)


@pytest.mark.parametrize("route", ROUTES, ids=ROUTE_IDS)
def test_k_zero_converges_at_once(ostrin, route):
    converged, PCs = irlba(ostrin, factor_counts(), route, k=0)
    assert converged is True
    assert PCs.shape == (300, 0)


@pytest.mark.parametrize("route", ROUTES, ids=ROUTE_IDS)
def test_subspace_of_one_column(ostrin, route):
    # One Lanczos step an iteration; a restart keeps no column and goes on from the remainder.
    X = factor_counts()
    S, _ = standardised_svd(X)
    converged, PCs = irlba(ostrin, X, route, k=1, subspace_size=1, max_iterations=20)
    assert converged is False
    assert 0 < np.linalg.norm(PCs) <= S[0] * (1 + 1e-5)


@pytest.mark.parametrize("route", ROUTES, ids=ROUTE_IDS)
def test_k_equal_to_subspace_size(ostrin, route):
    # A restart keeps k - 1 columns and one new one: the leading k - 1 triplets are found, the
    # last one cannot meet the test.
    X = factor_counts()
    S, U = standardised_svd(X)
    converged, PCs = irlba(ostrin, X, route, k=3, subspace_size=3, max_iterations=100)
    assert converged is False
    assert_components(PCs[:, :2], S, U)


@pytest.mark.parametrize("route", ROUTES, ids=ROUTE_IDS)
def test_subspace_larger_than_the_matrix_is_the_callers_to_avoid(ostrin, route):
    # Surplus basis columns are rounding noise scaled up by the norm floor: no crash, no hang.
    X = factor_counts(num_cells=40, num_genes=12)
    try:
        converged, PCs = irlba(ostrin, X, route, k=3, subspace_size=20, max_iterations=5)
    except ValueError as error:
        assert str(error) == "the input holds values that are not finite"
    else:
        assert converged in (True, False)


@pytest.mark.parametrize("route", ROUTES, ids=ROUTE_IDS)
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_values_that_are_not_finite_are_refused(ostrin, route, bad):
    X = factor_counts()
    X.data[5] = bad
    PCs = np.full((300, 4), 7.0, np.float32)
    with pytest.raises(ValueError, match="^the input holds values that are not finite$"):
        irlba(ostrin, X, route, PCs=PCs)
    np.testing.assert_array_equal(PCs, 7.0)


@pytest.mark.parametrize("route", ROUTES, ids=ROUTE_IDS)
def test_a_krylov_space_that_closes(ostrin, route):
    # One gene: the first remainder is exactly zero, every residual is zero.
    X = with_index_dtype(sp.csr_matrix(np.arange(10, dtype=np.float32).reshape(10, 1)), np.int32)
    S, U = standardised_svd(X)
    converged, PCs = irlba(ostrin, X, route, k=1, subspace_size=1, tolerance=1e-5)
    assert converged is True
    assert_components(PCs, S, U)
    # Tolerance 0 can never be met: the iterations end there, with the exact decomposition.
    converged, PCs = irlba(ostrin, X, route, k=1, subspace_size=1, tolerance=0.0, max_iterations=5)
    assert converged is False
    assert_components(PCs, S, U)


def test_cells_without_counts_and_one_block_per_cell(ostrin):
    X = factor_counts(num_cells=120)
    dense = X.toarray()
    dense[::7] = 0
    X = sp.csr_matrix(dense)
    S, U = standardised_svd(X)
    for chunk_size in (1, 10**9, 2**64 - 1):
        converged, PCs = irlba(ostrin, X, Route("parallel", 3, False, True), chunk_size=chunk_size)
        assert converged is True
        assert_components(PCs, S, U)
