"""Thread row ranges balanced by stored entries, through the table's capsules."""

import ctypes

import numpy as np
import pytest

from .capi import ArrayView, ThreadRange, array_view, entry

INDEX_TYPES = {"int32": np.int32, "int64": np.int64}


def ranges(plimso, indptr, num_threads, index="int32", numbered=False):
    key = f"_variant_{list(INDEX_TYPES).index(index)}_get_thread_offset" if numbered else f"get_thread_offset[{index}]"
    get = entry(plimso, key, ThreadRange, ArrayView, ctypes.c_uint32, ctypes.c_uint32)
    view = array_view(np.asarray(indptr, dtype=INDEX_TYPES[index]))
    return [(r.first, r.end) for r in (get(view, t, num_threads) for t in range(num_threads))]


def offsets(plimso, indptr, num_threads, index="int32"):
    get = entry(plimso, f"get_thread_offsets[{index}]", None, ArrayView,
                ctypes.POINTER(ctypes.c_uint32), ctypes.c_uint32)
    out = np.full(num_threads + 1, 99, dtype=np.uint32)
    get(array_view(np.asarray(indptr, dtype=INDEX_TYPES[index])),
        out.ctypes.data_as(ctypes.POINTER(ctypes.c_uint32)), num_threads)
    return out.tolist()


def model(indptr, num_threads):
    """Row r goes to the thread t with t*s <= indptr[r] < (t+1)*s, s = nnz // T."""
    indptr = np.asarray(indptr, dtype=np.int64)
    n, step = len(indptr) - 1, int(indptr[-1]) // num_threads
    bound = lambda k: min(n, int(np.searchsorted(indptr, k * step, side="left")))
    return [(0 if t == 0 else bound(t), n if t == num_threads - 1 else bound(t + 1)) for t in range(num_threads)]


CASES = {
    "no entries": ([0, 0, 0, 0], 3, [(0, 0), (0, 0), (0, 3)]),
    "fewer entries than threads": ([0, 1, 2], 4, [(0, 0), (0, 0), (0, 0), (0, 2)]),
    "one thread": ([0, 5, 9, 12], 1, [(0, 3)]),
    "two rows, four threads": ([0, 10, 20], 4, [(0, 1), (1, 1), (1, 2), (2, 2)]),
    "leading and trailing empty rows": ([0, 0, 0, 4, 8, 8, 8], 2, [(0, 3), (3, 6)]),
    "one row holds everything": ([0, 0, 100, 100, 100], 4, [(0, 2), (2, 2), (2, 2), (2, 4)]),
}


@pytest.mark.parametrize("index", INDEX_TYPES)
@pytest.mark.parametrize("indptr, num_threads, expected", CASES.values(), ids=CASES.keys())
def test_worked_cases(level, index, indptr, num_threads, expected):
    assert ranges(level.plimso, indptr, num_threads, index) == expected
    assert ranges(level.plimso, indptr, num_threads, index, numbered=True) == expected
    assert offsets(level.plimso, indptr, num_threads, index) == [r[0] for r in expected] + [len(indptr) - 1]


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("num_threads", [1, 2, 3, 7, 16])
def test_random_row_pointers_cover_all_rows(level, seed, num_threads):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 50, size=rng.integers(1, 300)) * (rng.random(1) < 0.9)
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    got = ranges(level.plimso, indptr, num_threads, "int64")
    assert got == model(indptr, num_threads) == ranges(level.plimso, indptr, num_threads, "int32")
    assert got[0][0] == 0 and got[-1][1] == len(indptr) - 1
    assert all(a[1] == b[0] for a, b in zip(got, got[1:]))


def test_int64_variant_reads_64_bit_entries(level):
    big = 3 * 2**32
    indptr = np.array([0, big // 2, big], dtype=np.int64)
    assert ranges(level.plimso, indptr, 2, "int64") == [(0, 1), (1, 2)]
    assert ranges(level.plimso, indptr, 2, "int64", numbered=True) == [(0, 1), (1, 2)]
