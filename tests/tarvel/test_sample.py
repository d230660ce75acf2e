"""Element sampling: A[Bi[k], Bj[k]] for a list of coordinates."""
import numpy as np
import pytest

from .csr_builders import Csr, random_csr, words
from .interrupts import interrupt_during

THREADS = [0, 1, 2, 3, 8]
INDEX = [np.int32, np.int64]
POSITIONS = [np.int32, np.uint32, np.int64, np.uint64]
VALUES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]


def with_values(rng, csr, dtype):
    """Floats with fractions, so that sums of duplicates round; integers as the builder made them."""
    if np.dtype(dtype).kind == "f":
        data = (rng.standard_normal(csr.data.size) * 1000).astype(dtype)
    else:
        data = csr.data.astype(dtype)
    return Csr(csr.indptr, csr.indices, data, csr.shape)


def sorted_rows(csr):
    order = np.lexsort((csr.indices, np.repeat(np.arange(csr.shape[0]), np.diff(csr.indptr))))
    return Csr(csr.indptr, csr.indices[order], csr.data[order], csr.shape)


def sample(tarvel, name, csr, Bi, Bj, num_threads, Bx=None, n_samples=None):
    data = words(csr.data) if name == "csr_sample_values_canonical" else csr.data
    Bx = np.zeros(len(Bi), data.dtype) if Bx is None else Bx
    n = len(Bi) if n_samples is None else n_samples
    assert getattr(tarvel, name)(csr.shape[0], csr.indptr, csr.indices, data, n, Bi, Bj, Bx, num_threads) is None
    return Bx


