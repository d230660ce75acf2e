"""Bin counts against np.bincount, for every element type and thread count."""

import ctypes
import itertools

import numpy as np
import pytest

from ..conftest import THREAD_COUNTS
from .capi import ArrayView, array_view, entry

LABEL_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
WEIGHT_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
SIZES = [0, 1, 5, 10, 1031, 65537]


def labels(n, bins, dtype, seed=0):
    return np.random.default_rng(seed).integers(0, bins, size=n).astype(dtype)


def weighted_model(arr, weights, bins, num_threads):
    """The split the kernel promises: the last thread's share first, then threads 0, 1, ..."""
    n = len(arr)
    T = min(n, num_threads)
    out = np.zeros(bins, dtype=weights.dtype)
    chunk = -(-n // T) if T > 1 else n
    shares = [(t * chunk, min(n, (t + 1) * chunk)) for t in range(max(T, 1))]
    shares[-1] = (min(n, shares[-1][0]), n)
    for begin, end in shares[-1:] + shares[:-1]:
        part = np.zeros(bins, dtype=weights.dtype)
        with np.errstate(over="ignore"):
            np.add.at(part, arr[begin:end].astype(np.int64), weights[begin:end])
            out += part
    return out


@pytest.mark.parametrize("dtype", LABEL_TYPES)
@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("num_threads", (0,) + THREAD_COUNTS)
def test_bin_count(level, dtype, n, num_threads):
    arr = labels(n, 37, dtype, seed=n)
    counts = np.full(40, 7, dtype=np.uint32)  # old content is overwritten; extra bins are zero
    level.plimso.bin_count(arr, counts, num_threads)
    np.testing.assert_array_equal(counts, np.bincount(arr.astype(np.int64), minlength=40))


@pytest.mark.parametrize("dtype, wtype", list(itertools.product(LABEL_TYPES, WEIGHT_TYPES)))
@pytest.mark.parametrize("num_threads", THREAD_COUNTS)
def test_weighted_bin_count(level, dtype, wtype, num_threads):
    n = 10007
    arr = labels(n, 23, dtype, seed=num_threads)
    rng = np.random.default_rng(1)
    if np.issubdtype(wtype, np.integer):
        info = np.iinfo(wtype)  # extreme weights make the sums wrap
        weights = rng.integers(info.min, info.max, size=n, dtype=wtype, endpoint=True)
    else:
        weights = rng.standard_normal(n).astype(wtype)
    counts = np.zeros(25, dtype=wtype)
    level.plimso.weighted_bin_count(arr, weights, counts, num_threads)
    expected = weighted_model(arr, weights, 25, num_threads)
    np.testing.assert_array_equal(counts, expected)
    if np.issubdtype(wtype, np.integer):  # and integer sums are np.bincount modulo 2^bits
        exact = np.zeros(25, dtype=object)
        np.add.at(exact, arr.astype(np.int64), weights.astype(object))
        bits = 8 * np.dtype(wtype).itemsize
        np.testing.assert_array_equal(counts.astype(object) % 2**bits, exact % 2**bits)


def test_integer_counts_do_not_depend_on_the_thread_count(level):
    arr = labels(200003, 1000, np.int64)
    results = []
    for t in THREAD_COUNTS:
        counts = np.zeros(1000, np.uint32)
        level.plimso.bin_count(arr, counts, t)
        results.append(counts)
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


def test_many_python_threads_at_once(level):
    from concurrent.futures import ThreadPoolExecutor
    arr = labels(100000, 50, np.int32)
    expected = np.bincount(arr, minlength=50)

    def one(_):
        counts = np.zeros(50, np.uint32)
        level.plimso.bin_count(arr, counts, 3)
        return np.array_equal(counts, expected)

    with ThreadPoolExecutor(4) as pool:
        assert all(pool.map(one, range(16)))


@pytest.mark.parametrize("variant, dtype", list(enumerate(LABEL_TYPES)))
@pytest.mark.parametrize("caller", [ctypes.PYFUNCTYPE, ctypes.CFUNCTYPE], ids=["with lock", "without lock"])
def test_bin_count_nogil(level, variant, dtype, caller):
    arr = labels(5000, 9, dtype)
    counts = np.zeros(9, np.uint32)
    plimso = level.plimso
    for key in (f"_variant_{variant}_bin_count_nogil", f"bin_count_nogil[{np.dtype(dtype).name}]"):
        counts[:] = 0
        from .capi import capsule_address
        routine = caller(ctypes.c_int, ArrayView, ArrayView, ctypes.c_uint32)(capsule_address(plimso, key))
        assert routine(array_view(arr), array_view(counts), 4) == 0
        np.testing.assert_array_equal(counts, np.bincount(arr.astype(np.int64), minlength=9))


# Private histograms that cannot be allocated: run in a child whose address space is capped just
# above what the call's inputs need, so each thread's histogram allocation fails.
OUT_OF_MEMORY = """
import ctypes, resource, sys, traceback
import numpy as np
import velto.x86_64_v2.plimso as plimso
sys.path.insert(0, {tests!r})
from plimso.capi import ArrayView, array_view, capsule_address
bins = 50_000_000
arr = np.zeros(1000, np.int32)
counts = np.zeros(bins, np.uint32)
counts[:] = 1
status = ctypes.PYFUNCTYPE(ctypes.c_int, ArrayView, ArrayView, ctypes.c_uint32)(
    capsule_address(plimso, "bin_count_nogil[int32]"))
views = array_view(arr), array_view(counts)
plimso.bin_count(arr, np.zeros(4, np.uint32), 4)  # starts the worker threads before the cap
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 150_000_000, resource.RLIM_INFINITY))
try:
    plimso.bin_count(arr, counts, 4)
except MemoryError:
    print("raised", traceback.extract_tb(sys.exc_info()[2])[-1].name)
print("status", status(*views, 4))
"""


@pytest.mark.no_sanitizer  # an address-space cap: the sanitizer's allocator aborts instead of failing
def test_histograms_that_cannot_be_allocated_fail_the_call():
    import os
    import subprocess
    import sys
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    result = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY.format(tests=tests)],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["raised velto.x86_64_v2.plimso.bin_count", "status -1"]
    # bin_count_nogil prints the error and hands it to the unraisable hook
    assert "MemoryError" in result.stderr
    assert "velto.x86_64_v2.plimso.bin_count_nogil" in result.stderr
