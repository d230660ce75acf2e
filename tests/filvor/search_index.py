"""A k-means index as the Python layer hands it to filvor, the calls with their outputs, and
brute-force references."""
from dataclasses import dataclass

import numpy as np

FLT_MAX = np.float32(np.finfo(np.float32).max)
NO_CLUSTER = np.uint32(0xFFFFFFFF)


@dataclass
class Index:
    X: np.ndarray              # rows in cluster order
    sorted_order: np.ndarray   # dataset number of each row of X
    centroids: np.ndarray
    num_cells_per_cluster: np.ndarray
    cell_norms: np.ndarray
    labels: np.ndarray         # cluster of each cell, in dataset order
    data: np.ndarray           # the cells in dataset order


def in_order_norms(rows):
    """Squared norms as one float32 multiply and add per value, in column order."""
    rows = np.asarray(rows, np.float32)
    if rows.shape[0] == 0:
        return np.zeros(0, np.float32)
    norms = rows[:, 0] * rows[:, 0]
    for c in range(1, rows.shape[1]):
        norms = norms + rows[:, c] * rows[:, c]
    return norms


def lloyd(data, num_clusters, rng, iterations=5):
    """A few Lloyd steps in float64 from random cells; returns float32 centroids and labels."""
    centroids = data[rng.choice(len(data), num_clusters, replace=False)].astype(np.float64)
    for _ in range(iterations):
        labels = ((data[:, None, :] - centroids[None]) ** 2).sum(-1).argmin(1)
        for c in range(num_clusters):
            if (labels == c).any():
                centroids[c] = data[labels == c].mean(0)
    labels = ((data[:, None, :] - centroids[None]) ** 2).sum(-1).argmin(1)
    return centroids.astype(np.float32), labels


def make_index(data, centroids, labels):
    """The index of cells `data` (dataset order) with clusters `labels`."""
    data = np.asarray(data, np.float32)
    num_clusters = len(centroids)
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    X = np.ascontiguousarray(data[order])
    sizes = np.bincount(labels, minlength=num_clusters).astype(np.uint32)
    return Index(X, order, np.ascontiguousarray(centroids, np.float32), sizes, in_order_norms(X),
                 np.asarray(labels), data)


def random_index(rng, num_cells, num_dimensions, num_clusters):
    data = rng.standard_normal((num_cells, num_dimensions)).astype(np.float32)
    data += 3 * rng.standard_normal((num_clusters, num_dimensions)).astype(np.float32)[
        rng.integers(0, num_clusters, num_cells)]
    centroids, labels = lloyd(data, num_clusters, rng)
    return make_index(data, centroids, labels)


def integer_index(rng, num_cells, num_dimensions, num_clusters, empty=()):
    """Small-integer cells and centroids (every float32 operation exact) with many ties;
    clusters in `empty` get no cells."""
    data = rng.integers(-3, 4, (num_cells, num_dimensions)).astype(np.float32)
    centroids = rng.integers(-3, 4, (num_clusters, num_dimensions)).astype(np.float32)
    allowed = np.setdiff1d(np.arange(num_clusters), empty)
    labels = rng.choice(allowed, num_cells)
    return make_index(data, centroids, labels)


@dataclass
class Result:
    neighbors: np.ndarray
    distances: np.ndarray
    centroid_distances: np.ndarray
    nearest_clusters: np.ndarray
    query_norms: np.ndarray = None

    def arrays(self):
        return [a for a in (self.neighbors, self.distances, self.centroid_distances, self.nearest_clusters,
                            self.query_norms) if a is not None]


def outputs(num_queries, k, num_clusters_searched, fill=7, query_norms=False):
    return Result(np.full((num_queries, k), fill, np.uint32), np.zeros((num_queries, k), np.float32),
                  np.zeros((num_queries, num_clusters_searched), np.float32),
                  np.zeros((num_queries, num_clusters_searched), np.uint32),
                  np.zeros(num_queries, np.float32) if query_norms else None)


def self_args(index, result, k, num_clusters_searched, chunk_size_bramtel=64, chunk_size_search=32, is_mac=False,
              num_threads=1):
    return dict(X=index.X, sorted_order=index.sorted_order, centroids=index.centroids,
                num_cells_per_cluster=index.num_cells_per_cluster, neighbors=result.neighbors,
                distances=result.distances, cell_norms=index.cell_norms,
                centroid_distances=result.centroid_distances, nearest_clusters=result.nearest_clusters,
                num_neighbors=k, num_clusters_searched=num_clusters_searched,
                chunk_size_bramtel=chunk_size_bramtel, chunk_size_search=chunk_size_search, is_mac=is_mac,
                num_threads=num_threads)


def cross_args(index, Y, result, k, num_clusters_searched, chunk_size_bramtel=64, chunk_size_search=32,
               is_mac=False, num_threads=1):
    return dict(Y=Y, X=index.X, centroids=index.centroids, num_cells_per_cluster=index.num_cells_per_cluster,
                cell_norms=index.cell_norms, neighbors=result.neighbors, distances=result.distances,
                centroid_distances=result.centroid_distances, nearest_clusters=result.nearest_clusters,
                query_norms=result.query_norms, num_neighbors=k, num_clusters_searched=num_clusters_searched,
                chunk_size_bramtel=chunk_size_bramtel, chunk_size_search=chunk_size_search, is_mac=is_mac,
                num_threads=num_threads)


def run_self(filvor, index, k, num_clusters_searched, **settings):
    result = outputs(len(index.X), k, num_clusters_searched)
    assert filvor.filvor_self(**self_args(index, result, k, num_clusters_searched, **settings)) is None
    return result


def run_cross(filvor, index, Y, k, num_clusters_searched, **settings):
    result = outputs(len(Y), k, num_clusters_searched, query_norms=True)
    assert filvor.filvor_cross(**cross_args(index, Y, result, k, num_clusters_searched, **settings)) is None
    return result


def squared_distances(queries, cells):
    queries = np.asarray(queries, np.float64)
    cells = np.asarray(cells, np.float64)
    return (queries ** 2).sum(1)[:, None] - 2 * queries @ cells.T + (cells ** 2).sum(1)[None]
