"""csr_hstack against scipy.sparse.hstack, bit for bit, for its four specialisations."""

import types

import numpy as np
import pytest
import scipy.sparse as sp

from ..conftest import THREAD_COUNTS, random_csr

THREADS = (0,) + THREAD_COUNTS
INDEX = {"int32": np.int32, "int64": np.int64}
WORDS = {"float32": (np.float32, np.uint32), "float64": (np.float64, np.uint64)}


def stack(plimso, matrices, num_major, num_threads, index=np.int32, word=np.uint32, offsets=None):
    """Runs csr_hstack on `matrices` (data viewed as `word`) into fresh outputs."""
    if offsets is None:
        offsets = np.concatenate([[0], np.cumsum([m.shape[1] for m in matrices])[:-1]]).astype(index)
    views = [types.SimpleNamespace(data=m.data.view(word), indices=m.indices, indptr=m.indptr) for m in matrices]
    nnz = sum(int(m.indptr[num_major]) for m in matrices)
    data, indices = np.full(nnz, 7, word), np.full(nnz, -1, index)
    indptr = np.full(num_major + 1, -1, index)
    assert plimso.csr_hstack(views, offsets, data, indices, indptr, num_major, num_threads) is None
    return data, indices, indptr


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("value", WORDS)
@pytest.mark.parametrize("index", INDEX)
def test_equals_scipy_hstack(level, index, value, num_threads):
    dtype, word = WORDS[value]
    rng = np.random.default_rng(1)
    matrices = [random_csr(120, int(cols), density=0.15, dtype=dtype, index_dtype=INDEX[index], seed=int(cols),
                           empty_rows=0.2) for cols in rng.integers(1, 40, size=5)]
    data, indices, indptr = stack(level.plimso, matrices, 120, num_threads, INDEX[index], word)
    expected = sp.hstack(matrices, format="csr")
    np.testing.assert_array_equal(indptr, expected.indptr)
    np.testing.assert_array_equal(indices, expected.indices)
    np.testing.assert_array_equal(data, expected.data.astype(dtype).view(word))


def csr(indptr, indices, data, cols):
    return sp.csr_matrix((np.array(data, np.float32), np.array(indices, np.int32), np.array(indptr, np.int32)),
                         shape=(len(indptr) - 1, cols))


@pytest.mark.parametrize("num_threads", THREADS)
def test_worked_case(level, num_threads):
    left = csr([0, 2, 2], [0, 2], [1.0, 2.0], 3)
    right = csr([0, 1, 3], [1, 0, 1], [3.0, 4.0, 5.0], 2)
    data, indices, indptr = stack(level.plimso, [left, right], 2, num_threads, offsets=np.array([7, 3], np.int32))
    assert indptr.tolist() == [0, 3, 5]
    assert indices.tolist() == [0, 2, 4, 3, 4]
    assert data.view(np.float32).tolist() == [1.0, 2.0, 3.0, 4.0, 5.0]


@pytest.mark.parametrize("num_threads", [1, 2, 0])
def test_first_rows_only_and_no_rows(level, num_threads):
    matrices = [random_csr(30, 4, density=0.5, seed=s) for s in range(3)]
    data, indices, indptr = stack(level.plimso, matrices, 10, num_threads)
    expected = sp.hstack([m[:10] for m in matrices], format="csr")
    np.testing.assert_array_equal(indptr, expected.indptr)
    np.testing.assert_array_equal(indices, expected.indices)
    data, indices, indptr = stack(level.plimso, matrices, 0, num_threads)
    assert indptr.tolist() == [0] and len(data) == 0


@pytest.mark.parametrize("num_threads", [1, 3])
def test_no_matrices(level, num_threads):
    data, indices, indptr = np.full(3, 5, np.uint32), np.full(3, 5, np.int32), np.full(4, 5, np.int32)
    level.plimso.csr_hstack([], np.zeros(1, np.int32), data, indices, indptr, 3, num_threads)
    assert indptr.tolist() == [0, 0, 0, 0] and data.tolist() == [5, 5, 5] and indices.tolist() == [5, 5, 5]


def test_int64_offsets_use_their_low_32_bits(level):
    left, right = csr([0, 1], [0], [1.0], 1), csr([0, 1], [2], [2.0], 3)
    matrices = [types.SimpleNamespace(data=m.data.view(np.uint32), indices=m.indices.astype(np.int64),
                                      indptr=m.indptr.astype(np.int64)) for m in (left, right)]
    data, indices, indptr = np.zeros(2, np.uint32), np.zeros(2, np.int64), np.zeros(2, np.int64)
    level.plimso.csr_hstack(matrices, np.array([0, 2**32 + 5], np.int64), data, indices, indptr, 1, 2)
    assert indices.tolist() == [0, 7]


def matrix(**arrays):
    base = dict(data=np.zeros(1, np.uint32), indices=np.zeros(1, np.int32), indptr=np.array([0, 1], np.int32))
    base.update(arrays)
    return types.SimpleNamespace(**base)


@pytest.mark.parametrize("arrays, error, text", [
    ((matrix(),), TypeError, "Argument 'arrays' has incorrect type (expected list, got tuple)"),
    (None, TypeError, "object of type 'NoneType' has no len()"),
    ([matrix(), matrix(indices=[0])], TypeError, "Cannot convert list to numpy.ndarray"),
    ([matrix(data=np.zeros(1, np.uint64))], ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'unsigned long'"),
    ([matrix(), matrix(indptr=np.array([0, 1]))], ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
    ([matrix(indices=np.zeros((1, 1), np.int32))], ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_errors_before_anything_is_written(level, arrays, error, text, num_threads):
    data, indices, indptr = np.full(2, 9, np.uint32), np.full(2, 9, np.int32), np.full(2, 9, np.int32)
    with pytest.raises(error) as raised:
        level.plimso.csr_hstack(arrays, np.zeros(2, np.int32), data, indices, indptr, 1, num_threads)
    assert str(raised.value) == text
    assert data.tolist() == [9, 9] and indices.tolist() == [9, 9] and indptr.tolist() == [9, 9]


def test_missing_attribute_and_dispatch(level):
    with pytest.raises(AttributeError):
        level.plimso.csr_hstack([object()], np.zeros(1, np.int32), np.zeros(1, np.uint32), np.zeros(1, np.int32),
                                np.zeros(2, np.int32), 1, 1)
    with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
        level.plimso.csr_hstack([], np.zeros(1, np.uint32), np.zeros(1, np.uint32), np.zeros(1, np.int32),
                                np.zeros(2, np.int32), 1, 1)
    assert list(level.plimso.csr_hstack.__signatures__) == [
        "int|unsigned int", "int|unsigned long long", "long long|unsigned int", "long long|unsigned long long"]
