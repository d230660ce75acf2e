"""The 512-bit level's rows of exponentials and logarithms give the maths library's expf and
logf, bit for bit, for every float: a checker built from the header alone runs all 2^32 bit
patterns through each, in rows of 1 to 100. Its rows of scaled powers give the library's pow,
rounded as the callers round it, for random bases and for bases whose results lie near a
rounding midpoint, over a table of powers and scales."""

import os
import subprocess

import pytest

from conftest import CPU_FLAGS

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "..", "src")


# The checker is built for the real 512-bit instructions, so it needs a CPU that has them.
@pytest.mark.skipif(not {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"} <= CPU_FLAGS,
                    reason="the vector form is built for AVX-512 only")
def test_rows_match_the_library(tmp_path):
    checker = tmp_path / "exact_rows_check"
    # The sanitizer run preloads its runtime into the interpreter; the checker is not built for it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    compiler = os.environ.get("CXX", "c++")
    subprocess.run([compiler, "-std=c++20", "-O2", "-march=x86-64-v4", "-ffp-contract=off", "-fno-math-errno",
                    "-fopenmp", "-I", SOURCES, os.path.join(HERE, "exact_rows_check.cpp"), "-o", str(checker)],
                   check=True, env=env)
    result = subprocess.run([str(checker)], capture_output=True, text=True, env=env, timeout=900)
    assert result.returncode == 0, result.stdout
    for name in ("expf", "logf", "pow"):
        assert f"{name}: 0 mismatches" in result.stdout
