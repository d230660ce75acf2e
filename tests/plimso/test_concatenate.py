"""Dense and row-pointer concatenation against np.concatenate and scipy.sparse.vstack."""

import numpy as np
import pytest
import scipy.sparse as sp

from ..conftest import THREAD_COUNTS, random_csr

THREADS = (0,) + THREAD_COUNTS


def same_bytes(result, expected):
    assert result.dtype == expected.dtype and result.shape == expected.shape
    assert result.flags.c_contiguous
    assert result.tobytes() == expected.tobytes()


@pytest.mark.parametrize("num_threads", THREADS)
def test_dense_worked_cases(level, num_threads):
    same_bytes(level.plimso.concatenate_dense([np.array([1, 2]), np.array([3])], num_threads), np.array([1, 2, 3]))
    top, bottom = np.arange(6.0).reshape(2, 3), np.full((1, 3), 9.0)
    same_bytes(level.plimso.concatenate_dense([top, bottom], num_threads), np.concatenate([top, bottom]))


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int8, np.uint16, np.complex128, np.bool_, "U3"])
@pytest.mark.parametrize("columns", [None, 1, 5, 17])
def test_dense_equals_numpy(level, dtype, columns, num_threads):
    rng = np.random.default_rng(7)
    arrays = []
    for rows in rng.integers(0, 600, size=9):
        shape = (rows,) if columns is None else (rows, columns)
        arrays.append(rng.integers(0, 100, size=shape).astype(dtype))
    same_bytes(level.plimso.concatenate_dense(arrays, num_threads), np.concatenate(arrays))


@pytest.mark.parametrize("num_threads", [1, 2, 8])
def test_dense_empty_arrays(level, num_threads):
    empty = np.zeros((0, 4), np.float32)
    same_bytes(level.plimso.concatenate_dense([empty, empty], num_threads), np.zeros((0, 4), np.float32))
    parts = [empty, np.ones((2, 4), np.float32), empty]
    same_bytes(level.plimso.concatenate_dense(parts, num_threads), np.ones((2, 4), np.float32))


@pytest.mark.parametrize("num_threads", [1, 3])
def test_dense_larger_than_one_block(level, num_threads):
    big = np.random.default_rng(0).integers(0, 255, size=(40 << 20) + 13, dtype=np.uint8)
    small = np.arange(5, dtype=np.uint8)
    same_bytes(level.plimso.concatenate_dense([small, big, small], num_threads), np.concatenate([small, big, small]))


def test_dense_more_threads_than_chunks(level):
    arrays = [np.arange(3, dtype=np.float32), np.arange(2, dtype=np.float32)]
    same_bytes(level.plimso.concatenate_dense(arrays, 64), np.concatenate(arrays))


@pytest.mark.parametrize("arrays, error, text", [
    ((np.zeros(2),), TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    (None, TypeError, "'NoneType' object is not subscriptable"),
    ([np.zeros(2), [1.0]], TypeError, "Cannot convert list to numpy.ndarray"),
    ([np.zeros(2), None], TypeError, "Cannot convert NoneType to numpy.ndarray"),
    ([np.zeros(2, np.float32), np.zeros(3)], ValueError,
     "Buffer dtype mismatch, expected 'float' but got 'double'"),
    ([np.zeros(2), np.zeros((3, 1))], ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ([np.zeros((2, 2)), np.zeros(3)], ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ([np.zeros((2, 2)), np.zeros((4, 4))[:, ::2]], ValueError, "Buffer not C contiguous."),
])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_dense_errors(level, arrays, error, text, num_threads):
    with pytest.raises(error) as raised:
        level.plimso.concatenate_dense(arrays, num_threads)
    assert str(raised.value) == text


@pytest.mark.parametrize("arrays, error", [
    ([], ValueError), ([[1, 2]], AttributeError), ([np.zeros((2, 3)), np.zeros((1, 4))], ValueError)])
def test_dense_other_errors(level, arrays, error):
    with pytest.raises(error):
        level.plimso.concatenate_dense(arrays, 2)
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        level.plimso.concatenate_dense([np.zeros(1)], -1)


FORMS = {"int32": np.int32, "int64": np.int64}


def concatenate_indptrs(plimso, form):
    return getattr(plimso, f"concatenate_indptrs_{form}")


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("form", FORMS)
def test_indptrs_worked_cases(level, form, num_threads):
    join = concatenate_indptrs(level.plimso, form)
    arrays = lambda *lists: [np.array(x, dtype=FORMS[form]) for x in lists]
    result = join(arrays([0, 2, 5], [0, 1, 4]), num_threads)
    assert result.dtype == FORMS[form] and result.tolist() == [0, 2, 5, 6, 9]
    assert join(arrays([7, 3, 5]), num_threads).tolist() == [0, 3, 5]
    assert join(arrays([0], [0], [0]), num_threads).tolist() == [0]
    assert join(arrays([0], [0, 4], [0], [0, 1, 1]), num_threads).tolist() == [0, 4, 5, 5]


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("form", FORMS)
def test_indptrs_equal_vstack(level, form, num_threads):
    rng = np.random.default_rng(5)
    matrices = [random_csr(int(rows), 30, density=0.2, index_dtype=FORMS[form], seed=int(rows))
                for rows in rng.integers(0, 90, size=12)]
    result = concatenate_indptrs(level.plimso, form)([m.indptr for m in matrices], num_threads)
    np.testing.assert_array_equal(result, sp.vstack(matrices, format="csr").indptr)


def test_indptrs_totals_at_the_int32_limit(level):
    arrays = [np.array([0, 2**31 - 1]), np.array([0, 1])]
    with pytest.raises(OverflowError):
        level.plimso.concatenate_indptrs_int32([a.astype(np.int32) for a in arrays], 1)
    assert level.plimso.concatenate_indptrs_int64(arrays, 2).tolist() == [0, 2**31 - 1, 2**31]


@pytest.mark.parametrize("form, name", [("int32", "unsigned int"), ("int64", "unsigned PY_LONG_LONG")])
def test_indptrs_negative_total(level, form, name):
    with pytest.raises(OverflowError) as raised:
        concatenate_indptrs(level.plimso, form)([np.array([0, -3], dtype=FORMS[form])], 2)
    assert str(raised.value) == f"can't convert negative value to {name}"


@pytest.mark.parametrize("form, other", [("int32", "'long'"), ("int64", "'int'")])
@pytest.mark.parametrize("num_threads", [1, 3])
def test_indptrs_member_errors(level, form, other, num_threads):
    join = concatenate_indptrs(level.plimso, form)
    good = np.array([0, 1], dtype=FORMS[form])
    wrong = np.array([0, 1], dtype=np.int64 if form == "int32" else np.int32)
    expected = "'int'" if form == "int32" else "'long long'"
    cases = [
        ((good,), TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)"),
        (None, TypeError, "object of type 'NoneType' has no len()"),
        ([good, [0, 1]], TypeError, "Cannot convert list to numpy.ndarray"),
        ([good, wrong], ValueError, f"Buffer dtype mismatch, expected {expected} but got {other}"),
        ([good, np.zeros((2, 2), FORMS[form])], ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ([good, np.arange(6, dtype=FORMS[form])[::2]], ValueError, "Buffer not C contiguous."),
    ]
    for arrays, error, text in cases:
        with pytest.raises(error) as raised:
            join(arrays, num_threads)
        assert str(raised.value) == text
    with pytest.raises(ValueError):
        join([], num_threads)
    with pytest.raises(IndexError):
        join([good, np.zeros(0, FORMS[form])], num_threads)
