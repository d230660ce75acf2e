"""call_doublets against NumPy: median > score in threshold mode, the top-k set in fraction
mode, with and without a map to full-dataset rows."""

import numpy as np
import pytest

from .conftest import THREADS

N_LARGE = 12_000  # above 10^4 cells, so the loops fork


def call(doublets, scores, median=0.0, batch=None, fraction=-1.0, threads=1, rows=None, copy=True):
    n = len(scores)
    rows = rows or n
    doublet_indices = np.full(n, 7, np.uint32)
    singlets = np.full(rows, 5, np.uint8)
    doublet_scores = np.full(rows, -9.0, np.float32) if copy else np.zeros(0, np.float32)
    doublets.call_doublets(scores, median, batch, doublet_indices, singlets, doublet_scores, fraction, threads)
    return doublet_indices, singlets, doublet_scores


@pytest.mark.parametrize("threads", THREADS)
def test_threshold_mode(doublets, rng, threads):
    scores = rng.normal(0, 1, N_LARGE).astype(np.float32)
    median = float(np.float32(0.1))
    scores[:3] = [median, np.nextafter(np.float32(median), np.float32(-1)), np.nan]
    indices, singlets, doublet_scores = call(doublets, scores, median, threads=threads)
    np.testing.assert_array_equal(singlets, (np.float32(median) > scores).astype(np.uint8))
    assert list(singlets[:3]) == [0, 1, 0]  # equal to the median or NaN: a doublet
    assert (indices == 7).all() and (doublet_scores == -9.0).all()  # untouched without a map


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("copy", [True, False])
def test_threshold_mode_with_a_map(doublets, rng, threads, copy):
    scores = rng.normal(0, 1, N_LARGE).astype(np.float32)
    batch = rng.permutation(N_LARGE + 500)[:N_LARGE].astype(np.uint32)
    _, singlets, doublet_scores = call(doublets, scores, 0.0, batch, threads=threads, rows=N_LARGE + 500, copy=copy)
    expected = np.full(N_LARGE + 500, 5, np.uint8)
    expected[batch] = 0.0 > scores
    np.testing.assert_array_equal(singlets, expected)
    if copy:
        want = np.full(N_LARGE + 500, -9.0, np.float32)
        want[batch] = scores
        np.testing.assert_array_equal(doublet_scores, want)


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("mapped", [False, True])
def test_fraction_mode(doublets, rng, threads, mapped):
    scores = rng.permutation(N_LARGE).astype(np.float32)  # distinct
    scores[5] = np.nan
    fraction = 0.2
    num_doublets = int(np.float32(N_LARGE) * np.float32(fraction))
    batch = rng.permutation(N_LARGE).astype(np.uint32) if mapped else None
    indices, singlets, doublet_scores = call(doublets, scores, 1e9, batch, fraction, threads)
    assert sorted(indices) == list(range(N_LARGE))
    # NaN ranks first, then the highest numbers: argsort of the scores with NaN as +inf.
    top = np.argsort(-np.where(np.isnan(scores), np.inf, scores), kind="stable")[:num_doublets]
    assert set(indices[:num_doublets]) == set(top)
    local = np.ones(N_LARGE, np.uint8)
    local[top] = 0
    rows = batch if mapped else np.arange(N_LARGE)
    np.testing.assert_array_equal(singlets[rows], local)
    if mapped:
        np.testing.assert_array_equal(doublet_scores[batch], scores)
    else:
        assert (doublet_scores == -9.0).all()


@pytest.mark.parametrize("n, fraction, expected", [(100, 0.29, 29), (3, 0.5, 1), (10, 0.0, 0), (10, 1.0, 10)])
def test_fraction_rounding_in_single_precision(doublets, rng, n, fraction, expected):
    scores = rng.random(n).astype(np.float32)
    indices, singlets, _ = call(doublets, scores, fraction=fraction)
    assert int((singlets == 0).sum()) == expected
    assert sorted(indices) == list(range(n))
    if expected == n:
        np.testing.assert_array_equal(indices, np.arange(n))  # identity order stays


def test_fraction_equals_threshold_at_the_kth_score(doublets, rng):
    scores = rng.permutation(1000).astype(np.float32)
    _, by_fraction, _ = call(doublets, scores, fraction=0.1)
    kth = np.sort(scores)[::-1][99]
    _, by_threshold, _ = call(doublets, scores, median=float(kth))
    np.testing.assert_array_equal(by_fraction, by_threshold)


@pytest.mark.parametrize("fraction", [-1.0, 0.5])
def test_no_cells(doublets, fraction):
    singlets = np.full(3, 5, np.uint8)
    doublet_scores = np.full(3, 2.0, np.float32)
    doublets.call_doublets(np.zeros(0, np.float32), 0.0, np.zeros(0, np.uint32), np.zeros(0, np.uint32), singlets,
                           doublet_scores, fraction, 4)
    assert (singlets == 5).all() and (doublet_scores == 2.0).all()


def test_calls_equal_on_both_levels(both_levels, rng):
    scores = rng.normal(0, 1, N_LARGE).astype(np.float32)
    batch = rng.permutation(N_LARGE).astype(np.uint32)
    results = [call(level.doublets, scores, 0.0, batch, 0.1, 4) for level in both_levels]
    for a, b in zip(*results):
        np.testing.assert_array_equal(a, b)


def test_fraction_one_above_two_to_the_24_cells_selects_every_cell(doublets):
    """float32(2^24 + 3) * 1.0 rounds to 2^24 + 4: clamped to the cells, every cell is a
    doublet and doublet_indices stays the identity."""
    n = 2**24 + 3
    indices, singlets, _ = call(doublets, np.zeros(n, np.float32), fraction=1.0, copy=False)
    assert not singlets.any()
    np.testing.assert_array_equal(indices, np.arange(n, dtype=np.uint32))
