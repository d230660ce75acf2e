"""Calls of two modules side by side from two Python threads, as a thread pool or a notebook's
background job makes them. The modules whose regions multiply on their own threads (filvor's
search, bramtel's k-means, harmonize's Harmony) hold SciPy's BLAS at one thread, and so does
ostrin's irlba on its parallel route, whose calling thread multiplies between its team's
regions; however their calls overlap, the BLAS libraries must end at the counts the caller set,
NumPy's must keep its count meanwhile, and every such call must give the bits of the same call
alone.

Each case runs in a child pinned to two CPUs at three threads a call (side_by_side.py), under a
hard time limit, with both BLAS libraries at 3 threads: neither 1 nor the CPU count."""
import json
import os
import subprocess
import sys

import pytest

from conftest import HAS_V4, _installed, two_cpus

# About ten seconds a case; the sanitizer would slow it several times over.
pytestmark = pytest.mark.no_sanitizer

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "side_by_side.py")
LIMIT = 180.0
BLAS_THREADS = 3
TEAMS = ("filvor_self", "bramtel", "harmony")
V2, V4 = "x86_64_v2", "x86_64_v4"

# (first, second): the first holds the BLAS, the second starts once it does. Every two calls of
# teams that multiply meet; irlba meets them once as the second and once as the first.
PAIRS = ([((V2, a), (V2, b)) for a in TEAMS for b in TEAMS if a != b]
         + [((V2, "filvor_self"), (V2, "ostrin")), ((V2, "ostrin"), (V2, "harmony"))])
# The two levels' modules in one process hold one count between them.
BOTH_LEVELS = [((V2, "bramtel"), (V4, "filvor_self")), ((V4, "harmony"), (V2, "bramtel"))]


def name(call):
    return ":".join(call)


def cases():
    both = HAS_V4 and _installed(V4)
    for first, second in PAIRS + BOTH_LEVELS:
        uses_v4 = V4 in (first[0], second[0])
        marks = [pytest.mark.v4, pytest.mark.skipif(not both, reason="needs both levels")] if uses_v4 else []
        for nesting in ("inside", "across"):
            yield pytest.param(first, second, nesting, id=f"{name(first)}+{name(second)}-{nesting}", marks=marks)


CASES = list(cases())


@pytest.mark.parametrize("first, second, nesting", CASES)
def test_overlapping_calls_leave_the_blas_as_set_and_give_the_bits_alone(first, second, nesting):
    cpus = two_cpus([case.values for case in CASES].index((first, second, nesting)))
    try:
        result = subprocess.run([sys.executable, CHILD, name(first), name(second), nesting, "--threads", "3",
                                 "--blas", str(BLAS_THREADS), "--cpus", ",".join(map(str, cpus))],
                                capture_output=True, text=True, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the calls did not return within {LIMIT:.0f} s")
    assert result.returncode == 0, result.stderr[-3000:]
    seen = json.loads(result.stdout.strip().splitlines()[-1])

    # The case ran as named: the second call started within the first, and the nesting held.
    assert seen["overlapped"], seen
    assert seen["ended_first"] == ("second" if nesting == "inside" else "first"), seen

    caller = {"scipy.libs": BLAS_THREADS, "numpy.libs": BLAS_THREADS}
    assert seen["before"] == caller
    assert seen["during"] == [{"numpy.libs": BLAS_THREADS, "scipy.libs": 1}]
    assert seen["after"] == caller
    # Every call's products ran at one BLAS thread, as when it runs alone.
    assert seen["differing"] == [0, 0]
