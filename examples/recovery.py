"""How well the chain recovered what the generator planted, and the picture of the layouts.
NumPy only (matplotlib for the picture, on its headless backend)."""

from __future__ import annotations

import numpy as np


def adjusted_rand_index(truth, found):
    """Hubert and Arabie's adjusted Rand index of two labellings of the same cells."""
    _, a = np.unique(truth, return_inverse=True)
    _, b = np.unique(found, return_inverse=True)
    table = np.zeros((a.max() + 1, b.max() + 1), np.int64)
    np.add.at(table, (a, b), 1)
    pairs = lambda counts: float(np.sum(counts.astype(np.float64) * (counts - 1)) / 2)  # noqa: E731
    index, rows, cols = pairs(table), pairs(table.sum(axis=1)), pairs(table.sum(axis=0))
    expected = rows * cols / pairs(np.array([len(a)]))
    maximum = (rows + cols) / 2
    return 1.0 if maximum == expected else (index - expected) / (maximum - expected)


def auroc(positive, scores):
    """Area under the ROC curve: the chance that a positive outscores a negative (ties half)."""
    positive = np.asarray(positive, bool)
    num_positive, num_negative = int(positive.sum()), int((~positive).sum())
    if not num_positive or not num_negative:
        return float("nan")
    order = np.argsort(scores, kind="stable")
    ranks = np.empty(len(scores))
    sorted_scores = np.asarray(scores)[order]
    # Average ranks over ties.
    _, first, counts = np.unique(sorted_scores, return_index=True, return_counts=True)
    ranks[order] = np.repeat(first + (counts + 1) / 2, counts)
    return float((ranks[positive].sum() - num_positive * (num_positive + 1) / 2) / (num_positive * num_negative))


def cross_batch_share(neighbors, batches):
    """The mean share of each cell's neighbours that come from another batch."""
    return float(np.mean(batches[neighbors] != batches[:, None]))


def accuracy(truth, found):
    return float(np.mean(np.asarray(truth) == np.asarray(found)))


def draw_layouts(path, layouts, labels, title):
    """One PNG of the named 2-D layouts side by side, cells coloured by label."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(1, len(layouts), figsize=(6 * len(layouts), 5.6), squeeze=False)
    size = max(0.5, min(6.0, 20000 / len(labels)))
    for axis, (name, layout) in zip(axes[0], layouts.items()):
        axis.scatter(layout[:, 0], layout[:, 1], c=labels, cmap="tab20", s=size, linewidths=0, rasterized=True)
        axis.set_title(name)
        axis.set_xticks([])
        axis.set_yticks([])
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return path
