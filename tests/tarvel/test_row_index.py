"""Row indexing and slicing: whole rows copied into the caller's row pointer."""
import threading

import numpy as np
import pytest

from .csr_builders import random_csr, words
from .interrupts import interrupt_during

THREADS = [0, 1, 2, 3, 8]
INDEX = [np.int32, np.int64]
POSITIONS = [np.int32, np.uint32, np.int64, np.uint64]
NEGATIVE = "can't convert negative value to unsigned int"


def row_pointer(indptr, rows):
    Bp = np.zeros(len(rows) + 1, indptr.dtype)
    np.cumsum(np.diff(indptr)[rows], out=Bp[1:])
    return Bp


def outputs(csr, Bp):
    return np.full(Bp[-1], -1, csr.indptr.dtype), np.zeros(Bp[-1], words(csr.data).dtype)


def row_index(tarvel, csr, rows, num_threads, check=False):
    Bp = row_pointer(csr.indptr, rows.astype(np.int64))
    Bj, Bx = outputs(csr, Bp)
    function = tarvel.csr_row_index_check if check else tarvel.csr_row_index
    result = function(len(rows), rows, csr.indptr, csr.indices, words(csr.data), Bp, Bj, Bx, num_threads)
    return result, Bj, Bx


def row_slice(tarvel, csr, start, stop, step, num_threads, check=False):
    Bp = row_pointer(csr.indptr, np.arange(start, stop, step))
    Bj, Bx = outputs(csr, Bp)
    function = tarvel.csr_row_slice_check if check else tarvel.csr_row_slice
    result = function(start, stop, step, csr.indptr, csr.indices, words(csr.data), Bp, Bj, Bx, num_threads)
    return result, Bj, Bx


def assert_rows_of(expected, Bj, Bx):
    """Bj, Bx equal scipy's selection bit for bit (scipy copies rows as they are stored)."""
    np.testing.assert_array_equal(Bj, expected.indices)
    np.testing.assert_array_equal(Bx, words(expected.data))


def flags_of(csr, rows):
    """(canonical, sorted) of the selected rows, by their neighbouring pairs."""
    steps = [np.diff(csr.indices[csr.indptr[r]:csr.indptr[r + 1]]) for r in rows]
    return all((d > 0).all() for d in steps), all((d >= 0).all() for d in steps)


@pytest.fixture
def matrix(rng):
    return random_csr(rng, 300, 40, 0.15, shuffled=True, duplicates=True)


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("position_dtype", POSITIONS)
@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("data_dtype", [np.float32, np.float64])
def test_row_index_matches_scipy(tarvel, rng, index_dtype, data_dtype, position_dtype, num_threads):
    csr = random_csr(rng, 300, 40, 0.15, index_dtype, data_dtype, shuffled=True, duplicates=True)
    rows = rng.integers(0, 300, 500).astype(position_dtype)  # repeats and any order
    result, Bj, Bx = row_index(tarvel, csr, rows, num_threads)
    assert result is None
    assert_rows_of(csr.scipy()[rows.astype(np.int64)], Bj, Bx)


@pytest.mark.parametrize("num_threads", THREADS)
def test_row_index_check_flags(tarvel, rng, matrix, num_threads):
    sorted_csr = random_csr(rng, 300, 40, 0.15, duplicates=False)
    for csr in (matrix, sorted_csr):
        rows = rng.integers(0, 300, 200)
        result, Bj, Bx = row_index(tarvel, csr, rows, num_threads, check=True)
        assert result == flags_of(csr, rows)
        assert_rows_of(csr.scipy()[rows], Bj, Bx)


# rows 0: [2, 2], 1: [3, 1], 2: [0, 4], 3: empty
HAND = ([0, 2, 4, 6, 6], [2, 2, 3, 1, 0, 4])


@pytest.mark.parametrize("rows,flags", [
    ([0], (False, True)),       # a repeated column: sorted, not canonical
    ([1], (False, False)),      # a decrease
    ([2, 3, 2], (True, True)),  # disorder in rows not selected does not count
    ([], (True, True)),
])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_check_flags_hand_cases(tarvel, rows, flags, num_threads):
    Ap, Aj = (np.array(a, np.int32) for a in HAND)
    rows = np.array(rows, np.int64)
    Bp = row_pointer(Ap, rows)
    Bj, Bx = np.zeros(Bp[-1], np.int32), np.zeros(Bp[-1], np.uint32)
    Ax = np.arange(6, dtype=np.uint32)
    assert tarvel.csr_row_index_check(len(rows), rows, Ap, Aj, Ax, Bp, Bj, Bx, num_threads) == flags
    expected = np.concatenate([np.arange(Ap[r], Ap[r + 1]) for r in rows] + [np.zeros(0, int)])
    np.testing.assert_array_equal(Bx, expected)


SLICES = [(4, -1, -1), (0, 10, 3), (0, 300, 1), (299, 0, -7), (5, 5, 1), (7, 2, 1), (3, 9, -1), (10, 300, 40)]


@pytest.mark.parametrize("start,stop,step", SLICES)
@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("check", [False, True])
def test_row_slice_matches_scipy(tarvel, matrix, start, stop, step, num_threads, check):
    rows = np.arange(start, stop, step)
    result, Bj, Bx = row_slice(tarvel, matrix, start, stop, step, num_threads, check)
    assert result == (flags_of(matrix, rows) if check else None)
    assert_rows_of(matrix.scipy()[rows], Bj, Bx)


