"""Shared fixtures: the build level under test and small sparse-matrix builders."""

import contextlib
import importlib
import importlib.util
import os
import signal
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

# Test files may import the shared helpers of this folder (conftest, reference) by plain name.
sys.path.insert(0, os.path.dirname(__file__))

LEVELS = ("x86_64_v2", "x86_64_v4")
THREAD_COUNTS = (1, 2, 3, 8)


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


CPU_FLAGS = _cpu_flags()
# The AVX-512 subsets that x86-64-v4 adds to v3, as /proc/cpuinfo names them.
AVX512_FLAGS = {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"}
MODULES = ("plimso", "tarvel", "zelbo", "dorvane", "quenby", "ostrin", "bramtel", "filvor", "yarrok",
           "carvish", "embed", "harmonize", "tessaly", "doublets", "wembly")


def _level_runs(level):
    """Whether this CPU runs the level's code: its import refuses a CPU that lacks a feature
    the level was built for (tests/common/test_startup_guard.py holds it to the CPU's flags)."""
    try:
        importlib.import_module(f"velto.{level}.plimso")
        return True
    except ImportError:
        return False


HAS_V4 = _level_runs("x86_64_v4")


class Level:
    """The modules of one build level: ``level.plimso`` imports velto.<level>.plimso."""

    def __init__(self, name):
        self.name = name
        self.package = f"velto.{name}"

    def __getattr__(self, module):
        if module.startswith("__"):
            raise AttributeError(module)
        return importlib.import_module(f"{self.package}.{module}")

    def __repr__(self):
        return self.name


def _installed(level):
    """Whether this level was built (the sanitizer build makes only one)."""
    return importlib.util.find_spec(f"velto.{level}") is not None


def level_params():
    return [
        pytest.param(name, marks=[
            pytest.mark.skipif(name == "x86_64_v4" and not HAS_V4, reason="this CPU does not run x86_64_v4 (AVX-512)"),
            pytest.mark.skipif(not _installed(name), reason=f"{name} is not built here")])
        for name in LEVELS
    ]


@pytest.fixture(params=level_params())
def level(request):
    return Level(request.param)


def pytest_collection_modifyitems(items):
    """Marks v4 the cases that run the x86_64_v4 level: those parametrised with it and those
    comparing the two levels (make test-v4-emulated runs these, and the files marked v4)."""
    for item in items:
        params = item.callspec.params.values() if hasattr(item, "callspec") else ()
        if "both_levels" in item.fixturenames or any(isinstance(p, str) and p == "x86_64_v4" for p in params):
            item.add_marker(pytest.mark.v4)


def two_cpus(index):
    """Two of the CPUs this process may use, a different pair for each case where there are
    enough, so that cases run side by side do not all crowd onto the same two."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("the case needs two CPUs")
    first = (2 * index) % (len(cpus) - len(cpus) % 2)
    return cpus[first:first + 2]


# The environment of a compiler or a child built without the sanitizer run's preloaded runtime.
CLEAN_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src")


def build_test_library(directory, source, *args):
    """The test-only C++ file `source` built with the frame's headers as a shared library in
    `directory`, for ctypes; its path."""
    path = directory / (os.path.splitext(os.path.basename(source))[0] + ".so")
    compiler = os.environ.get("CXX", "c++")
    subprocess.run([compiler, "-std=c++20", "-O2", "-fPIC", "-shared", *args, "-I", SOURCES, source, "-o", str(path)],
                   check=True, env=CLEAN_ENV)
    return path


def emulated_512_args():
    """The compiler arguments of the emulated x86_64_v4 level (meson.build's v4_emulated option):
    its 512-bit paths for x86-64-v3, with SIMDe's portable intrinsics. None where SIMDe's headers
    are not installed (they are in the emulated build's environment)."""
    try:
        import simde_py
    except ImportError:
        return None
    return ["-march=x86-64-v3", "-DVELTO_EMULATE_512", "-Wno-psabi", "-isystem", simde_py.get_include()]


def wide_args():
    """The compiler arguments of a test-only build of the 512-bit paths: for the real
    instructions where the CPU has them, else emulated; None where neither can be."""
    return ["-march=x86-64-v4"] if AVX512_FLAGS <= CPU_FLAGS else emulated_512_args()


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


@contextlib.contextmanager
def default_sigint_handler():
    """SIGINT raises KeyboardInterrupt, as Ctrl-C does, for the duration: the interpreter's
    default handler is installed and the previous one restored, so Ctrl-C tests also work
    when the suite was started with SIGINT ignored (a background job of a shell script)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.fixture
def default_sigint():
    with default_sigint_handler():
        yield


@pytest.fixture
def both_levels():
    """Both levels when the CPU runs v4 code, for comparing their results."""
    if not _installed("x86_64_v4"):
        pytest.skip("x86_64_v4 is not built here")
    if not HAS_V4:
        pytest.skip("this CPU does not run x86_64_v4 (AVX-512)")
    return Level("x86_64_v2"), Level("x86_64_v4")


def random_csr(n_rows, n_cols, density=0.1, dtype=np.float32, index_dtype=np.int32, seed=0,
               empty_rows=0.0):
    """A random CSR matrix with sorted, unique indices and the requested index type."""
    rng = np.random.default_rng(seed)
    m = sp.random(n_rows, n_cols, density=density, format="csr", dtype=np.float64, random_state=rng)
    if empty_rows:
        keep = rng.random(n_rows) >= empty_rows
        m = sp.diags(keep.astype(np.float64)) @ m
        m = m.tocsr()
        m.eliminate_zeros()
    m.data = (m.data * 100 + 1).astype(dtype)
    m.indices = m.indices.astype(index_dtype)
    m.indptr = m.indptr.astype(index_dtype)
    return m


# The seeded dataset generator of the examples is importable in tests as `synthetic`.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples"))
