"""The search as a short Python transcription: candidates offered in the order the search
offers them, into heaps that sift and sort exactly as plimso's do. On small-integer data every
float32 operation is exact, so the compiled search must give these outputs bit for bit."""
import numpy as np

from reference import sift_down

from .search_index import FLT_MAX, NO_CLUSTER


def heap_sort(ids, keys):
    for m in range(len(keys), 0, -1):
        top = ids[0], keys[0]
        sift_down(ids, keys, ids[m - 1], keys[m - 1], m)
        ids[m - 1], keys[m - 1] = top


def best(candidates, size, initial_ids):
    """The heap after offering (id, key) pairs in order: a key enters only below the root."""
    ids, keys = list(initial_ids), [float(FLT_MAX)] * size
    for new_id, key in candidates:
        if key >= keys[0]:
            continue
        sift_down(ids, keys, new_id, key, size)
    heap_sort(ids, keys)
    return ids, keys


def _exact(values):
    values = np.asarray(values, np.float64)
    assert (np.abs(values) < 2 ** 24).all(), "the data must keep float32 arithmetic exact"
    return values


def search(index, queries, k, num_clusters_searched, initial_neighbors, self_search):
    """nearest_clusters, centroid_distances, neighbors, distances of every query."""
    queries = _exact(queries)
    centroids, X = _exact(index.centroids), _exact(index.X)
    offsets = np.concatenate([[0], np.cumsum(index.num_cells_per_cluster, dtype=np.int64)])
    keys = (centroids ** 2).sum(1)[None] - 2 * queries @ centroids.T
    partial = (X ** 2).sum(1)[None] - 2 * queries @ X.T
    query_norms = (queries ** 2).sum(1)
    out = [[], [], [], []]
    for r in range(len(queries)):
        clusters, cluster_keys = best(enumerate(keys[r]), num_clusters_searched,
                                      [NO_CLUSTER] * num_clusters_searched)
        candidates = []
        for c in sorted(c for c in clusters if c < len(centroids)):
            for p in range(offsets[c], offsets[c + 1]):
                if self_search and p == r:
                    continue
                candidates.append((int(index.sorted_order[p]) if self_search else p, partial[r, p] + query_norms[r]))
        ids, dist = best(candidates, k, initial_neighbors[r])
        for column, row in zip(out, (clusters, cluster_keys, ids, dist)):
            column.append(row)
    nearest, centroid_distances, neighbors, distances = out
    return (np.array(nearest, np.uint32), np.array(centroid_distances, np.float32), np.array(neighbors, np.uint32),
            np.array(distances, np.float32))
