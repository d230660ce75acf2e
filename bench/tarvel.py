"""tarvel against SciPy and NumPy: sparse-matrix kernels on one generated count matrix.

    .venv/bin/python bench/tarvel.py [--repeats R] [--threads 1,8] [--only NAME]

The shared matrix (`matrix(index_dtype)`) has ROWS x COLS with about NNZ stored entries, float32
data, sorted unique column indices and row lengths that vary like cell library sizes; it is built
once per index type and shared by every case. Cases that work in place time a fresh copy per run.
"""

import functools
import importlib
import time
from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

from harness import Bench, level

ROWS, COLS, NNZ = 200_000, 30_000, 10**8

bench = Bench(__doc__.splitlines()[0])
tarvel = importlib.import_module(level().__name__ + ".tarvel")


@dataclass
class Matrix:
    indptr: np.ndarray
    indices: np.ndarray
    data: np.ndarray

    @property
    def words(self):
        return self.data.view(np.uint32)

    def scipy(self):
        """The same arrays as a SciPy matrix (assigned, so SciPy neither copies nor narrows)."""
        m = sp.csr_matrix((ROWS, COLS), dtype=np.float32)
        m.indptr, m.indices, m.data = self.indptr, self.indices, self.data
        return m

    def nbytes(self):
        return self.indices.nbytes + self.data.nbytes


SIZE = f"{ROWS}x{COLS} nnz={NNZ:.0e}"


