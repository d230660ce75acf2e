"""Submatrix extraction: a block of rows and columns in two passes."""
import numpy as np
import pytest

from .csr_builders import Csr, random_csr, words

THREADS = [0, 1, 2, 3, 8]
INDEX = [np.int32, np.int64]
STALE = 77
PASS1 = ["get_csr_submatrix1", "get_csr_submatrix1_check", "get_csr_submatrix1_sorted"]


def submatrix(tarvel, csr, window, num_threads, pass1="get_csr_submatrix1"):
    ir0, ir1, ic0, ic1 = window
    n_row, n_col = csr.shape
    Bp = np.full(ir1 - ir0 + 1, STALE, csr.indptr.dtype)
    result = getattr(tarvel, pass1)(n_row, n_col, csr.indptr, csr.indices, ir0, ir1, ic0, ic1, Bp, num_threads)
    Bj = np.full(Bp[-1], -1, csr.indptr.dtype)
    Bx = np.zeros(Bp[-1], words(csr.data).dtype)
    pass2 = tarvel.get_csr_submatrix2_sorted if pass1.endswith("_sorted") else tarvel.get_csr_submatrix2
    assert pass2(n_row, n_col, csr.indptr, csr.indices, words(csr.data), ir0, ir1, ic0, ic1, Bp, Bj, Bx,
                 num_threads) is None
    return result, Bp, Bj, Bx


def window_flags(csr, ir0, ir1):
    steps = [np.diff(csr.indices[csr.indptr[r]:csr.indptr[r + 1]]) for r in range(ir0, ir1)]
    return all((d > 0).all() for d in steps), all((d >= 0).all() for d in steps)


WINDOWS = [(0, 200, 0, 30), (10, 150, 5, 20), (199, 200, 0, 30), (150, 200, 0, 12), (180, 200, 29, 30),
           (50, 50, 0, 30), (0, 200, 20, 10)]


@pytest.mark.parametrize("window", WINDOWS)
@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("data_dtype", [np.float32, np.float64])
@pytest.mark.parametrize("pass1,sorted_rows", [(PASS1[0], False), (PASS1[1], False), (PASS1[2], True)])
def test_matches_scipy(tarvel, rng, window, num_threads, index_dtype, data_dtype, pass1, sorted_rows):
    csr = random_csr(rng, 200, 30, 0.15, index_dtype, data_dtype, shuffled=not sorted_rows, duplicates=True)
    if sorted_rows:  # duplicates stay, next to each other
        order = np.lexsort((csr.indices, np.repeat(np.arange(200), np.diff(csr.indptr))))
        csr = Csr(csr.indptr, csr.indices[order], csr.data[order], csr.shape)
    result, Bp, Bj, Bx = submatrix(tarvel, csr, window, num_threads, pass1)
    ir0, ir1, ic0, ic1 = window
    assert result == (window_flags(csr, ir0, ir1) if pass1.endswith("_check") else None)
    expected = csr.scipy()[ir0:ir1, ic0:ic1] if ic1 > ic0 else None
    if expected is None:
        assert not Bp.any() and Bj.size == 0
        return
    for got, want in zip((Bp, Bj, Bx), (expected.indptr, expected.indices, words(expected.data))):
        np.testing.assert_array_equal(got, want)


def single_row(columns):
    columns = np.array(columns, np.int32)
    return Csr(np.array([0, columns.size], np.int32), columns, np.arange(1, columns.size + 1, dtype=np.float32),
               (1, 10))


@pytest.mark.parametrize("pass1", PASS1)
@pytest.mark.parametrize("columns,window,expected_columns", [
    ([0, 2, 5], (0, 1, -3, 1), [3]),        # a negative ic0 is compared signed and subtracted
    ([1, 3, 3, 7], (0, 1, 3, 8), [0, 0, 4]),  # ic0 selected (column 0), duplicates kept, ic1 dropped
    ([1, 3, 7], (0, 1, 4, 4), []),          # empty column window
    ([1, 3, 7], (0, 0, 0, 10), []),         # empty row window
])
def test_column_window_edges(tarvel, pass1, columns, window, expected_columns):
    result, Bp, Bj, Bx = submatrix(tarvel, single_row(columns), window, 1, pass1)
    np.testing.assert_array_equal(Bj, expected_columns)
    assert Bp[0] == 0 and Bp[-1] == len(expected_columns)
    if window[0] == window[1]:
        assert result in (None, (True, True)) and Bp.size == 1


