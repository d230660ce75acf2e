"""Small shared-nearest-neighbour graphs built with NumPy and SciPy, as the graph module would
build them: k nearest neighbours of clustered points, Jaccard weights of shared neighbours."""

import numpy as np
import scipy.sparse as sp


class SnnGraph:
    def __init__(self, data, indices, indptr, neighbors):
        self.data, self.indices, self.indptr, self.neighbors = data, indices, indptr, neighbors

    @property
    def num_cells(self):
        return len(self.indptr) - 1

    def arrays(self, index_dtype=np.int32):
        return self.data, self.indices.astype(index_dtype), self.indptr.astype(index_dtype)

    def csr(self):
        return sp.csr_matrix((self.data, self.indices, self.indptr), shape=(self.num_cells,) * 2)


def clustered_points(num_cells, num_clusters=5, dims=8, spread=1.0, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=4.0, size=(num_clusters, dims))
    labels = rng.integers(num_clusters, size=num_cells)
    return (centres[labels] + rng.normal(scale=spread, size=(num_cells, dims))).astype(np.float32)


def nearest_neighbors(points, k):
    """Each point's k nearest other points, nearest first (brute force)."""
    d = ((points[:, None, :] - points[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    return np.argsort(d, axis=1, kind="stable")[:, :k].astype(np.uint32)


def snn_graph(num_cells=200, k=10, num_clusters=5, seed=0, shuffle_rows=False, spread=1.0):
    """The symmetric SNN graph: cells i and j are joined when either lists the other, with
    weight |N(i) & N(j)| / |N(i) | N(j)| over neighbourhoods that include the cell itself."""
    points = clustered_points(num_cells, num_clusters, spread=spread, seed=seed)
    neighbors = nearest_neighbors(points, k)
    rows = np.repeat(np.arange(num_cells), k + 1)
    cols = np.concatenate([np.arange(num_cells)[:, None], neighbors.astype(np.int64)], axis=1).ravel()
    membership = sp.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(num_cells, num_cells))
    shared = (membership @ membership.T).tocsr()
    knn = sp.csr_matrix((np.ones(num_cells * k), (np.repeat(np.arange(num_cells), k), neighbors.ravel())),
                        shape=(num_cells, num_cells))
    adjacency = ((knn + knn.T) > 0).astype(np.float64).tocsr()
    adjacency.setdiag(0)
    adjacency.eliminate_zeros()
    s = np.asarray(shared[adjacency.nonzero()]).ravel()
    weights = s / (2 * (k + 1) - s)
    graph = sp.csr_matrix((weights, adjacency.nonzero()), shape=(num_cells, num_cells))
    graph.sort_indices()
    data = graph.data.astype(np.float32)
    indices = graph.indices.astype(np.int64)
    indptr = graph.indptr.astype(np.int64)
    if shuffle_rows:
        rng = np.random.default_rng(seed + 1)
        for i in range(num_cells):
            a, b = indptr[i], indptr[i + 1]
            p = rng.permutation(b - a) + a
            data[a:b], indices[a:b] = data[p], indices[p]
    return SnnGraph(data, indices, indptr, neighbors)


def csr_of_edges(num_cells, edges):
    """A symmetric graph from (i, j, weight) triples, rows sorted."""
    rows, cols, w = [], [], []
    for i, j, weight in edges:
        rows += [i, j]
        cols += [j, i]
        w += [weight, weight]
    m = sp.csr_matrix((np.array(w, np.float64), (rows, cols)), shape=(num_cells, num_cells))
    m.sort_indices()
    return m.data.astype(np.float32), m.indices.astype(np.int64), m.indptr.astype(np.int64)


def random_graph(num_cells, degree, seed=0, index_dtype=np.int32):
    """A large symmetric graph of unit weights between uniformly drawn pairs: slow to cluster,
    for runs that must take a while."""
    rng = np.random.default_rng(seed)
    i, j = rng.integers(0, num_cells, (2, num_cells * degree // 2))
    keep = i != j
    m = sp.coo_matrix((np.ones(keep.sum(), np.float32), (i[keep], j[keep])), shape=(num_cells, num_cells)).tocsr()
    m = (m + m.T).tocsr()
    m.data[:] = 1.0
    return m.data.astype(np.float32), m.indices.astype(index_dtype), m.indptr.astype(index_dtype)
