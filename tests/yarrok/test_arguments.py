"""Every refused call: binding texts, None arrays, and the broken contracts that would take the
graph outside its arrays, all refused before indptr is touched."""
import traceback

import numpy as np
import pytest

NEIGHBORS = np.array([[1], [2], [1]], np.uint32)


class Text(str):
    pass


def valid(**changes):
    args = dict(neighbors=NEIGHBORS, ZELBOed_to_full_map=None, indptr=np.full(4, -5, np.int64),
                min_shared_neighbors=1, neighbors_key="knn", num_threads=1)
    args.update(changes)
    return args


def mapped(map, rows, **changes):
    return valid(ZELBOed_to_full_map=np.array(map, np.int64), indptr=np.full(rows + 1, -5, np.int64), **changes)


CASES = {
    "neighbors dtype": (valid(neighbors=NEIGHBORS.astype(np.int32)), ValueError,
                        "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    "neighbors column slice": (valid(neighbors=np.hstack([NEIGHBORS, NEIGHBORS])[:, :1]), ValueError,
                               "Buffer not C contiguous."),
    "map dtype": (valid(ZELBOed_to_full_map=np.array([0, 1, 2], np.int32)), ValueError,
                  "Buffer dtype mismatch, expected 'long long' but got 'int'"),
    "indptr None": (valid(indptr=None), TypeError, None),
    "negative min_shared_neighbors": (valid(min_shared_neighbors=-1), OverflowError,
                                      "can't convert negative value to unsigned int"),
    "negative num_threads": (valid(num_threads=-2), OverflowError, "can't convert negative value to unsigned int"),
    "key not a str": (valid(neighbors_key=5), TypeError,
                      "Argument 'neighbors_key' has incorrect type (expected str, got int)"),
    "key a str subclass": (valid(neighbors_key=Text("knn")), TypeError,
                           "Argument 'neighbors_key' has incorrect type (expected str, got Text)"),
    "None neighbors with a map": (mapped([0, 1, 2], 3, neighbors=None), TypeError, "'NoneType' is not iterable"),
    "None neighbors without a map": (valid(neighbors=None), ValueError, None),
    "no neighbours per cell": (valid(neighbors=np.zeros((3, 0), np.uint32)), ValueError, None),
    "no cells": (valid(neighbors=np.zeros((0, 2), np.uint32), indptr=np.zeros(1, np.int64)), ValueError, None),
    "indptr too short": (valid(indptr=np.zeros(3, np.int64)), ValueError,
                         "indptr must have the length of the rows of neighbors plus one (3 != 4)"),
    "indptr too long": (valid(indptr=np.zeros(5, np.int64)), ValueError,
                        "indptr must have the length of the rows of neighbors plus one (5 != 4)"),
    "map shorter than neighbors": (mapped([0, 1], 3), ValueError,
                                   "ZELBOed_to_full_map must have the length of the rows of neighbors (2 != 3)"),
    "map longer than neighbors": (mapped([0, 1, 2, 3], 5), ValueError,
                                  "ZELBOed_to_full_map must have the length of the rows of neighbors (4 != 3)"),
    "map value negative": (mapped([0, -1, 2], 3), ValueError,
                           "ZELBOed_to_full_map values must lie in [0, len(indptr) - 1), not -1"),
    "map value past the rows": (mapped([0, 3, 2], 3), ValueError,
                                "ZELBOed_to_full_map values must lie in [0, len(indptr) - 1), not 3"),
    "map value repeats": (mapped([4, 1, 4], 6), ValueError, "ZELBOed_to_full_map values must be distinct (4 repeats)"),
    "map with an empty indptr": (valid(ZELBOed_to_full_map=np.array([0, 1, 2]), indptr=np.zeros(0, np.int64)),
                                 ValueError, "indptr must have at least one entry"),
}


@pytest.mark.parametrize("args, error, message", CASES.values(), ids=CASES.keys())
def test_refused_before_indptr_is_touched(yarrok, level, args, error, message):
    indptr = args["indptr"]
    before = None if indptr is None else indptr.copy()
    with pytest.raises(error) as raised:
        yarrok.yarrok(**args)
    if message is not None:
        assert str(raised.value) == message
    if before is not None:
        np.testing.assert_array_equal(indptr, before)
    names = [frame.name for frame in traceback.extract_tb(raised.value.__traceback__)]
    assert names[-1] == f"{level.package}.yarrok.yarrok"


def test_indptr_sharing_memory_with_an_input_is_refused(yarrok):
    """The passes read neighbors and the map while they write indptr."""
    memory = np.array([0, 1, 2, 0, 0, 0, 0, 0], np.int64)
    with pytest.raises(ValueError, match="^indptr must not overlap ZELBOed_to_full_map$"):
        yarrok.yarrok(NEIGHBORS, memory[:3], memory[2:], 1, None, 1)
    memory = np.zeros(6, np.int64)
    neighbors = memory.view(np.uint32)[:6].reshape(3, 2)  # memory[0:3]
    with pytest.raises(ValueError, match="^indptr must not overlap neighbors$"):
        yarrok.yarrok(neighbors, None, memory[2:], 1, None, 1)


def test_read_only_indptr_is_refused(yarrok):
    indptr = np.zeros(4, np.int64)
    indptr.flags.writeable = False
    with pytest.raises(ValueError):
        yarrok.yarrok(NEIGHBORS, None, indptr, 1, None, 1)


def test_read_only_inputs_and_none_map(yarrok):
    neighbors = NEIGHBORS.copy()
    neighbors.flags.writeable = False
    indptr = np.zeros(4, np.int64)
    indices, data = yarrok.yarrok(neighbors, None, indptr, 1, None, 1)
    np.testing.assert_array_equal(indptr, [0, 2, 4, 6])
    empty = yarrok.yarrok(neighbors, np.zeros(0, np.int64), indptr, 1, None, 1)
    np.testing.assert_array_equal(empty[0], indices)


def test_every_argument_is_required_and_named(yarrok):
    with pytest.raises(TypeError, match=r"^yarrok\(\) takes exactly 6 positional arguments \(5 given\)$"):
        yarrok.yarrok(NEIGHBORS, None, np.zeros(4, np.int64), 1, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'neighbours'"):
        yarrok.yarrok(neighbours=NEIGHBORS)
    yarrok.yarrok(neighbors=NEIGHBORS, ZELBOed_to_full_map=None, indptr=np.zeros(4, np.int64),
                  min_shared_neighbors=1, neighbors_key=None, num_threads=1)


def test_the_module_offers_one_function(yarrok, level):
    assert [name for name in dir(yarrok) if not name.startswith("_")] == ["yarrok"]
    assert yarrok.yarrok.__module__ == f"{level.package}.yarrok"
