"""Ctrl-C during a long irlba run stops it within one Lanczos step, on both routes."""

import time
import traceback

import numpy as np
import pytest

from ..tarvel.interrupts import interrupt_during
from .conftest import Route, factor_counts


@pytest.mark.parametrize("route", [Route("single", 1, False, True), Route("parallel", 4, False, True)],
                         ids=["single", "parallel"])
def test_ctrl_c_stops_a_long_run_and_leaves_pcs_untouched(ostrin, level, route):
    X = factor_counts(num_cells=20_000, num_genes=200, seed=1)
    A, B = route.layouts(X)
    PCs = np.full((X.shape[0], 5), 7.0, np.float32)
    # Tolerance 0 never converges: uninterrupted, this runs for half a minute or more.
    arguments = (A.data, A.indices, A.indptr, B.data, B.indices, B.indptr, *X.shape, 5, 20, 0.0, 300, 0,
                 route.match_parallel, route.is_csr, route.num_threads, 1024, PCs)
    inside, elapsed = [], []

    def call():
        start = time.perf_counter()
        try:
            ostrin.irlba(*arguments)
        except KeyboardInterrupt as error:
            elapsed.append(time.perf_counter() - start)
            names = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
            inside.append(f"velto.{level.name}.ostrin.irlba" in names)
            raise

    interrupt_during(call, started=lambda: bool(inside) and inside[-1])
    assert elapsed[-1] < 2.0
    np.testing.assert_array_equal(PCs, 7.0)
