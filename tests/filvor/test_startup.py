"""filvor's start-up: the three plimso entries it binds, from the plimso of its own level."""
import pytest

from ..conftest import HAS_V4
from .stand_in_plimso import assert_start


@pytest.mark.parametrize("edit, outcome, named", [
    ("pass", "imported", None),
    ("del table['partial_distances']", "ImportError", "partial_distances"),
    ("del table['max_heap_replace_top']", "ImportError", "max_heap_replace_top"),
    ("table['max_heap_sort'] = capsule(table['max_heap_sort'], 'void (void)')", "TypeError", "max_heap_sort"),
    # Only the plimso of its own level will do, even when the other level's is loaded.
    ("importlib.import_module(package[:-1] + ('2' if package.endswith('4') else '4') + '.plimso'); "
     "sys.modules[package + '.plimso'] = None", "ModuleNotFoundError", "plimso"),
])
@pytest.mark.no_sanitizer  # one case loads the other level's plimso; the sanitizer build makes one level
def test_binding_of_the_distance_and_heap_entries(level, edit, outcome, named):
    if named == "plimso" and not HAS_V4:
        pytest.skip("loading the other level's plimso needs a CPU that runs both levels (AVX-512)")
    assert_start(level.package, "filvor", edit, outcome, named, ['filvor_cross', 'filvor_self'])


def test_second_import_is_the_same_module(filvor):
    import importlib
    assert importlib.import_module(filvor.__name__) is filvor
    search = filvor.filvor_self
    assert importlib.reload(filvor) is filvor
    assert filvor.filvor_self is search
