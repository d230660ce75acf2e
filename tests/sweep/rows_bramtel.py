"""Sweep rows of bramtel (see README.md): 12 cells in 3 clear groups, 3 clusters, k-means||."""

import numpy as np

from tests.sweep.table import Row


def bramtel():
    rng = np.random.default_rng(0)
    X = (np.repeat(np.eye(3, 4) * 10, 4, axis=0) + rng.normal(size=(12, 4))).astype(np.float32)
    return dict(X=X, cluster_labels=np.zeros(12, np.uint32), centroids=np.zeros((3, 4), np.float32),
                centroids_new=np.zeros((3, 4), np.float32), num_cells_per_cluster=np.zeros(3, np.uint32),
                min_distances=np.zeros(12, np.float32), cell_norms=np.zeros(12, np.float32), bramtel_barbar=True,
                num_init_iterations=3, num_bramtel_iterations=0, tolerance=1e-4, oversampling_factor=2.0,
                chunk_size=4, seed=5, is_mac=False, num_threads=2)


ROWS = [Row("bramtel", bramtel)]
