"""NumPy transcriptions of bramtel's starts, with the module's own float32 arithmetic: sums added
one term at a time in index order, and the distance products through SciPy's BLAS (the library
the module calls), so that the results agree bit for bit at one BLAS thread."""
import numpy as np
from scipy.linalg.blas import sgemm

from reference import MASK64, MULTIPLIER, Pcg32, srand

F32 = np.float32


def in_order_sum(values, start=0.0):
    """start + values[0] + values[1] + ... in float32, one addition at a time."""
    return np.add.accumulate(np.concatenate([[F32(start)], np.asarray(values, F32)]), dtype=F32)[-1]


def squared_norms(X):
    """x_0^2 + x_1^2 + ... per row, in column order."""
    total = np.zeros(len(X), F32)
    for k in range(X.shape[1]):
        total = total + X[:, k] * X[:, k]
    return total


def squared_distances(X, y):
    total = np.zeros(len(X), F32)
    for k in range(X.shape[1]):
        difference = X[:, k] - y[k]
        total = total + difference * difference
    return total


def first_uniforms(seeds):
    """random_uniform of srand(seed) for every seed of a uint64 array: its first draw."""
    with np.errstate(over="ignore"):
        state = seeds * np.uint64(MULTIPLIER) + np.uint64(0x1A08EE1184BA6D32)
    v = (((state >> np.uint64(18)) ^ state) >> np.uint64(27)) & np.uint64(0xFFFFFFFF)
    r = state >> np.uint64(59)
    x = ((v >> r) | (v << ((np.uint64(32) - r) & np.uint64(31)))) & np.uint64(0xFFFFFFFF)
    return x.astype(np.uint32).astype(F32) * F32(2.0**-32)


def random_start(X, num_clusters, seed):
    """The cells of the random start: distinct draws of one generator seeded with `seed`."""
    generator = Pcg32(srand(seed & MASK64))
    cells = []
    while len(cells) < num_clusters:
        cell = generator.randint(len(X))
        if cell not in cells:
            cells.append(cell)
    return cells


def barbar_start(X, num_clusters, num_init_iterations, oversampling_factor, chunk_size, seed):
    """k-means|| centroids and candidate list. Rounds end at the first counter of at least
    max(num_init_iterations, 2) with enough candidates, or when every cell is one; a round that
    accepts nothing at a total of 0 ends them too once there are enough candidates."""
    n, d = X.shape
    l = F32(num_clusters) * F32(oversampling_factor)
    cell_numbers = np.arange(n, dtype=np.uint64)
    generator = Pcg32(srand((seed - 1) & MASK64))
    candidates = [generator.randint(n)]
    norms = squared_norms(X)
    distances = squared_distances(X, X[candidates[0]])
    total = in_order_sum(distances)
    if total == 0 or np.isnan(total):
        raise ValueError("all cells have the same principal component loadings")

    def sample(t, seeds):
        accepted = np.flatnonzero(first_uniforms(seeds) <= distances * F32(t))
        distances[accepted] = 0
        candidates.extend(accepted.tolist())
        return len(accepted)

    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        sample(l / total, np.uint64(seed) + cell_numbers)
    nearest = np.zeros(n, np.int64)
    nearest[candidates[1:]] = np.arange(1, len(candidates))
    start, num_new, round_counter = 1, len(candidates) - 1, 1
    while True:
        if num_new:
            new = X[candidates[start:start + num_new]]
            chunk_totals = []
            for first in range(0, n, chunk_size):
                cells = X[first:first + chunk_size]
                block = np.tile(norms[candidates[start:start + num_new]], (len(cells), 1))
                block = sgemm(-2.0, new.T, cells.T, 1.0, block.T, trans_a=1).T
                chunk = slice(first, first + len(cells))
                best = distances[chunk] - norms[chunk]
                closest = block.argmin(axis=1)
                closer = block[np.arange(len(cells)), closest] < best
                best[closer] = block[np.arange(len(cells)), closest][closer]
                nearest[chunk][closer] = start + closest[closer]
                distances[chunk] = best + norms[chunk]
                chunk_totals.append(in_order_sum(distances[chunk]))
            total = in_order_sum(chunk_totals)
        start = len(candidates)
        product = (cell_numbers * np.uint64(round_counter)) & np.uint64(0xFFFFFFFF)
        with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
            num_new = sample(l / total, np.uint64(seed) + product)
        nearest[candidates[start:]] = np.arange(start, len(candidates))
        if num_new == 0 and (total == 0 or np.isnan(total)):
            if len(candidates) < num_clusters:
                raise ValueError(f"num_clusters ({num_clusters:,}) is greater than the number of cells with "
                                 "distinct principal component loadings; decrease num_clusters")
            break
        round_counter += 1
        if (round_counter >= max(num_init_iterations, 2) and len(candidates) >= num_clusters) or \
                len(candidates) >= n:
            break

    count = len(candidates)
    weights = np.bincount(nearest, minlength=count).astype(F32)
    rows = X[candidates]
    generator = Pcg32(srand((seed - 2) & MASK64))
    chosen = [generator.randint(count)]
    if num_clusters > 1:
        weighted = weights * squared_distances(rows, rows[chosen[0]])
        S = in_order_sum(weighted)
        for j in range(1, num_clusters):
            u = F32(generator.random_uniform())
            steps = np.subtract.accumulate(np.concatenate([[u], (F32(1) / S) * weighted]), dtype=F32)[1:]
            below = np.flatnonzero(steps < 0)
            m = int(below[0]) if len(below) else count - 1
            weighted[m] = 0
            chosen.append(m)
            if j == num_clusters - 1:
                break
            v = weights * squared_distances(rows, rows[m])
            weighted = np.where(v < weighted, v, weighted)
            S = in_order_sum(weighted)
    return rows[chosen], candidates
