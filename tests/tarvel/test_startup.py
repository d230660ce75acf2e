import importlib
import subprocess
import sys
import textwrap

import pytest

# The published functions in start-up order, with the size of each signature table.
TABLE = {
    "cast": 36, "check_bounds_only": 2, "check_bounds_and_negative_indices": 2,
    "check_bounds_and_wrap_around": 2, "csr_has_canonical_format": 2, "csr_has_sorted_indices": 2,
    "csr_sort_indices": 4, "get_csr_submatrix1": 2, "get_csr_submatrix1_check": 2,
    "get_csr_submatrix1_sorted": 2, "get_csr_submatrix2": 4, "get_csr_submatrix2_sorted": 4,
    "csr_row_index": 16, "csr_row_index_check": 16, "csr_row_slice": 4, "csr_row_slice_check": 4,
    "csr_column_index1": 8, "csr_column_index2": 4, "csr_outer_index1": 32, "csr_outer_index2": 16,
    "csr_sample_values": 192, "csr_sample_values_canonical": 64, "csr_sample_values_sorted": 192,
    "csr_tocsc": 4, "csr_eliminate_zeros": 12, "wrap_around": 2,
}


def test_functions_in_order_with_their_tables(tarvel):
    present = [name for name in vars(tarvel) if name in TABLE]
    assert present == [name for name in TABLE if name in present]
    for name in present:
        assert len(getattr(tarvel, name).__signatures__) == TABLE[name], name
    assert sum(TABLE.values()) == 630
    if len(present) == len(TABLE):
        assert sum(len(getattr(tarvel, name).__signatures__) for name in TABLE) == 630


def test_namespace_and_docstrings(tarvel):
    assert tarvel.__test__ == {}
    assert tarvel.__doc__ is None
    assert not hasattr(tarvel, "__capi__")
    extra = {name for name in vars(tarvel) if not name.startswith("__")} - set(TABLE)
    assert extra == set()
    for name in TABLE:
        function = getattr(tarvel, name, None)
        if function is None:
            continue
        assert function.__doc__ is None
        for specialisation in function.__signatures__.values():
            assert specialisation.__doc__ is None
            assert specialisation.__signatures__ is None


def test_second_import_is_the_same_module(tarvel):
    again = importlib.import_module(tarvel.__name__)
    assert again is tarvel
    cast = tarvel.cast
    assert importlib.reload(tarvel) is tarvel
    assert tarvel.cast is cast  # the module body did not run again


# Imports tarvel against a stand-in plimso whose table is the real one, edited.
PROGRAM = textwrap.dedent("""
    import ctypes, sys, types, importlib
    package = {package!r}
    real = importlib.import_module(package + ".plimso")
    api = ctypes.pythonapi
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    api.PyCapsule_GetName.restype = ctypes.c_char_p
    api.PyCapsule_GetName.argtypes = [ctypes.py_object]
    api.PyCapsule_New.restype = ctypes.py_object
    api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    keep = []
    def capsule(source, tag=None):
        name = api.PyCapsule_GetName(source)
        tag = ctypes.create_string_buffer(tag.encode() if tag else name)
        keep.append(tag)
        return api.PyCapsule_New(api.PyCapsule_GetPointer(source, name), tag, None)
    table = {{key: capsule(value) for key, value in real.__capi__.items()}}
    typed = sorted(k for k in table if k.startswith("get_thread_offset["))  # int32, int64
    numbered = sorted(k for k in table if k.endswith("_get_thread_offset"))  # variants 0, 1
    {edit}
    fake = types.ModuleType(package + ".plimso")
    fake.__capi__ = table
    sys.modules[package + ".plimso"] = fake
    try:
        importlib.import_module(package + ".tarvel")
    except Exception as error:
        import traceback
        print(type(error).__name__)
        print("".join(traceback.format_exception(error)))
        # A failed start-up is forgotten: with the real table the next import succeeds.
        sys.modules[package + ".plimso"] = real
        tarvel = importlib.import_module(package + ".tarvel")
        print("retried", len(tarvel.cast.__signatures__))
    else:
        print("imported")
""")


@pytest.mark.parametrize("edit,outcome,named", [
    ("pass", "imported", None),
    ("for k in typed: del table[k]", "imported", None),
    ("for k in numbered: del table[k]", "imported", None),
    # a wrong tag under a typed key fails although the numbered key is right
    ("table[typed[0]] = capsule(table[typed[0]], 'void (void)')", "TypeError", "get_thread_offset[int32]"),
    # a form bound under its typed key is not looked up again
    ("table[numbered[1]] = capsule(table[numbered[1]], 'void (void)')", "imported", None),
    ("for k in typed: del table[k]\n"
     "table[numbered[0]] = capsule(table[numbered[0]], 'void (void)')", "TypeError", "_variant_0_get_thread_offset"),
    ("del table[typed[1]]; del table[numbered[1]]", "ImportError", "_variant_1_get_thread_offset"),
    ("table.clear()", "ImportError", "_variant_0_get_thread_offset"),
])
def test_binding_of_plimso_row_ranges(level, edit, outcome, named):
    program = PROGRAM.format(package=level.package, edit=edit)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == outcome, result.stdout
    if named:
        assert lines[-1] == "retried 36"
        assert f"init {level.package}.tarvel" in result.stdout
        assert named in result.stdout and "plimso" in result.stdout


TYPE_CHECK = textwrap.dedent("""
    import builtins, importlib, sys, warnings
    package = {package!r}
    importlib.import_module(package + ".plimso")  # checks `type` itself, so before the swap

    class Larger:  # a type object with a basic size of 16 + 8 * 120 = 976 bytes
        __slots__ = tuple(f"s{{i}}" for i in range(120))

    real = builtins.type
    builtins.type = {replacement}
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            importlib.import_module(package + ".tarvel")
        builtins.type = real
        print("imported", *[str(w.message) for w in caught if w.category is RuntimeWarning])
    except Exception as error:
        builtins.type = real
        print(type(error).__name__, error)
""")


@pytest.mark.parametrize("replacement,outcome,texts", [
    ("real", "imported", []),
    ("1", "TypeError", ["builtins.type is not a type object"]),
    ("int", "ValueError", ["builtins", "type", "928", str(int.__basicsize__ + 8)]),
    ("Larger", "imported", ["builtins", "type", "928", "976"]),
])
def test_type_object_size_check(level, replacement, outcome, texts):
    program = TYPE_CHECK.format(package=level.package, replacement=replacement)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[0] == outcome, result.stdout
    for text in texts:
        assert text in result.stdout
