"""Detection rates, fold changes and candidate flags against NumPy float32, bit for bit."""

import numpy as np
import pytest

from .conftest import THREADS
from .marker_oracle import candidates, fold_changes, rates

NAN, INF = np.float32(np.nan), np.float32(np.inf)


def random_counts(rng, n_types, n_genes):
    num_cells = rng.integers(1, 200, n_types).astype(np.uint32)
    count = (rng.random((n_types, n_genes)) * num_cells[:, None]).astype(np.uint32)
    extra_cells = 300
    total_count = count.sum(axis=0).astype(np.uint32) + rng.integers(0, extra_cells, n_genes).astype(np.uint32)
    return count, total_count, num_cells, int(num_cells.sum()) + extra_cells


def run_all(tessaly, count, total_count, num_cells, total_cells, min_rate, min_fold, threads, shape=None,
            flag_type=np.uint8):
    """The three functions' outputs, in arrays of `shape` (default: the counts' shape) pre-filled."""
    shape = shape or count.shape
    rate1 = np.full(shape, 7.0, np.float32)
    tessaly.get_detection_rate(count, total_count, num_cells, total_cells, rate1, threads)
    rate2, fold2 = np.full(shape, 7.0, np.float32), np.full(shape, 7.0, np.float32)
    tessaly.get_detection_rate_and_fold_change(count, total_count, num_cells, total_cells, rate2, fold2, threads)
    rate3, fold3 = np.full(shape, 7.0, np.float32), np.full(shape, 7.0, np.float32)
    flags = np.full(shape, 5, flag_type)
    tessaly.get_detection_rate_and_fold_change_and_pareto_candidates(
        count, total_count, num_cells, total_cells, min_rate, min_fold, rate3, fold3, flags, threads)
    return rate1, rate2, fold2, rate3, fold3, flags


def check(tessaly, count, total_count, num_cells, total_cells, min_rate=0.1, min_fold=1.5, threads=1):
    rate = rates(count, num_cells)
    fold = fold_changes(count, total_count, num_cells, total_cells, rate)
    rate1, rate2, fold2, rate3, fold3, flags = run_all(tessaly, count, total_count, num_cells, total_cells,
                                                       min_rate, min_fold, threads)
    for r in (rate1, rate2, rate3):
        np.testing.assert_array_equal(r.view(np.uint32), rate.view(np.uint32))
    for f in (fold2, fold3):
        np.testing.assert_array_equal(f.view(np.uint32), fold.view(np.uint32))
    np.testing.assert_array_equal(flags, candidates(rate, fold, min_rate, min_fold))
    return rate, fold, flags


@pytest.mark.parametrize("threads", THREADS)
def test_random_counts_bit_for_bit(tessaly, rng, threads):
    check(tessaly, *random_counts(rng, 9, 57), threads=threads)


def test_situations_table(tessaly):
    """Cell types: empty, A (10 cells), B (30 cells). Genes: 0 only in A, 1 in none, 2 in both,
    3 in A and B equally often."""
    count = np.array([[0, 0, 0, 0], [4, 0, 3, 5], [0, 0, 2, 15]], np.uint32)
    num_cells = np.array([0, 10, 30], np.uint32)
    total_count = count.sum(axis=0).astype(np.uint32)
    rate, fold, flags = check(tessaly, count, total_count, num_cells, 40, min_rate=0.0, min_fold=0.0)
    assert np.isnan(rate[0]).all()                       # empty type, nothing detected: 0 / 0
    assert np.isnan(fold[0]).all()
    assert fold[1, 0] == INF and flags[1, 0] == 1         # detected only within A
    assert np.isnan(fold[1:, 1]).all() and not flags[:, 1].any()  # detected nowhere: never a candidate
    assert fold[2, 0] == 0                                # B's rate 0 against A's positive one
    np.testing.assert_array_equal(rate[1:, 3], np.float32([0.5, 0.5]))
    np.testing.assert_array_equal(fold[1:, 3], np.float32([1, 1]))


