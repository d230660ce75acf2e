import os
import subprocess
import time

import numpy as np
import pytest
from .csr_builders import random_csr, words

THREADS = [0, 1, 2, 3, 8]
INDEX = [np.int32, np.int64]


def tocsc(tarvel, csr, num_threads, stale=0):
    n_row, n_col = csr.shape
    itype = csr.indptr.dtype
    Bp = np.full(n_col + 1, stale, itype)
    Bi = np.full(csr.indices.size, -1, itype)
    Bx = np.zeros_like(words(csr.data))
    assert tarvel.csr_tocsc(n_row, n_col, csr.indptr, csr.indices, words(csr.data), Bp, Bi, Bx, num_threads) is None
    return Bp, Bi, Bx


def assert_matches_scipy(csr, Bp, Bi, Bx):
    reference = csr.scipy().tocsc()
    np.testing.assert_array_equal(Bp, reference.indptr)
    np.testing.assert_array_equal(Bi, reference.indices)
    np.testing.assert_array_equal(Bx, words(reference.data))


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("data_dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shuffled,duplicates", [(False, False), (True, False), (False, True)])
def test_matches_scipy(tarvel, rng, index_dtype, data_dtype, num_threads, shuffled, duplicates):
    csr = random_csr(rng, 500, 120, 0.05, index_dtype, data_dtype, shuffled=shuffled, duplicates=duplicates)
    assert_matches_scipy(csr, *tocsc(tarvel, csr, num_threads, stale=12345))


@pytest.mark.parametrize("num_threads", [1, 3, 8])
@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("data_dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n_row,n_col,density", [(3000, 7, 0.6), (40, 40_000, 0.02)])
def test_long_columns_and_many_columns_match_scipy(tarvel, rng, index_dtype, data_dtype, num_threads, n_row, n_col,
                                                   density):
    # Tall: every thread's part of a column spans many cache lines of the output, and lines
    # are shared between the parts of neighbouring threads and columns. Wide: far fewer
    # entries than columns, which the scatter stores one by one.
    csr = random_csr(rng, n_row, n_col, density, index_dtype, data_dtype)
    assert_matches_scipy(csr, *tocsc(tarvel, csr, num_threads))


# Stores to entries off their alignment are what UBSan reports, whichever route makes them.
@pytest.mark.no_sanitizer
@pytest.mark.parametrize("num_threads", [1, 4])
def test_outputs_off_their_alignment(tarvel, rng, num_threads):
    # Bi and Bx viewed one byte into their buffers: entries then straddle cache lines, which
    # the scatter must not write whole.
    csr = random_csr(rng, 3000, 7, 0.6, np.int32, np.float32)
    nnz = csr.indices.size
    Bp = np.zeros(8, np.int32)
    Bi = np.zeros(4 * nnz + 1, np.uint8)[1:].view(np.int32)
    Bx = np.zeros(4 * nnz + 1, np.uint8)[1:].view(np.uint32)
    tarvel.csr_tocsc(3000, 7, csr.indptr, csr.indices, words(csr.data), Bp, Bi, Bx, num_threads)
    assert_matches_scipy(csr, Bp, Bi, Bx)


def test_worked_case_with_duplicates_and_empty_column(tarvel):
    # rows: 0 -> cols (2, 0, 2), 1 -> (), 2 -> (0); column 1 is empty
    for num_threads in (1, 3):
        Ap = np.array([0, 3, 3, 4], np.int32)
        Aj = np.array([2, 0, 2, 0], np.int32)
        Ax = np.array([10, 11, 12, 13], np.uint32)
        Bp, Bi, Bx = np.full(4, 9, np.int32), np.zeros(4, np.int32), np.zeros(4, np.uint32)
        tarvel.csr_tocsc(3, 3, Ap, Aj, Ax, Bp, Bi, Bx, num_threads)
        np.testing.assert_array_equal(Bp, [0, 2, 2, 4])
        np.testing.assert_array_equal(Bi, [0, 2, 0, 0])
        np.testing.assert_array_equal(Bx, [11, 13, 10, 12])


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("n_row", [0, 5])
def test_no_entries(tarvel, n_row, num_threads):
    Ap = np.zeros(n_row + 1, np.int64)
    Bp = np.full(7, 3, np.int64)
    Bi, Bx = np.full(2, 5, np.int64), np.full(2, 6, np.uint64)
    tarvel.csr_tocsc(n_row, 6, Ap, Ap[:0], Bx[:0], Bp, Bi, Bx, num_threads)
    np.testing.assert_array_equal(Bp, 0)
    np.testing.assert_array_equal(Bi, 5)  # untouched
    np.testing.assert_array_equal(Bx, 6)


def test_thread_counts_index_widths_and_levels_agree(both_levels, rng):
    csr = random_csr(rng, 20000, 300, 0.02, np.int32, np.float32, shuffled=True, duplicates=True)
    wide = type(csr)(csr.indptr.astype(np.int64), csr.indices.astype(np.int64), csr.data, csr.shape)
    results = set()
    for tarvel in (level.tarvel for level in both_levels):
        for matrix in (csr, wide):
            for num_threads in (1, 2, 3, 8):
                Bp, Bi, Bx = tocsc(tarvel, matrix, num_threads)
                results.add((Bp.astype(np.int64).tobytes(), Bi.astype(np.int64).tobytes(), Bx.tobytes()))
    assert len(results) == 1


def big_matrix(n_row, per_row, n_col, rng):
    indptr = np.arange(0, (n_row + 1) * per_row, per_row, dtype=np.int32)
    indices = rng.integers(0, n_col, n_row * per_row, dtype=np.int32)
    return indptr, indices, np.ones(indices.size, np.uint32)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_ctrl_c_stops_a_long_conversion(tarvel, rng, num_threads, default_sigint):
    n_row, per_row, n_col = 400_000, 40, 30_000
    Ap, Aj, Ax = big_matrix(n_row, per_row, n_col, rng)
    Bp = np.zeros(n_col + 1, np.int32)
    Bx = np.zeros_like(Ax)

    def convert(Bi):
        tarvel.csr_tocsc(n_row, n_col, Ap, Aj, Ax, Bp, Bi, Bx, num_threads)

    start = time.perf_counter()
    convert(np.empty_like(Aj))
    delay = (time.perf_counter() - start) / 5
    # Another process sends the signal, since the serial form holds the interpreter lock
    # throughout; it starts its delay when told that the call begins. A signal that still
    # lands after the call (on a very busy machine) is tried again.
    for _ in range(3):
        Bi = np.full_like(Aj, -1)
        killer = subprocess.Popen(["sh", "-c", f"read go; sleep {delay:.3f}; kill -INT {os.getpid()}"],
                                  stdin=subprocess.PIPE)
        try:
            with pytest.raises(KeyboardInterrupt):
                killer.stdin.write(b"go\n")
                killer.stdin.flush()
                convert(Bi)
                killer.wait()
                time.sleep(5)  # not reached: the signal has come by now
        finally:
            killer.stdin.close()
            killer.wait()
        if (Bi == -1).any():  # stopped inside the call, before every entry was placed
            return
    pytest.fail("the conversion was never interrupted")


def test_concurrent_calls_from_python_threads(tarvel, rng):
    from concurrent.futures import ThreadPoolExecutor
    csr = random_csr(rng, 5000, 200, 0.05, np.int64, np.float32, shuffled=True)
    expected = tocsc(tarvel, csr, 1)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda t: tocsc(tarvel, csr, t), [2, 3, 4, 8] * 3))
    for result in results:
        for ours, theirs in zip(result, expected):
            np.testing.assert_array_equal(ours, theirs)
