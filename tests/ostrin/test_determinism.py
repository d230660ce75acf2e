"""The parallel route gives the same bits for every thread count, for either is_csr and on both
levels (given BLAS and LAPACK at one thread of their own); the single route stays close."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from .conftest import Route, factor_counts, irlba

THREADS = (1, 2, 3, 8)


@pytest.fixture(scope="module")
def larger():
    # Large enough that every kernel of the parallel route splits its work among threads.
    return factor_counts(num_cells=12_000, num_genes=120, rank=6, seed=5)


def parallel_run(ostrin, X, num_threads, is_csr=True, chunk_size=256, max_iterations=200):
    route = Route("parallel", num_threads, True, is_csr)
    with threadpool_limits(1):
        return irlba(ostrin, X, route, k=5, subspace_size=14, chunk_size=chunk_size, max_iterations=max_iterations)


def bits(PCs):
    return PCs.view(np.uint32)


def test_parallel_route_same_bits_for_every_thread_count(ostrin, larger):
    # Three iterations hold two restarts (restart products and sgesdd included) and keep the
    # many small regions few on a loaded machine.
    converged, reference = parallel_run(ostrin, larger, 1, max_iterations=3)
    for num_threads in THREADS[1:]:
        for is_csr in (True, False):
            result, PCs = parallel_run(ostrin, larger, num_threads, is_csr, max_iterations=3)
            assert result is converged
            np.testing.assert_array_equal(bits(PCs), bits(reference))


def test_parallel_route_same_bits_on_both_levels(both_levels, larger):
    v2, v4 = (parallel_run(level.ostrin, larger, 3, max_iterations=3)[1] for level in both_levels)
    np.testing.assert_array_equal(bits(v2), bits(v4))


def test_block_size_changes_only_the_last_bits(ostrin, larger):
    _, small_blocks = parallel_run(ostrin, larger, 3, chunk_size=7)
    _, one_block = parallel_run(ostrin, larger, 3, chunk_size=10**9)
    _, reference = parallel_run(ostrin, larger, 3)
    np.testing.assert_allclose(np.abs(small_blocks), np.abs(reference), atol=1e-3)
    np.testing.assert_allclose(np.abs(one_block), np.abs(reference), atol=1e-3)


@pytest.mark.parametrize("is_csr", [True, False])
def test_single_route_close_to_the_parallel_route(ostrin, larger, is_csr):
    _, parallel = parallel_run(ostrin, larger, 2)
    with threadpool_limits(1):
        converged, single = irlba(ostrin, larger, Route("single", 1, False, is_csr), k=5, subspace_size=14,
                                  chunk_size=256)
    assert converged is True
    # Signs follow the start vector and sgesdd; compare each column up to its sign.
    signs = np.sign(np.sum(single * parallel, axis=0))
    scale = np.linalg.norm(parallel, axis=0)
    np.testing.assert_allclose(np.linalg.norm(single, axis=0), scale, rtol=1e-4)
    np.testing.assert_allclose(single * signs / scale, parallel / scale, atol=1e-4)


def test_calls_from_several_python_threads(ostrin, larger):
    _, reference = parallel_run(ostrin, larger, 2, max_iterations=3)
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda _: parallel_run(ostrin, larger, 2, max_iterations=3)[1], range(3)))
    for PCs in results:
        np.testing.assert_array_equal(bits(PCs), bits(reference))
