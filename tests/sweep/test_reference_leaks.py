"""No reference or memory leaks: every function of the sweep's rows is called a few thousand
times on its valid call and on one malformed call that raises; the reference counts of its
arguments and the interpreter's block count stay where they were, within a small margin."""

import importlib
import sys

import pytest

from ..conftest import level_params
from .test_sweep import MODULES
from .table import derive, rows_of

WARM = 200    # calls before measuring: dispatch caches, free lists and thread pools settle
CALLS = 1000  # measured calls per case (valid and raising: 2400 calls per function)
MARGIN = 50   # blocks


def _rows():
    return [pytest.param(module, name, id=f"{module}.{name}")
            for module in MODULES for name in sorted(rows_of(module) or {})]


def _raising_case(function, row):
    """The first derived case whose call raises (None for the first argument, usually)."""
    for case in derive(row)[1:]:
        try:
            function(**case.build())
        except Exception:
            return case
    return None


def _serial(arguments):
    """The call on one thread: the references a call takes do not depend on the route, and
    thousands of regions would make the test slow (the sanitizer run finds the parallel
    routes' own leaks)."""
    return {**arguments, "num_threads": 1} if "num_threads" in arguments else arguments


def _repeat(function, arguments, calls):
    counts = {name: sys.getrefcount(value) for name, value in arguments.items()}
    for _ in range(calls):
        try:
            function(**arguments)
        except Exception:
            pass
    return counts, {name: sys.getrefcount(value) for name, value in arguments.items()}


def assert_no_leaks(function, row):
    """The valid call and the first raising call of a row, repeated: argument reference counts
    unchanged, and the block count back within MARGIN in one of three rounds (a leak grows in
    every round; the interpreter's own caches settle after the first)."""
    raising = _raising_case(function, row)
    for case in [c for c in (derive(row)[0], raising) if c is not None]:
        arguments = _serial(case.build())
        _repeat(function, arguments, WARM)
        growth = []
        for _ in range(3):
            blocks = sys.getallocatedblocks()
            before, after = _repeat(function, arguments, CALLS)
            growth.append(sys.getallocatedblocks() - blocks)
            assert before == after, f"{case.name}: reference counts of the arguments changed"
            if growth[-1] < MARGIN:
                break
        assert min(growth) < MARGIN, f"{case.name}: {growth} blocks more after rounds of {CALLS} calls"


@pytest.mark.no_sanitizer  # slow under the sanitizer, whose own leak check covers the same ground
@pytest.mark.parametrize("level", level_params())
@pytest.mark.parametrize("module, name", _rows())
def test_no_leaks(level, module, name):
    assert_no_leaks(getattr(importlib.import_module(f"velto.{level}.{module}"), name), rows_of(module)[name])
