"""Hand-worked cases: samples whose factor is 1, empty windows, and the dropped cutoff."""
import numpy as np
import pytest

from .tmm_oracle import effective_library_sizes


def calc(dorvane, X, library_size, ref_sample=0, logratio_trim=0.3, sum_trim=0.05,
         A_cutoff=-1e10, num_threads=2):
    out = np.full(len(X), -1.0, np.float32)
    dorvane.calc_dorvane(X, logratio_trim, sum_trim, A_cutoff, ref_sample, out, library_size,
                         num_threads)
    return out


def test_single_sample_keeps_its_library_size(dorvane):
    X = np.array([[3, 0, 9]], np.int64)
    out = calc(dorvane, X, np.array([2**40 + 1], np.uint64))
    assert out[0] == np.float32(2**40 + 1)


@pytest.mark.parametrize("X", [
    np.array([[5, 6, 7], [15, 18, 21]], np.int32),  # proportional samples: log ratios ~0
    np.array([[5, 0, 7], [0, 6, 0]], np.int32),   # no gene counted in both samples
])
def test_factor_one_leaves_library_sizes(dorvane, X):
    L = np.array([1000.0, 3000.0], np.float32)
    np.testing.assert_array_equal(calc(dorvane, X, L, A_cutoff=-1e10), L)


# Library size 1024 makes every logarithm exact: both genes have A = -8 and M = 0 and 2.
GENES = np.array([[4, 2], [4, 8]], np.int32)
LIBRARY = np.array([1024, 1024], np.int64)


@pytest.mark.parametrize("A_cutoff, logratio_trim, factor_one", [
    (-8.0, 0.0, True),    # A equal to the cutoff is dropped
    (-8.5, 0.5, True),    # two kept genes trimmed by half: empty window
    (-8.5, 0.0, False),
])
def test_exact_genes(dorvane, A_cutoff, logratio_trim, factor_one):
    out = calc(dorvane, GENES, LIBRARY, 0, logratio_trim, 0.0, A_cutoff)
    if factor_one:
        np.testing.assert_array_equal(out, [1024, 1024])
    else:
        expected = effective_library_sizes(GENES, LIBRARY, 0, logratio_trim, 0.0, A_cutoff)
        np.testing.assert_allclose(out, expected, rtol=1e-6)
        assert out[1] > out[0]


def test_every_gene_below_the_cutoff(dorvane, rng):
    X = rng.poisson(20, size=(5, 50)).astype(np.uint32)
    L = X.sum(axis=1).astype(np.int64)
    np.testing.assert_array_equal(calc(dorvane, X, L, A_cutoff=0.0), L.astype(np.float32))


@pytest.mark.parametrize("logratio_trim, sum_trim", [(-0.1, 0.05), (0.3, 1.5), (0.5, 0.0)])
def test_trims_outside_the_range_leave_an_empty_window(dorvane, rng, logratio_trim, sum_trim):
    # Bounds truncated into unsigned 32 bits: a negative product wraps to a huge lower bound,
    # one above n makes n - low wrap; either window then holds no rank.
    X = rng.poisson(50, size=(6, 40)).astype(np.int64)
    L = X.sum(axis=1)
    out = calc(dorvane, X, L, logratio_trim=logratio_trim, sum_trim=sum_trim)
    np.testing.assert_array_equal(out, L.astype(np.float32))
