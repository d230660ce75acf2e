"""Index/distance heaps of the function table: tie order, sorting and bounded selection."""

import ctypes

import numpy as np
import pytest

from .capi import entry

IDS = ctypes.POINTER(ctypes.c_uint32)
KEYS = ctypes.POINTER(ctypes.c_float)
FLOAT32_MAX = np.finfo(np.float32).max


class Heap:
    """One heap (identifiers and keys) and the table's entries of one kind, max or min."""

    def __init__(self, plimso, kind, ids, keys):
        self.ids = np.array(ids, dtype=np.uint32)
        self.keys = np.array(keys, dtype=np.float32)
        self._replace = entry(plimso, f"{kind}_heap_replace_top", None, IDS, KEYS, ctypes.c_uint32,
                              ctypes.c_float, ctypes.c_uint32)
        self._pop = entry(plimso, f"{kind}_heap_pop", None, IDS, KEYS, ctypes.c_uint32)
        self._sort = entry(plimso, f"{kind}_heap_sort", None, IDS, KEYS, ctypes.c_uint32)

    def _arrays(self):
        return self.ids.ctypes.data_as(IDS), self.keys.ctypes.data_as(KEYS)

    def replace_top(self, identifier, key, size=None):
        self._replace(*self._arrays(), identifier, key, len(self.ids) if size is None else size)

    def pop(self, size):
        self._pop(*self._arrays(), size)

    def sort(self, size=None):
        self._sort(*self._arrays(), len(self.ids) if size is None else size)

    def pairs(self):
        return list(zip(self.ids.tolist(), self.keys.tolist()))


def is_heap(keys, kind):
    above = np.greater if kind == "max" else np.less
    return not any(above(keys[p], keys[(p - 1) // 2]) for p in range(1, len(keys)))


def test_new_key_sinks_below_equal_children(level):
    heap = Heap(level.plimso, "max", [1, 2, 3], [5.0, 5.0, 5.0])
    heap.replace_top(9, 5.0)
    assert heap.pairs() == [(3, 5.0), (2, 5.0), (9, 5.0)]


@pytest.mark.parametrize("kind, keys, new_key", [("max", [4.0, 3.0, 2.0], 9.0), ("min", [1.0, 3.0, 2.0], 0.5)])
def test_replace_with_key_beyond_both_children_stays_at_root(level, kind, keys, new_key):
    heap = Heap(level.plimso, kind, [1, 2, 3], keys)
    heap.replace_top(7, new_key)
    assert heap.pairs()[0] == (7, new_key) and heap.pairs()[1:] == [(2, keys[1]), (3, keys[2])]


@pytest.mark.parametrize("kind", ["max", "min"])
def test_pop_of_size_one_changes_nothing(level, kind):
    heap = Heap(level.plimso, kind, [4, 8], [2.0, 3.0])
    heap.pop(1)
    assert heap.pairs() == [(4, 2.0), (8, 3.0)]


def test_pop_moves_last_pair_into_place(level):
    # Max-heap 9 > (7, 8) > (1, 2): the last pair (id 5, key 2) fills the hole; position 5 keeps it.
    heap = Heap(level.plimso, "max", [1, 2, 3, 4, 5], [9.0, 7.0, 8.0, 1.0, 2.0])
    heap.pop(5)
    assert heap.pairs() == [(3, 8.0), (2, 7.0), (5, 2.0), (4, 1.0), (5, 2.0)]


@pytest.mark.parametrize("kind, ids, keys, sorted_ids, sorted_keys", [
    ("max", [7, 5, 9], [3.0, 1.0, 2.0], [5, 9, 7], [1.0, 2.0, 3.0]),
    ("min", [7, 5, 9], [1.0, 3.0, 2.0], [5, 9, 7], [3.0, 2.0, 1.0])])
def test_sort_worked_cases(level, kind, ids, keys, sorted_ids, sorted_keys):
    heap = Heap(level.plimso, kind, ids, keys)
    heap.sort()
    assert heap.ids.tolist() == sorted_ids and heap.keys.tolist() == sorted_keys


@pytest.mark.parametrize("k", [1, 2, 7, 32])
@pytest.mark.parametrize("kind", ["max", "min"])
def test_stream_keeps_the_k_best_sorted(level, kind, k):
    rng = np.random.default_rng(k)
    stream = rng.permutation(5000).astype(np.float32) / 7  # distinct keys
    fill = FLOAT32_MAX if kind == "max" else -FLOAT32_MAX
    heap = Heap(level.plimso, kind, np.full(k, 2**32 - 1), np.full(k, fill))
    for identifier, key in enumerate(stream):
        if (key < heap.keys[0]) if kind == "max" else (key > heap.keys[0]):
            heap.replace_top(identifier, key)
            assert is_heap(heap.keys, kind)
    heap.sort()
    order = np.argsort(stream, kind="stable")
    best = order[:k] if kind == "max" else order[::-1][:k]
    assert heap.ids.tolist() == best.tolist()
    assert heap.keys.tolist() == stream[best].tolist()


@pytest.mark.parametrize("kind", ["max", "min"])
def test_sort_with_ties_keeps_pairs_together(level, kind):
    rng = np.random.default_rng(3)
    keys = rng.integers(0, 4, size=40).astype(np.float32)
    ids = np.arange(40)
    heap = Heap(level.plimso, kind, ids, np.sort(keys)[::-1] if kind == "max" else np.sort(keys))
    original = dict(zip(heap.ids.tolist(), heap.keys.tolist()))
    heap.sort()
    step = np.diff(heap.keys)
    assert (step >= 0).all() if kind == "max" else (step <= 0).all()
    assert all(original[i] == key for i, key in heap.pairs())
    assert sorted(heap.ids.tolist()) == ids.tolist()
