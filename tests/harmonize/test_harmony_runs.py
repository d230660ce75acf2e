"""What a run depends on: the same bits for every thread count and both levels, a new R for
another chunk size or seed; a Ctrl-C stops a run that would not end; calls from several Python
threads at once."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from threadpoolctl import threadpool_info, threadpool_limits

from ..tarvel.interrupts import interrupt_during
from .embedding import Embedding, run

FORMS = ("harmony", "harmony_original")


# Few blocks and rounds: every region waits for its whole team, which a loaded machine makes slow.
# Many batches and clusters make the correction's per-chunk sums large enough that fewer
# threads than the team form them.
@pytest.mark.parametrize("block_proportion", (0.25, 1.0))
@pytest.mark.parametrize("shape", ("small", "many batches and clusters"))
def test_same_bits_for_every_thread_count(level, embedding, block_proportion, shape):
    shape_arguments = {}
    if shape != "small":
        embedding, shape_arguments = Embedding(num_cells=10000, num_clusters=600, num_batches=128), dict(chunk_size=256)
    with threadpool_limits(1):
        results = [run(level.harmonize, "harmony", embedding.arguments(num_threads=t, max_clustering_iterations=2,
                                                                      block_proportion=block_proportion,
                                                                      **shape_arguments))
                   for t in (1, 2, 3, 8)]
    for result in results[1:]:
        for a, b in zip(result, results[0]):
            np.testing.assert_array_equal(a, b)


def blas_runs_512_bit_kernels():
    """Whether the BLAS runs the 512-bit kernels whose sums the wider level's products give."""
    return any(pool.get("architecture") in ("SkylakeX", "Cooperlake", "SapphireRapids") for pool in threadpool_info()
               if pool["user_api"] == "blas")


@pytest.mark.parametrize("form", FORMS)
def test_same_bits_at_both_levels_and_on_every_run(both_levels, embedding, form):
    with threadpool_limits(1):
        results = [run(level.harmonize, form, embedding.arguments()) for level in both_levels for _ in range(2)]
    # The parallel form's products are the BLAS's on the narrower level; with another BLAS
    # kernel (a CPU without AVX-512, where the wider level runs emulated) the levels differ,
    # and test_product_kernel.py checks the wider level's products instead.
    across_levels = form == "harmony_original" or blas_runs_512_bit_kernels()
    for result, first in zip(results[1:], [0, 0, 0] if across_levels else [0, 2, 2]):
        for a, b in zip(result, results[first]):
            np.testing.assert_array_equal(a, b)
    if not across_levels:
        pytest.skip("each level gives the same bits on every run; across levels the BLAS runs another kernel here")


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("change", (dict(chunk_size=50), dict(seed=12), dict(block_proportion=0.3)))
def test_chunk_size_seed_and_blocks_change_the_result(level, embedding, form, change):
    if form == "harmony_original" and "chunk_size" in change:
        pytest.skip("the serial form sums in cell order whatever the chunk size")
    _, _, R = run(level.harmonize, form, embedding.arguments())
    _, _, changed = run(level.harmonize, form, embedding.arguments(**change))
    assert not np.array_equal(R, changed) and np.isfinite(changed).all()


def test_serial_form_ignores_chunk_size(level, embedding):
    results = [run(level.harmonize, "harmony_original", embedding.arguments(chunk_size=c)) for c in (1, 32, 10**6)]
    for result in results[1:]:
        for a, b in zip(result, results[0]):
            np.testing.assert_array_equal(a, b)


def test_block_proportion_above_one_is_one_block(level, embedding):
    for form in FORMS:
        one = run(level.harmonize, form, embedding.arguments(block_proportion=1.0))
        for huge in (7.0, 1e30, float("inf")):
            for a, b in zip(run(level.harmonize, form, embedding.arguments(block_proportion=huge)), one):
                np.testing.assert_array_equal(a, b)


def test_calls_from_python_threads(level, embedding):
    with threadpool_limits(1):
        expected = run(level.harmonize, "harmony", embedding.arguments(num_threads=1))
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda t: run(level.harmonize, "harmony", embedding.arguments(num_threads=t)),
                                    [1, 2, 3, 2]))
    for result in results:
        for a, b in zip(result, expected):
            np.testing.assert_array_equal(a, b)


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("form", FORMS)
def test_ctrl_c_stops_an_endless_run(level, form):
    data = Embedding(num_cells=3000, num_PCs=10, num_clusters=8)
    arguments = data.arguments(max_iterations=2147483647, tolerance=-1e30, num_threads=2)
    interrupt_during(lambda: run(level.harmonize, form, arguments), started=lambda: (arguments["R"] != -7).any())
