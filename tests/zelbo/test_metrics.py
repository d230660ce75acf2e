"""Per-cell totals, stored genes and mitochondrial fraction, in CSR and CSC form."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from .cell_oracle import NUM_CELLS, THREADS, cell_sums, fraction


def outputs(num_cells):
    return (np.full(num_cells, 12345, np.uint32), np.full(num_cells, 12345, np.uint32),
            np.full(num_cells, -1.0, np.float32))


def run_csr(zelbo, data, indices, indptr, mt_genes, num_threads):
    out = outputs(len(indptr) - 1)
    assert zelbo.zelbo_metrics_csr(data, indices, indptr, mt_genes, *out, num_threads) is None
    return out


def run_csc(zelbo, data, indices, indptr, mt_genes, num_cells, num_threads):
    out = outputs(num_cells)
    assert zelbo.zelbo_metrics_csc(data, indices, indptr, mt_genes, *out, num_threads) is None
    return out


def assert_metrics(out, total, mito, entries):
    np.testing.assert_array_equal(out[0], total)
    np.testing.assert_array_equal(out[1], entries)
    np.testing.assert_array_equal(out[2], fraction(total, mito))  # NaN where 0/0


@pytest.mark.parametrize("num_threads", THREADS)
def test_csr_and_csc_match_scipy(zelbo, count_matrix, num_threads):
    csr, mt_genes, csc = count_matrix
    expected = cell_sums(*csr, mt_genes)
    assert_metrics(run_csr(zelbo, *csr, mt_genes, num_threads), *expected)
    assert_metrics(run_csc(zelbo, *csc, mt_genes, NUM_CELLS, num_threads), *expected)


# One cell per case, gene j holding values[j]: (values, mitochondrial genes, num_counts, fraction)
CELLS = [
    ([], [], 0, np.nan),
    ([0.0, 0.0, 0.7], [0, 0, 1], 0, np.nan),
    ([2.9, -1.5], [0, 0], 1, 0.0),
    ([-1.5], [0], 2**32 - 1, 0.0),
    ([2.0**31, 2.0**31], [1, 0], 0, np.inf),
    ([np.nan, np.inf, 3.0], [1, 1, 1], 3, 1.0),
]


@pytest.mark.parametrize("values, mito, num_counts, expected_fraction", CELLS)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_single_cell_cases(zelbo, values, mito, num_counts, expected_fraction, num_threads):
    # The cell twice, so that two threads share the rows.
    data = np.array(values * 2, np.float64)
    indices = np.tile(np.arange(len(values), dtype=np.int32), 2)
    indptr = np.array([0, len(values), 2 * len(values)], np.int32)
    mt_genes = np.array(mito + [0], np.uint8)
    out = run_csr(zelbo, data, indices, indptr, mt_genes, num_threads)
    np.testing.assert_array_equal(out[0], num_counts)
    np.testing.assert_array_equal(out[1], len(values))
    np.testing.assert_array_equal(out[2], np.float32(expected_fraction))


def test_fraction_is_a_single_precision_quotient(zelbo):
    # row_sum 10, of which 4 on the mitochondrial gene 0
    data = np.array([4, 6], np.float64)
    indices = np.array([0, 1], np.int64)
    indptr = np.array([0, 2], np.int64)
    out = run_csr(zelbo, data, indices, indptr, np.array([1, 0], np.uint8), 1)
    assert out[2][0] == np.float32(4) / np.float32(10)


@pytest.mark.parametrize("data_type", [np.int64, np.uint64])
def test_wide_integers_contribute_their_low_32_bits(zelbo, data_type):
    data = np.array([2**32 + 5], data_type)
    out = run_csr(zelbo, data, np.array([0], np.int32), np.array([0, 1], np.int32),
                  np.zeros(1, np.uint8), 1)
    assert out[0][0] == 5


def test_csr_without_rows_writes_nothing(zelbo):
    out = outputs(3)
    empty = np.zeros(0, np.int32)
    zelbo.zelbo_metrics_csr(empty, empty, np.zeros(1, np.int32), np.zeros(1, np.uint8), *out, 4)
    assert (out[0] == 12345).all() and (out[2] == -1).all()


@pytest.mark.parametrize("num_threads", [1, 4])
def test_csc_without_cells_raises_on_every_route(zelbo, num_threads):
    empty = np.zeros(0, np.int32)
    indptr = np.zeros(5, np.int32)  # four gene columns, so four threads fork
    with pytest.raises(ValueError):
        zelbo.zelbo_metrics_csc(empty, empty, indptr, np.zeros(4, np.uint8),
                                np.zeros(0, np.uint32), np.zeros(0, np.uint32),
                                np.zeros(0, np.float32), num_threads)


def test_csc_without_genes_gives_empty_cells(zelbo):
    empty = np.zeros(0, np.float32)
    out = run_csc(zelbo, empty, np.zeros(0, np.int64), np.zeros(1, np.int64),
                  np.zeros(0, np.uint8), 3, 8)
    assert (out[0] == 0).all() and (out[1] == 0).all() and np.isnan(out[2]).all()


def test_concurrent_calls(zelbo, count_matrix):
    csr, mt_genes, csc = count_matrix
    expected = cell_sums(*csr, mt_genes)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: run_csc(zelbo, *csc, mt_genes, NUM_CELLS, 3), range(8)))
    for out in results:
        assert_metrics(out, *expected)

