"""ostrin's start-up: its plimso entries, bound by name and signature tag."""
import importlib

import pytest

from ..filvor.stand_in_plimso import assert_start


@pytest.mark.parametrize("edit, outcome, named", [
    ("pass", "imported", None),
    ("del table['norm']", "ImportError", "norm"),
    ("for key in [k for k in table if 'get_thread_offsets' in k and ('int64' in k or '_1_' in k)]: del table[key]",
     "ImportError", "_variant_1_get_thread_offsets"),
    ("table['sgemv'] = capsule(table['sgemv'], 'void (void)')", "TypeError", "sgemv"),
])
def test_binding_of_the_plimso_entries(level, edit, outcome, named):
    assert_start(level.package, "ostrin", edit, outcome, named, ["irlba"])


def test_second_import_is_the_same_module(ostrin):
    irlba = ostrin.irlba
    assert importlib.reload(ostrin) is ostrin
    assert ostrin.irlba is irlba
