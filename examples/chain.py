"""The chain after the highly variable genes, one function per step, each on one velto module:
principal components (ostrin), k-means (bramtel), neighbours through the cluster index (filvor),
Harmony and label transfer (harmonize), the shared-nearest-neighbour graph (yarrok),
communities (carvish), PaCMAP and UMAP layouts (embed), marker genes (tessaly) and doublets
(doublets). The functions allocate the outputs and return them; nothing prints.

The counts are never copied whole: the steps that read them take the rows (cells passing
quality control) they work on, and the log-normalised genes and the doublet genes are read
out of those rows part by part on threads."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

U32, F32 = np.uint32, np.float32
CHUNK = 256


PART = 4096  # rows per part of a row subset: the parts in flight stay small


def _positions(X, rows):
    """Where the entries of `rows` of X are stored (a slice for contiguous rows), and each
    row's number of entries."""
    starts, ends = X.indptr[rows].astype(np.int64), X.indptr[rows + 1].astype(np.int64)
    lengths = ends - starts
    if rows[-1] - rows[0] == rows.size - 1:
        return slice(starts[0], ends[-1]), lengths
    offsets = np.cumsum(lengths) - lengths
    return np.repeat(starts - offsets, lengths) + np.arange(int(lengths.sum())), lengths


def _part(X, rows, gene_map, transform):
    """The entries of `rows` of X in the genes that `gene_map` keeps (>= 0), renumbered:
    (data, indices, row lengths)."""
    positions, lengths = _positions(X, rows)
    columns = gene_map[X.indices[positions]]
    keep = columns >= 0
    row = np.repeat(np.arange(rows.size), lengths)[keep]
    data = X.data[positions][keep]
    if transform is not None:
        data = transform(data, rows, row)
    return data, columns[keep], np.bincount(row, minlength=rows.size)


def _parts(function, rows, threads):
    """function(part) for the parts of `rows` in order, on `threads` threads."""
    from concurrent.futures import ThreadPoolExecutor
    rows = np.asarray(rows, np.int64)
    with ThreadPoolExecutor(max(1, threads)) as pool:
        return pool.map(function, [rows[i:i + PART] for i in range(0, rows.size, PART)])


def subset(X, rows, genes, threads, transform=None):
    """X[rows][:, genes] for ascending `genes`, made part by part of the rows on `threads`
    threads without a copy of X; `transform(data, rows, row)` may replace the kept values
    (row: each value's position in `rows`). CSR with X's index type, its rows sorted where
    X's are."""
    gene_map = np.full(X.shape[1], -1, X.indices.dtype)
    gene_map[genes] = np.arange(len(genes))
    # The parts are copied into the result as they come and let go, so that the subset is
    # held about once, not as parts and a concatenation of them.
    parts = list(_parts(lambda r: _part(X, r, gene_map, transform), rows, threads))
    lengths = np.concatenate([n for _, _, n in parts]) if parts else np.zeros(0, np.int64)
    indptr = np.zeros(len(rows) + 1, X.indptr.dtype)
    np.cumsum(lengths, out=indptr[1:])
    data = np.empty(int(indptr[-1]), parts[0][0].dtype if parts else X.data.dtype)
    indices = np.empty(int(indptr[-1]), X.indices.dtype)
    at = 0
    while parts:
        values, columns, _ = parts.pop(0)
        data[at:at + values.size], indices[at:at + values.size] = values, columns
        at += values.size
        del values, columns
    out = sp.csr_matrix((data, indices, indptr), shape=(len(rows), len(genes)), copy=False)
    out.indices, out.indptr = out.indices.astype(X.indices.dtype, copy=False), \
        out.indptr.astype(X.indptr.dtype, copy=False)
    return out


def log_normalised(X, rows, genes, library, threads):
    """log1p of the counts of `rows` and ascending `genes`, scaled to 10^4 per cell (library:
    each of those cells' total)."""
    scale = (1e4 / np.maximum(library, 1)).astype(F32)
    position = np.empty(X.shape[0], np.int64)
    position[rows] = np.arange(len(rows))

    def normalise(data, part_rows, row):
        return np.log1p(data.astype(F32) * scale[position[part_rows]][row]).astype(F32)

    return subset(X, rows, genes, threads, normalise)


def detected(X, rows, threads):
    """Per gene, the number of `rows` in which it is stored."""
    counts = np.zeros(X.shape[1], np.int64)
    for part in _parts(lambda r: np.bincount(X.indices[_positions(X, r)[0]], minlength=X.shape[1]), rows, threads):
        counts += part
    return counts


