"""Parallel gathers of raw words against np.take, for every word and index type."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from ..conftest import THREAD_COUNTS

WORDS = [np.uint32, np.uint64]
INDICES = [np.int32, np.uint32, np.int64, np.uint64]
THREADS = (0,) + THREAD_COUNTS


def words(shape, dtype, seed=0):
    return np.random.default_rng(seed).integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index", INDICES)
@pytest.mark.parametrize("word", WORDS)
def test_1d_equals_take(level, word, index, num_threads):
    source = words(1000, word)
    indices = np.random.default_rng(1).integers(0, 1000, size=777).astype(index)
    out = np.zeros(777, dtype=word)
    assert level.plimso.parallel_subset_1d_ruvo(source, indices, out, num_threads) is None
    np.testing.assert_array_equal(out, np.take(source, indices))


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("index", INDICES)
@pytest.mark.parametrize("word", WORDS)
def test_2d_equals_take(level, word, index, num_threads):
    source = words((300, 7), word)
    indices = np.random.default_rng(2).integers(0, 300, size=211).astype(index)
    out = np.zeros((211, 7), dtype=word)
    level.plimso.parallel_subset_2d_ruvo(source, indices, out, num_threads)
    np.testing.assert_array_equal(out, np.take(source, indices, axis=0))


def test_2d_rows_with_padding_use_each_row_step(level):
    wide_source, wide_out = words((50, 9), np.uint32), np.zeros((20, 12), dtype=np.uint32)
    indices = np.arange(19, -1, -1, dtype=np.int64) * 2
    level.plimso.parallel_subset_2d_ruvo(wide_source[:, :5], indices, wide_out[:, :5], 3)
    np.testing.assert_array_equal(wide_out[:, :5], wide_source[indices, :5])
    assert not wide_out[:, 5:].any()


def test_repeated_indices_and_output_order(level):
    out = np.zeros(5, dtype=np.uint32)
    level.plimso.parallel_subset_1d_ruvo(np.array([10, 11, 12], dtype=np.uint32),
                                         np.array([2, 0, 2, 2, 1], dtype=np.int32), out, 2)
    assert out.tolist() == [12, 10, 12, 12, 11]


def test_float64_bits_survive_a_uint64_gather(level):
    source = np.array([np.nan, -0.0, np.inf, 1e-310, -3.5])
    out = np.zeros(5, dtype=np.uint64)
    level.plimso.parallel_subset_1d_ruvo(source.view(np.uint64), np.array([4, 3, 2, 1, 0], np.uint64), out, 8)
    np.testing.assert_array_equal(out, source[::-1].view(np.uint64))


@pytest.mark.parametrize("num_threads", [0, 1, 4])
def test_nothing_to_gather(level, num_threads):
    out = np.full(3, 9, dtype=np.uint64)
    level.plimso.parallel_subset_1d_ruvo(np.arange(3, dtype=np.uint64), np.array([], np.int32), out, num_threads)
    level.plimso.parallel_subset_2d_ruvo(np.zeros((4, 0), np.uint64), np.array([1, 2], np.int32),
                                         np.zeros((2, 0), np.uint64), num_threads)
    assert out.tolist() == [9, 9, 9]


def test_called_from_several_python_threads(level):
    source = words((4000, 3), np.uint64)
    indices = np.random.default_rng(3).integers(0, 4000, size=(8, 3000)).astype(np.int64)

    def gather(row):
        out = np.zeros((3000, 3), dtype=np.uint64)
        level.plimso.parallel_subset_2d_ruvo(source, indices[row], out, 2)
        return out

    with ThreadPoolExecutor(4) as pool:
        for row, out in enumerate(pool.map(gather, range(8))):
            np.testing.assert_array_equal(out, source[indices[row]])


@pytest.mark.parametrize("args, error, text", [
    ((np.zeros(3, np.uint32), np.zeros(2, np.int32), np.zeros(2, np.uint64), 1), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'unsigned long'"),
    ((np.zeros(3, np.float32), np.zeros(2, np.int32), np.zeros(2, np.uint32), 1), TypeError,
     "Function call with ambiguous argument types"),
    ((np.zeros(3, np.uint32), np.zeros(2, np.float64), np.zeros(2, np.uint32), 1), TypeError,
     "Function call with ambiguous argument types"),
    ((np.zeros(3, np.uint32), np.zeros(2, np.int32), np.zeros(2, np.uint32), -1), OverflowError,
     "can't convert negative value to unsigned int"),
    ((np.zeros(3, np.uint32), np.zeros(2, np.int32), np.zeros((2, 1), np.uint32), 1), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
])
def test_errors(level, args, error, text):
    with pytest.raises(error) as raised:
        level.plimso.parallel_subset_1d_ruvo(*args)
    assert str(raised.value) == text


def test_signatures(level):
    signatures = level.plimso.parallel_subset_2d_ruvo.__signatures__
    assert list(signatures) == [f"{w}|{i}" for w in ("unsigned int", "unsigned long long")
                                for i in ("int", "unsigned int", "long long", "unsigned long long")]
