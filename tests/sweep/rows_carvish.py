"""Sweep rows of carvish (see README.md)."""

import numpy as np

from tests.sweep.table import Row

I32, U32, F32 = np.int32, np.uint32, np.float32
NODES = "neighbour numbers at or above the number of cells are the caller's (a pass over indices would find them)"


def graph():
    """Two triangles, {0, 1, 2} and {3, 4, 5}, joined by the edge 2-3: 14 stored entries."""
    rows = [[1, 2], [0, 2], [0, 1, 3], [2, 4, 5], [3, 5], [3, 4]]
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(I32)
    indices = np.concatenate(rows).astype(I32)
    neighbors = np.array([[1, 2], [0, 2], [1, 3], [4, 2], [5, 3], [4, 3]], U32)
    return dict(data=np.ones(len(indices), F32), indices=indices, indptr=indptr, neighbors=neighbors)


ROWS = [
    Row("carvish",
        lambda: dict(graph(), final_communities=np.zeros(6, U32), resolution=1.0, min_cluster_size=1, seed=0,
                     verbose=False),
        contract={"indptr:short": NODES}),
    Row("carvish_multiresolution",
        lambda: dict(graph(), final_communities=np.zeros((2, 6), U32), num_final_communities=np.zeros(2, U32),
                     resolutions=np.array([1.0, 0.5], F32), min_cluster_size=1, seed=0, num_threads=2),
        contract={"indptr:short": NODES}),
]
