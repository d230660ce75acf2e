"""Calls of `bramtel` with every output allocated, and the data they cluster."""
from dataclasses import dataclass

import numpy as np

# The parameters in order, and the settings a call takes unless a test changes them.
DEFAULTS = dict(bramtel_barbar=False, num_init_iterations=5, num_bramtel_iterations=0, tolerance=1e-4,
                oversampling_factor=2.0, chunk_size=64, seed=7, is_mac=False, num_threads=1)


@dataclass
class Result:
    iterations: int
    cluster_labels: np.ndarray
    centroids: np.ndarray  # the array passed as `centroids`
    centroids_new: np.ndarray
    num_cells_per_cluster: np.ndarray
    min_distances: np.ndarray
    cell_norms: np.ndarray

    @property
    def final(self):
        """The centroids of the last update: `centroids_new` after an odd count, else `centroids`."""
        return self.centroids_new if self.iterations % 2 else self.centroids

    def outputs(self):
        return (self.iterations, self.cluster_labels, self.centroids, self.centroids_new,
                self.num_cells_per_cluster, self.min_distances, self.cell_norms)


def arrays(X, num_clusters, store_norms=True):
    """Outputs for clustering X into num_clusters, filled with values no call leaves behind."""
    n, d = X.shape
    return dict(X=X, cluster_labels=np.zeros(n, np.uint32), centroids=np.full((num_clusters, d), np.nan, np.float32),
                centroids_new=np.full((num_clusters, d), np.nan, np.float32),
                num_cells_per_cluster=np.full(num_clusters, 12345, np.uint32),
                min_distances=np.full(n, np.nan, np.float32),
                cell_norms=np.full(n, np.nan, np.float32) if store_norms else np.zeros(0, np.float32))


def run(bramtel, X, num_clusters, store_norms=True, **settings):
    args = arrays(X, num_clusters, store_norms)
    args.update(DEFAULTS)
    args.update(settings)
    iterations = bramtel(**args)
    return Result(iterations, args["cluster_labels"], args["centroids"], args["centroids_new"],
                  args["num_cells_per_cluster"], args["min_distances"], args["cell_norms"])


def blobs(n=1200, d=6, centers=5, spread=0.5, seed=3):
    """Well separated float32 blobs (centres 20 apart), C-contiguous, and their true labels."""
    rng = np.random.default_rng(seed)
    means = rng.normal(size=(centers, d)) * 20
    truth = rng.integers(0, centers, n)
    X = (means[truth] + rng.normal(size=(n, d)) * spread).astype(np.float32)
    return X, truth
