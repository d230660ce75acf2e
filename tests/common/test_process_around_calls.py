"""What the rest of the process does cannot crash a call or change its bits: a subinterpreter
made elsewhere in the program (once one exists, the interpreter's own test of lock ownership
answers yes on every thread, workers included), or an OpenMP default far above the team cap.

Each case runs in a child process of its own: interpreters and OpenMP settings are
process-wide."""

import json
import os
import subprocess
import sys

import pytest

from conftest import CLEAN_ENV
from .test_watched_signals import ROOT, level_name  # noqa: F401 (a fixture)

# Timing: how soon a Ctrl-C stops a call means little under the sanitizer's slow-down.
pytestmark = pytest.mark.no_sanitizer

PRELUDE = r"""
import hashlib, importlib, json, os, sys
sys.path.insert(0, {root!r})
import numpy as np
from threadpoolctl import threadpool_limits

class Modules:
    def __getattr__(self, module):
        return importlib.import_module("velto.{level}." + module)

def digest(value):
    '''The bytes of a call's outputs (arrays, numbers, tuples of them) as one hash.'''
    h = hashlib.sha256()
    def add(v):
        if isinstance(v, dict):
            for key in sorted(v):
                add(key); add(v[key])
        elif isinstance(v, (tuple, list)):
            for item in v:
                add(item)
        elif isinstance(v, np.ndarray):
            h.update(str((v.dtype, v.shape)).encode()); h.update(np.ascontiguousarray(v).tobytes())
        else:
            h.update(repr(v).encode())
    add(value)
    return h.hexdigest()
"""

INTERPRETERS = PRELUDE + r"""
from tests.common.long_calls import CALLS, full_run, interrupt_after
import _interpreters
if {case!r} != "none":
    other = _interpreters.create()
    if {case!r} == "made and destroyed":
        _interpreters.destroy(other)

v = Modules()
report = dict(bits={{}}, interrupts={{}})
with threadpool_limits(1):
    for call in CALLS:
        for threads in (1, 3):
            outputs = call.build(v, threads, call.base / 4)()()
            report["bits"][f"{{call.name}} {{threads}}"] = digest(outputs) if call.deterministic else \
                digest({{key: np.shape(value) for key, value in outputs.items()}})
    for call in CALLS:
        if not call.polls or call.bench_only:
            continue
        fresh = call.build(v, 3, call.base)
        full, _ = full_run(fresh)
        outcome = interrupt_after(fresh(), 0.2 * full)
        report["interrupts"][call.name] = dict(by_call=outcome.by_call, count=outcome.count,
                                               before_the_end=outcome.at < full)

# A failure found by a worker inside the region: every community too small, and no neighbours
# to move its cells by.
from tests.common.long_calls import random_graph
data, indices, indptr = random_graph(3000, 10)
n = len(indptr) - 1
try:
    v.carvish.carvish_multiresolution(data, indices, indptr, None, np.zeros((3, n), np.uint32),
                                      np.zeros(3, np.uint32), np.array([1.0, 0.8, 0.6], np.float32), n + 1, 0, 3)
    report["worker_error"] = None
except Exception as error:
    report["worker_error"] = f"{{type(error).__name__}}: {{error}}"
print(json.dumps(report))
"""


def run_child(script, env):
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    assert done.stderr == ""
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def without_another_interpreter(level_name):
    return run_child(INTERPRETERS.format(root=ROOT, level=level_name, case="none"), CLEAN_ENV)


@pytest.mark.parametrize("case", ["made and destroyed", "kept alive"])
def test_calls_after_a_subinterpreter(level_name, without_another_interpreter, case):
    report = run_child(INTERPRETERS.format(root=ROOT, level=level_name, case=case), CLEAN_ENV)
    assert report["bits"] == without_another_interpreter["bits"]
    for name, outcome in report["interrupts"].items():
        assert outcome == dict(by_call=True, count=1, before_the_end=True), name
    assert report["worker_error"] == "TypeError: 'NoneType' is not iterable"


# Functions that read 0 threads as all the runtime offers, with one small valid call each (the
# sweep's rows): with OMP_NUM_THREADS far above the team cap, 0 and that count explicitly ask
# for the same team, so they give the same bits.
ZERO_IS_ALL = [("plimso", "concatenate_dense"), ("plimso", "csr_hstack"), ("plimso", "parallel_subset_2d_ruvo"),
               ("tarvel", "cast"), ("tessaly", "get_detection_rate_and_fold_change"), ("tessaly", "pareto_front"),
               ("doublets", "call_doublets"), ("embed", "umap_fuzzy_weights"), ("harmonize", "normalize_rows")]
HUGE = 100000

ZERO_THREADS = PRELUDE + r"""
rows = {{}}
for module, function in {functions!r}:
    row = next(r for r in importlib.import_module(f"tests.sweep.rows_{{module}}").ROWS if r.function == function)
    bits = []
    for num_threads in (0, {huge}):
        arguments = dict(row.call(), num_threads=num_threads)
        result = getattr(getattr(Modules(), module), function)(**arguments)
        del arguments["num_threads"]
        bits.append(digest((result, arguments)))
    rows[f"{{module}}.{{function}}"] = bits
print(json.dumps(rows))
"""


def test_zero_threads_under_a_huge_openmp_default(level_name):
    rows = run_child(ZERO_THREADS.format(root=ROOT, level=level_name, functions=ZERO_IS_ALL, huge=HUGE),
                     dict(CLEAN_ENV, OMP_NUM_THREADS=str(HUGE)))
    for name, (zero, explicit) in rows.items():
        assert zero == explicit, name