def pca(ostrin, X, num_components, threads, seed=0):
    """The leading principal components of the standardised genes of X (cells x components)."""
    n, g = X.shape
    k = min(num_components, n - 1, g - 1)
    subspace = min(3 * k, n, g)  # a wide subspace restarts less often
    A, B = X, X
    if threads > 1:  # the parallel route takes the transpose products from the CSC form
        B = X.tocsc()
        B.sort_indices()
        B.indices, B.indptr = B.indices.astype(X.indices.dtype), B.indptr.astype(X.indptr.dtype)
    PCs = np.zeros((n, k), F32)
    converged = ostrin.irlba(A.data, A.indices, A.indptr, B.data, B.indices, B.indptr, n, g, k, subspace, 1e-5,
                             1000, seed, False, True, threads, 1024, PCs)
    return PCs, bool(converged)


def kmeans(bramtel, X, num_clusters, threads, seed=0, max_iterations=30):
    """k-means|| start and Lloyd iterations; (labels, centroids, sizes)."""
    n, d = X.shape
    labels, sizes = np.zeros(n, U32), np.zeros(num_clusters, U32)
    centroids, centroids_new = np.zeros((num_clusters, d), F32), np.zeros((num_clusters, d), F32)
    iterations = bramtel.bramtel(X, labels, centroids, centroids_new, sizes, np.zeros(n, F32), np.zeros(n, F32),
                                 True, 5, max_iterations, 1e-4, 2.0, CHUNK, seed, False, threads)
    return labels, (centroids_new if iterations % 2 else centroids), sizes


class ClusterIndex:
    """Cells in cluster order with their k-means centroids, as filvor searches them."""

    def __init__(self, bramtel, X, threads, seed=0):
        X = np.ascontiguousarray(X, F32)
        self.num_clusters = max(1, min(int(round(np.sqrt(len(X)))), len(X)))
        self.labels, self.centroids, self.sizes = kmeans(bramtel, X, self.num_clusters, threads, seed)
        self.sorted_order = np.argsort(self.labels, kind="stable").astype(U32)
        self.X = np.ascontiguousarray(X[self.sorted_order])
        self.norms = np.einsum("ij,ij->i", self.X, self.X).astype(F32)

    def searched(self, wanted=8):
        return min(self.num_clusters, wanted)


UNFILLED = np.finfo(F32).max  # the distance of a neighbour entry that the search never wrote


def _widened(search, index, probes):
    """search(searched clusters) with more clusters searched until every row is full: the
    searched clusters of a cell in a small cluster may hold fewer cells than it asks for, and
    the entries left over keep whatever the output array held. Searching all clusters fills
    every row that the cells can fill; ValueError when even that leaves entries unwritten."""
    searched = index.searched(probes)
    while True:
        found, distances = search(searched)
        if not (distances == UNFILLED).any():
            return found, distances
        if searched == index.num_clusters:
            raise ValueError(f"the neighbour search over all {len(index.X):,} cells leaves entries unfilled")
        searched = min(2 * searched, index.num_clusters)


def neighbours(filvor, index, k, threads, probes=8):
    """Each cell's k nearest other cells (dataset numbers, dataset order) and squared distances."""
    n = len(index.X)

    def search(searched):
        found, distances = np.empty((n, k), U32), np.empty((n, k), F32)
        filvor.filvor_self(index.X, index.sorted_order, index.centroids, index.sizes, found, distances, index.norms,
                           np.empty((n, searched), F32), np.empty((n, searched), U32), k, searched, CHUNK, CHUNK,
                           False, threads)
        return found, distances

    found, distances = _widened(search, index, probes)
    by_cell, by_cell_distances = np.empty_like(found), np.empty_like(distances)
    by_cell[index.sorted_order] = found
    by_cell_distances[index.sorted_order] = distances
    return by_cell, by_cell_distances


def cross_neighbours(filvor, index, queries, k, threads, probes=8):
    """The k nearest index cells (numbers in the index's dataset order) of each query."""
    queries = np.ascontiguousarray(queries, F32)
    m = len(queries)

    def search(searched):
        found, distances = np.empty((m, k), U32), np.empty((m, k), F32)
        filvor.filvor_cross(queries, index.X, index.centroids, index.sizes, index.norms, found, distances,
                            np.empty((m, searched), F32), np.empty((m, searched), U32), np.empty(m, F32), k, searched,
                            CHUNK, CHUNK, False, threads)
        return found, distances

    return index.sorted_order[_widened(search, index, probes)[0]]


