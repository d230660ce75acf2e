"""Rows of the self-check's stand-in module (not a built module: test_self_check uses it)."""

import numpy as np

from tests.sweep.table import Row


def call():
    return dict(indptr=np.array([0, 2, 3], np.int32), output=np.zeros(2, np.uint32), num_threads=2)


ROWS = [Row("checked_count", call), Row("unchecked_count", call), Row("stalling_count", call)]
