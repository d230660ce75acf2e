"""pareto_front against a brute-force dominance test (parallel form) and a scan over the
current flags (serial form)."""

import numpy as np
import pytest

from .marker_oracle import candidates, fold_changes, pareto_parallel, pareto_serial, rates
from .test_markers import random_counts


def marker_flags(tessaly, rng, n_types=6, n_genes=80):
    count, total_count, num_cells, total = random_counts(rng, n_types, n_genes)
    count[:, ::9] = count[:, 1:2]  # repeated genes: equal rate and fold change pairs
    rate = np.zeros(count.shape, np.float32)
    fold = np.zeros(count.shape, np.float32)
    flags = np.zeros(count.shape, np.uint8)
    tessaly.get_detection_rate_and_fold_change_and_pareto_candidates(count, total_count, num_cells, total, 0.05,
                                                                     1.0, rate, fold, flags, 1)
    return rate, fold, flags


@pytest.mark.parametrize("threads", [1, 2, 0, 3, 8])
def test_on_candidate_flags_both_forms_agree(tessaly, rng, threads):
    rate, fold, flags = marker_flags(tessaly, rng)
    expected = pareto_parallel(rate, fold, flags)
    np.testing.assert_array_equal(pareto_serial(rate, fold, flags), expected)
    out = flags.copy()
    tessaly.pareto_front(rate, fold, out, threads)
    np.testing.assert_array_equal(out, expected)
    assert out.sum() < flags.sum()


@pytest.mark.parametrize("threads", [1, 2, 0])
def test_arbitrary_flags(tessaly, rng, threads):
    """Flags not made from the rates, ties and NaNs: each form against its own replica."""
    rate = rng.integers(0, 5, (5, 40)).astype(np.float32) / 4
    fold = rng.integers(0, 5, (5, 40)).astype(np.float32)
    rate[0, 3] = np.nan
    fold[1, 7] = np.nan
    fold[2, 4:6] = np.inf
    flags = (rng.random((5, 40)) < 0.5).astype(np.uint8)
    flags[:2, [3, 7]] = 1
    replica = pareto_serial if threads == 1 else pareto_parallel
    out = flags.copy()
    tessaly.pareto_front(rate, fold, out, threads)
    np.testing.assert_array_equal(out, replica(rate, fold, flags))


@pytest.mark.parametrize("threads, kept", [(1, 1), (2, 0), (0, 0)])
def test_unflagged_better_gene(tessaly, threads, kept):
    """Gene 1 is better in both values but unflagged: only the serial form keeps gene 0."""
    rate, fold = np.float32([[0.5, 0.6]]), np.float32([[2, 3]])
    flags = np.array([[1, 0]], np.uint8)
    tessaly.pareto_front(rate, fold, flags, threads)
    np.testing.assert_array_equal(flags, [[kept, 0]])


@pytest.mark.parametrize("threads", [1, 4])
def test_ties_keep_the_highest_index_and_trade_offs_both(tessaly, threads):
    rate = np.float32([[0.5, 0.5, 0.2, 0.9]])
    fold = np.float32([[2.0, 2.0, 9.0, 1.0]])
    flags = np.array([[7, 1, 1, 1]], np.uint8)
    tessaly.pareto_front(rate, fold, flags, threads)
    np.testing.assert_array_equal(flags, [[0, 1, 1, 1]])


@pytest.mark.parametrize("threads", [1, 3])
def test_surviving_flag_keeps_its_byte(tessaly, threads):
    rate, fold = np.float32([[0.5, 0.9, 0.1]]), np.float32([[4, 1, 1]])
    flags = np.array([[7, 3, 9]], np.int8)
    tessaly.pareto_front(rate, fold, flags, threads)
    np.testing.assert_array_equal(flags, [[7, 3, 0]])


def test_only_the_first_block_is_touched(tessaly, rng):
    rate, fold, flags = marker_flags(tessaly, rng, 3, 10)
    wide = np.full((5, 14), 1, np.uint8)
    wide[:3, :10] = flags
    tessaly.pareto_front(rate, np.ascontiguousarray(np.pad(fold, ((0, 2), (0, 4)))), wide, 2)
    np.testing.assert_array_equal(wide[:3, :10], pareto_parallel(rate, fold, flags))
    assert (wide[3:] == 1).all() and (wide[:, 10:] == 1).all()