def unit_rows(X):
    return (X / np.maximum(np.linalg.norm(X, axis=1, keepdims=True), 1e-12)).astype(F32)


def harmony(harmonize, bramtel, PCs, batches, threads, seed=0, max_iterations=10):
    """Harmony-corrected components; the soft clusters start from k-means of the unit rows."""
    n = len(PCs)
    num_batches = int(batches.max()) + 1
    num_clusters = int(min(100, max(2, n // 30)))
    Z = unit_rows(PCs)
    _, Y, _ = kmeans(bramtel, Z, num_clusters, threads, seed, max_iterations=10)
    Y = unit_rows(Y)
    R = np.empty((n, num_clusters), F32)
    harmonize.harmony(PCs, Z, Y, R, batches.astype(U32), num_batches, max_iterations, 20, 0.05, 1e-4, True, 1e-5,
                      2.0, 0.0, 0.2, 0.1, CHUNK, seed, False, threads)
    return Z


def label_transfer(harmonize, neighbors, reference_labels, num_labels, threads):
    """Majority vote of each query's reference neighbours; (labels, confidences)."""
    m = len(neighbors)
    labels, confidences = np.empty(m, U32), np.empty(m, F32)
    harmonize.label_transfer(np.ascontiguousarray(neighbors, U32), reference_labels.astype(U32), num_labels, labels,
                             confidences, np.empty(m, U32), np.empty(m, F32), threads)
    return labels, confidences


def snn_graph(yarrok, neighbors, min_shared, threads):
    """The shared-nearest-neighbour graph with Jaccard weights, as CSR arrays: cells joined
    where their neighbourhoods (each with its own cell) share at least `min_shared` cells."""
    indptr = np.empty(len(neighbors) + 1, np.int64)
    indices, data = yarrok.yarrok(np.ascontiguousarray(neighbors, U32), None, indptr, min_shared, "knn", threads)
    return data, indices.astype(indptr.dtype), indptr  # carvish takes one signed index type


def smallest_community(cells):
    """The floor below which a community is merged into its cells' neighbours' ones: it grows
    with the cells up to 30, the size of the smallest tight groups a million generated cells
    hold (every one of their 20 nearest neighbours inside), which a larger floor cannot merge."""
    return max(5, min(30, cells // 1000))


def communities(carvish, graph, neighbors, resolutions, min_cluster_size, threads, seed=0):
    """Labels at each resolution (resolutions x cells) and the number of communities of each."""
    data, indices, indptr = graph
    resolutions = np.asarray(resolutions, F32)
    labels = np.empty((len(resolutions), len(indptr) - 1), U32)
    counts = np.empty(len(resolutions), U32)
    carvish.carvish_multiresolution(data, indices, indptr, np.ascontiguousarray(neighbors, U32), labels, counts,
                                    resolutions, min_cluster_size, seed, threads)
    return labels, counts


def pacmap(embed, PCs, neighbors, distances, threads, seed=0, k=10, max_distance=None):
    """The PaCMAP layout from `neighbors` (their first k are the neighbour pairs' candidates);
    with `max_distance`, the LocalMAP layout, which pulls no pair farther apart than it."""
    n = len(PCs)
    # A file of few cells offers fewer candidates, and fewer mid-near and further pairs than
    # the layout draws on many (it needs M + 6 and k + F + 1 cells).
    k = min(k, neighbors.shape[1])
    M, F = min(5, max(0, n - 6)), min(20, n - 1 - k)
    extra = neighbors.shape[1] - k
    zeros = lambda *shape, dtype=F32: np.zeros(shape, dtype)  # noqa: E731
    embedding = zeros(n, 2)
    arguments = [np.ascontiguousarray(PCs, F32), embedding, zeros(n, 2), zeros(n, 2), zeros(n, 2), zeros(n),
                 zeros(n, k, dtype=U32), zeros(n, M, dtype=U32), zeros(n, F, dtype=U32),
                 zeros(2 * n * k, dtype=U32), zeros(n + 1, dtype=U32), zeros(2 * n * M, dtype=U32),
                 zeros(n + 1, dtype=U32), zeros(2 * n * F, dtype=U32), zeros(n + 1, dtype=U32),
                 np.ascontiguousarray(neighbors, U32), np.ascontiguousarray(distances, F32), k, extra, M, F,
                 100, 100, 250, 1.0]
    if max_distance is None:
        embed.pacmap(*arguments, seed, False, "knn", threads)
    else:
        embed.localmap(*arguments, max_distance, seed, False, "knn", threads)
    return embedding


def umap(embed, PCs, neighbors, distances, threads, seed=0, epochs=200):
    """The UMAP layout over the fuzzy union of the k-neighbour graph, started from two PCs."""
    n, k = neighbors.shape
    weights = np.zeros(n * k, F32)
    embed.umap_fuzzy_weights(np.ascontiguousarray(np.sqrt(np.maximum(distances, 0)), F32), weights, threads)
    W = sp.csr_matrix((weights, neighbors.reshape(-1).astype(np.int64), np.arange(0, n * k + 1, k)), shape=(n, n))
    graph = (W + W.T - W.multiply(W.T)).tocoo()
    keep = graph.data >= graph.data.max() / epochs  # edges too weak to be sampled once
    start = PCs[:, :2].astype(np.float64)
    embedding = np.ascontiguousarray(10 * start / np.maximum(np.abs(start).max(axis=0), 1e-12), F32)
    embed.umap_optimize(embedding, graph.row[keep].astype(np.int32), graph.col[keep].astype(np.int32),
                        graph.data[keep].astype(F32), epochs, 1.577, 0.895, 1.0, 1.0, 5, seed, threads)
    return embedding


def markers(tessaly, X, rows, labels, threads, min_detection_rate=0.1, min_fold_change=2.0):
    """Per community, the genes on the Pareto front of detection rate and fold change among
    the candidates passing both floors: a (communities x genes) flag matrix. labels: one per
    cell of `rows` (X's rows that were clustered)."""
    num_groups = int(labels.max()) + 1
    order = np.asarray(rows)[np.argsort(labels, kind="stable")].astype(U32)
    ends = np.cumsum(np.bincount(labels, minlength=num_groups)).astype(U32)
    g = X.shape[1]
    nnz, total = np.empty((num_groups, g), U32), np.empty((num_groups, g))
    tessaly.groupby_getnnz_and_total_csr_for_gene_subset(X.data, X.indices, X.indptr, order, ends,
                                                         np.arange(g, dtype=X.indices.dtype), nnz, total, threads)
    cells = np.diff(np.concatenate([[0], ends])).astype(U32)
    rate, fold, flags = np.empty(nnz.shape, F32), np.empty(nnz.shape, F32), np.empty(nnz.shape, np.uint8)
    tessaly.get_detection_rate_and_fold_change_and_pareto_candidates(
        nnz, nnz.sum(axis=0).astype(U32), cells, len(labels), min_detection_rate, min_fold_change, rate, fold, flags,
        threads)
    tessaly.pareto_front(rate, fold, flags, threads)
    return flags.astype(bool), total


def doublet_scores(doublets, X, rows, threads, num_genes=500, seed=0, fraction=-1.0):
    """Co-expression scores of the cells `rows` of X and their calls (True: doublet),
    thresholded at the median score of as many simulated doublets (or at the top `fraction`
    when it is >= 0)."""
    n = len(rows)
    num_genes = min(num_genes, X.shape[1])
    counts = detected(X, rows, threads).astype(U32)
    dc, ps, genes, gaps = np.empty(num_genes, U32), np.empty(num_genes, F32), np.empty(num_genes, U32), \
        np.empty(num_genes, F32)
    kept = doublets.get_quenbys(counts, dc, ps, genes, gaps, n, len(counts), num_genes)
    order = np.argsort(genes[:kept], kind="stable")  # ascending genes keep the rows sorted
    genes, dc, ps = genes[:kept][order], dc[:kept][order], ps[:kept][order]
    sub = subset(X, rows, genes, threads)  # column k = gene genes[k]
    data, indices, indptr = sub.data, sub.indices, sub.indptr
    obs, S = np.empty((kept, kept), U32), np.zeros((kept, kept), F32)
    doublets.compute_obs(dc, indices, indptr, obs, threads)
    doublets.compute_S(obs, ps, n, S, threads)
    scores = np.empty(n, F32)
    doublets.compute_cxds(indices, indptr, S, scores, threads)
    capacity = doublets.get_simulated_doublets_max_nnz(indptr, n, seed)
    sim_indices, sim_indptr = np.empty(capacity, indices.dtype), np.empty(n + 1, indices.dtype)
    doublets.simulate_doublets(data, indices, indptr, sim_indices, sim_indptr, n, seed)
    simulated = np.empty(n, F32)
    doublets.compute_cxds(sim_indices, sim_indptr, S, simulated, threads)
    singlets = np.empty(n, np.uint8)
    doublets.call_doublets(scores, float(np.median(simulated)), None, np.empty(n, U32), singlets,
                           np.zeros(0, F32), fraction, threads)
    return scores, singlets == 0
