"""Sweep rows of embed (see README.md)."""

import numpy as np

from tests.sweep.table import Row

U32, F32 = np.uint32, np.float32
N, K, C, M, F = 12, 2, 6, 2, 2  # cells, neighbour pairs, candidates, mid-near and further pairs


def points():
    return np.random.default_rng(5).normal(size=(N, 3)).astype(F32)


def neighbor_lists():
    X = points().astype(np.float64)
    d = ((X[:, None] - X[None]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    order = np.argsort(d, axis=1)[:, :C]
    return order.astype(U32), np.take_along_axis(d, order, 1).astype(F32)


def layout_call(localmap=False):
    neighbors, distances = neighbor_lists()
    values = dict(
        PCs=points(), embedding=np.zeros((N, 2), F32), momentum=np.zeros((N, 2), F32),
        velocity=np.zeros((N, 2), F32), gradients=np.zeros((N, 2), F32), average_distances=np.zeros(N, F32),
        neighbor_pairs=np.zeros((N, K), U32), mid_near_pairs=np.zeros((N, M), U32),
        further_pairs=np.zeros((N, F), U32), neighbor_pair_indices=np.zeros(2 * N * K, U32),
        neighbor_pair_indptr=np.zeros(N + 1, U32), mid_near_pair_indices=np.zeros(2 * N * M, U32),
        mid_near_pair_indptr=np.zeros(N + 1, U32), further_pair_indices=np.zeros(2 * N * F, U32),
        further_pair_indptr=np.zeros(N + 1, U32), neighbors=neighbors, distances=distances, num_neighbors=K,
        num_extra_neighbors=C - K, num_mid_near_pairs=M, num_further_pairs=F, num_phase_1_iterations=4,
        num_phase_2_iterations=4, num_phase_3_iterations=12, learning_rate=1.0)
    if localmap:
        values["max_distance"] = 10.0
    values.update(seed=7, match_parallel=False, neighbors_key="knn", num_threads=2)
    return values


# A million iterations is a long run, not a fault; the iteration totals are the caller's.
ITERATIONS = {"num_phase_*_iterations:1e6": "a million layout iterations run for minutes; the totals are the caller's"}

ROWS = [
    Row("sample_mid_near_pairs",
        lambda: dict(X=points(), mid_near_pairs=np.zeros((N, M), U32), seed=7, num_threads=2)),
    Row("pacmap", layout_call, contract=ITERATIONS),
]


def umap_call(index):
    head = np.array([0, 1, 2, 3, 4, 5, 0, 7], index)
    return dict(embedding=points()[:, :2].copy(), head=head, tail=(head + 3) % N, weights=np.full(8, 0.5, F32),
                num_iterations=3, a=1.58, b=0.9, gamma=1.0, initial_alpha=1.0, negative_sample_rate=2, seed=7,
                num_threads=2)


ROWS += [
    Row("localmap", lambda: layout_call(localmap=True), contract=ITERATIONS),
    Row("umap_fuzzy_weights",
        lambda: dict(distances=neighbor_lists()[1], data=np.zeros(N * C, F32), num_threads=2)),
    Row("umap_optimize", lambda: umap_call(np.int32),
        contract={"num_iterations:1e6": "a million epochs run for minutes; the epoch count is the caller's"}),
]
