"""Ctrl-C stops both entries within one test interval, with exactly one KeyboardInterrupt."""
import os
import signal
import subprocess
import time

import numpy as np
import pytest

from .graphs import random_graph

pytestmark = pytest.mark.no_sanitizer  # timing: the runs must outlast the signal's delay
DELAY = 0.15


@pytest.fixture(scope="module")
def graph():
    return random_graph(200_000, 10)


def calls(carvish, graph):
    data, indices, indptr = graph
    n = len(indptr) - 1
    labels = np.zeros(n, np.uint32)
    rows = np.zeros((2, n), np.uint32)
    counts = np.zeros(2, np.uint32)
    resolutions = np.array([1.0, 0.8], np.float32)
    return {
        "carvish": lambda: carvish.carvish(data, indices, indptr, None, labels, 1.0, 1, 0, False),
        "carvish_multiresolution": lambda: carvish.carvish_multiresolution(
            data, indices, indptr, None, rows, counts, resolutions, 1, 0, 2),
    }


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


@pytest.mark.parametrize("function", ["carvish", "carvish_multiresolution"])
def test_one_ctrl_c_one_keyboard_interrupt(level, graph, function):
    call = calls(level.carvish, graph)[function]
    uninterrupted = timed(call)
    if uninterrupted < 3 * DELAY:
        pytest.skip(f"the run took only {uninterrupted:.2f} s")
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    wakeup = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(wakeup)
    sender = subprocess.Popen(["sh", "-c", f"sleep {DELAY}; kill -INT {os.getpid()}"])
    start = time.perf_counter()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        stopped_after = time.perf_counter() - start
        time.sleep(DELAY)  # a second KeyboardInterrupt for the same Ctrl-C would land here
    finally:
        sender.wait()
    assert stopped_after < DELAY + (uninterrupted - DELAY) / 2
    assert signal.set_wakeup_fd(wakeup) == wakeup
