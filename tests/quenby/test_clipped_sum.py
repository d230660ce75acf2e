"""clipped_sum_csr / _csc against exact clipped sums and an np.minimum transcription."""

import numpy as np
import pytest
import scipy.sparse as sp

from .quenby_reference import DATA_TYPES, INDEX_TYPES, clipped_sums, selected_entries

THREADS = [0, 1, 2, 7, 64]


def run_csr(quenby, X, clip, cell_indices, num_threads, num_genes=None):
    G = X.shape[1] if num_genes is None else num_genes
    n = X.shape[0] if cell_indices is None else len(cell_indices)
    total, squares = np.full(len(clip), -7, np.float32), np.full(len(clip), -7, np.float32)
    quenby.clipped_sum_csr(X.data, X.indices, X.indptr, n, G, cell_indices, clip, total, squares, num_threads)
    return total, squares


def run_csc(quenby, X, clip, cell_mask, num_threads):
    C = X.tocsc()
    C.indices, C.indptr = C.indices.astype(X.indices.dtype), C.indptr.astype(X.indptr.dtype)
    total, squares = np.full(len(clip), -7, np.float32), np.full(len(clip), -7, np.float32)
    quenby.clipped_sum_csc(C.data, C.indices, C.indptr, cell_mask, clip, total, squares, num_threads)
    return total, squares


def clip_values(X, seed=2):
    rng = np.random.default_rng(seed)
    return (rng.random(X.shape[1]) * 6).astype(np.float32)


def expected(X, clip, cell_indices=None):
    genes, values = selected_entries(X, cell_indices)
    return clipped_sums(genes, values, clip)


def assert_same(got, want):
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w, strict=True)


def csr_of(rows, dtype=np.float32):
    X = sp.csr_matrix(np.array(rows, dtype=np.float64))
    X.data = X.data.astype(dtype)
    X.indices, X.indptr = X.indices.astype(np.int32), X.indptr.astype(np.int32)
    return X


@pytest.mark.parametrize("index_dtype", INDEX_TYPES)
@pytest.mark.parametrize("dtype", DATA_TYPES)
def test_all_cells_exact(quenby, counts_factory, dtype, index_dtype):
    X = counts_factory(dtype, index_dtype)
    clip = clip_values(X)
    want = expected(X, clip)
    assert_same(run_csr(quenby, X, clip, None, 1), want)
    assert_same(run_csc(quenby, X, clip, None, 1), want)


def test_against_numpy_minimum(quenby, counts_factory):
    X = counts_factory(np.int32, np.int32)
    clip = np.floor(clip_values(X))  # whole clips: np.minimum on the counts is the definition
    dense = X.toarray().astype(np.float64)
    clipped = np.minimum(dense, clip.astype(np.float64))
    total, squares = run_csr(quenby, X, clip, None, 2)
    np.testing.assert_allclose(total, clipped.sum(axis=0), rtol=1e-6)
    np.testing.assert_allclose(squares, (clipped**2).sum(axis=0), rtol=1e-6)


@pytest.mark.parametrize("num_threads", THREADS)
def test_selected_cells_and_thread_counts(quenby, counts_factory, num_threads):
    X = counts_factory(np.float64, np.int64, shape=(400, 90))
    clip = clip_values(X)
    rng = np.random.default_rng(3)
    listed = rng.integers(0, X.shape[0], 150).astype(np.int64)  # repeats count twice
    assert_same(run_csr(quenby, X, clip, listed, num_threads), expected(X, clip, listed))
    assert_same(run_csr(quenby, X, clip, None, num_threads), expected(X, clip))
    unique = np.unique(listed)
    mask = np.zeros(X.shape[0], np.uint8)
    mask[unique] = 7
    want = expected(X, clip, unique)
    assert_same(run_csc(quenby, X, clip, mask, num_threads), want)
    assert_same(run_csr(quenby, X, clip, unique, num_threads), want)
    assert_same(run_csc(quenby, X, clip, None, num_threads), expected(X, clip))


# (stored values of gene 0 over three cells, clip, expected sum, expected sum of squares)
HAND_CASES = [
    ([2.0, 1.0, 0.0], 2.0, 3.0, 5.0),          # equal to the clip: in range
    ([3.0, 1.0, 0.0], 2.5, 3.5, 7.25),         # above: enters as the clip
    ([2.9, 3.0, 0.0], 2.5, 4.5, 10.25),        # truncated before the test
    ([7.0, 4.0, 0.0], np.inf, 11.0, 65.0),     # +inf: no clipping
    ([7.0, 4.0, 0.0], np.nan, 11.0, 65.0),     # NaN: nothing is above it
    ([0.0, 0.0, 0.0], 3.0, 0.0, 0.0),          # no entries
    ([2.0**24 + 1, 1.0, 0.0], 2.0**24, 2.0**24 + 2, (2**24 + 1) ** 2 + 1),  # compared as float: in range
]


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("values, clip, total, squares", HAND_CASES)
def test_hand_cases(quenby, num_threads, values, clip, total, squares):
    X = csr_of([[v, 1.0] for v in values], dtype=np.float64)
    clip_val = np.array([clip, 10.0], np.float32)
    got = run_csr(quenby, X, clip_val, None, num_threads)
    assert (got[0][0], got[1][0]) == (np.float32(total), np.float32(squares))
    got = run_csc(quenby, X, clip_val, None, num_threads)
    assert (got[0][0], got[1][0]) == (np.float32(total), np.float32(squares))


def test_negative_clip_counts_explicit_zeros(quenby):
    X = csr_of([[1.0, 0.0], [0.0, 2.0], [0.0, 0.0]])
    X.data[:] = [0.0, 2.0]  # an explicit zero in gene 0
    total, squares = run_csr(quenby, X, np.array([-1.0, -2.0], np.float32), None, 1)
    np.testing.assert_array_equal(total, np.float32([-1.0, -2.0]))
    np.testing.assert_array_equal(squares, np.float32([1.0, 4.0]))


@pytest.mark.parametrize("num_threads", [1, 4])
def test_no_genes_raises_on_every_route(quenby, counts_factory, num_threads):
    X = counts_factory(np.float32, np.int32)
    clip = np.zeros(3, np.float32)
    for cells in (None, np.arange(10, dtype=np.int64)):
        with pytest.raises(ValueError):
            run_csr(quenby, X, clip, cells, num_threads, num_genes=0)
    with pytest.raises(ValueError):
        quenby.clipped_sum_csc(X.data, X.indices, X.indptr[:1], None, clip, clip.copy(), clip.copy(), num_threads)


def test_sums_wrap_before_rounding(quenby):
    X = csr_of([[1.0], [1.0]], dtype=np.uint64)
    X.data[:] = [2**64 - 1, 3]
    total, squares = run_csr(quenby, X, np.array([np.inf], np.float32), None, 2)
    assert (total[0], squares[0]) == (2, 10)  # (2^64 - 1)^2 = 1 modulo 2^64


def test_levels_agree(both_levels, counts_factory):
    X = counts_factory(np.float32, np.int32, shape=(300, 60))
    clip = clip_values(X)
    v2, v4 = (run_csr(level.quenby, X, clip, None, 5) for level in both_levels)
    assert_same(v2, v4)
