"""CSR row counts, threshold tests and the all-zero-column test against NumPy."""

import numpy as np
import pytest

from ..conftest import THREAD_COUNTS, random_csr

INDEX = [np.int32, np.int64]
VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
POSITIONS = [np.int32, np.uint32, np.int64, np.uint64]


def matrix(index, dtype=np.float32, seed=0):
    return random_csr(400, 60, density=0.1, dtype=dtype, index_dtype=index, seed=seed, empty_rows=0.2)


@pytest.mark.parametrize("num_threads", THREAD_COUNTS)
@pytest.mark.parametrize("index", INDEX)
def test_getnnz_equals_diff(level, index, num_threads):
    indptr = matrix(index).indptr
    out = np.full(400, 99, np.uint32)
    assert level.plimso.getnnz_csr(indptr, out, num_threads) is None
    np.testing.assert_array_equal(out, np.diff(indptr))


@pytest.mark.parametrize("num_threads", THREAD_COUNTS)
@pytest.mark.parametrize("threshold", [-1, 0, 1, 6, 10**6])
@pytest.mark.parametrize("index", INDEX)
def test_getnnz_at_least_threshold(level, index, threshold, num_threads):
    indptr = matrix(index).indptr
    out = np.full(400, 9, np.uint8)
    level.plimso.getnnz_at_least_threshold_csr(indptr, threshold, out, num_threads)
    np.testing.assert_array_equal(out, np.diff(indptr) >= threshold)


@pytest.mark.parametrize("num_threads", THREAD_COUNTS)
@pytest.mark.parametrize("dtype", POSITIONS)
def test_greater_than_or_equal(level, dtype, num_threads):
    nnz = np.random.default_rng(1).integers(0, 50, size=1000).astype(dtype)
    for threshold in (0, 1, 25, 50):
        out = np.zeros(1000, np.bool_)
        level.plimso.greater_than_or_equal(nnz, threshold, out, num_threads)
        np.testing.assert_array_equal(out, nnz >= threshold)


@pytest.mark.parametrize("dtype, name", [(np.uint32, "unsigned int"), (np.uint64, "unsigned long long")])
def test_negative_threshold_for_unsigned_counts(level, dtype, name):
    with pytest.raises(OverflowError) as raised:
        level.plimso.greater_than_or_equal(np.zeros(2, dtype), -1, np.zeros(2, np.uint8), 1)
    assert str(raised.value) == f"can't convert negative value to {name}"
    out = np.zeros(2, np.uint8)
    level.plimso.greater_than_or_equal(np.array([-5, 5], np.int64), -6, out, 2)
    assert out.tolist() == [1, 1]


def row_sums(m):
    sums = np.zeros(m.shape[0], np.float64)
    np.add.at(sums, np.repeat(np.arange(m.shape[0]), np.diff(m.indptr)), m.data.astype(np.float64))
    return sums


@pytest.mark.parametrize("num_threads", THREAD_COUNTS)
@pytest.mark.parametrize("index", INDEX)
@pytest.mark.parametrize("dtype", VALUES)
def test_count_at_least_threshold(level, dtype, index, num_threads):
    m = matrix(index, dtype, seed=3)
    if np.dtype(dtype).kind == "i":
        m.data -= dtype(60)  # signed rows with negative sums
    sums = row_sums(m)
    for threshold in (0, 1, 150, 400):
        out = np.full(400, 9, np.uint8)
        level.plimso.get_count_at_least_threshold_csr(m.data, m.indptr, threshold, out, num_threads)
        np.testing.assert_array_equal(out, sums >= threshold)


@pytest.mark.parametrize("num_threads", [1, 2, 8])
def test_count_worked_cases(level, num_threads):
    indptr = np.array([0, 0, 2, 3, 5], np.int32)
    run = lambda data, threshold: _count(level, np.array(data), indptr, threshold, num_threads)
    assert run([1, -4, 2, 0, 0], 0).tolist() == [1, 0, 1, 1]
    assert run([1, -4, 2, 0, 0], 1).tolist() == [0, 0, 1, 0]
    assert run(np.array([0.25, 0.75, 0.5, np.nan, 1.0], np.float32), 1).tolist() == [0, 1, 0, 0]
    assert run(np.array([0.25, 0.75, 0.5, np.nan, 1.0], np.float32), 0).tolist() == [1, 1, 1, 0]