@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("rows,window,flags", [
    ([[4, 4, 6]], (0, 1, 0, 10), (False, True)),                 # equal neighbours, no decrease
    ([[9, 8, 1]], (0, 1, 0, 5), (False, False)),                  # the decrease lies outside the columns
    ([[1, 2], [5, 3]], (0, 1, 0, 10), (True, True)),              # disorder outside the row window
])
def test_check_flags_cover_whole_window_rows(tarvel, num_threads, rows, window, flags):
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    indices = np.array([c for r in rows for c in r], np.int64)
    csr = Csr(indptr, indices, np.ones(indices.size, np.float64), (len(rows), 10))
    assert submatrix(tarvel, csr, window, num_threads, "get_csr_submatrix1_check")[0] == flags


BAD_WINDOWS = [(3, 2, 0, 5), (-1, 2, 0, 5), (0, 5, 0, 5), (5, 5, 0, 5)]


@pytest.mark.parametrize("window", BAD_WINDOWS)
@pytest.mark.parametrize("num_threads", [1, 4])
def test_windows_outside_the_rows_are_refused(tarvel, window, num_threads):
    csr = random_csr(np.random.default_rng(1), 4, 5, 0.5)
    ir0, ir1, ic0, ic1 = window
    Bp, Bj, Bx = np.full(8, STALE, np.int32), np.full(8, STALE, np.int32), np.full(8, STALE, np.uint32)
    head = (4, 5, csr.indptr, csr.indices)
    for name in PASS1:
        with pytest.raises(ValueError):
            getattr(tarvel, name)(*head, ir0, ir1, ic0, ic1, Bp, num_threads)
    for name in ("get_csr_submatrix2", "get_csr_submatrix2_sorted"):
        with pytest.raises(ValueError):
            getattr(tarvel, name)(*head, words(csr.data), ir0, ir1, ic0, ic1, Bp, Bj, Bx, num_threads)
    assert (Bp == STALE).all() and (Bj == STALE).all() and (Bx == STALE).all()


def test_serial_pass2_ignores_bp(tarvel, rng):
    csr = random_csr(rng, 50, 20, 0.3, shuffled=True)
    _, Bp, Bj, Bx = submatrix(tarvel, csr, (5, 45, 3, 17), 1)
    Bj2, Bx2 = np.full_like(Bj, -1), np.zeros_like(Bx)
    tarvel.get_csr_submatrix2(50, 20, csr.indptr, csr.indices, words(csr.data), 5, 45, 3, 17,
                              np.full_like(Bp, 10**6), Bj2, Bx2, 1)
    np.testing.assert_array_equal(Bj2, Bj)
    np.testing.assert_array_equal(Bx2, Bx)


def test_window_far_from_row_zero_gives_the_same_block(tarvel, rng):
    # rows 0 .. 4999 hold most entries; the window's own entries decide its split
    csr = random_csr(rng, 6000, 50, 0.05)
    heavy = random_csr(rng, 5000, 50, 0.9)
    indptr = np.concatenate([heavy.indptr, heavy.indptr[-1] + csr.indptr[1:1001]])
    indices = np.concatenate([heavy.indices, csr.indices[:csr.indptr[1000]]])
    data = np.concatenate([heavy.data, csr.data[:csr.indptr[1000]]])
    big = Csr(indptr.astype(np.int32), indices, data, (6000, 50))
    blocks = {tuple(a.tobytes() for a in submatrix(tarvel, big, (5000, 6000, 0, 50), t)[1:]) for t in THREADS}
    assert len(blocks) == 1
