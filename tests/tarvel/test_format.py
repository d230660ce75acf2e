import numpy as np
import pytest
from .csr_builders import random_csr, words

THREADS = [0, 1, 2, 3, 8]
INDEX = [np.int32, np.int64]
VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]


def arrays(indptr, indices, dtype):
    return np.array(indptr, dtype), np.array(indices, dtype)


# (Ap, Aj, canonical, sorted): worked cases.
LAYOUTS = [
    ([0], [], True, True),
    ([0, 2, 4], [0, 3, 1, 2], True, True),
    ([0, 2], [1, 1], False, True),            # duplicate column
    ([0, 2], [2, 1], False, False),           # decreasing
    ([0, 2, 1, 3], [0, 1, 2], False, True),   # row pointer steps back: no pair to compare
    ([0, 1, 1, 3], [5, 0, 4], True, True),
    ([0, 0, 0, 0, 0, 0, 0, 0, 0, 2], [3, 2], False, False),  # failing row in the last block
]


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("dtype", INDEX)
@pytest.mark.parametrize("Ap,Aj,canonical,is_sorted", LAYOUTS)
def test_format_worked_cases(tarvel, dtype, num_threads, Ap, Aj, canonical, is_sorted):
    Ap, Aj = arrays(Ap, Aj, dtype)
    n_row = len(Ap) - 1
    assert tarvel.csr_has_canonical_format(n_row, Ap, Aj, num_threads) is canonical
    assert tarvel.csr_has_sorted_indices(n_row, Ap, Aj, num_threads) is is_sorted


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("dtype", INDEX)
@pytest.mark.parametrize("shuffled,duplicates", [(False, False), (True, False), (False, True)])
def test_format_tests_match_scipy(tarvel, rng, dtype, num_threads, shuffled, duplicates):
    csr = random_csr(rng, 300, 50, 0.05, dtype, shuffled=shuffled, duplicates=duplicates)
    m = csr.scipy()
    assert tarvel.csr_has_canonical_format(300, csr.indptr, csr.indices, num_threads) is m.has_canonical_format
    assert tarvel.csr_has_sorted_indices(300, csr.indptr, csr.indices, num_threads) is m.has_sorted_indices


def entries_by_row(indptr, indices, data):
    """(row, column, word) triples in a canonical order: the per-row multiset of entries."""
    rows = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    order = np.lexsort((data, indices, rows))
    return rows[order], indices[order], data[order]


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("data_dtype", [np.float32, np.float64, np.int32, np.uint64])
@pytest.mark.parametrize("duplicates", [False, True])
def test_sort_indices_matches_scipy(tarvel, rng, index_dtype, data_dtype, num_threads, duplicates):
    csr = random_csr(rng, 400, 80, 0.1, index_dtype, data_dtype, shuffled=True, duplicates=duplicates)
    reference = csr.scipy()
    reference.sort_indices()
    Aj, Ax = csr.indices.copy(), words(csr.data.copy())
    assert tarvel.csr_sort_indices(400, csr.indptr, Aj, Ax, num_threads) is None
    np.testing.assert_array_equal(Aj, reference.indices)
    if duplicates:
        for ours, theirs in zip(entries_by_row(csr.indptr, Aj, Ax),
                                entries_by_row(reference.indptr, reference.indices, words(reference.data))):
            np.testing.assert_array_equal(ours, theirs)
    else:
        np.testing.assert_array_equal(Ax, words(reference.data))


@pytest.mark.parametrize("num_threads", [1, 3])
def test_sort_indices_moves_bits_unchanged(tarvel, num_threads):
    Ap = np.array([0, 4, 4, 6], np.int64)
    Aj = np.array([3, 1, 2, 0, 5, 5], np.int64)
    Ax = np.array([0x7FF8000000000123, 0x8000000000000000, 1, 2, 7, 7], np.uint64)
    tarvel.csr_sort_indices(3, Ap, Aj, Ax, num_threads)
    np.testing.assert_array_equal(Aj, [0, 1, 2, 3, 5, 5])
    np.testing.assert_array_equal(Ax, [2, 0x8000000000000000, 1, 0x7FF8000000000123, 7, 7])


