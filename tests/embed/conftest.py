import numpy as np
import pytest

PACMAP_PARAMETERS = [
    "PCs", "embedding", "momentum", "velocity", "gradients", "average_distances", "neighbor_pairs",
    "mid_near_pairs", "further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr", "mid_near_pair_indices",
    "mid_near_pair_indptr", "further_pair_indices", "further_pair_indptr", "neighbors", "distances",
    "num_neighbors", "num_extra_neighbors", "num_mid_near_pairs", "num_further_pairs", "num_phase_1_iterations",
    "num_phase_2_iterations", "num_phase_3_iterations", "learning_rate", "seed", "match_parallel",
    "neighbors_key", "num_threads"]
LOCALMAP_PARAMETERS = PACMAP_PARAMETERS[:25] + ["max_distance"] + PACMAP_PARAMETERS[25:]
# The 14 arrays a layout call writes.
OUTPUTS = PACMAP_PARAMETERS[1:15]


@pytest.fixture
def embed(level):
    return level.embed


def blobs(n, dims, seed=0, centers=4):
    """Gaussian blobs: a point cloud with structure for the layouts to keep."""
    rng = np.random.default_rng(seed)
    middle = rng.normal(scale=6.0, size=(centers, dims))
    labels = rng.integers(0, centers, n)
    return (middle[labels] + rng.normal(size=(n, dims))).astype(np.float32), labels


def exact_neighbors(X, k):
    """The k nearest other cells by brute force, nearest first, with squared distances."""
    X64 = X.astype(np.float64)
    d = ((X64[:, None, :] - X64[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    order = np.argsort(d, axis=1, kind="stable")[:, :k]
    return order.astype(np.uint32), np.take_along_axis(d, order, 1).astype(np.float32)


def knn(X, k):
    """sklearn's neighbours without the cell itself (as the neighbour search delivers them)."""
    from sklearn.neighbors import NearestNeighbors
    distance, index = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X)
    return index[:, 1:].astype(np.uint32), (distance[:, 1:] ** 2).astype(np.float32)


class LayoutCase:
    """A small PaCMAP/LocalMAP problem and fresh argument arrays for it."""

    def __init__(self, n=60, dims=5, K=4, extra=3, M=2, F=3, phases=(10, 10, 10), seed=0, learning_rate=1.0):
        self.X, self.labels = blobs(n, dims, seed)
        self.n, self.K, self.extra, self.M, self.F = n, K, extra, M, F
        self.neighbors, self.distances = exact_neighbors(self.X, K + extra)
        self.phases, self.seed, self.learning_rate = phases, seed, learning_rate

    def args(self, localmap=False, max_distance=10.0, **changes):
        n, K, M, F = self.n, self.K, self.M, self.F
        fill = np.uint32(0xDEADBEEF)
        values = dict(
            PCs=self.X, embedding=np.full((n, 2), -1, np.float32), momentum=np.full((n, 2), 7, np.float32),
            velocity=np.full((n, 2), 7, np.float32), gradients=np.full((n, 2), 5, np.float32),
            average_distances=np.zeros(n, np.float32), neighbor_pairs=np.full((n, K), fill),
            mid_near_pairs=np.full((n, M), fill), further_pairs=np.full((n, F), fill),
            neighbor_pair_indices=np.full(2 * n * K, fill), neighbor_pair_indptr=np.full(n + 1, fill),
            mid_near_pair_indices=np.full(2 * n * M, fill), mid_near_pair_indptr=np.full(n + 1, fill),
            further_pair_indices=np.full(2 * n * F, fill), further_pair_indptr=np.full(n + 1, fill),
            neighbors=self.neighbors, distances=self.distances, num_neighbors=K, num_extra_neighbors=self.extra,
            num_mid_near_pairs=M, num_further_pairs=F, num_phase_1_iterations=self.phases[0],
            num_phase_2_iterations=self.phases[1], num_phase_3_iterations=self.phases[2],
            learning_rate=self.learning_rate, seed=self.seed, match_parallel=False, neighbors_key="knn",
            num_threads=1)
        if localmap:
            values["max_distance"] = max_distance
        values.update(changes)
        return values


def run(function, values):
    """Calls a layout function by keyword and returns its arguments (the written arrays)."""
    function(**values)
    return values


@pytest.fixture
def case():
    return LayoutCase()
