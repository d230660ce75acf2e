"""Picking a specialisation from the element types of the deciding arguments."""

import array
import types

import numpy as np
import pytest

NO_MATCH = "No matching signature found"
AMBIGUOUS = "Function call with ambiguous argument types"


def counts_for(arr_dtype):
    return np.zeros(4, dtype=np.uint32)


# (arr, outcome): outcome is the signature the call must run, or the dispatch error text.
ONE_VARIABLE = {
    "int32": (np.zeros(3, np.int32), "int"),
    "uint32": (np.zeros(3, np.uint32), "unsigned int"),
    "int64": (np.zeros(3, np.int64), "long long"),
    "uint64": (np.zeros(3, np.uint64), "unsigned long long"),
    "float16": (np.zeros(3, np.float16), NO_MATCH),
    "bool": (np.zeros(3, bool), NO_MATCH),
    "complex": (np.zeros(3, np.complex64), NO_MATCH),
    "int8": (np.zeros(3, np.int8), NO_MATCH),
    "float64 of shape (n, 1)": (np.zeros((3, 1), np.float64), NO_MATCH),
    "int32 of shape (n, 1)": (np.zeros((3, 1), np.int32), NO_MATCH),
    "list": ([0, 1], NO_MATCH),
    "int": (3, NO_MATCH),
    "float": (3.0, NO_MATCH),
    "contiguous buffer of C int": (array.array("i", [0, 1]), "int"),
    "non-contiguous buffer": (memoryview(np.zeros(6, np.int32))[::2], NO_MATCH),
}


@pytest.mark.parametrize("arr, outcome", ONE_VARIABLE.values(), ids=ONE_VARIABLE.keys())
def test_one_variable(level, arr, outcome):
    bin_count = level.plimso.bin_count
    counts = np.zeros(4, dtype=np.uint32)
    if outcome in (NO_MATCH, AMBIGUOUS):
        with pytest.raises(TypeError, match=f"^{outcome}$"):
            bin_count(arr, counts, 1)
    else:
        bin_count(arr, counts, 1)
        bin_count[outcome](arr, counts, 1)  # the selected specialisation accepts it too


# A function of two variables: one undetermined argument makes the call ambiguous.
TWO_VARIABLES = {
    "both resolve": (np.zeros(3, np.int64), np.ones(3, np.float32), np.zeros(2, np.float32), None),
    "weights undetermined": (np.zeros(3, np.int64), np.ones(3, np.float16), np.zeros(2), AMBIGUOUS),
    "labels undetermined": (np.zeros(3, np.float32), np.ones(3), np.zeros(2), AMBIGUOUS),
    "weights a list": (np.zeros(3, np.int32), [1.0, 2.0, 3.0], np.zeros(2), AMBIGUOUS),
}


@pytest.mark.parametrize("arr, weights, counts, error", TWO_VARIABLES.values(), ids=TWO_VARIABLES.keys())
def test_two_variables(level, arr, weights, counts, error):
    f = level.plimso.weighted_bin_count
    if error:
        with pytest.raises(TypeError, match=f"^{error}$"):
            f(arr, weights, counts, 1)
    else:
        f(arr, weights, counts, 2)
        f(arr, weights, counts, 2)  # answered from the cache
        assert counts.tolist() == [3.0, 0.0]


BINDING_ERRORS = {
    # Resolves by dtype; the specialisation then refuses the array.
    "strided int64 view": (np.zeros(8, np.int64)[::2], ValueError, "Buffer not C contiguous."),
    "big-endian int32": (np.zeros(3, ">i4"), ValueError, "Big-endian buffer not supported on little-endian compiler"),
    # None resolves to the first member of the set; binding None then fails.
    "None": (None, TypeError, "a bytes-like object is required, not 'NoneType'"),
}


@pytest.mark.parametrize("arr, error, text", BINDING_ERRORS.values(), ids=BINDING_ERRORS.keys())
def test_errors_of_the_chosen_specialisation(level, arr, error, text):
    with pytest.raises(error, match=f"^{text}$"):
        level.plimso.bin_count(arr, np.zeros(2, np.uint32), 1)


def test_following_arguments_must_match_the_deciding_type(level):
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'float' but got 'double'$"):
        level.plimso.weighted_bin_count(np.zeros(3, np.int32), np.ones(3, np.float32), np.zeros(2), 1)


@pytest.mark.parametrize("call, text", [
    (lambda f: f(counts=np.zeros(2, np.uint32), num_threads=1), "Expected at least 3 arguments, got 0"),
    (lambda f: f(), "Expected at least 3 arguments, got 0"),
])
def test_missing_deciding_argument(level, call, text):
    with pytest.raises(TypeError, match=f"^{text}$"):
        call(level.plimso.bin_count)


def test_deciding_argument_by_keyword(level):
    counts = np.zeros(3, np.uint32)
    level.plimso.bin_count(num_threads=1, counts=counts, arr=np.array([2, 2], np.uint64))
    assert counts.tolist() == [0, 0, 2]


def test_signature_tables(level):
    plimso = level.plimso
    assert list(plimso.bin_count.__signatures__) == ["int", "unsigned int", "long long", "unsigned long long"]
    weighted = plimso.weighted_bin_count.__signatures__
    assert len(weighted) == 24 and list(weighted)[:2] == ["int|int", "int|unsigned int"]
    assert isinstance(weighted, types.MappingProxyType)
    with pytest.raises(TypeError):
        weighted["int|int"] = None
    assert plimso.bin_count["int"].__signatures__ is None


@pytest.mark.parametrize("key", ["long long|float", ("long long", "float"), ("long long", float)])
def test_indexing_selects_one_specialisation(level, key):
    f = level.plimso.weighted_bin_count
    assert f[key] is f.__signatures__["long long|float"]


def test_indexing_errors(level):
    f = level.plimso.weighted_bin_count
    with pytest.raises(KeyError, match="'float|double'"):
        f["float|double"]
    with pytest.raises(TypeError):
        f["int|int"]["int"]


def test_functions_carry_no_docstrings(level):
    f = level.plimso.bin_count
    assert f.__doc__ is None and f["int"].__doc__ is None
    assert f.__name__ == "bin_count" and f.__module__ == f"velto.{level.name}.plimso"
