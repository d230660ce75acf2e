"""The shared-nearest-neighbour graph through SciPy: A has a row per cell holding the cell and
its K neighbours, so (A A^T)[i, c] counts the cells the two neighbourhoods share."""
import numpy as np
import scipy.sparse as sp


def random_neighbors(rng, num_cells, K):
    """K distinct neighbours per cell, never the cell itself."""
    rows = []
    for i in range(num_cells):
        choice = rng.choice(num_cells - 1, K, replace=False)
        rows.append(choice + (choice >= i))
    return np.array(rows, np.uint32)


def snn_graph(neighbors, min_shared_neighbors):
    """CSR (indptr, indices, data) of the graph, rows sorted by column."""
    n, K = neighbors.shape
    members = np.hstack([np.arange(n)[:, None], neighbors.astype(np.int64)])
    A = sp.csr_matrix((np.ones(members.size, np.int64), members.ravel(), np.arange(0, members.size + 1, K + 1)),
                      shape=(n, n))
    shared = (A @ A.T).tocsr()
    shared.setdiag(0)
    shared.eliminate_zeros()
    shared.data[shared.data < min_shared_neighbors] = 0
    shared.eliminate_zeros()
    shared.sort_indices()
    counts = shared.data.astype(np.float32)
    weights = counts / (np.float32(2 * K + 2) - counts)
    return shared.indptr.astype(np.int64), shared.indices.astype(np.uint32), weights.astype(np.float32)
