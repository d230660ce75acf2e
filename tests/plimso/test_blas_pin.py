"""The table's BLAS hold, called through its capsules: SciPy's OpenBLAS (the library behind the
sgemm that plimso binds) runs at one thread from the first pin to the last unpin of the process,
then at the count it had; NumPy's OpenBLAS is never touched. Each case runs in a child, whose
BLAS settings no other test shares."""

import ast
import os
import textwrap

import pytest

from conftest import HAS_V4, _installed
from .test_startup import run_python

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PRELUDE = """
    import ctypes, importlib, sys
    sys.path.insert(0, {tests!r})
    from threadpoolctl import ThreadpoolController
    from plimso.capi import capsule_address
    plimso = importlib.import_module("velto.{level}.plimso")
    pin, unpin = (ctypes.PYFUNCTYPE(None)(capsule_address(plimso, key)) for key in ("pin_blas_threads", "unpin_blas_threads"))
    libraries = {{"scipy" if "scipy.libs" in lib.filepath else "numpy": lib
                 for lib in ThreadpoolController().lib_controllers if lib.internal_api == "openblas"}}
    def counts():
        return {{name: lib.get_num_threads() for name, lib in sorted(libraries.items())}}
    ThreadpoolController().limit(limits=3, user_api="blas")
"""


def child(level, code):
    """The prelude for `level` (both BLAS libraries at 3 threads), then `code`."""
    return textwrap.dedent(PRELUDE.format(tests=TESTS, level=level)) + textwrap.dedent(code)


CASES = {
    # The first pin saves the count and sets 1; nested holders keep it; the last gives it back.
    "nested holders": ("""
        seen = [counts()]
        pin(); seen.append(counts()); pin(); seen.append(counts())
        unpin(); seen.append(counts()); unpin(); seen.append(counts())
        print(seen)""", [{"numpy": 3, "scipy": n} for n in (3, 1, 1, 1, 3)]),
    # Holds that follow each other each save the count they find.
    "holds one after another": ("""
        pin(); unpin(); libraries["scipy"].set_num_threads(5); pin(); unpin()
        print([counts()])""", [{"numpy": 3, "scipy": 5}]),
    # A count that someone else set while the hold lasted is theirs: the last unpin keeps it.
    "a count set during the hold stands": ("""
        pin(); libraries["scipy"].set_num_threads(2); unpin()
        print([counts()])""", [{"numpy": 3, "scipy": 2}]),
    # Nothing to save or give back when the caller runs one BLAS thread.
    "a caller at one thread": ("""
        libraries["scipy"].set_num_threads(1); pin(); unpin()
        print([counts()])""", [{"numpy": 3, "scipy": 1}]),
}


@pytest.mark.parametrize("code, expected", CASES.values(), ids=CASES.keys())
def test_the_hold_nests_and_gives_the_count_back(level, code, expected):
    result = run_python(child(level.name, code))
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout.strip().splitlines()[-1]) == expected


@pytest.mark.v4
@pytest.mark.skipif(not (HAS_V4 and _installed("x86_64_v4")), reason="needs both levels")
@pytest.mark.parametrize("first", ["x86_64_v2", "x86_64_v4"])
def test_both_levels_share_one_hold(first):
    """Whichever level starts first, both tables publish its pair: a hold taken through one
    level's table is the other's too."""
    second = "x86_64_v4" if first == "x86_64_v2" else "x86_64_v2"
    result = run_python(child(first, f"""
        other = importlib.import_module("velto.{second}.plimso")
        keys = ("pin_blas_threads", "unpin_blas_threads")
        assert [capsule_address(other, key) for key in keys] == [capsule_address(plimso, key) for key in keys]
        other_pin = ctypes.PYFUNCTYPE(None)(capsule_address(other, "pin_blas_threads"))
        pin(); other_pin(); unpin()
        print([counts()])"""))
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout.strip().splitlines()[-1]) == [{"numpy": 3, "scipy": 1}]
