"""compute_obs against a SciPy product, compute_S against scipy.stats.binom and log_ndtr."""

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.special import logsumexp, log_ndtr
from scipy.stats import binom

from .conftest import THREADS, binary_rows

SENTINEL = 0xDEADBEEF


def upper(n):
    return np.triu(np.ones((n, n), bool), 1)


def padded(n, dtype, fill):
    """An n x n view with padded rows, filled with `fill`."""
    return np.full((n, n + 3), fill, dtype)[:, :n]


def expected_obs(indices, indptr, n_genes):
    B = sp.csr_matrix((np.ones(len(indices)), indices, indptr), shape=(len(indptr) - 1, n_genes))
    both = (B.T @ B).toarray().astype(np.int64)
    dc = np.asarray(B.sum(axis=0)).ravel().astype(np.int64)
    return (dc[:, None] + dc[None, :] - 2 * both).astype(np.uint32), dc.astype(np.uint32)


@pytest.mark.parametrize("index_type", [np.int32, np.int64])
def test_compute_obs(doublets, rng, index_type):
    n_genes = 40
    indices, indptr = binary_rows(rng, 150, n_genes, 0.3, index_type)
    expected, dc = expected_obs(indices, indptr, n_genes)
    mask = upper(n_genes)
    for threads in THREADS:
        obs = padded(n_genes, np.uint32, SENTINEL)
        doublets.compute_obs(dc, indices, indptr, obs, threads)
        np.testing.assert_array_equal(obs[mask], expected[mask], err_msg=f"{threads} threads")
        assert (obs[~mask] == SENTINEL).all()


def test_compute_obs_single_gene_rows_and_tiny_sizes(doublets):
    """Rows of one gene add no pair; one cell or one gene takes the serial path."""
    indices, indptr = np.array([0, 2, 1, 0, 1, 2], np.int32), np.array([0, 1, 2, 3, 6], np.int32)
    expected, dc = expected_obs(indices, indptr, 3)
    for threads in (1, 4):
        obs = np.zeros((3, 3), np.uint32)
        doublets.compute_obs(dc, indices, indptr, obs, threads)
        np.testing.assert_array_equal(np.triu(obs, 1), np.triu(expected, 1))
    obs = np.zeros((1, 1), np.uint32)
    doublets.compute_obs(np.array([2], np.uint32), np.array([0, 0], np.int64), np.array([0, 1, 2], np.int64), obs, 8)
    assert obs[0, 0] == 0


def reference_S(obs, ps, n):
    """ln P(X >= o): the normal approximation where the kernel takes it, else the exact tail."""
    out = {}
    for i, j in zip(*np.nonzero(upper(len(ps)))):
        o = int(obs[i, j])
        if o == 0:
            out[i, j] = 0.0
            continue
        pi, pj = float(ps[i]), float(ps[j])
        p = (1 - pj) * pi + (1 - pi) * pj
        if n * p > 10 and (1 - p) * n > 10:
            out[i, j] = log_ndtr(-((o - 1 + 0.5) - n * p) / np.sqrt(n * p * (1 - p)))
        else:
            out[i, j] = logsumexp(binom.logpmf(np.arange(o, n + 1), n, p))
    return out


@pytest.mark.parametrize("n, rate_range", [
    (10000, (0.3, 0.7)),     # normal branch: series near 0, ln(erfc) and the large-argument form
    (1000, (0.002, 0.006)),  # exact branch with ln Gamma above 1000
    (200, (0.01, 0.03)),     # exact branch, ln Gamma between 13 and 1000
    (12, (0.2, 0.8)),        # exact branch, small n
])
def test_compute_S_against_scipy(doublets, rng, n, rate_range):
    n_genes = 12
    ps = rng.uniform(*rate_range, n_genes).astype(np.float32)
    mean = n * 2 * ps.mean() * (1 - ps.mean())
    spread = 12 * np.sqrt(max(mean, 1.0))
    obs = np.clip(rng.normal(mean, spread, (n_genes, n_genes)), 0, n).astype(np.uint32)
    # o = 0, o = n, and o at the pair's own mean (the series branch of ln erfc).
    p03 = (1 - float(ps[3])) * float(ps[0]) + (1 - float(ps[0])) * float(ps[3])
    obs[0, 1:4] = [0, n, max(1, round(n * p03))]
    reference = reference_S(obs, ps, n)
    results = []
    for threads in THREADS:
        S = padded(n_genes, np.float32, 99.0)
        doublets.compute_S(obs, ps, n, S, threads)
        results.append(S.copy())
        mask = upper(n_genes)
        assert (S[~mask] == 99.0).all()
    for S in results[1:]:
        np.testing.assert_array_equal(S, results[0])
    S = results[0]
    for (i, j), value in reference.items():
        if obs[i, j] == 0:
            assert S[i, j] == 0.0
        else:
            # Tails near 1 come as ln(erfc(z)) + ln(1/2) with erfc(z) near 2: their last bits
            # are absolute, not relative.
            np.testing.assert_allclose(S[i, j], value, rtol=1e-5, atol=1e-12, err_msg=f"pair {i},{j} o={obs[i, j]}")


def test_compute_S_by_hand(doublets):
    """Two genes of rate 0.5 over 20 cells: p = 0.5, n*p = 10 takes the exact branch;
    o = n gives ln(p^n)."""
    ps = np.float32([0.5, 0.5])
    for o, expected in [(20, 20 * np.log(0.5)), (1, np.log1p(-0.5**20)), (10, binom.logsf(9, 20, 0.5))]:
        S = np.zeros((2, 2), np.float32)
        doublets.compute_S(np.array([[0, o], [0, 0]], np.uint32), ps, 20, S, 1)
        np.testing.assert_allclose(S[0, 1], expected, rtol=1e-6)


def test_compute_S_uses_the_low_32_bits_of_num_cells(doublets):
    ps = np.float32([0.4, 0.3])
    obs = np.array([[0, 5], [0, 0]], np.uint32)
    low, high = np.zeros((2, 2), np.float32), np.zeros((2, 2), np.float32)
    doublets.compute_S(obs, ps, 12, low, 1)
    doublets.compute_S(obs, ps, 12 + 2**32, high, 1)
    assert low[0, 1] == high[0, 1] != 0


def test_coexpression_equal_on_both_levels(both_levels, rng):
    indices, indptr = binary_rows(rng, 500, 60, 0.3)
    _, dc = expected_obs(indices, indptr, 60)
    ps = (dc / 500).astype(np.float32)
    results = []
    for level in both_levels:
        obs, S = np.zeros((60, 60), np.uint32), np.zeros((60, 60), np.float32)
        level.doublets.compute_obs(dc, indices, indptr, obs, 3)
        level.doublets.compute_S(obs, ps, 500, S, 3)
        results.append((obs, S))
    for a, b in zip(*results):
        np.testing.assert_array_equal(a, b)
