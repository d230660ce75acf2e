"""Which build level of velto this CPU runs, and its modules by name (None where one is missing)."""

from __future__ import annotations

import functools
import importlib


@functools.cache
def package():
    """The wider level when this CPU runs it: its import refuses, with ImportError, a CPU or
    operating system that lacks any feature the level was built for."""
    try:
        importlib.import_module("velto.x86_64_v4.plimso")
        return "velto.x86_64_v4"
    except ImportError:
        return "velto.x86_64_v2"


def load(names):
    """{name: module} for the importable ones; a line per module that is not."""
    modules = {}
    for name in names:
        try:
            modules[name] = importlib.import_module(f"{package()}.{name}")
        except ImportError as error:
            print(f"  ({name} is not available: {error}; its steps are skipped)")
    return modules