def _count(level, data, indptr, threshold, num_threads, rows=None):
    out = np.full(len(indptr) - 1 if rows is None else rows, 9, np.uint8)
    level.plimso.get_count_at_least_threshold_csr(data, indptr, threshold, out, num_threads)
    return out


@pytest.mark.parametrize("num_threads", THREAD_COUNTS)
@pytest.mark.parametrize("dtype", [np.int32, np.uint32])
def test_count_threshold_beyond_int32_does_not_wrap(level, dtype, num_threads):
    data = np.array([2**30, 2**30 - 1, 5, 2**30, 2**30], dtype)
    indptr = np.array([0, 2, 3, 3, 5], np.int32)
    for threshold in (2**31, 2**32 - 1):
        out = _count(level, data, indptr, threshold, num_threads)
        # int32 sums stay below 2^31 (the last row wraps negative); uint32 sums are exact.
        expected = [0, 0, 0, 1 if dtype == np.uint32 and threshold == 2**31 else 0]
        assert out.tolist() == expected


@pytest.mark.parametrize("num_threads", THREAD_COUNTS)
def test_count_writes_no_more_rows_than_output_holds(level, num_threads):
    m = matrix(np.int32, np.int64, seed=4)
    buffer = np.full(400, 9, np.uint8)
    level.plimso.get_count_at_least_threshold_csr(m.data, m.indptr, 1, buffer[:250], num_threads)
    np.testing.assert_array_equal(buffer[:250], row_sums(m)[:250] >= 1)
    assert (buffer[250:] == 9).all()


def test_count_negative_threshold(level):
    with pytest.raises(OverflowError, match="^can't convert negative value to unsigned int$"):
        level.plimso.get_count_at_least_threshold_csr(np.zeros(1, np.float32), np.array([0, 1], np.int32), -1,
                                                      np.zeros(1, np.uint8), 1)


@pytest.mark.parametrize("function, args", [
    ("getnnz_csr", (np.zeros(1, np.int32), np.zeros(0, np.uint32))),
    ("getnnz_at_least_threshold_csr", (np.zeros(1, np.int64), 1, np.zeros(0, np.uint8))),
    ("greater_than_or_equal", (np.zeros(0, np.uint32), 1, np.zeros(0, np.uint8))),
    ("get_count_at_least_threshold_csr", (np.zeros(0, np.float32), np.zeros(1, np.int32), 1, np.zeros(0, np.uint8))),
])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_empty_output(level, function, args, num_threads):
    assert getattr(level.plimso, function)(*args, num_threads) is None


@pytest.mark.parametrize("dtype", VALUES)
def test_has_all_zero_columns(level, dtype):
    check = level.plimso.has_all_zero_columns
    X = np.zeros((5, 3), dtype)
    X[0, 0], X[4, 1], X[2, 2] = 1, 2, 3
    assert check(X) is False
    X[2, 2] = 0
    assert check(X) is True
    assert check(np.zeros((4, 0), dtype)) is False
    assert check(np.zeros((0, 2), dtype)) is True
    padded = np.ones((5, 6), dtype)
    padded[:, 1] = 0
    assert check(padded[:, :3]) is True and check(padded[:, 2:]) is False


def test_zeros_and_nans_count_as_zero(level):
    X = np.array([[1.0, -0.0], [np.nan, np.nan], [2.0, 0.0]])
    assert level.plimso.has_all_zero_columns(X) is True
    assert level.plimso.has_all_zero_columns(X.astype(np.float32)[:, :1]) is False


def test_results_do_not_depend_on_thread_count(level):
    m = matrix(np.int64, np.int64, seed=8)
    results = [_count(level, m.data, m.indptr, 200, t).tolist() for t in THREAD_COUNTS]
    assert all(r == results[0] for r in results)


def test_dispatch(level):
    with pytest.raises(TypeError, match="^No matching signature found$"):
        level.plimso.getnnz_csr(np.zeros(2, np.float32), np.zeros(1, np.uint32), 1)
    with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
        level.plimso.get_count_at_least_threshold_csr(np.zeros(1, np.int8), np.zeros(2, np.int32), 0,
                                                      np.zeros(1, np.uint8), 1)
    values = ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
    assert list(level.plimso.get_count_at_least_threshold_csr.__signatures__) == [
        f"{v}|{i}" for v in values for i in ("int", "long long")]
    assert list(level.plimso.has_all_zero_columns.__signatures__) == values
