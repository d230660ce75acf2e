"""Shared fixtures: the build level under test and small sparse-matrix builders."""

import contextlib
import importlib
import importlib.util
import os
import signal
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
