"""The sweep catches what it is for: a removed length check (a signal), a hang, a function
without a row, and it goes on with the cases after a child died."""

from .runner import acceptable, run_cases
from .table import public_functions, sweep_cases
from . import rows_unchecked, unchecked

ROWS = {row.function: row for row in rows_unchecked.ROWS}


def failures(function, case_seconds=60):
    jobs = [(function, case.name) for case in sweep_cases(ROWS[function])[0]]
    results = run_cases("tests.sweep.unchecked", "tests.sweep.rows_unchecked", jobs, case_seconds)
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
