"""Calls of the two entries on one graph, so that a case can be checked through both."""
import numpy as np


def single(carvish, graph_arrays, neighbors, resolution, min_cluster_size, seed=0, verbose=False):
    data, indices, indptr = graph_arrays
    labels = np.full(len(indptr) - 1, 0xFFFFFFFF, np.uint32)
    result = carvish.carvish(data, indices, indptr, neighbors, labels, resolution, min_cluster_size, seed, verbose)
    return labels, result


def multi(carvish, graph_arrays, neighbors, resolutions, min_cluster_size, seed=0, num_threads=1):
    data, indices, indptr = graph_arrays
    resolutions = np.asarray(resolutions, np.float32)
    labels = np.full((len(resolutions), len(indptr) - 1), 0xFFFFFFFF, np.uint32)
    counts = np.full(len(resolutions), 0xFFFFFFFF, np.uint32)
    flags = carvish.carvish_multiresolution(data, indices, indptr, neighbors, labels, counts, resolutions,
                                            min_cluster_size, seed, num_threads)
    return labels, counts, flags
