"""Which build level of velto this CPU runs, and its modules by name (None where one is missing)."""

from __future__ import annotations

import importlib


def package():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            v4 = "avx512f" in cpuinfo.read()
    except OSError:
        v4 = False
    return "velto.x86_64_v4" if v4 else "velto.x86_64_v2"


def load(names):
    """{name: module} for the importable ones; a line per module that is not."""
    modules = {}
    for name in names:
        try:
            modules[name] = importlib.import_module(f"{package()}.{name}")
        except ImportError as error:
            print(f"  ({name} is not available: {error}; its steps are skipped)")
    return modules
