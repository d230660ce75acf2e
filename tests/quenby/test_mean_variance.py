"""gene_mean_and_variance_csr / _csc against exact integer sums and NumPy's mean/var."""

import numpy as np
import pytest

from .quenby_reference import DATA_TYPES, INDEX_TYPES, count_values, integer_sums, mean_variance, selected_entries

THREADS = [0, 1, 2, 7, 64]


def run_csr(quenby, X, cell_indices, num_threads, num_genes=None, num_cells=None, out_len=None):
    G = X.shape[1] if num_genes is None else num_genes
    L = G if out_len is None else out_len
    if num_cells is None:
        num_cells = X.shape[0] if cell_indices is None else len(cell_indices)
    mean, var = np.full(L, -7, np.float32), np.full(L, -7, np.float32)
    nonzero = np.full(L, 99, np.uint32)
    quenby.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, cell_indices, num_cells, G,
                                      mean, var, nonzero, num_threads)
    return mean, var, nonzero


def to_csc(X):
    C = X.tocsc()
    C.indices = C.indices.astype(X.indices.dtype)
    C.indptr = C.indptr.astype(X.indptr.dtype)
    return C


def run_csc(quenby, X, cell_mask, num_threads, num_cells=None):
    C = to_csc(X)
    G = X.shape[1]
    if num_cells is None:
        num_cells = X.shape[0] if cell_mask is None else int(np.count_nonzero(cell_mask))
    mean, var = np.full(G, -7, np.float32), np.full(G, -7, np.float32)
    nonzero = np.full(G, 99, np.uint32)
    quenby.gene_mean_and_variance_csc(C.data, C.indices, C.indptr, cell_mask, num_cells, G,
                                      mean, var, nonzero, num_threads)
    return mean, var, nonzero


def expected(X, cell_indices=None):
    genes, values = selected_entries(X, cell_indices)
    S, Q, C = integer_sums(genes, values, X.shape[1])
    n = X.shape[0] if cell_indices is None else len(cell_indices)
    return (*mean_variance(S, Q, n), C)


def assert_same(got, want):
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w, strict=True)


@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
@pytest.mark.parametrize("dtype", DATA_TYPES)
def test_all_cells_exact(quenby, counts_factory, dtype, index_dtype):
    X = counts_factory(dtype, index_dtype)
    want = expected(X)
    assert_same(run_csr(quenby, X, None, 1), want)
    assert_same(run_csc(quenby, X, None, 1), want)


@pytest.mark.parametrize("dtype", [np.int32, np.float64])
def test_against_numpy_mean_and_var(quenby, counts_factory, dtype):
    X = counts_factory(dtype, np.int64)
    dense = np.zeros(X.shape)
    rows = np.repeat(np.arange(X.shape[0]), np.diff(X.indptr))
    dense[rows, X.indices] = count_values(X.data).astype(np.float64)
    mean, var, nonzero = run_csr(quenby, X, None, 3)
    np.testing.assert_allclose(mean, dense.mean(axis=0), rtol=1e-6)
    np.testing.assert_allclose(var, dense.var(axis=0, ddof=1), rtol=1e-5)
    np.testing.assert_array_equal(nonzero, np.diff(to_csc(X).indptr))


@pytest.mark.parametrize("num_threads", THREADS)
def test_selected_cells_and_thread_counts(quenby, counts_factory, num_threads):
    X = counts_factory(np.float32, np.int32, shape=(400, 90))
    rng = np.random.default_rng(1)
    listed = rng.integers(0, X.shape[0], 150).astype(np.int64)  # with repeats: counted twice
    assert_same(run_csr(quenby, X, listed, num_threads), expected(X, listed))
    assert_same(run_csr(quenby, X, None, num_threads), expected(X))
    unique = np.unique(listed)
    mask = np.zeros(X.shape[0], np.uint8)
    mask[unique] = 1
    want = expected(X, unique)
    assert_same(run_csc(quenby, X, mask, num_threads), want)
    assert_same(run_csr(quenby, X, unique, num_threads), want)


def test_few_entries_many_threads(quenby):
    import scipy.sparse as sp
    X = sp.csr_matrix(np.array([[0, 3, 0], [1, 0, 0], [0, 0, 5]], np.int32))
    X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    assert_same(run_csr(quenby, X, None, 64), expected(X))


@pytest.mark.parametrize("num_threads", [1, 4])
def test_zero_and_one_cell(quenby, counts_factory, num_threads):
    X = counts_factory(np.int32, np.int32)
    S = integer_sums(*selected_entries(X), X.shape[1])[0]
    mean, var, _ = run_csr(quenby, X, None, num_threads, num_cells=0)
    assert np.all(np.isnan(mean[S == 0])) and np.all(np.isnan(var[S == 0]))
    assert np.all(mean[S != 0] == np.inf) and np.all(var[S != 0] == -np.inf)
    one = X[:1]
    one.indices, one.indptr = one.indices.astype(np.int32), one.indptr.astype(np.int32)
    mean, var, _ = run_csr(quenby, one, None, num_threads)
    assert_same((mean, var), expected(one)[:2])
    assert np.all(np.isnan(var))


@pytest.mark.parametrize("num_threads", [1, 4])
def test_no_genes_raises_on_every_route(quenby, counts_factory, num_threads):
    X = counts_factory(np.float32, np.int32)
    listed = np.arange(10, dtype=np.int64)
    for cells in (None, listed):
        with pytest.raises(ValueError):
            run_csr(quenby, X, cells, num_threads, num_genes=0, out_len=3)
    C = to_csc(X)
    with pytest.raises(ValueError):
        out = np.zeros(3, np.float32)
        quenby.gene_mean_and_variance_csc(C.data, C.indices, C.indptr[:1], None, 10, 0, out, out.copy(),
                                          np.zeros(3, np.uint32), num_threads)


@pytest.mark.parametrize("num_threads, tail", [(1, 0), (4, 99)])
def test_count_array_past_the_genes(quenby, counts_factory, num_threads, tail):
    # The serial route clears the whole array as passed; the parallel one writes genes only.
    X = counts_factory(np.int64, np.int64, shape=(50, 10))
    _, _, nonzero = run_csr(quenby, X, None, num_threads, out_len=15)
    np.testing.assert_array_equal(nonzero[:10], expected(X)[2])
    np.testing.assert_array_equal(nonzero[10:], tail)


def test_levels_agree(both_levels, counts_factory):
    X = counts_factory(np.float64, np.int64, shape=(300, 60))
    listed = np.arange(0, 300, 3, dtype=np.int64)
    v2, v4 = (run_csr(level.quenby, X, listed, 5) for level in both_levels)
    assert_same(v2, v4)
