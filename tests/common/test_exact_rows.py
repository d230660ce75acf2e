"""The 512-bit level's rows of exponentials and logarithms give the maths library's expf and
logf, bit for bit, for every float: a checker built from the header alone runs all 2^32 bit
patterns through each, in rows of 1 to 100. Its rows of scaled powers give the library's pow,
rounded as the callers round it, for random bases and for bases whose results lie near a
rounding midpoint, over a table of powers and scales."""

import os
import subprocess

import pytest

from conftest import CLEAN_ENV, wide_args

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "..", "src")
WIDE_ARGS = wide_args()


# The checker is built for the real 512-bit instructions where the CPU has them, else emulated.
@pytest.mark.v4
@pytest.mark.skipif(WIDE_ARGS is None, reason="the vector form needs AVX-512 or SIMDe's headers")
def test_rows_match_the_library(tmp_path):
    checker = tmp_path / "exact_rows_check"
    # The sanitizer run preloads its runtime into the interpreter; the checker is not built for it.
    compiler = os.environ.get("CXX", "c++")
    subprocess.run([compiler, "-std=c++20", "-O2", *WIDE_ARGS, "-ffp-contract=off", "-fno-math-errno",
                    "-fopenmp", "-I", SOURCES, os.path.join(HERE, "exact_rows_check.cpp"), "-o", str(checker)],
                   check=True, env=CLEAN_ENV)
    result = subprocess.run([str(checker)], capture_output=True, text=True, env=CLEAN_ENV, timeout=900)
    assert result.returncode == 0, result.stdout
    for name in ("expf", "logf", "pow"):
        assert f"{name}: 0 mismatches" in result.stdout