@pytest.mark.parametrize("which", [0, 1])
def test_read_only_rates_refused(tessaly, which):
    arrays = [np.ones((2, 3), np.float32), np.ones((2, 3), np.float32)]
    arrays[which].flags.writeable = False
    flags = np.ones((2, 3), np.uint8)
    with pytest.raises(ValueError, match="read-only"):
        tessaly.pareto_front(*arrays, flags, 1)
    assert flags.all()


@pytest.mark.parametrize("shape", [(0, 5), (4, 0)])
@pytest.mark.parametrize("threads", [1, 2])
def test_nothing_to_scan(tessaly, shape, threads):
    flags = np.ones(shape, np.uint8)
    tessaly.pareto_front(np.zeros(shape, np.float32), np.zeros(shape, np.float32), flags, threads)
    assert flags.all()


def test_pareto_equal_on_both_levels(both_levels, rng):
    rate, fold, flags = marker_flags(both_levels[0].tessaly, rng, 12, 200)
    outs = []
    for level in both_levels:
        for threads in (1, 3):
            out = flags.copy()
            level.tessaly.pareto_front(rate, fold, out, threads)
            outs.append(out)
    for out in outs[1:]:
        np.testing.assert_array_equal(out, outs[0])


# Values drawn from a few levels so that rates, fold changes or both tie often; -0 and +0,
# infinities and negative values exercise the order of the sort keys.
LEVELS = np.float32([-np.inf, -2.5, -1.0, -0.0, 0.0, 0.25, 0.5, 1.0, 3.0, np.inf])


def tie_table(rng, n_types, n_genes, nan_share, flag_share):
    rate = rng.choice(LEVELS, (n_types, n_genes))
    fold = rng.choice(LEVELS, (n_types, n_genes))
    for values in (rate, fold):
        values[rng.random(values.shape) < nan_share] = np.nan
    flags = (rng.random((n_types, n_genes)) < flag_share).astype(np.uint8) * rng.integers(1, 4, (n_types, n_genes),
                                                                                         dtype=np.uint8)
    return rate, fold, flags


@pytest.mark.parametrize("nan_share", [0.0, 0.05])
@pytest.mark.parametrize("flag_share", [0.2, 0.7, 1.0])
@pytest.mark.parametrize("threads", [1, 2, 3, 8, 0])
def test_many_ties_against_each_forms_scan(tessaly, rng, nan_share, flag_share, threads):
    """Tables of few distinct values: each form against a transcription of its own rule."""
    rate, fold, flags = tie_table(rng, 9, 120, nan_share, flag_share)
    replica = pareto_serial if threads == 1 else pareto_parallel
    out = flags.copy()
    tessaly.pareto_front(rate, fold, out, threads)
    np.testing.assert_array_equal(out, replica(rate, fold, flags))


@pytest.mark.parametrize("threads", [1, 2, 8])
# 503: genes left after the blocks of 4 and of 16; 2000: rows of more candidates than go to a
# comparison sort
@pytest.mark.parametrize("n_genes", [500, 503, 2000])
def test_wide_rows_of_spread_values(tessaly, rng, threads, n_genes):
    """Rates over many exponents and signs (every digit of the sort in use) with repeated
    values and NaNs in unflagged genes only, on rows longer than the tie tables."""
    n_types = 3
    rate = (rng.standard_normal((n_types, n_genes)) * 10.0 ** rng.integers(-8, 8, (n_types, n_genes))).astype(np.float32)
    fold = rng.standard_normal((n_types, n_genes)).astype(np.float32)
    copies = np.arange(1, n_genes, 7)  # genes equal to their left neighbour in both values
    rate[:, copies], fold[:, copies] = rate[:, copies - 1], fold[:, copies - 1]
    same_rate = np.arange(3, n_genes, 11)  # equal rate only
    rate[:, same_rate] = rate[:, same_rate - 1]
    flags = (rng.random((n_types, n_genes)) < 0.6).astype(np.uint8)
    unflagged_nan = np.arange(5, n_genes, 13)  # NaNs the serial form never reads
    flags[:, unflagged_nan] = 0
    rate[:, unflagged_nan[::2]] = np.nan
    fold[:, unflagged_nan[1::2]] = np.nan
    replica = pareto_serial if threads == 1 else pareto_parallel
    out = flags.copy()
    tessaly.pareto_front(rate, fold, out, threads)
    np.testing.assert_array_equal(out, replica(rate, fold, flags))