def test_row_slice_of_the_worked_examples(tarvel):
    Ap = np.arange(11, dtype=np.int32)  # row r holds the single entry r
    for (start, stop, step), rows in [((4, -1, -1), [4, 3, 2, 1, 0]), ((0, 10, 3), [0, 3, 6, 9])]:
        Bp = np.arange(len(rows) + 1, dtype=np.int32)
        Bj, Bx = np.zeros(len(rows), np.int32), np.zeros(len(rows), np.uint32)
        tarvel.csr_row_slice(start, stop, step, Ap, Ap[:10], Ap[:10].view(np.uint32), Bp, Bj, Bx, 1)
        np.testing.assert_array_equal(Bj, rows)


def test_row_slice_bounds_beyond_32_bits(tarvel):
    # step - 1 + stop - start overflows 32 bits; the slice is the single row 3
    start, stop, step = 3, 2**31 - 1, 2**31 - 2
    Ap = np.arange(5, dtype=np.int32)
    Bp, Bj, Bx = np.array([0, 1], np.int32), np.zeros(1, np.int32), np.zeros(1, np.uint32)
    for function in (tarvel.csr_row_slice, tarvel.csr_row_slice_check):
        Bj[:] = -1
        function(start, stop, step, Ap, Ap[:4], Ap[:4].view(np.uint32), Bp, Bj, Bx, 4)
        assert Bj[0] == 3


@pytest.mark.parametrize("start,stop,step", [
    (-3, 4, 1),                           # ascending from a negative row
    (2, -3, -1),                          # descending below row 0
    (-2**31, 2**31 - 1, 2**31 - 1),       # 32-bit overflow of the length
    (5, -2**31, -(2**31 - 1)),
])
@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("check", [False, True])
def test_row_slice_refuses_negative_rows_before_copying(tarvel, matrix, start, stop, step, num_threads, check):
    Bp = np.arange(10, dtype=matrix.indptr.dtype)
    Bj, Bx = np.full(10, -1, matrix.indptr.dtype), np.zeros(10, np.uint32)
    function = tarvel.csr_row_slice_check if check else tarvel.csr_row_slice
    with pytest.raises(OverflowError) as caught:
        function(start, stop, step, matrix.indptr, matrix.indices, words(matrix.data), Bp, Bj, Bx, num_threads)
    assert str(caught.value) == NEGATIVE
    assert (Bj == -1).all()


@pytest.mark.parametrize("num_threads", [1, 4])
def test_row_slice_step_zero(tarvel, matrix, num_threads):
    Bp, Bj, Bx = np.zeros(1, np.int32), np.zeros(0, np.int32), np.zeros(0, np.uint32)
    args = (matrix.indptr, matrix.indices, words(matrix.data), Bp, Bj, Bx, num_threads)
    with pytest.raises(ValueError) as caught:
        tarvel.csr_row_slice(0, 5, 0, *args)
    assert str(caught.value) == "range() arg 3 must not be zero"
    assert tarvel.csr_row_slice_check(0, 5, 0, *args) == (True, True)


def test_negative_counts_overflow(tarvel, matrix):
    Bp, Bj, Bx = np.zeros(1, np.int32), np.zeros(0, np.int32), np.zeros(0, np.uint32)
    rows = np.zeros(0, np.int32)
    for n_row_idx, num_threads in [(-1, 1), (0, -1)]:
        with pytest.raises(OverflowError) as caught:
            tarvel.csr_row_index(n_row_idx, rows, matrix.indptr, matrix.indices, words(matrix.data), Bp, Bj, Bx,
                                 num_threads)
        assert str(caught.value) == NEGATIVE


def test_serial_route_ignores_bp(tarvel, matrix):
    rows = np.array([5, 1, 5], np.int64)
    Bp = row_pointer(matrix.indptr, rows)
    Bj, Bx = outputs(matrix, Bp)
    garbage = np.full_like(Bp, 10**6)
    tarvel.csr_row_index(3, rows, matrix.indptr, matrix.indices, words(matrix.data), garbage, Bj, Bx, 1)
    assert_rows_of(matrix.scipy()[rows], Bj, Bx)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_ctrl_c_stops_a_long_row_index(tarvel, rng, num_threads):
    n_row, n_row_idx = 1000, 10_000_000  # one entry per row: a long call on 160 MB
    Ap = np.arange(n_row + 1, dtype=np.int32)
    Aj = rng.integers(0, 100, n_row, dtype=np.int32)
    rows = rng.integers(0, n_row, n_row_idx, dtype=np.int32)
    Bp = np.arange(n_row_idx + 1, dtype=np.int32)
    Bj = np.full(n_row_idx, -1, np.int32)
    Bx = np.zeros(n_row_idx, np.uint32)
    interrupt_during(lambda: tarvel.csr_row_index(n_row_idx, rows, Ap, Aj, Aj.view(np.uint32), Bp, Bj, Bx,
                                                  num_threads), started=lambda: (Bj != -1).any())
    copied = Bj != -1
    assert copied.any() and not copied.all()  # stopped part-way through the rows


def test_concurrent_calls_from_python_threads(tarvel, rng, matrix):
    rows = [rng.integers(0, 300, 400) for _ in range(6)]
    results = [None] * len(rows)

    def select(k):
        results[k] = row_index(tarvel, matrix, rows[k], 3)

    threads = [threading.Thread(target=select, args=(k,)) for k in range(len(rows))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for selected, (_, Bj, Bx) in zip(rows, results):
        assert_rows_of(matrix.scipy()[selected], Bj, Bx)
