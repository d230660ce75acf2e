"""Every ValueError of the argument relations, by its exact text, on a malformed case of the
sweep's rows; nothing is written before the error."""

import importlib

import numpy as np
import pytest

from ..conftest import level_params
from .table import derive, rows_of

ERRORS = [
    ("plimso", "weighted_bin_count", "weights:short", "weights is shorter than arr (3 < 4)"),
    ("plimso", "csr_hstack", "offsets:short", "offsets is shorter than arrays (1 < 2)"),
    ("plimso", "csr_hstack", "data:short", "data is shorter than the stored entries stacked (4 < 5)"),
    ("plimso", "csr_hstack", "indices:short", "indices is shorter than the stored entries stacked (4 < 5)"),
    ("plimso", "csr_hstack", "num_major:+1", "indptr is shorter than num_major + 1 (3 < 4)"),
    ("plimso", "csr_hstack", "arrays[1].indptr:short", "arrays[1].indptr is shorter than num_major + 1 (2 < 3)"),
    ("plimso", "csr_hstack", "arrays[0].data:short", "arrays[0].data is shorter than arrays[0].indptr[2] (1 < 2)"),
    ("plimso", "csr_hstack", "arrays[1].indices:empty",
     "arrays[1].indices is shorter than arrays[1].indptr[2] (0 < 3)"),
    ("plimso", "get_count_at_least_threshold_csr", "data:short", "data is shorter than indptr[2] (2 < 3)"),
    ("plimso", "get_count_at_least_threshold_csr", "indptr:empty",
     "indptr is shorter than len(output) + 1 (0 < 3)"),
    ("plimso", "getnnz_csr", "indptr:short", "indptr is shorter than len(output) + 1 (2 < 3)"),
    ("plimso", "getnnz_at_least_threshold_csr", "indptr:empty", "indptr is shorter than len(output) + 1 (0 < 3)"),
    ("plimso", "greater_than_or_equal", "nnz:short", "nnz is shorter than output (2 < 3)"),
    ("plimso", "parallel_subset_1d_ruvo", "output_arr:short", "output_arr is shorter than indices (1 < 2)"),
    ("plimso", "parallel_subset_2d_ruvo", "output_arr:short", "output_arr is shorter than indices (1 < 2)"),
    ("plimso", "parallel_subset_2d_ruvo", "output_arr:narrow",
     "a row of output_arr is shorter than a row of input_arr (1 < 2)"),
]


def _arrays(arguments):
    return {name: value.copy() for name, value in arguments.items() if isinstance(value, np.ndarray)}


@pytest.mark.parametrize("level", level_params())
@pytest.mark.parametrize("module, function, case, message", ERRORS, ids=lambda v: v if isinstance(v, str) else None)
def test_argument_relation(level, module, function, case, message):
    build = {c.name: c.build for c in derive(rows_of(module)[function])}[case]
    arguments = build()
    before = _arrays(arguments)
    target = getattr(importlib.import_module(f"velto.{level}.{module}"), function)
    with pytest.raises(ValueError) as error:
        target(**arguments)
    assert str(error.value) == message
    for name, value in before.items():
        np.testing.assert_array_equal(arguments[name], value, err_msg=f"{name} was written")