def coordinates(rng, csr, count, row_dtype, col_dtype):
    Bi = rng.integers(0, csr.shape[0], count).astype(row_dtype)
    stored = rng.integers(0, csr.indices.size, count // 2)  # half the samples hit stored entries
    Bi[:count // 2] = np.searchsorted(csr.indptr, stored, side="right") - 1
    Bj = rng.integers(0, csr.shape[1], count)
    Bj[:count // 2] = csr.indices[stored]
    return Bi, Bj.astype(col_dtype)


def expected(csr, Bi, Bj):
    """scipy sums stored duplicates of a coordinate in storage order, in the value type."""
    return np.asarray(csr.scipy()[Bi.astype(np.int64), Bj.astype(np.int64)]).ravel()


# (function, duplicates?, rows sorted?)
FORMS = [("csr_sample_values", True, False), ("csr_sample_values_sorted", True, True),
         ("csr_sample_values_canonical", False, True)]


@pytest.mark.parametrize("name,duplicates,is_sorted", FORMS)
@pytest.mark.parametrize("value_dtype", VALUES)
@pytest.mark.parametrize("index_dtype", INDEX)
def test_matches_scipy(tarvel, rng, name, duplicates, is_sorted, value_dtype, index_dtype):
    # rows of about 80 entries: whole blocks of the scan and a tail
    csr = random_csr(rng, 120, 400, 0.2, index_dtype, shuffled=not is_sorted, duplicates=duplicates)
    csr = with_values(rng, sorted_rows(csr) if is_sorted else csr, value_dtype)
    row_dtype, col_dtype = POSITIONS[rng.integers(4)], POSITIONS[rng.integers(4)]
    Bi, Bj = coordinates(rng, csr, 3000, row_dtype, col_dtype)
    want = expected(csr, Bi, Bj)
    for num_threads in THREADS:
        got = sample(tarvel, name, csr, Bi, Bj, num_threads)
        np.testing.assert_array_equal(words(got), words(want))  # bit for bit


@pytest.mark.parametrize("row_dtype", POSITIONS)
@pytest.mark.parametrize("col_dtype", POSITIONS)
def test_every_coordinate_type(tarvel, rng, row_dtype, col_dtype):
    csr = with_values(rng, random_csr(rng, 60, 30, 0.2, np.int64, duplicates=True), np.float64)
    Bi, Bj = coordinates(rng, csr, 500, row_dtype, col_dtype)
    got = sample(tarvel, "csr_sample_values", csr, Bi, Bj, 2)
    np.testing.assert_array_equal(words(got), words(expected(csr, Bi, Bj)))


def hand(rows, data, dtype=np.float32):
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    return Csr(indptr, np.array([c for r in rows for c in r], np.int32), np.array(data, dtype), (len(rows), 10))


NAMES = [form[0] for form in FORMS]
EMPTY_AND_ABSENT = hand([[], [2, 5]], [1.0, 2.0])


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("row,col,col_dtype", [
    (0, 2, np.int32),          # an empty row
    (1, 3, np.int32),          # a column not stored in the row
    (1, -1, np.int64),         # a negative column
    (1, 2**40 + 2, np.uint64),  # beyond every column, and beyond the index type
    (1, 2**32 + 2, np.int64),  # equal to a stored column in the low 32 bits only
])
def test_absent_entries_read_zero(tarvel, name, row, col, col_dtype):
    Bx = sample(tarvel, name, EMPTY_AND_ABSENT, np.array([row], np.int32), np.array([col], col_dtype), 1)
    assert Bx[0] == 0


@pytest.mark.parametrize("name,row,col,value", [
    ("csr_sample_values", 0, 4, 1.0 + 3.0),          # unsorted row, non-adjacent duplicates summed
    ("csr_sample_values_sorted", 1, 6, 4 + 5 + 6.0),  # a run of three
    ("csr_sample_values_canonical", 1, 6, 4.0),       # outside its contract: the first of the run
    ("csr_sample_values", 2, 1, 8.0),                 # row [5, 1] at column 1: found by the scan
    ("csr_sample_values_sorted", 2, 1, 0.0),          # ... missed by the lower bound
    ("csr_sample_values_canonical", 2, 1, 0.0),
    ("csr_sample_values", 3, 0, 1e8),                 # 1e8 + 1 in single precision
    ("csr_sample_values_sorted", 3, 0, 1e8),
])
def test_worked_cases(tarvel, name, row, col, value):
    csr = hand([[4, 2, 4], [3, 6, 6, 6], [5, 1], [0, 0]], [1, 2, 3, 9, 4, 5, 6, 7, 8, 1e8, 1])
    Bx = sample(tarvel, name, csr, np.array([row], np.uint32), np.array([col], np.uint32), 1)
    if name == "csr_sample_values_canonical":
        Bx = Bx.view(np.float32)
    assert Bx[0] == np.float32(value)


def test_canonical_copies_words_bit_for_bit(tarvel):
    payload_nan = np.array([0x7FC01234], np.uint32).view(np.float32)[0]
    csr = hand([[1, 3]], [-0.0, payload_nan])
    Bx = sample(tarvel, "csr_sample_values_canonical", csr, np.zeros(2, np.int32), np.array([1, 3], np.int32), 2)
    np.testing.assert_array_equal(Bx, [0x80000000, 0x7FC01234])


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("n_samples", [0, -1, -2**31])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_no_samples_leave_bx_untouched(tarvel, name, n_samples, num_threads):
    csr = hand([[1, 3]], [1.0, 2.0])
    Bx = np.full(3, 7, np.uint32 if name.endswith("canonical") else np.float32)
    sample(tarvel, name, csr, np.zeros(3, np.int32), np.ones(3, np.int32), num_threads, Bx, n_samples)
    assert (Bx == 7).all()


def test_negative_n_row_overflows(tarvel):
    csr = hand([[1]], [1.0])
    with pytest.raises(OverflowError) as caught:
        tarvel.csr_sample_values(-1, csr.indptr, csr.indices, csr.data, 0, csr.indptr, csr.indptr, csr.data, 1)
    assert str(caught.value) == "can't convert negative value to unsigned int"


@pytest.mark.parametrize("name", NAMES[:2])
def test_levels_agree_on_float_sums(both_levels, rng, name):
    """Sampling is the one selection kernel that adds values: both levels sum in storage order."""
    csr = with_values(rng, random_csr(rng, 80, 500, 0.3, duplicates=True), np.float32)
    if name.endswith("sorted"):
        csr = sorted_rows(csr)
    Bi, Bj = coordinates(rng, csr, 2000, np.int32, np.int32)
    v2, v4 = (sample(level.tarvel, name, csr, Bi, Bj, 3) for level in both_levels)
    np.testing.assert_array_equal(words(v2), words(v4))


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("num_threads", [1, 4])
def test_ctrl_c_stops_long_sampling_except_canonical(tarvel, rng, name, num_threads):
    n_row, per_row, n_samples = 2000, 128, 4_000_000
    columns = np.tile(np.arange(0, 2 * per_row, 2, dtype=np.int32), n_row)  # canonical rows
    csr = Csr(np.arange(0, (n_row + 1) * per_row, per_row, dtype=np.int32), columns,
              np.ones(columns.size, np.float32), (n_row, 2 * per_row))
    Bi = rng.integers(0, n_row, n_samples, dtype=np.int32)
    Bj = rng.integers(0, 2 * per_row, n_samples, dtype=np.int32)
    Bx = np.full(n_samples, -1, np.float32)
    if name.endswith("canonical"):
        Bx = Bx.view(np.uint32)
    interrupt_during(lambda: sample(tarvel, name, csr, Bi, Bj, num_threads, Bx),
                     started=lambda: (Bx.view(np.float32) != -1).any())
    sampled = Bx.view(np.float32) != -1
    if name.endswith("canonical"):
        assert sampled.all()  # never polls: the signal is handled after the call
    else:
        assert sampled.any() and not sampled.all()
