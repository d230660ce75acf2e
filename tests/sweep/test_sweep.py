"""The malformed-argument sweep: for every Python-visible function of every built module, a
small valid call and the malformed calls derived from it, each in a child process. Every case
must end with a Python exception or a normal return, never a signal or a hang. A function
without a row in rows_<module>.py fails."""

import pytest

from ..conftest import level_params
from .runner import acceptable, run_cases
from .table import built_modules, parameters, public_functions, rows_file, rows_of, sweep_cases

LEVELS = [p.values[0] for p in level_params()]
MODULES = built_modules(LEVELS[0])


def _target(level, module):
    import importlib
    return importlib.import_module(f"velto.{level}.{module}")


@pytest.mark.parametrize("module", MODULES)
def test_every_function_has_a_row(module):
    functions = public_functions(_target(LEVELS[0], module))
    rows = rows_of(module)
    assert rows is not None, f"no sweep rows for {module}: add tests/sweep/rows_{module}.py (see README.md)"
    pending = getattr(rows_file(module), "PENDING", "")
    if pending and not rows:
        pytest.xfail(pending)
    missing = sorted(set(functions) - set(rows))
    stale = sorted(set(rows) - set(functions))
    assert not missing, f"{module}: functions without a sweep row: {', '.join(missing)}"
    assert not stale, f"{module}: rows for functions the module does not have: {', '.join(stale)}"
    for name, row in rows.items():
        assert list(row.call()) == parameters(functions[name]), \
            f"{module}.{name}: the row's arguments are not the function's parameters in order"
        _, unmatched = sweep_cases(row)
        assert not unmatched, f"{module}.{name}: contract patterns that match no case: {unmatched}"


@pytest.mark.parametrize("level", level_params())
@pytest.mark.parametrize("module", MODULES)
def test_sweep(level, module):
    rows = rows_of(module)
    if rows is None:
        pytest.skip(f"no rows for {module} (test_every_function_has_a_row fails)")
    if not rows:
        pytest.skip(getattr(rows_file(module), "PENDING", "") or f"{module} has no rows")
    jobs = [(name, case.name) for name, row in rows.items() for case in sweep_cases(row)[0]]
    results = run_cases(f"velto.{level}.{module}", f"tests.sweep.rows_{module}", jobs)
    failures, known, clean = {}, {}, set()
    for (name, case), outcome in results.items():
        if name == "<exit>":
            failures.setdefault(name, []).append(outcome)
            continue
        if acceptable(outcome, case):
            continue
        target = known if rows[name].known_failures else failures
        target.setdefault(name, []).append(f"{case}: {outcome}")
    for name, row in rows.items():
        if row.known_failures and name not in known:
            failures.setdefault(name, []).append(
                f"passes every case: remove known_failures ({row.known_failures!r})")
    report = "\n".join(f"{module}.{name}:\n    " + "\n    ".join(lines)
                       for name, lines in sorted(failures.items()))
    assert not failures, f"{len(failures)} functions fail the sweep:\n{report}"
    if known:
        pytest.xfail(f"known failures in {', '.join(sorted(known))}")
