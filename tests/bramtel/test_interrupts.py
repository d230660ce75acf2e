"""Ctrl-C ends a long k-means run on either route."""
import time

import numpy as np
import pytest

from tests.tarvel.interrupts import interrupt_during

from .calls import DEFAULTS, arrays


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("num_threads, is_mac", [(1, False), (4, False), (1, True)],
                         ids=["serial", "parallel", "parallel-one-thread"])
def test_ctrl_c_stops_the_iterations(bramtel, rng, num_threads, is_mac):
    X = rng.normal(size=(20000, 10)).astype(np.float32)
    args = arrays(X, 50)
    # A negative tolerance never converges: only the iteration limit (here 2^32 - 1) would end it.
    args.update(DEFAULTS, tolerance=-1.0, num_bramtel_iterations=2**32 - 1, num_threads=num_threads, is_mac=is_mac)
    durations = []

    def call():
        start = time.perf_counter()
        try:
            bramtel(**args)
        finally:
            durations.append(time.perf_counter() - start)

    interrupt_during(call, started=lambda: not np.isnan(args["min_distances"]).all())
    assert durations[-1] < 5