def test_empty_type_with_counts_is_infinite_rate(tessaly):
    count = np.array([[2, 0]], np.uint32)
    rate, fold, flags = check(tessaly, count, np.array([5, 5], np.uint32), np.array([0], np.uint32), 10)
    assert rate[0, 0] == INF and np.isnan(rate[0, 1])
    np.testing.assert_array_equal(flags, [[1, 0]])  # an infinite rate and fold change pass


def test_type_holding_the_whole_population(tessaly):
    count = np.array([[3, 0, 10]], np.uint32)
    rate, fold, flags = check(tessaly, count, count[0].copy(), np.array([10], np.uint32), 10, -1.0, -1.0)
    assert np.isnan(fold).all() and not flags.any()


def test_three_of_ten_against_two_of_thirty(tessaly):
    rate, fold, flags = check(tessaly, np.array([[3]], np.uint32), np.array([5], np.uint32),
                              np.array([10], np.uint32), 40, min_rate=0.3, min_fold=4.5)
    assert rate[0, 0] == np.float32(0.3)
    assert fold[0, 0] == np.float32(4.5)
    assert flags[0, 0] == 1  # both minimums reached exactly: inclusive


def test_minimums_are_rounded_to_float32(tessaly):
    """0.3 as a double is below float32(0.3), so a rate of float32(0.3) passes either way; a
    double just above float32(0.3) rounds back onto it and passes too."""
    just_above = float(np.float32(0.3)) + 1e-12
    for minimum in (0.3, just_above):
        _, _, flags = check(tessaly, np.array([[3]], np.uint32), np.array([5], np.uint32),
                            np.array([10], np.uint32), 40, min_rate=minimum, min_fold=0.0)
        assert flags[0, 0] == 1


@pytest.mark.parametrize("flag_type", [np.uint8, np.int8, np.bool_])
@pytest.mark.parametrize("threads", [1, 3])
def test_outputs_wider_than_the_counts(tessaly, rng, flag_type, threads):
    count, total_count, num_cells, total = random_counts(rng, 4, 9)
    rate = rates(count, num_cells)
    fold = fold_changes(count, total_count, num_cells, total, rate)
    expected = candidates(rate, fold, 0.2, 1.2)
    outputs = run_all(tessaly, count, total_count, num_cells, total, 0.2, 1.2, threads, shape=(6, 12),
                      flag_type=flag_type)
    for out, want in zip(outputs, (rate, rate, fold, rate, fold, expected)):
        np.testing.assert_array_equal(out[:4, :9], want.astype(out.dtype))
    for out, fill in zip(outputs, (7.0,) * 5 + (5,)):
        fill = np.array(fill).astype(out.dtype)
        assert (out[4:] == fill).all() and (out[:, 9:] == fill).all()


def test_row_padded_outputs(tessaly, rng):
    """Outputs that are column slices of wider arrays are addressed with their own row step."""
    count, total_count, num_cells, total = random_counts(rng, 3, 5)
    wide = np.zeros((3, 11), np.float32)
    wide_fold = np.zeros((3, 8), np.float32)
    tessaly.get_detection_rate_and_fold_change(count, total_count, num_cells, total, wide[:, 2:7],
                                               wide_fold[:, :5], 2)
    rate = rates(count, num_cells)
    np.testing.assert_array_equal(wide[:, 2:7], rate)
    np.testing.assert_array_equal(wide_fold[:, :5], fold_changes(count, total_count, num_cells, total, rate))
    assert not wide[:, 7:].any() and not wide[:, :2].any()


@pytest.mark.parametrize("shape", [(0, 4), (3, 0)])
def test_no_cell_type_or_no_gene(tessaly, shape):
    count = np.zeros(shape, np.uint32)
    outputs = run_all(tessaly, count, np.zeros(4, np.uint32), np.zeros(3, np.uint32), 0, 0.0, 0.0, 0,
                      shape=(3, 4))
    for out in outputs:
        assert (out == out.flat[0]).all()  # untouched fill


def test_markers_equal_on_both_levels(both_levels, rng):
    data = random_counts(rng, 20, 301)
    outputs = [run_all(level.tessaly, *data, 0.05, 1.1, 4) for level in both_levels]
    for a, b in zip(*outputs):
        np.testing.assert_array_equal(a.view(np.uint8), b.view(np.uint8))
