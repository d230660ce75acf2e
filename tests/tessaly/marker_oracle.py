"""NumPy float32 replicas of the marker statistics and of the two Pareto scans."""

import numpy as np


def rates(count, num_cells):
    with np.errstate(divide="ignore", invalid="ignore"):
        return count.astype(np.float32) / num_cells.astype(np.float32)[:, None]


def fold_changes(count, total_count, num_cells, total_cells, rate):
    """(background cells * rate) / background count, each step rounded to float32."""
    background_cells = (np.uint32(total_cells) - num_cells).astype(np.float32)[:, None]
    background_count = (total_count[None, :] - count).astype(np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        return (background_cells * rate) / background_count


def candidates(rate, fold, min_rate, min_fold):
    with np.errstate(invalid="ignore"):
        return ((rate >= np.float32(min_rate)) & (fold >= np.float32(min_fold))).astype(np.uint8)


def pareto_parallel(rate, fold, flags):
    """Brute force: a flagged gene survives when no gene is at least as good in both values and
    better in one or of higher index."""
    out = flags.copy()
    n = rate.shape[1]
    later = np.arange(n)[None, :] > np.arange(n)[:, None]  # [i, j]: j > i
    for c in range(rate.shape[0]):
        r, f = rate[c], fold[c]
        with np.errstate(invalid="ignore"):
            ge = (r[None, :] >= r[:, None]) & (f[None, :] >= f[:, None])
            better = (r[None, :] > r[:, None]) | (f[None, :] > f[:, None]) | later
        dominated = (ge & better).any(axis=1)
        out[c][dominated & (flags[c] != 0)] = 0
    return out


def pareto_serial(rate, fold, flags):
    """The scan over the flags as they stand, genes in index order."""
    out = flags.copy()
    for c in range(rate.shape[0]):
        r, f, g = rate[c], fold[c], out[c]
        for i in range(len(r)):
            if not g[i]:
                continue
            for j in range(len(r)):
                if j != i and g[j] and not (r[i] > r[j]) and not (f[i] > f[j]):
                    g[i] = 0
                    break
    return out
