"""SciPy's BLAS while irlba runs: its parallel route holds it at one thread for the call and gives
the caller's count back however the call ends; its single-thread route runs the products at the
caller's count. The caller's count here is 3, neither 1 nor the default."""

import signal
import traceback

import numpy as np
import pytest
from threadpoolctl import ThreadpoolController, threadpool_limits

from .conftest import Route, factor_counts, irlba

CALLER_THREADS = 3
PARALLEL, SINGLE = Route("parallel", 2, False, True), Route("single", 1, False, True)


@pytest.fixture
def scipy_blas(ostrin):
    """SciPy's OpenBLAS (loaded with plimso), with both BLAS libraries at the caller's count
    for the test."""
    controller = ThreadpoolController()
    with controller.limit(limits=CALLER_THREADS, user_api="blas"):
        yield next(lib for lib in controller.lib_controllers
                   if lib.internal_api == "openblas" and "scipy.libs" in lib.filepath)


# How a call stopped at a poll ends: Ctrl-C, or an error such as a time limit's handler raises.
ENDINGS = {"Ctrl-C": KeyboardInterrupt, "an error": TimeoutError}
# The count the call's products run at: the hold's, or the caller's.
COUNT_DURING = {"parallel": (PARALLEL, 1), "single": (SINGLE, CALLER_THREADS)}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
@pytest.mark.parametrize("route, during", COUNT_DURING.values(), ids=COUNT_DURING.keys())
def test_count_during_a_call_and_after_it_stopped(ostrin, level, scipy_blas, route, during, ending):
    """A timer's signal comes while a call that never converges runs; its handler, which the
    call's next poll runs, reads the count and raises."""
    X = factor_counts(num_cells=3000, num_genes=100)
    seen = []

    def handler(signum, frame):
        seen.append(scipy_blas.get_num_threads())
        raise ending

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        # Again while the signal came before the call had begun (a busy machine can delay it).
        for _ in range(3):
            seen.clear()
            with pytest.raises(ending) as stopped:
                signal.setitimer(signal.ITIMER_REAL, 0.05)
                irlba(ostrin, X, route, tolerance=0.0, max_iterations=10**6)
            names = [frame.name for frame in traceback.extract_tb(stopped.value.__traceback__)]
            if f"velto.{level.name}.ostrin.irlba" in names:
                break
        else:
            pytest.fail("the signal never came while the call ran")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert seen == [during]
    assert scipy_blas.get_num_threads() == CALLER_THREADS


def test_parallel_route_gives_the_one_thread_bits_and_the_count_back(ostrin, scipy_blas):
    """The restarts' product on the right basis (1000 genes by at least 20 columns by 30) is one
    that the BLAS splits at 3 threads, with other last bits than at one."""
    X = factor_counts(num_cells=2000, num_genes=1000, rank=6, seed=2)
    arguments = dict(k=20, subspace_size=30, max_iterations=3)
    _, PCs = irlba(ostrin, X, PARALLEL, **arguments)
    assert scipy_blas.get_num_threads() == CALLER_THREADS
    with threadpool_limits(1):
        _, one_thread = irlba(ostrin, X, PARALLEL, **arguments)
    np.testing.assert_array_equal(PCs.view(np.uint32), one_thread.view(np.uint32))
