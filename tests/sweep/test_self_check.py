"""The sweep catches what it is for: a removed length check (a signal), a hang, a function
without a row, and it goes on with the cases after a child died."""

import os

import pytest

from .runner import acceptable, run_cases
from .test_reference_leaks import assert_no_leaks
from .table import public_functions, sweep_cases
from . import rows_unchecked, unchecked

ROWS = {row.function: row for row in rows_unchecked.ROWS}


def _deliberate_crashes():
    """The environment of children that crash on purpose: under the sanitizer their reports go
    to standard error, not to the report files that fail the sanitizer run."""
    env = dict(os.environ)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in env:
            env[name] = ":".join(o for o in env[name].split(":") if not o.startswith("log_path="))
    return env


def failures(function, case_seconds=60):
    jobs = [(function, case.name) for case in sweep_cases(ROWS[function])[0]]
    results = run_cases("tests.sweep.unchecked", "tests.sweep.rows_unchecked", jobs, case_seconds,
                        env=_deliberate_crashes())
    assert set(results) == set(map(tuple, jobs))
    return {case: outcome for (_, case), outcome in results.items() if not acceptable(outcome, case)}


def test_a_checked_function_passes():
    assert failures("checked_count") == {}


def test_a_removed_check_fails_the_sweep():
    found = failures("unchecked_count")
    # indptr one entry short or empty reads past it; every other case (run in fresh children
    # after each death) still ends properly.
    assert set(found) == {"indptr:empty", "indptr:short"}
    assert all("SIGSEGV" in outcome or "status" in outcome for outcome in found.values())


def test_a_hang_fails_the_sweep():
    found = failures("stalling_count", case_seconds=3)
    assert list(found) == ["num_threads:1e6"] and found["num_threads:1e6"].startswith("hung")


def test_functions_are_found_by_their_signature_attribute():
    assert set(public_functions(unchecked)) == set(ROWS)


KEPT = []


def keeps_a_reference(indptr, output, num_threads):
    KEPT.append(indptr)


def keeps_a_block(indptr, output, num_threads):
    KEPT.append([num_threads])


@pytest.mark.no_sanitizer  # checks a test the sanitized run leaves out
@pytest.mark.parametrize("leaking", [keeps_a_reference, keeps_a_block])
def test_the_leak_test_finds_leaks(leaking):
    with pytest.raises(AssertionError, match="reference counts|blocks more"):
        assert_no_leaks(leaking, ROWS["checked_count"])
    KEPT.clear()


def test_the_leak_test_passes_a_function_that_keeps_nothing():
    assert_no_leaks(unchecked.checked_count, ROWS["checked_count"])
