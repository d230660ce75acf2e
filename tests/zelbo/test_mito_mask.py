"""Mitochondrial-fraction pass mask, in CSR and CSC form."""
import numpy as np
import pytest

from .cell_oracle import (NUM_CELLS, NUM_GENES, THREADS, cell_sums, fraction, random_csr,
                          to_csc)

THRESHOLDS = [0.0, 0.05, 0.2, 1.0, 2.0, -0.1, np.inf, np.nan]


def expected_mask(data, indices, indptr, mt_genes, max_mito_fraction):
    total, mito, _ = cell_sums(data, indices, indptr, mt_genes)
    with np.errstate(invalid="ignore"):
        passing = fraction(total, mito) <= np.float32(max_mito_fraction)
    return ((total != 0) & passing).astype(np.uint8)


def mask_csr(zelbo, data, indices, indptr, mt_genes, max_mito_fraction, num_threads):
    mask = np.full(len(indptr) - 1, 7, np.uint8)
    assert zelbo.mito_mask_csr(data, indices, indptr, mt_genes, max_mito_fraction, mask,
                               num_threads) is None
    return mask


def mask_csc(zelbo, data, indices, indptr, mt_genes, max_mito_fraction, num_cells, num_threads):
    mask = np.full(num_cells, 7, np.uint8)
    assert zelbo.mito_mask_csc(data, indices, indptr, mt_genes, max_mito_fraction, mask,
                               num_threads) is None
    return mask


@pytest.mark.parametrize("num_threads", THREADS)
def test_masks_match_scipy_sums(zelbo, count_matrix, num_threads):
    csr, mt_genes, csc = count_matrix
    for threshold in THRESHOLDS:
        expected = expected_mask(*csr, mt_genes, threshold)
        np.testing.assert_array_equal(
            mask_csr(zelbo, *csr, mt_genes, threshold, num_threads), expected)
        np.testing.assert_array_equal(
            mask_csc(zelbo, *csc, mt_genes, threshold, NUM_CELLS, num_threads), expected)


def test_nan_threshold_fails_every_cell_on_every_route(zelbo, rng):
    data, indices, indptr = random_csr(rng, NUM_CELLS, NUM_GENES, np.float32, np.int32)
    mt_genes = (rng.random(NUM_GENES) < 0.2).astype(np.uint8)
    csc = to_csc(data, indices, indptr, NUM_GENES)
    for num_threads in [1, 8]:
        assert not mask_csr(zelbo, data, indices, indptr, mt_genes, np.nan, num_threads).any()
        assert not mask_csc(zelbo, *csc, mt_genes, np.nan, NUM_CELLS, num_threads).any()


# Three cells: row_sum 5 of which 1 mitochondrial; row_sum 5 without; only explicit zeros.
CELL_DATA = np.array([1, 4, 5, 0, 0], np.int32)
CELL_GENES = np.array([0, 1, 1, 0, 1], np.int32)
CELL_INDPTR = np.array([0, 2, 3, 5], np.int32)


@pytest.mark.parametrize("max_mito_fraction, expected", [
    (0.2, [1, 1, 0]),     # f and the threshold are the same float32
    (0.19, [0, 1, 0]),
    (0.0, [0, 1, 0]),
    (-1.0, [0, 0, 0]),
    (np.inf, [1, 1, 0]),
])
def test_hand_worked_cells(zelbo, max_mito_fraction, expected):
    mt_genes = np.array([1, 0], np.uint8)
    mask = mask_csr(zelbo, CELL_DATA, CELL_GENES, CELL_INDPTR, mt_genes, max_mito_fraction, 1)
    np.testing.assert_array_equal(mask, expected)


def test_csr_without_rows_writes_nothing(zelbo):
    mask = np.full(2, 7, np.uint8)
    empty = np.zeros(0, np.int64)
    zelbo.mito_mask_csr(empty, empty, np.zeros(1, np.int64), np.zeros(1, np.uint8), 0.5, mask, 2)
    assert (mask == 7).all()


@pytest.mark.parametrize("num_threads", [1, 4])
def test_csc_without_cells_raises_on_every_route(zelbo, num_threads):
    empty = np.zeros(0, np.int32)
    with pytest.raises(ValueError):
        zelbo.mito_mask_csc(empty, empty, np.zeros(5, np.int32), np.zeros(4, np.uint8), 0.5,
                            np.zeros(0, np.uint8), num_threads)
