"""Small batch-affected embeddings and one way to call either Harmony form on them."""

import numpy as np

FORMS = ("harmony", "harmony_original")


class Embedding:
    """PCs of `num_cells` cells in `num_batches` shifted batches around `num_clusters` groups,
    the unit rows Z to cluster and initial centroids Y (unit rows of cells)."""

    def __init__(self, num_cells=600, num_PCs=8, num_clusters=6, num_batches=3, seed=7, empty_batches=()):
        rng = np.random.default_rng(seed)
        centres = rng.normal(scale=3.0, size=(num_clusters, num_PCs))
        shifts = rng.normal(scale=1.5, size=(num_batches, num_PCs))
        groups = rng.integers(0, num_clusters, num_cells)
        codes = [b for b in range(num_batches) if b not in empty_batches]
        labels = rng.choice(codes, num_cells).astype(np.uint32)
        self.PCs = (centres[groups] + shifts[labels] + rng.normal(size=(num_cells, num_PCs))).astype(np.float32)
        self.batch_labels = labels
        self.groups = groups
        self.num_batches = num_batches
        self.Z = normalize(self.PCs)
        first = [np.flatnonzero(groups == g)[0] for g in range(num_clusters)]
        self.Y = self.Z[first].copy()

    def arguments(self, **overrides):
        arguments = dict(PCs=self.PCs, Z=self.Z.copy(), Y=self.Y.copy(),
                         R=np.full((len(self.Z), len(self.Y)), -7.0, dtype=np.float32),
                         batch_labels=self.batch_labels, num_batches=self.num_batches, max_iterations=2,
                         max_clustering_iterations=3, block_proportion=0.2, tolerance=-1e30, early_stopping=False,
                         clustering_tolerance=1e-5, theta=2.0, tau=0.0, alpha=0.2, sigma=0.1, chunk_size=32, seed=11,
                         verbose=False, num_threads=2)
        arguments.update(overrides)
        return arguments


def normalize(X):
    return (X / np.sqrt((X.astype(np.float64) ** 2).sum(axis=1, keepdims=True))).astype(np.float32)


def run(module, form, arguments):
    """Calls `form` of `module` with `arguments` (num_threads dropped for the serial form);
    returns the written Z, Y and R."""
    arguments = dict(arguments)
    if form == "harmony_original":
        arguments.pop("num_threads", None)
    getattr(module, form)(**arguments)
    return arguments["Z"], arguments["Y"], arguments["R"]
