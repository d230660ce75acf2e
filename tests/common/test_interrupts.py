"""Ctrl-C ends every long call promptly, on every thread of its team: a signal at a fifth of
the call's full run raises one KeyboardInterrupt before half of the run has passed, and the
same call then completes with the uninterrupted result."""
import os

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from conftest import HAS_V4, Level, _installed
from .long_calls import CALLS, full_run, interrupt_after

# Timing: the sanitizer's slow-down and address-space caps distort the runs.
pytestmark = pytest.mark.no_sanitizer

SHORTEST = 0.5  # seconds a calibrated full run takes at least


@pytest.fixture(scope="module")
def v():
    """One level (the highest built): the two run the same polls."""
    return Level("x86_64_v4" if HAS_V4 and _installed("x86_64_v4") else "x86_64_v2")


def calibrated(v, call, threads):
    """fresh(), the full run and its outputs at the first scale from the base up whose run takes
    at least SHORTEST seconds here and now; None when the largest scale the memory allows
    stays shorter."""
    scale = call.base
    for _ in range(4):
        fresh = call.build(v, threads, scale)
        full, outputs = full_run(fresh)
        if full >= SHORTEST or scale >= call.most:
            break
        scale = min(call.most, scale * max(2.0, 1.5 * SHORTEST / full))
    return (fresh, full, outputs) if full >= SHORTEST else None


def assert_same(outputs, expected, deterministic):
    assert outputs.keys() == expected.keys()
    for name, value in expected.items():
        if deterministic:
            np.testing.assert_array_equal(outputs[name], value, err_msg=name)
        else:
            assert np.shape(outputs[name]) == np.shape(value) and np.isfinite(outputs[name]).all(), name


TESTED = [call for call in CALLS if call.polls and not call.bench_only]


@pytest.mark.parametrize("threads", sorted({2, os.cpu_count() or 2}))
@pytest.mark.parametrize("call", TESTED, ids=[call.name for call in TESTED])
def test_ctrl_c_stops_the_whole_team(v, call, threads, default_sigint):
    with threadpool_limits(1):
        found = calibrated(v, call, threads)
        if found is None:
            pytest.skip(f"no workload of {SHORTEST} s within the memory cap at {threads} threads")
        fresh, full, expected = found
        # One retry, the full run measured again: a busy machine can stall any single run.
        for attempt in range(2):
            outcome = interrupt_after(fresh(), 0.2 * full)
            if outcome.at < 0.5 * full or attempt == 1:
                break
            full, expected = full_run(fresh)
        assert outcome.count == 1, f"{outcome.count} KeyboardInterrupts for one signal"
        assert outcome.by_call, "the KeyboardInterrupt came only after the call had returned"
        assert outcome.at < 0.5 * full, f"stopped after {outcome.at:.2f} s of a {full:.2f} s run"
        # The interpreter and the module are fit for another call, which completes as before.
        assert_same(fresh()(), expected, call.deterministic)
