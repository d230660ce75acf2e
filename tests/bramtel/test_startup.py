"""Start-up of bramtel: its one function, and the binding of plimso's entries."""
import importlib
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
    import ctypes, importlib, sys, traceback, types
    package = {package!r}
    real = importlib.import_module(package + ".plimso")
    api = ctypes.pythonapi
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    api.PyCapsule_GetName.restype = ctypes.c_char_p
    api.PyCapsule_GetName.argtypes = [ctypes.py_object]
    api.PyCapsule_New.restype = ctypes.py_object
    api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    table = dict(real.__capi__)
    tag = ctypes.create_string_buffer(b"void (void)")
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
WRONG_TAG = ("source = table[{0!r}]; table[{0!r}] = api.PyCapsule_New("
             "api.PyCapsule_GetPointer(source, api.PyCapsule_GetName(source)), tag, None)")


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("edit, outcome", [("del table[{0!r}]", "ImportError"), (WRONG_TAG, "TypeError")],
                         ids=["missing", "wrong-tag"])
def test_every_entry_is_bound_by_name_and_tag(level, entry, edit, outcome):
    program = PROGRAM.format(package=level.package, edit=edit.format(entry))
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == outcome, result.stdout
    assert entry in result.stdout and f"init {level.package}.bramtel" in result.stdout


def test_intact_table_imports(level):
    result = subprocess.run([sys.executable, "-c", PROGRAM.format(package=level.package, edit="pass")],
                            capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "imported", result.stdout + result.stderr
