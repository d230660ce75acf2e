"""yarrok's start-up: both row-range forms bound from plimso although it never calls them."""
import pytest

from ..filvor.stand_in_plimso import assert_start


@pytest.mark.parametrize("edit, outcome, named", [
    ("pass", "imported", None),
    ("for key in [k for k in table if 'get_thread_offset' in k and 'offsets' not in k and 'int64' in k or "
     "k == '_variant_1_get_thread_offset']: del table[key]", "ImportError", "_variant_1_get_thread_offset"),
    ("for key in [k for k in table if k.endswith('get_thread_offset') or k.startswith('get_thread_offset[')]: "
     "del table[key]", "ImportError", "_variant_0_get_thread_offset"),
])
def test_binding_of_both_row_range_forms(level, edit, outcome, named):
    assert_start(level.package, "yarrok", edit, outcome, named, ['yarrok'])
