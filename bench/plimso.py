"""plimso against NumPy and SciPy: bin counts, gathers, concatenation, CSR stacking and row counts.

    .venv/bin/python bench/plimso.py [--repeats R] [--threads 1,8] [--only NAME]
"""

import numpy as np

from harness import Bench, level, random_csr_blocks

bench = Bench(__doc__.splitlines()[0])
import importlib

plimso = importlib.import_module(level().__name__ + ".plimso")
N = 10**8
BINS = 1000
rng = np.random.default_rng(0)
labels = rng.integers(0, BINS, size=N, dtype=np.int64).astype(np.int32)
weights = rng.random(N, dtype=np.float32)


@bench.case("bin_count (int32 labels) vs np.bincount")
def bin_count(threads):
    counts = np.zeros(BINS, np.uint32)
    ours = bench.time(lambda: plimso.bin_count(labels, counts, threads))
    peer = bench.time(lambda: np.bincount(labels, minlength=BINS))
    return ours, peer, f"{N:.0e} labels", labels.nbytes


@bench.case("weighted_bin_count (float32) vs np.bincount")
def weighted_bin_count(threads):
    counts = np.zeros(BINS, np.float32)
    ours = bench.time(lambda: plimso.weighted_bin_count(labels, weights, counts, threads))
    peer = bench.time(lambda: np.bincount(labels, weights=weights, minlength=BINS))
    return ours, peer, f"{N:.0e} labels", labels.nbytes + weights.nbytes


# ---- gathers, concatenations, CSR stacking and row counts -------------------------------------
# Inputs are built on first use and kept only while their case runs (both thread counts).
_inputs = {}


def inputs(name, build):
    if name not in _inputs:
        _inputs.clear()
        _inputs[name] = build()
    return _inputs[name]


@bench.case("parallel_subset_1d_ruvo (uint32, int64 idx) vs np.take")
def subset_1d(threads):
    source, indices = inputs("1d", lambda: (rng.integers(0, 2**32, size=N, dtype=np.uint32),
                                            rng.integers(0, N, size=N, dtype=np.int64)))
    out = np.zeros(N, np.uint32)
    ours = bench.time(lambda: plimso.parallel_subset_1d_ruvo(source, indices, out, threads))
    assert np.array_equal(out, np.take(source, indices))
    peer = bench.time(lambda: np.take(source, indices, out=out))
    return ours, peer, "1e+08 words", source.nbytes + indices.nbytes + out.nbytes


@bench.case("parallel_subset_2d_ruvo (1e6 x 100 uint32) vs np.take")
def subset_2d(threads):
    source, indices = inputs("2d", lambda: (rng.integers(0, 2**32, size=(10**6, 100), dtype=np.uint32),
                                            rng.integers(0, 10**6, size=10**6, dtype=np.int32)))
    out = np.zeros_like(source)
    ours = bench.time(lambda: plimso.parallel_subset_2d_ruvo(source, indices, out, threads))
    assert np.array_equal(out, np.take(source, indices, axis=0))
    peer = bench.time(lambda: np.take(source, indices, axis=0, out=out))
    return ours, peer, "1e+06 x 100 rows", 2 * source.nbytes


@bench.case("concatenate_dense (100 x 1e6 float32) vs np.concatenate")
def concatenate_dense(threads):
    arrays = inputs("dense", lambda: [rng.random(10**6, dtype=np.float32) for _ in range(100)])
    ours = bench.time(lambda: plimso.concatenate_dense(arrays, threads))
    assert np.array_equal(plimso.concatenate_dense(arrays, threads), np.concatenate(arrays))
    peer = bench.time(lambda: np.concatenate(arrays))
    return ours, peer, "1e+08 floats", 2 * 4 * N


def indptr_peer(arrays):
    """What scipy.sparse.vstack does for the row pointer: shift each by the entries before it."""
    offsets = np.cumsum([0] + [int(a[-1]) for a in arrays[:-1]])
    return np.concatenate([arrays[0][:1]] + [a[1:] + o for a, o in zip(arrays, offsets)])


@bench.case("concatenate_indptrs_int64 (100 x 1e6) vs vstack's")
def concatenate_indptrs(threads):
    def build():
        return [np.concatenate([[0], np.cumsum(rng.poisson(100, size=10**6))]) for _ in range(100)]
    arrays = inputs("indptrs", build)
    ours = bench.time(lambda: plimso.concatenate_indptrs_int64(arrays, threads))
    assert np.array_equal(plimso.concatenate_indptrs_int64(arrays, threads), indptr_peer(arrays))
    peer = bench.time(lambda: indptr_peer(arrays))
    return ours, peer, "1e+08 row pointers", 2 * 8 * N


@bench.case("vstack by concatenations vs scipy.sparse.vstack")
def vstack(threads):
    import scipy.sparse as sp

    blocks = inputs("vstack", lambda: random_csr_blocks(10**5, 2 * 10**4, 10**7, 1, 1) * 10)

    def ours_vstack():
        return (plimso.concatenate_dense([m.data for m in blocks], threads),
                plimso.concatenate_dense([m.indices for m in blocks], threads),
                plimso.concatenate_indptrs_int32([m.indptr for m in blocks], threads))

    data, indices, indptr = ours_vstack()
    expected = sp.vstack(blocks, format="csr")
    assert np.array_equal(indptr, expected.indptr) and np.array_equal(indices, expected.indices)
    ours = bench.time(ours_vstack)
    peer = bench.time(lambda: sp.vstack(blocks, format="csr"))
    return ours, peer, "10 x 1e5 x 2e4, 1e8 nnz", 2 * 8 * 10**8


@bench.case("csr_hstack (4 blocks) vs scipy.sparse.hstack")
def hstack(threads):
    import scipy.sparse as sp

    blocks = inputs("hstack", lambda: random_csr_blocks(10**6, 2 * 10**4, 10**8, 4, 2))
    nnz = sum(m.nnz for m in blocks)
    offsets = np.array([0, 5000, 10000, 15000], np.int32)
    words = [type("Csr", (), dict(data=m.data.view(np.uint32), indices=m.indices, indptr=m.indptr)) for m in blocks]
    data, indices, indptr = np.zeros(nnz, np.uint32), np.zeros(nnz, np.int32), np.zeros(10**6 + 1, np.int32)
    ours = bench.time(lambda: plimso.csr_hstack(words, offsets, data, indices, indptr, 10**6, threads))
    expected = sp.hstack(blocks, format="csr")
    assert np.array_equal(indices, expected.indices) and np.array_equal(indptr, expected.indptr)
    del expected
    peer = bench.time(lambda: sp.hstack(blocks, format="csr"))
    return ours, peer, f"1e6 x 2e4, {nnz:.1e} nnz", 2 * 8 * nnz


@bench.case("getnnz_csr (int64) vs np.diff")
def getnnz(threads):
    indptr = inputs("getnnz", lambda: np.concatenate([[0], np.cumsum(rng.poisson(20, size=N))]))
    out = np.zeros(N, np.uint32)
    ours = bench.time(lambda: plimso.getnnz_csr(indptr, out, threads))
    assert np.array_equal(out, np.diff(indptr))
    peer = bench.time(lambda: np.diff(indptr))
    return ours, peer, "1e+08 rows", indptr.nbytes + out.nbytes


if __name__ == "__main__":
    bench.main()
