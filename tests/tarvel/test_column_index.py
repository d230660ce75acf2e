"""Column and outer (rows by columns) indexing in two passes."""
import numpy as np
import pytest

from .csr_builders import Csr, random_csr, words

THREADS = [0, 1, 2, 3, 8]
INDEX = [np.int32, np.int64]
POSITIONS = [np.int32, np.uint32, np.int64, np.uint64]
STALE = 77  # pass 1 must overwrite every entry of col_offsets and Bp


def second_pass_outputs(csr, Bp):
    return np.full(Bp[-1], -1, csr.indptr.dtype), np.zeros(Bp[-1], words(csr.data).dtype)


def column_index(tarvel, csr, cols, num_threads):
    n_row, n_col = csr.shape
    col_offsets = np.full(n_col, STALE, csr.indptr.dtype)
    Bp = np.full(n_row + 1, STALE, csr.indptr.dtype)
    assert tarvel.csr_column_index1(len(cols), cols, n_row, n_col, csr.indptr, csr.indices, col_offsets, Bp,
                                    num_threads) is None
    Bj, Bx = second_pass_outputs(csr, Bp)
    col_order = np.argsort(cols, kind="stable").astype(np.int64)
    assert tarvel.csr_column_index2(col_order, col_offsets, csr.indices.size, csr.indptr, csr.indices,
                                    words(csr.data), Bp, Bj, Bx, num_threads) is None
    return col_offsets, Bp, Bj, Bx


def outer_index(tarvel, csr, rows, cols, num_threads, nnz=None):
    col_offsets = np.full(csr.shape[1], STALE, csr.indptr.dtype)
    Bp = np.full(len(rows) + 1, STALE, csr.indptr.dtype)
    assert tarvel.csr_outer_index1(rows, cols, csr.shape[1], csr.indptr, csr.indices, col_offsets, Bp,
                                   num_threads) is None
    Bj, Bx = second_pass_outputs(csr, Bp)
    col_order = np.argsort(cols, kind="stable").astype(np.int64)
    nnz = csr.indices.size if nnz is None else nnz
    assert tarvel.csr_outer_index2(rows, col_order, col_offsets, nnz, csr.indptr, csr.indices, words(csr.data),
                                   Bp, Bj, Bx, num_threads) is None
    return col_offsets, Bp, Bj, Bx


def reference(csr, rows, cols):
    """Output rows in A's storage order, each entry once per request of its column, requests in
    stable argsort order."""
    groups = {}
    for p in np.argsort(cols, kind="stable"):
        groups.setdefault(int(cols[p]), []).append(p)
    Bp, Bj, Bx = [0], [], []
    for r in rows:
        for jj in range(csr.indptr[r], csr.indptr[r + 1]):
            for p in groups.get(int(csr.indices[jj]), []):
                Bj.append(p)
                Bx.append(words(csr.data)[jj])
        Bp.append(len(Bj))
    return np.array(Bp), np.array(Bj, dtype=np.int64), np.array(Bx, dtype=words(csr.data).dtype)


def row_sorted(Bp, Bj, Bx):
    row = np.repeat(np.arange(len(Bp) - 1), np.diff(Bp))
    order = np.lexsort((Bx, Bj, row))
    return Bj[order], Bx[order]


def assert_matches(csr, rows, cols, result, expected_scipy):
    col_offsets, Bp, Bj, Bx = result
    np.testing.assert_array_equal(col_offsets, np.cumsum(np.bincount(cols.astype(np.int64), minlength=csr.shape[1])))
    for got, want in zip((Bp, Bj, Bx), reference(csr, rows, cols)):
        np.testing.assert_array_equal(got, want)
    expected_scipy.sort_indices()  # scipy's own argsort orders repeated requests its way
    for got, want in zip(row_sorted(Bp, Bj, Bx), (expected_scipy.indices, words(expected_scipy.data))):
        np.testing.assert_array_equal(got, want)


@pytest.fixture
def matrix(rng):
    return random_csr(rng, 200, 30, 0.15, shuffled=True, duplicates=True)


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("position_dtype", POSITIONS)
@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("data_dtype", [np.float32, np.float64])
def test_column_index_matches_scipy(tarvel, rng, index_dtype, data_dtype, position_dtype, num_threads):
    csr = random_csr(rng, 200, 30, 0.15, index_dtype, data_dtype, shuffled=True, duplicates=True)
    cols = rng.integers(0, 30, 45).astype(position_dtype)  # repeats and any order
    result = column_index(tarvel, csr, cols, num_threads)
    assert_matches(csr, range(200), cols, result, csr.scipy()[:, cols.astype(np.int64)])


