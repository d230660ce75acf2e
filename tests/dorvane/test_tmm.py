"""Effective library sizes against a float64 transcription of trimmed mean of M-values."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from .tmm_oracle import LIBRARY_TYPES, X_TYPES, effective_library_sizes, pseudobulk

NUM_SAMPLES, NUM_GENES = 12, 400
TRIMS = dict(logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10)


def calc(dorvane, X, library_size, ref_sample, num_threads, logratio_trim=0.3, sum_trim=0.05,
         A_cutoff=-1e10):
    out = np.full(len(X), -1.0, np.float32)
    assert dorvane.calc_dorvane(X, logratio_trim, sum_trim, A_cutoff, ref_sample, out,
                                library_size, num_threads) is None
    return out


def library_sizes(X, library_type):
    return X.astype(np.float64).sum(axis=1).astype(library_type)


@pytest.mark.parametrize("x_type", X_TYPES)
@pytest.mark.parametrize("library_type", LIBRARY_TYPES)
def test_matches_float64_reference(dorvane, rng, x_type, library_type):
    X = pseudobulk(rng, NUM_SAMPLES, NUM_GENES, x_type)
    L = library_sizes(X, library_type)
    out = calc(dorvane, X, L, 3, 1)
    np.testing.assert_allclose(out, effective_library_sizes(X, L, 3, **TRIMS), rtol=1e-5)
    # the scaled factors have geometric mean 1
    assert abs(np.mean(np.log(out / L.astype(np.float64)))) < 1e-5
    for num_threads in [0, 2, 7, 64]:
        np.testing.assert_array_equal(calc(dorvane, X, L, 3, num_threads), out)


@pytest.mark.parametrize("logratio_trim, sum_trim, A_cutoff", [
    (0.0, 0.0, -1e10), (0.1, 0.2, -12.0), (0.45, 0.45, -1e10)])
def test_trims_and_cutoff(dorvane, rng, logratio_trim, sum_trim, A_cutoff):
    X = pseudobulk(rng, NUM_SAMPLES, NUM_GENES, np.float64)
    L = library_sizes(X, np.float64)
    out = calc(dorvane, X, L, 0, 3, logratio_trim, sum_trim, A_cutoff)
    expected = effective_library_sizes(X, L, 0, logratio_trim, sum_trim, A_cutoff)
    np.testing.assert_allclose(out, expected, rtol=1e-5)


@pytest.mark.parametrize("x_type", [np.float32, np.float64])
def test_nan_counts_are_skipped_like_zeros(dorvane, rng, x_type):
    X = pseudobulk(rng, NUM_SAMPLES, NUM_GENES, x_type)
    L = library_sizes(X, np.float64)
    X[rng.random(X.shape) < 0.05] = np.nan
    out = calc(dorvane, X, L, 1, 4)
    np.testing.assert_allclose(out, effective_library_sizes(X, L, 1, **TRIMS), rtol=1e-5)


def test_tied_ranks_share_their_mean(dorvane, rng):
    # A constant reference row makes M and A functions of the sample's count alone, so the
    # many tied small counts tie exactly in single and in double precision.
    X = rng.poisson(3.0, size=(6, 300)).astype(np.int32)
    X[0] = 4
    L = np.full(6, 1000, np.int64)
    out = calc(dorvane, X, L, 0, 2)
    np.testing.assert_allclose(out, effective_library_sizes(X, L, 0, **TRIMS), rtol=1e-5)


def test_levels_agree(both_levels, rng):
    X = pseudobulk(rng, NUM_SAMPLES, NUM_GENES, np.float32)
    L = library_sizes(X, np.float32)
    v2, v4 = (calc(level.dorvane, X, L, 2, 3) for level in both_levels)
    np.testing.assert_array_equal(v2, v4)


def test_nan_log_ratios_stay_inside_the_sort(dorvane, rng):
    # Infinite counts in both samples give NaN log ratios with an infinite expression: kept
    # genes whose keys have no order. The call must still rank within its n entries.
    X = pseudobulk(rng, NUM_SAMPLES, NUM_GENES, np.float64)
    L = library_sizes(X, np.float64)
    X[:, :40] = np.inf
    out = calc(dorvane, X, L, 0, 1)
    assert np.isfinite(out).all()
    for num_threads in [2, 7]:
        np.testing.assert_array_equal(calc(dorvane, X, L, 0, num_threads), out)


def test_concurrent_calls(dorvane, rng):
    X = pseudobulk(rng, NUM_SAMPLES, NUM_GENES, np.int64)
    L = library_sizes(X, np.int64)
    expected = calc(dorvane, X, L, 0, 1)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: calc(dorvane, X, L, 0, 3), range(8)))
    for out in results:
        np.testing.assert_array_equal(out, expected)
