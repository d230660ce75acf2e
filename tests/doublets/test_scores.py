"""compute_cxds bit for bit against a float32 replica of its summation order."""

import numpy as np
import pytest

from .conftest import THREADS, binary_rows
from .replicas import cxds


@pytest.mark.parametrize("index_type", [np.int32, np.int64])
def test_against_replica(doublets, rng, index_type):
    n_genes = 30
    indices, indptr = binary_rows(rng, 120, n_genes, 0.25, index_type)
    S = np.triu(-rng.exponential(3.0, (n_genes, n_genes)).astype(np.float32), 1)
    S[np.tril_indices(n_genes)] = np.nan  # never read
    expected = cxds(indices, indptr, S)
    for threads in THREADS:
        scores = np.full(121, 5.0, np.float32)
        doublets.compute_cxds(indices, indptr, S, scores, threads)
        np.testing.assert_array_equal(scores[:120].view(np.uint32), expected.view(np.uint32),
                                      err_msg=f"{threads} threads")
        assert scores[120] == 5.0


def test_rows_of_zero_one_and_three_genes(doublets):
    S = np.zeros((4, 6), np.float32)[:, :4]  # padded rows
    S[0, 1], S[0, 3], S[1, 3] = 1e8, 1.0, 3.0
    indices = np.array([2, 0, 1, 3], np.int32)
    indptr = np.array([0, 0, 1, 4], np.int32)
    scores = np.full(3, 9.0, np.float32)
    doublets.compute_cxds(indices, indptr, S, scores, 2)
    third = np.float32(np.float32(np.float32(0) - np.float32(1e8)) - np.float32(1.0)) - np.float32(3.0)
    np.testing.assert_array_equal(scores, np.float32([0, 0, third]))


def test_empty_matrix_writes_nothing(doublets):
    scores = np.full(2, 9.0, np.float32)
    doublets.compute_cxds(np.zeros(0, np.int64), np.zeros(1, np.int64), np.zeros((0, 0), np.float32), scores, 4)
    assert (scores == 9.0).all()


def test_scores_equal_on_both_levels(both_levels, rng):
    indices, indptr = binary_rows(rng, 400, 50, 0.3)
    S = np.triu(-rng.exponential(3.0, (50, 50)).astype(np.float32), 1)
    results = []
    for level in both_levels:
        scores = np.zeros(400, np.float32)
        level.doublets.compute_cxds(indices, indptr, S, scores, 3)
        results.append(scores)
    np.testing.assert_array_equal(*results)


def test_concurrent_calls_from_python_threads(doublets, rng):
    from concurrent.futures import ThreadPoolExecutor
    indices, indptr = binary_rows(rng, 300, 40, 0.3)
    S = np.triu(-rng.exponential(3.0, (40, 40)).astype(np.float32), 1)
    expected = cxds(indices, indptr, S)

    def score(threads):
        out = np.zeros(300, np.float32)
        doublets.compute_cxds(indices, indptr, S, out, threads)
        return out

    with ThreadPoolExecutor(4) as pool:
        for out in pool.map(score, [2, 3, 8, 0] * 3):
            np.testing.assert_array_equal(out, expected)
