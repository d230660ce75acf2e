"""Module start-up: exported symbols, re-import, the function table and its binding rule."""

import importlib
import pathlib
import subprocess
import sys
import textwrap

import pytest

import velto

PACKAGE_ROOT = pathlib.Path(velto.__file__).parent
LIBRARIES = sorted(PACKAGE_ROOT.glob("x86_64_v*/*.so"))
IMPORTERS = ("tarvel", "zelbo", "quenby")  # modules that bind get_thread_offset


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


@pytest.mark.parametrize("library", LIBRARIES, ids=lambda p: f"{p.parent.name}/{p.name.split('.')[0]}")
def test_only_the_init_entry_is_exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", str(library)], capture_output=True, text=True, check=True)
    symbols = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    toolchain = {s for s in symbols if s.startswith(("_init", "_fini", "_edata", "_end", "__bss_start"))}
    assert symbols - toolchain == {f"PyInit_{library.name.split('.')[0]}"}


def test_repeated_import_returns_the_same_module(level):
    plimso = level.plimso
    table = dict(plimso.__capi__)
    assert importlib.import_module(f"velto.{level.name}.plimso") is plimso
    assert importlib.reload(plimso) is plimso
    assert dict(plimso.__capi__) == table


def test_module_namespace(level):
    plimso = level.plimso
    import numpy, signal, socket, threading
    assert plimso.np is numpy and plimso.threading is threading
    assert plimso.set_wakeup_fd is signal.set_wakeup_fd and plimso.socketpair is socket.socketpair
    assert plimso.__test__ == {}
    assert sys.modules[f"velto.{level.name}.plimso"] is plimso


def test_table_holds_33_keys_with_shared_tags(level):
    table = level.plimso.__capi__
    assert len(table) == 33
    tags = {key: capsule_name(capsule) for key, capsule in table.items()}
    variants = {"get_thread_offset": 2, "get_thread_offsets": 2, "bin_count_nogil": 4}
    for name, count in variants.items():
        same = {tags[k] for k in tags if k.endswith("_" + name) or k.startswith(name + "[")}
        assert len(same) == 1 and sum(name in k and (k.endswith("_" + name) or k.startswith(name + "[")) for k in tags) == 2 * count
    groups = [{"random_uniform", "random_normal"},
              {"max_heap_pop", "max_heap_sort", "min_heap_pop", "min_heap_sort"},
              {"max_heap_replace_top", "min_heap_replace_top"},
              {"pin_blas_threads", "unpin_blas_threads"}]
    for group in groups:
        assert len({tags[k] for k in group}) == 1
    single = ["srand", "rand", "randint", "random_uniform", "max_heap_pop", "max_heap_replace_top",
              "sgemm", "sgemv", "partial_distances", "norm", "get_thread_offset[int32]",
              "get_thread_offsets[int32]", "bin_count_nogil[int32]", "pin_blas_threads"]
    assert len({tags[k] for k in single}) == len(single)


def capsule_name(capsule):
    import ctypes
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    return get_name(capsule).decode()


def test_second_interpreter_is_refused():
    result = run_python("""
        import velto.x86_64_v2.plimso
        import _interpreters
        interp = _interpreters.create("legacy")  # shares the GIL, like an embedding application
        err = _interpreters.exec(interp, "import velto.x86_64_v2.plimso")
        print(err.type.__name__ if err else None, err.msg if err else None)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("ImportError Interpreter change detected - this module can only be "
                                     "loaded into one interpreter per process.")


def test_failed_start_up_drops_the_module_with_its_traceback_entry():
    result = run_python("""
        import sys, traceback
        sys.modules["scipy.linalg.cython_blas"] = None   # SciPy's BLAS table unavailable
        for name in ("plimso", "tarvel"):
            try:
                __import__("velto.x86_64_v2." + name)
            except ImportError:
                print(name, "failed", "velto.x86_64_v2.plimso" in sys.modules,
                      any(f.name == "init velto.x86_64_v2.plimso" for f in traceback.extract_tb(sys.exc_info()[2])))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[0] == "plimso failed False True"


# ---------------------------------------------------------------------------------------------
# The two-pass binding rule, seen from an importer, against a stand-in plimso table.

STAND_IN = """
    import importlib, sys, types
    real = importlib.import_module("velto.x86_64_v2.plimso")
    table = dict(real.__capi__)
    {edit}
    stand_in = types.ModuleType("velto.x86_64_v2.plimso")
    stand_in.__capi__ = table
    sys.modules["velto.x86_64_v2.plimso"] = stand_in
    try:
        importlib.import_module("velto.x86_64_v2.{importer}")
        print("ok")
    except Exception as e:
        print(type(e).__name__, e)
"""

BINDING_CASES = {
    "typed keys absent": ("del table['get_thread_offset[int32]']; del table['get_thread_offset[int64]']", "ok"),
    "numbered keys absent": ("del table['_variant_0_get_thread_offset']; del table['_variant_1_get_thread_offset']", "ok"),
    "typed key with a wrong tag": ("table['get_thread_offset[int32]'] = table['srand']", "TypeError"),
    "int64 form missing under both keys": (
        "del table['get_thread_offset[int64]']; del table['_variant_1_get_thread_offset']",
        "ImportError velto.x86_64_v2.plimso does not export expected C function _variant_1_get_thread_offset"),
    "table attribute missing": ("table = None", "AttributeError"),
}


def available_importer():
    for name in IMPORTERS:
        if list(PACKAGE_ROOT.glob(f"x86_64_v2/{name}.*.so")):
            return name
    pytest.skip("no module that binds get_thread_offset is built")


@pytest.mark.parametrize("edit, expected", BINDING_CASES.values(), ids=BINDING_CASES.keys())
def test_binding_rule(edit, expected):
    code = STAND_IN.format(edit=edit, importer=available_importer())
    if edit == "table = None":
        code = code.replace("stand_in.__capi__ = table", "")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().startswith(expected), result.stdout
    if expected == "TypeError":
        assert "get_thread_offset[int32]" in result.stdout and "uint64_t" in result.stdout
