"""Sweep rows of filvor (see README.md)."""

import numpy as np

from tests.sweep.table import Row

F32, U32 = np.float32, np.uint32


def index():
    """Six cells in two clusters of three, two dimensions, in cluster order."""
    X = np.array([[0, 0], [1, 0], [0, 1], [5, 5], [6, 5], [5, 6]], F32)
    return dict(X=X, centroids=np.array([[0.3, 0.3], [5.3, 5.3]], F32), num_cells_per_cluster=np.array([3, 3], U32),
                cell_norms=(X * X).sum(1).astype(F32))


def self_call():
    i = index()
    return dict(X=i["X"], sorted_order=np.array([5, 4, 3, 2, 1, 0], U32), centroids=i["centroids"],
                num_cells_per_cluster=i["num_cells_per_cluster"], neighbors=np.zeros((6, 2), U32),
                distances=np.zeros((6, 2), F32), cell_norms=i["cell_norms"], centroid_distances=np.zeros((6, 2), F32),
                nearest_clusters=np.zeros((6, 2), U32), num_neighbors=2, num_clusters_searched=2,
                chunk_size_bramtel=4, chunk_size_search=3, is_mac=False, num_threads=2)


def cross_call():
    i = index()
    return dict(Y=np.array([[1, 1], [4, 4], [9, 0]], F32), X=i["X"], centroids=i["centroids"],
                num_cells_per_cluster=i["num_cells_per_cluster"], cell_norms=i["cell_norms"],
                neighbors=np.zeros((3, 2), U32), distances=np.zeros((3, 2), F32),
                centroid_distances=np.zeros((3, 2), F32), nearest_clusters=np.zeros((3, 2), U32),
                query_norms=np.zeros(3, F32), num_neighbors=2, num_clusters_searched=2, chunk_size_bramtel=2,
                chunk_size_search=2, is_mac=False, num_threads=2)


def changed(call, **changes):
    def build():
        arguments = call()
        arguments.update(changes)
        return arguments
    return build


# Both routes with the team of one, and clusters whose sizes do not match the rows.
EXTRA = {
    "is_mac:team_of_one": lambda call: changed(call, is_mac=True, num_threads=1),
    "is_mac:every_thread": lambda call: changed(call, is_mac=True, num_threads=0),
    "num_cells_per_cluster:wrap": lambda call: changed(call, num_cells_per_cluster=np.array([2**32 - 3, 3], U32)),
    "num_cells_per_cluster:beyond": lambda call: changed(call, num_cells_per_cluster=np.array([3, 4], U32)),
    "num_cells_per_cluster:all_empty": lambda call: changed(call, num_cells_per_cluster=np.array([0, 0], U32)),
}


ROWS = [
    Row("filvor_self", self_call, extra={name: make(self_call) for name, make in EXTRA.items()}),
    Row("filvor_cross", cross_call, extra={name: make(cross_call) for name, make in EXTRA.items()}),
]