@functools.cache
def matrix(index_dtype=np.int32):
    if index_dtype != np.int32:
        m = matrix(np.int32)
        return Matrix(m.indptr.astype(index_dtype), m.indices.astype(index_dtype), m.data)
    rng = np.random.default_rng(0)
    lengths = rng.lognormal(0.0, 0.5, ROWS)
    lengths = np.minimum(COLS, np.round(lengths * NNZ / lengths.sum())).astype(np.int64)
    rows = np.repeat(np.arange(ROWS, dtype=np.int64), lengths)
    keys = rows * COLS + rng.integers(0, COLS, rows.size)
    keys.sort()
    keys = keys[np.concatenate(([True], keys[1:] != keys[:-1]))]  # unique within rows
    indptr = np.zeros(ROWS + 1, np.int32)
    np.cumsum(np.bincount(keys // COLS, minlength=ROWS), out=indptr[1:])
    indices = (keys % COLS).astype(np.int32)
    data = rng.integers(1, 50, indices.size).astype(np.float32)
    return Matrix(indptr, indices, data)


@functools.cache
def shuffled(index_dtype=np.int32):
    """The shared matrix with each row's entries in random order."""
    m = matrix(index_dtype)
    rng = np.random.default_rng(1)
    rows = np.repeat(np.arange(ROWS, dtype=np.uint64), np.diff(m.indptr))
    order = np.argsort((rows << np.uint64(32)) | rng.integers(0, 2**32, rows.size, dtype=np.uint64))
    return Matrix(m.indptr, m.indices[order], m.data[order])


def time_fresh(prepare, run):
    """Best of the bench's repeats of run(*prepare()), preparing untimed before each run."""
    best = float("inf")
    for _ in range(bench.repeats):
        arguments = prepare()
        start = time.perf_counter()
        run(*arguments)
        best = min(best, time.perf_counter() - start)
    return best


def tocsc_case(index_dtype):
    def case(threads):
        m = matrix(index_dtype)
        Bp = np.empty(COLS + 1, index_dtype)
        Bi = np.empty_like(m.indices)
        Bx = np.empty_like(m.words)
        ours = bench.time(lambda: tarvel.csr_tocsc(ROWS, COLS, m.indptr, m.indices, m.words, Bp, Bi, Bx, threads))
        peer = bench.time(lambda: m.scipy().tocsc())
        return ours, peer, SIZE, 2 * m.nbytes() + m.indptr.nbytes
    return case


bench.case("csr_tocsc int32 vs scipy tocsc")(tocsc_case(np.int32))
bench.case("csr_tocsc int64 vs scipy tocsc")(tocsc_case(np.int64))


@bench.case("csr_sort_indices (shuffled rows) vs scipy sort_indices")
def sort_indices(threads):
    s = shuffled()

    def copies():
        return s.indices.copy(), s.data.copy()

    ours = time_fresh(copies, lambda Aj, Ax: tarvel.csr_sort_indices(ROWS, s.indptr, Aj, Ax.view(np.uint32), threads))

    def scipy_copy():
        m = sp.csr_matrix((ROWS, COLS), dtype=np.float32)
        m.indptr, (m.indices, m.data) = s.indptr, copies()
        m.has_sorted_indices = False
        return (m,)

    peer = time_fresh(scipy_copy, lambda m: m.sort_indices())
    return ours, peer, SIZE, 2 * s.nbytes()


@bench.case("csr_eliminate_zeros (10% zeros, serial) vs scipy")
def eliminate_zeros(threads):
    m = matrix()
    data = m.data.copy()
    data[np.random.default_rng(2).random(data.size) < 0.1] = 0

    def copies():
        return m.indptr.copy(), m.indices.copy(), data.copy()

    ours = time_fresh(copies, lambda Ap, Aj, Ax: tarvel.csr_eliminate_zeros(ROWS, COLS, Ap, Aj, Ax))

    def scipy_copy():
        x = sp.csr_matrix((ROWS, COLS), dtype=np.float32)
        x.indptr, x.indices, x.data = copies()
        return (x,)

    peer = time_fresh(scipy_copy, lambda x: x.eliminate_zeros())
    return ours, peer, SIZE, 2 * m.nbytes()


@bench.case("cast float32 -> float64 vs ndarray[...] = ")
def cast(threads):
    x = matrix().data
    out = np.empty(x.size, np.float64)

    def numpy_cast():
        out[...] = x

    ours = bench.time(lambda: tarvel.cast(x, out, threads))
    peer = bench.time(numpy_cast)
    return ours, peer, f"{x.size:.1e} values", x.nbytes + out.nbytes


def selected_rows_layout(m, rows):
    """What the Python layer does before a row selection: Bp from the row lengths, and B's arrays."""
    Bp = np.zeros(rows.size + 1, m.indptr.dtype)
    np.cumsum(np.diff(m.indptr)[rows], out=Bp[1:])
    return Bp, np.empty(Bp[-1], m.indices.dtype), np.empty(Bp[-1], np.uint32)


@bench.case("csr_row_index (random 50% rows) vs A[rows]")
def row_index(threads):
    m = matrix()
    rows = np.random.default_rng(3).permutation(ROWS)[:ROWS // 2]

    def ours():
        Bp, Bj, Bx = selected_rows_layout(m, rows)
        tarvel.csr_row_index(rows.size, rows, m.indptr, m.indices, m.words, Bp, Bj, Bx, threads)
        return Bj

    moved = 2 * 8 * int(np.diff(m.indptr)[rows].sum())
    return bench.time(ours), bench.time(lambda: m.scipy()[rows]), SIZE, moved


@bench.case("csr_row_slice (1000:190000:2) vs A[a:b:2]")
def row_slice(threads):
    m = matrix()
    rows = np.arange(1000, 190_000, 2)

    def ours():
        Bp, Bj, Bx = selected_rows_layout(m, rows)
        tarvel.csr_row_slice(1000, 190_000, 2, m.indptr, m.indices, m.words, Bp, Bj, Bx, threads)

    moved = 2 * 8 * int(np.diff(m.indptr)[rows].sum())
    return bench.time(ours), bench.time(lambda: m.scipy()[1000:190_000:2]), SIZE, moved


@bench.case("csr_column_index1+2 (2000 cols) vs A[:, cols]")
def column_index(threads):
    m = matrix()
    cols = np.random.default_rng(4).choice(COLS, 2000, replace=False).astype(np.int32)

    def ours():
        col_offsets = np.empty(COLS, np.int32)
        Bp = np.empty(ROWS + 1, np.int32)
        tarvel.csr_column_index1(cols.size, cols, ROWS, COLS, m.indptr, m.indices, col_offsets, Bp, threads)
        col_order = np.argsort(cols, kind="stable")
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
        tarvel.csr_column_index2(col_order, col_offsets, m.indices.size, m.indptr, m.indices, m.words, Bp, Bj, Bx,
                                 threads)
        return Bp[-1]

    selected = int(ours())
    return bench.time(ours), bench.time(lambda: m.scipy()[:, cols]), SIZE, m.indices.nbytes + 8 * selected


@bench.case("get_csr_submatrix1+2 (80%x67%) vs A[a:b, c:d]")
def submatrix(threads):
    m = matrix()
    ir0, ir1, ic0, ic1 = ROWS // 10, ROWS - ROWS // 10, 5000, 25_000

    def ours():
        Bp = np.empty(ir1 - ir0 + 1, np.int32)
        tarvel.get_csr_submatrix1(ROWS, COLS, m.indptr, m.indices, ir0, ir1, ic0, ic1, Bp, threads)
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
        tarvel.get_csr_submatrix2(ROWS, COLS, m.indptr, m.indices, m.words, ir0, ir1, ic0, ic1, Bp, Bj, Bx, threads)
        return Bp[-1]

    window = int(m.indptr[ir1] - m.indptr[ir0])
    moved = 4 * window + 8 * window + 8 * int(ours())  # two scans of the indices, one of the data, B written
    return bench.time(ours), bench.time(lambda: m.scipy()[ir0:ir1, ic0:ic1]), SIZE, moved


def sample_case(name):
    def case(threads):
        m = matrix()
        rng = np.random.default_rng(5)
        Bi = rng.integers(0, ROWS, 1_000_000).astype(np.int32)
        Bj = rng.integers(0, COLS, Bi.size).astype(np.int32)
        data = m.words if name.endswith("canonical") else m.data
        Bx = np.empty(Bi.size, data.dtype)
        function = getattr(tarvel, name)
        ours = bench.time(lambda: function(ROWS, m.indptr, m.indices, data, Bi.size, Bi, Bj, Bx, threads))
        peer = bench.time(lambda: m.scipy()[Bi, Bj])
        moved = 12 * Bi.size  # coordinates in, values out; the scan also reads every sampled row
        if name == "csr_sample_values":
            moved += 4 * int(np.diff(m.indptr)[Bi].sum())
        return ours, peer, "1e6 samples", moved
    return case


bench.case("csr_sample_values vs A[rows, cols]")(sample_case("csr_sample_values"))
bench.case("csr_sample_values_canonical vs A[rows, cols]")(sample_case("csr_sample_values_canonical"))


if __name__ == "__main__":
    bench.main()
