"""Imports a module in a child interpreter against a stand-in plimso whose table is the real
one, edited: the start-up's binding of the table, its texts and its clean-up."""
import subprocess
import sys
import textwrap

PROGRAM = textwrap.dedent("""
    import ctypes, sys, types, importlib, traceback
    package, module = {package!r}, {module!r}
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
    fake = types.ModuleType(package + ".plimso")
    fake.__capi__ = table
    sys.modules[package + ".plimso"] = fake
    {edit}
    try:
        importlib.import_module(package + "." + module)
    except Exception as error:
        print(type(error).__name__)
        print("".join(traceback.format_exception(error)))
        # A failed start-up is forgotten: with the real table the next import succeeds.
        sys.modules[package + ".plimso"] = real
        print("retried", sorted(n for n in vars(importlib.import_module(package + "." + module)) if n[0] != "_"))
    else:
        print("imported")
""")


def start(package, module, edit):
    """The child's output lines: the outcome first, the retry's functions last."""
    program = PROGRAM.format(package=package, module=module, edit=edit)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def assert_start(package, module, edit, outcome, named, functions):
    """The import ends with `outcome`; a failed one names `named` and its "init" entry, and the
    retry with the real table creates `functions`."""
    output = start(package, module, edit)
    lines = output.splitlines()
    assert lines[0] == outcome, output
    if named:
        assert f"init {package}.{module}" in output
        assert named in output
        assert lines[-1] == f"retried {sorted(functions)}"
