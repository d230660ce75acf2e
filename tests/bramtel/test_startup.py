"""Start-up of bramtel: its one function, and the binding of plimso's entries."""
import importlib
import os
import subprocess
import sys
import textwrap

import pytest

ENTRIES = ["random_uniform", "srand", "randint", "sgemm", "partial_distances", "min_heap_sort",
           "min_heap_replace_top"]


def test_one_function(level):
    module = level.bramtel
    assert [name for name in vars(module) if not name.startswith("__")] == ["bramtel"]
    assert module.bramtel.__module__ == f"{level.package}.bramtel"
    assert module.bramtel.__signatures__ is None and module.bramtel.__doc__ is None
    assert module.__test__ == {}
    assert importlib.import_module(module.__name__) is module


# Imports bramtel against a stand-in plimso holding the real table, edited.
PROGRAM = textwrap.dedent("""
    import importlib, sys, traceback, types
    sys.path.insert(0, {tests!r})
    from plimso.capi import retagged
    package = {package!r}
    table = dict(importlib.import_module(package + ".plimso").__capi__)
    {edit}
    fake = types.ModuleType(package + ".plimso")
    fake.__capi__ = table
    sys.modules[package + ".plimso"] = fake
    try:
        importlib.import_module(package + ".bramtel")
        print("imported")
    except Exception as error:
        print(type(error).__name__)
        print("".join(traceback.format_exception(error)))
""")
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_up(level, edit):
    program = PROGRAM.format(tests=TESTS, package=level.package, edit=edit)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("edit, outcome", [("del table[{0!r}]", "ImportError"),
                                           ("table[{0!r}] = retagged(table[{0!r}], 'void (void)')", "TypeError")],
                         ids=["missing", "wrong-tag"])
def test_every_entry_is_bound_by_name_and_tag(level, entry, edit, outcome):
    output = start_up(level, edit.format(entry))
    assert output.splitlines()[0] == outcome, output
    assert entry in output and f"init {level.package}.bramtel" in output


def test_intact_table_imports(level):
    assert start_up(level, "pass").strip() == "imported"
