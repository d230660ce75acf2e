"""Sweep rows of harmonize (see README.md)."""

import numpy as np

from tests.sweep.table import Row

U32, F32 = np.uint32, np.float32
NEIGHBOURS = "neighbour indices below len(original_cell_type_column) are the caller's (a pass would find them)"


def embedding():
    """Six unit rows in two batches, two centroids."""
    PCs = np.array([[1, 0, 0], [0.9, 0.1, 0], [0, 1, 0], [0, 0.9, 0.1], [0.1, 0, 1], [0, 0.1, 0.9]], F32)
    Z = PCs / np.linalg.norm(PCs, axis=1, keepdims=True)
    return dict(PCs=PCs, Z=Z.astype(F32), Y=Z[[0, 2]].copy(), R=np.zeros((6, 2), F32),
                batch_labels=np.array([0, 1, 0, 1, 0, 1], U32), num_batches=2)


def harmony_call(**more):
    # Early stopping ends every round at the fourth and the loose tolerance every run after its
    # first iteration, so that counts of 10^6 stay quick.
    return dict(**embedding(), max_iterations=2, max_clustering_iterations=2, block_proportion=0.5, tolerance=1e30,
                early_stopping=True, clustering_tolerance=1e30, theta=2.0, tau=0.0, alpha=0.2, sigma=0.1,
                chunk_size=2, seed=3, verbose=False, **more)


def label_call():
    return dict(neighbors=np.array([[0, 1], [2, 3], [3, 3]], U32), original_cell_type_column=np.array([0, 2, 1, 2], U32),
                num_cell_types=3, cell_types=np.zeros(3, U32), confidences=np.zeros(3, F32),
                next_best_cell_types=np.zeros(3, U32), next_best_confidences=np.zeros(3, F32), num_threads=2)


ROWS = [
    Row("harmony", lambda: harmony_call(num_threads=2), out_of_memory=("num_batches:1e6",)),
    Row("harmony_original", harmony_call, out_of_memory=("num_batches:1e6",)),
    Row("label_transfer", label_call,
        contract={"original_cell_type_column:short": NEIGHBOURS, "original_cell_type_column:empty": NEIGHBOURS}),
    Row("normalize_rows", lambda: dict(arr=np.array([[3, 4], [1, 0], [2, 2]], F32), out=np.zeros((3, 2), F32),
                                       num_threads=2)),
]