def test_empty_matrix(tarvel):
    Ap, Aj, Ax = np.zeros(1, np.int32), np.zeros(0, np.int32), np.zeros(0, np.uint32)
    tarvel.csr_sort_indices(0, Ap, Aj, Ax, 4)
    tarvel.csr_eliminate_zeros(0, 5, Ap, Aj, Ax.view(np.float32))
    np.testing.assert_array_equal(Ap, [0])


def is_nonzero(x):
    return (x < 0) | (x > 0) if x.dtype.kind == "f" else x != 0


@pytest.mark.parametrize("index_dtype", INDEX)
@pytest.mark.parametrize("value_dtype", VALUES)
def test_eliminate_zeros_matches_scipy(tarvel, rng, index_dtype, value_dtype):
    csr = random_csr(rng, 200, 40, 0.2, index_dtype, value_dtype, shuffled=True)
    csr.data[rng.random(csr.data.size) < 0.3] = 0
    if csr.data.dtype.kind == "f":
        csr.data[rng.random(csr.data.size) < 0.05] = -0.0
        csr.data[rng.random(csr.data.size) < 0.05] = np.nan
    Ap, Aj, Ax = csr.indptr.copy(), csr.indices.copy(), csr.data.copy()
    assert tarvel.csr_eliminate_zeros(200, 40, Ap, Aj, Ax) is None
    nnz = Ap[-1]
    # SciPy keeps NaN, which counts as zero here: it sees NaN as 0.
    reference = csr.scipy()
    reference.data[np.isnan(reference.data)] = 0
    reference.eliminate_zeros()
    np.testing.assert_array_equal(Ap, reference.indptr)
    np.testing.assert_array_equal(Aj[:nnz], reference.indices)
    np.testing.assert_array_equal(Ax[:nnz], reference.data)
    np.testing.assert_array_equal(Ax[:nnz], csr.data[is_nonzero(csr.data)])
    np.testing.assert_array_equal(Ax[nnz:], csr.data[nnz:])  # stale tail untouched


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_eliminate_zeros_drops_nan_and_negative_zero(tarvel, dtype):
    Ap = np.array([0, 3, 5, 7], np.int32)
    Aj = np.array([0, 1, 2, 0, 1, 0, 2], np.int32)
    Ax = np.array([np.nan, 1.5, -0.0, 0.0, np.nan, -2.0, np.inf], dtype)
    tarvel.csr_eliminate_zeros(3, 0, Ap, Aj, Ax)
    np.testing.assert_array_equal(Ap, [0, 1, 1, 3])
    np.testing.assert_array_equal(Aj[:3], [1, 0, 2])
    np.testing.assert_array_equal(Ax[:3], [1.5, -2.0, np.inf])


def test_eliminate_zeros_ignores_first_row_pointer_and_n_col(tarvel):
    for n_col in (0, 1000):
        Ap = np.array([7, 2, 3], np.int64)  # Ap[0] is neither read nor written
        Aj = np.array([0, 1, 2], np.int64)
        Ax = np.array([1, 0, 2], np.int64)
        tarvel.csr_eliminate_zeros(2, n_col, Ap, Aj, Ax)
        np.testing.assert_array_equal(Ap, [7, 1, 2])
        np.testing.assert_array_equal(Aj[:2], [0, 2])


def test_thread_counts_and_levels_agree(both_levels, rng):
    modules = [level.tarvel for level in both_levels]
    csr = random_csr(rng, 3000, 200, 0.05, np.int64, np.float64, shuffled=True)
    results = set()
    for tarvel in modules:
        for num_threads in (1, 2, 3, 8):
            Aj, Ax = csr.indices.copy(), words(csr.data.copy())
            tarvel.csr_sort_indices(3000, csr.indptr, Aj, Ax, num_threads)
            results.add((Aj.tobytes(), Ax.tobytes()))
    assert len(results) == 1