@pytest.mark.parametrize("num_threads", THREADS)
def test_unique_requests_match_scipy_exactly(tarvel, rng, matrix, num_threads):
    cols = rng.permutation(30)[:20]
    _, Bp, Bj, Bx = column_index(tarvel, matrix, cols, num_threads)
    expected = matrix.scipy()[:, cols]  # one request per column: any argsort gives this order
    for got, want in zip((Bp, Bj, Bx), (expected.indptr, expected.indices, words(expected.data))):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("row_dtype,col_dtype", list(zip(POSITIONS, POSITIONS[::-1])))
@pytest.mark.parametrize("index_dtype", INDEX)
def test_outer_index_matches_scipy(tarvel, rng, index_dtype, row_dtype, col_dtype, num_threads):
    csr = random_csr(rng, 200, 30, 0.15, index_dtype, np.float32, shuffled=True, duplicates=True)
    rows = rng.integers(0, 200, 150).astype(row_dtype)
    cols = rng.integers(0, 30, 45).astype(col_dtype)
    result = outer_index(tarvel, csr, rows, cols, num_threads)
    rows64 = rows.astype(np.int64)
    assert_matches(csr, rows64, cols, result, csr.scipy()[rows64][:, cols.astype(np.int64)])


def hand_matrix(rows, n_col, data=None):
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    indices = np.array([c for r in rows for c in r], np.int32)
    data = np.arange(1, indices.size + 1, dtype=np.float32) if data is None else np.array(data, np.float32)
    return Csr(indptr, indices, data, (len(rows), n_col))


@pytest.mark.parametrize("num_threads", [1, 2])
def test_worked_case_keeps_storage_order(tarvel, num_threads):
    csr = hand_matrix([[0, 2]], 3, data=[10.0, 20.0])  # (0, a), (2, b)
    col_offsets, Bp, Bj, Bx = column_index(tarvel, csr, np.array([2, 0], np.int32), num_threads)
    np.testing.assert_array_equal(col_offsets, [1, 1, 2])
    np.testing.assert_array_equal(Bp, [0, 2])
    np.testing.assert_array_equal(Bj, [1, 0])  # column 1 (a) then column 0 (b): not sorted
    np.testing.assert_array_equal(Bx.view(np.float32), [10.0, 20.0])


@pytest.mark.parametrize("num_threads", [1, 2])
def test_repeated_request_emits_each_copy(tarvel, num_threads):
    csr = hand_matrix([[1], [0]], 2, data=[5.0, 6.0])
    _, Bp, Bj, Bx = column_index(tarvel, csr, np.array([1, 1], np.int64), num_threads)
    np.testing.assert_array_equal(Bp, [0, 2, 2])
    np.testing.assert_array_equal(Bj, [0, 1])
    np.testing.assert_array_equal(Bx.view(np.float32), [5.0, 5.0])


@pytest.mark.parametrize("num_threads", [1, 3])
def test_no_requests_and_no_rows(tarvel, matrix, num_threads):
    col_offsets, Bp, Bj, Bx = column_index(tarvel, matrix, np.zeros(0, np.int32), num_threads)
    assert not col_offsets.any() and not Bp.any() and Bj.size == 0
    empty = hand_matrix([], 3)
    col_offsets, Bp, _, _ = column_index(tarvel, empty, np.array([2, 0, 2], np.int32), num_threads)
    np.testing.assert_array_equal(col_offsets, [1, 1, 3])
    np.testing.assert_array_equal(Bp, [0])
    col_offsets, Bp, _, _ = outer_index(tarvel, matrix, np.zeros(0, np.int64), np.array([3], np.int64), num_threads)
    np.testing.assert_array_equal(Bp, [0])


@pytest.mark.parametrize("num_threads", [1, 3])
def test_outer_index_repeated_row_and_unread_nnz(tarvel, matrix, num_threads):
    rows, cols = np.array([7, 7, 3], np.uint32), np.array([4, 1, 4, 9], np.int32)
    first = outer_index(tarvel, matrix, rows, cols, num_threads)
    again = outer_index(tarvel, matrix, rows, cols, num_threads, nnz=-5)
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a, b)
    Bp, Bj = first[1], first[2]
    np.testing.assert_array_equal(Bj[Bp[0]:Bp[1]], Bj[Bp[1]:Bp[2]])
