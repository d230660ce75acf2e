"""The sweep's table: one row per Python-visible function, and the malformed calls derived
from each row's valid call.

A row gives a small valid call; every argument in turn is then replaced by a malformed one
(see `derive`). Every case must end with a Python exception or a normal return.
"""

import fnmatch
import importlib
import os
import pathlib
import pkgutil
from dataclasses import dataclass, field

import numpy as np

HERE = pathlib.Path(__file__).parent


@dataclass
class Row:
    """One function's fixture.

    function: the function's name in its module.
    call:     a factory returning the arguments of a small valid call, by parameter name, in
              parameter order. Arrays are as long as the call needs and no longer, so that
              "one element too short" crosses a relation the function must check.
    contract: case-name patterns (fnmatch) that only a pass over the values could refuse,
              each with a one-line reason; those cases are left out.
    extra:    further malformed calls: name -> factory of arguments (for arguments the
              generic derivations cannot reach, e.g. members of a list of matrices).
    known_failures: a reason; set while a function is not yet hardened. Its failing cases
              are reported, not failed, and the row fails once every case passes (remove it).
    out_of_memory: case-name patterns whose release-build outcome is MemoryError for an
              allocation larger than the machine; AddressSanitizer ends the process on such a
              request instead of failing it, so the sanitized run leaves them out.
    """

    function: str
    call: callable
    contract: dict = field(default_factory=dict)
    extra: dict = field(default_factory=dict)
    known_failures: str = ""
    out_of_memory: tuple = ()


@dataclass
class Case:
    name: str
    build: callable  # () -> dict of arguments


# Integer scalars: negative, zero, one past the valid value (a count larger than the array it
# counts), and 10^6 (threads far beyond the team cap, counts far beyond any array).
def _int_values(value):
    return {"-1": -1, "0": 0, "+1": value + 1, "1e6": 10**6}


def _other_width(dtype):
    dtype = np.dtype(dtype)
    if dtype.itemsize not in (4, 8) or dtype.kind not in "iuf":
        return None
    return np.dtype(f"{dtype.kind}{12 - dtype.itemsize}")


def _strided(a):
    """The same values with a step between elements (1-D) or columns (2-D)."""
    if a.ndim == 1:
        wide = np.zeros(2 * len(a), a.dtype)
        wide[::2] = a
        return wide[::2]
    wide = np.zeros((a.shape[0], 2 * a.shape[1]), a.dtype)
    wide[:, ::2] = a
    return wide[:, ::2]


def _padded(a):
    """2-D: the same rows with padding between them (contiguous last dimension)."""
    wide = np.zeros((a.shape[0], a.shape[1] + 1), a.dtype)
    wide[:, :-1] = a
    return wide[:, :-1]


def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def array_variants(a):
    """name -> function of the valid array giving a malformed one."""
    variants = {
        "None": lambda a: None,
        "empty": lambda a: np.empty((0,) + a.shape[1:], a.dtype),
        "short": lambda a: a[:-1].copy() if len(a) else None,
        "ndim": lambda a: a.reshape(1, -1) if a.ndim == 1 else a.ravel(),
        "strided": _strided,
        "readonly": _read_only,
    }
    if _other_width(a.dtype) is not None:
        variants["width"] = lambda a: a.astype(_other_width(a.dtype))
    if a.ndim == 2:
        variants["narrow"] = lambda a: a[:, :-1].copy() if a.shape[1] else None
        variants["padded"] = _padded
    return variants


def _replace(call, name, make):
    def build():
        arguments = call()
        arguments[name] = make(arguments[name])
        return arguments
    return build


def _replace_member(call, name, index, make):
    def build():
        arguments = call()
        members = list(arguments[name])
        members[index] = make(members[index])
        arguments[name] = members
        return arguments
    return build


def derive(row):
    """The valid case, then every malformed case of the row, in a fixed order."""
    cases = [Case("valid", row.call)]
    for name, value in row.call().items():
        cases.append(Case(f"{name}:None", _replace(row.call, name, lambda v: None)))
        if isinstance(value, np.ndarray):
            for variant, make in array_variants(value).items():
                cases.append(Case(f"{name}:{variant}", _replace(row.call, name, make)))
        elif isinstance(value, list):
            cases.append(Case(f"{name}:empty", _replace(row.call, name, lambda v: [])))
            for index in sorted({0, len(value) - 1}):
                if index < 0 or not isinstance(value[index], np.ndarray):
                    continue
                for variant, make in array_variants(value[index]).items():
                    cases.append(Case(f"{name}[{index}]:{variant}", _replace_member(row.call, name, index, make)))
        elif isinstance(value, bool):
            pass
        elif isinstance(value, (int, np.integer)):
            for variant, number in _int_values(int(value)).items():
                cases.append(Case(f"{name}:{variant}", _replace(row.call, name, lambda v, n=number: n)))
        elif isinstance(value, (float, np.floating)):
            for variant, number in {"-1": -1.0, "0": 0.0}.items():
                cases.append(Case(f"{name}:{variant}", _replace(row.call, name, lambda v, n=number: n)))
    for name, build in row.extra.items():
        cases.append(Case(name, build))
    return cases


# Set by make test-sanitize.
SANITIZED = os.environ.get("VELTO_SANITIZED") == "1"


def sweep_cases(row):
    """The cases the sweep runs for a row, and the contract patterns that matched none."""
    cases = derive(row)
    spaced = [c.name for c in cases if len(c.name.split()) != 1]
    if spaced:
        raise ValueError(f"{row.function}: case names must not hold white space: {spaced}")
    left_out = list(row.contract) + (list(row.out_of_memory) if SANITIZED else [])
    kept = [c for c in cases if not any(fnmatch.fnmatchcase(c.name, p) for p in left_out)]
    patterns = list(row.contract) + list(row.out_of_memory)
    unmatched = [p for p in patterns if not any(fnmatch.fnmatchcase(c.name, p) for c in cases)]
    return kept, unmatched


# ---------------------------------------------------------------------------------------------
# The functions of the built modules, and the rows that cover them.

def built_modules(level):
    """Short names of the extension modules installed for a level."""
    package = importlib.import_module(f"velto.{level}")
    return sorted(m.name for m in pkgutil.iter_modules(package.__path__))


def public_functions(module):
    """name -> function object: the module's Python-visible functions (the frame's function
    objects, which carry __signatures__ and their parameter list)."""
    return {name: getattr(module, name) for name in dir(module)
            if not name.startswith("_") and hasattr(getattr(module, name), "__signatures__")}


def parameters(function):
    """The parameter names of a frame function, from its text signature."""
    text = function.__text_signature__.strip("()")
    return [p.strip() for p in text.split(",")] if text else []


def rows_file(module_name):
    """rows_<module>.py as a module, or None when the file is missing."""
    if not (HERE / f"rows_{module_name}.py").exists():
        return None
    return importlib.import_module(f"tests.sweep.rows_{module_name}")


def rows_of(module_name):
    """The rows of rows_<module>.py by function name, or None when the file is missing."""
    rows = rows_file(module_name)
    return None if rows is None else {row.function: row for row in rows.ROWS}
