"""Sweep rows of dorvane (see README.md): 3 samples by 4 genes, sample 0 the reference."""

import numpy as np

from tests.sweep.table import Row


def calc_dorvane():
    X = np.array([[5, 3, 8, 1], [4, 6, 2, 2], [9, 1, 3, 7]], np.float32)
    return dict(X=X, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=0, dorvane=np.zeros(3, np.float32),
                library_size=X.sum(axis=1).astype(np.int64), num_threads=2)


ROWS = [Row("calc_dorvane", calc_dorvane)]
