"""Start-up of bramtel: its one function, and the binding of plimso's entries."""
import importlib

import pytest

from tests.filvor.stand_in_plimso import assert_start

ENTRIES = ["random_uniform", "srand", "randint", "sgemm", "partial_distances", "min_heap_sort",
           "min_heap_replace_top"]


def test_one_function(level):
    module = level.bramtel
    assert [name for name in vars(module) if not name.startswith("__")] == ["bramtel"]
    assert module.bramtel.__module__ == f"{level.package}.bramtel"
    assert module.bramtel.__signatures__ is None and module.bramtel.__doc__ is None
    assert module.__test__ == {}
    assert importlib.import_module(module.__name__) is module


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("edit, outcome", [("del table[{0!r}]", "ImportError"),
                                           ("table[{0!r}] = capsule(table[{0!r}], 'void (void)')", "TypeError")],
                         ids=["missing", "wrong-tag"])
def test_every_entry_is_bound_by_name_and_tag(level, entry, edit, outcome):
    assert_start(level.package, "bramtel", edit.format(entry), outcome, entry, ["bramtel"])


def test_intact_table_imports(level):
    assert_start(level.package, "bramtel", "pass", "imported", None, ["bramtel"])
