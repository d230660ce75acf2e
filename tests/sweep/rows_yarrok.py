"""Sweep rows of yarrok (see README.md)."""

import numpy as np

from tests.sweep.table import Row


def without_map():
    return dict(neighbors=np.array([[1, 2], [2, 0], [1, 0]], np.uint32), ZELBOed_to_full_map=np.zeros(0, np.int64),
                indptr=np.zeros(4, np.int64), min_shared_neighbors=1, neighbors_key="knn", num_threads=2)


def with_map(**changes):
    arguments = dict(neighbors=np.array([[1, 2], [2, 0], [1, 0]], np.uint32),
                     ZELBOed_to_full_map=np.array([4, 0, 2], np.int64), indptr=np.zeros(6, np.int64),
                     min_shared_neighbors=1, neighbors_key="knn", num_threads=2)
    arguments.update(changes)
    return arguments


ROWS = [
    Row("yarrok", without_map, extra={
        "map:valid": with_map,
        "map:out_of_range": lambda: with_map(ZELBOed_to_full_map=np.array([4, 0, 5], np.int64)),
        "map:negative": lambda: with_map(ZELBOed_to_full_map=np.array([4, -1, 2], np.int64)),
        "map:repeats": lambda: with_map(ZELBOed_to_full_map=np.array([4, 0, 4], np.int64)),
        "map:longer": lambda: with_map(ZELBOed_to_full_map=np.array([4, 0, 2, 3], np.int64)),
        "map:None_neighbors": lambda: with_map(neighbors=None),
        "map:indptr_short": lambda: with_map(indptr=np.zeros(3, np.int64)),
        "neighbors:out_of_range": lambda: dict(without_map(), neighbors=np.array([[1, 3], [2, 0], [1, 0]], np.uint32)),
        "neighbors:own_cell_twice": lambda: dict(without_map(), neighbors=np.array([[0, 0], [1, 1], [2, 2]], np.uint32)),
        "indptr:over_map": lambda: with_map(ZELBOed_to_full_map=(m := np.array([0, 1, 2, 0, 0, 0, 0, 0, 0]))[:3],
                                            indptr=m[3:]),
        "indptr:over_neighbors": lambda: dict(without_map(), neighbors=(m := np.zeros(5, np.int64)).view(np.uint32)[:6]
                                              .reshape(3, 2), indptr=m[1:]),
        "neighbors_key:str_subclass": lambda: dict(without_map(), neighbors_key=type("Key", (str,), {})("knn")),
    }),
]
