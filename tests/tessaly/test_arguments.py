"""tessaly's functions as Python sees them: specialisations, and one table of argument errors,
each raised before anything is written."""

import numpy as np
import pytest

from .conftest import SENTINEL, filled

SPECIALISATIONS = {
    "groupby_sum_csr": 12, "groupby_sum_csc": 12,
    "groupby_getnnz_csr": 2, "groupby_getnnz_csc": 2,
    "groupby_getnnz_csr_for_gene_subset": 2, "groupby_getnnz_csc_for_gene_subset": 2,
    "groupby_getnnz_and_total_csr_for_gene_subset": 12, "groupby_getnnz_and_total_csc_for_gene_subset": 12,
}


@pytest.mark.parametrize("name, count", SPECIALISATIONS.items())
def test_specialisation_counts(tessaly, name, count):
    signatures = getattr(tessaly, name).__signatures__
    assert len(signatures) == count
    indices = ("int", "long long")
    if count == 2:
        assert sorted(signatures) == sorted(indices)


def csr():
    """3 cells x 4 genes; groups {0, 2} and {1}."""
    return dict(data=np.array([1, 2, 3, 4], np.float32), indices=np.array([0, 3, 1, 2], np.int32),
                indptr=np.array([0, 2, 3, 4], np.int32), group_indices=np.array([0, 2, 1], np.uint32),
                group_ends=np.array([2, 3], np.uint32))


def csc():
    """The same matrix in CSC layout; cells 0, 2 in group 0, cell 1 in group 1."""
    return dict(data=np.array([1, 3, 4, 2], np.float32), indices=np.array([0, 1, 2, 0], np.int32),
                indptr=np.array([0, 1, 2, 3, 4], np.int32), group_map=np.array([0, 1, 0], np.int32))


def table(shape=(2, 4), dtype=np.uint32):
    return filled(shape, dtype, SENTINEL if dtype == np.uint32 else -1.0)


def rates_args(function):
    args = dict(detection_count=np.array([[1, 2], [0, 3]], np.uint32), total_detection_count=np.array([1, 5], np.uint32),
                num_cells_per_cell_type=np.array([4, 6], np.uint32), total_num_cells=10)
    if function.endswith("candidates"):
        args.update(min_detection_rate=0.1, min_fold_change=1.0)
    args["detection_rate"] = np.full((2, 2), 7, np.float32)
    if "fold" in function:
        args["fold_change"] = np.full((2, 2), 7, np.float32)
    if function.endswith("candidates"):
        args["is_pareto"] = np.full((2, 2), 7, np.uint8)
    return args


def base_args(function):
    """Valid keyword arguments of every function, all outputs pre-filled."""
    m = csr() if "csr" in function else csc()
    subset = "subset" in function
    if function == "groupby_sum_csr":
        return dict(m, result=table(), num_threads=1)
    if function == "groupby_sum_csc":
        return dict(m, has_missing=False, result=table(), num_threads=1)
    if "csr" in function:
        args = dict(m) if "total" in function else {k: v for k, v in m.items() if k != "data"}
        if subset:
            args["gene_map"] = np.array([0, 1, -1, 1], np.int32)
        args["nnz"] = table((2, 2) if subset else (2, 4))
        if "total" in function:
            args["total"] = table((2, 2), np.float64)
        return dict(args, num_threads=1)
    if function.startswith("groupby"):
        args = dict(m) if "total" in function else {k: v for k, v in m.items() if k != "data"}
        if subset:
            args["gene_map"] = np.array([3, 0], np.uint32)
        args["has_missing"] = False
        args["nnz"] = table((2, 2) if subset else (2, 4))
        if "total" in function:
            args["total"] = table((2, 2), np.float64)
        return dict(args, num_threads=1)
    if function == "pareto_front":
        return dict(detection_rate=np.ones((2, 3), np.float32), fold_change=np.ones((2, 3), np.float32),
                    is_pareto=np.ones((2, 3), np.uint8), num_threads=1)
    args = rates_args(function)
    args["num_threads"] = 1
    return args


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


def unsigned_indices(args):
    return dict(args, indices=args["indices"].astype(np.uint32), indptr=args["indptr"].astype(np.uint32))


DTYPE_MISMATCH = "Buffer dtype mismatch, expected 'int' but got 'long'"
ERRORS = [
    # (function, change to the valid arguments, exception, message or pattern)
    ("groupby_getnnz_csr", unsigned_indices, TypeError, "No matching signature found"),
    ("groupby_getnnz_csc_for_gene_subset", unsigned_indices, TypeError, "No matching signature found"),
    # Two deciding arguments: one undetermined type leaves several candidates.
    ("groupby_sum_csr", lambda a: dict(a, data=a["data"].astype(np.float16)), TypeError,
     "Function call with ambiguous argument types"),
    ("groupby_sum_csr", lambda a: dict(a, indptr=a["indptr"].astype(np.int64)), ValueError, DTYPE_MISMATCH),
    ("groupby_getnnz_csc", lambda a: dict(a, indptr=a["indptr"].astype(np.int64)), ValueError, DTYPE_MISMATCH),
    ("groupby_getnnz_and_total_csr_for_gene_subset", lambda a: dict(a, indptr=a["indptr"].astype(np.int64)),
     ValueError, DTYPE_MISMATCH),
    ("get_detection_rate", lambda a: dict(a, total_detection_count=np.ones(2, np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'float'"),
    ("get_detection_rate", lambda a: dict(a, total_num_cells=-1), OverflowError,
     "can't convert negative value to unsigned int"),
    ("groupby_sum_csr", lambda a: dict(a, num_threads=-1), OverflowError,
     "can't convert negative value to unsigned int"),
    ("groupby_sum_csr", lambda a: dict(a, result=read_only(a["result"])), ValueError, "read-only"),
    ("groupby_getnnz_and_total_csc_for_gene_subset", lambda a: dict(a, total=read_only(a["total"])), ValueError,
     "read-only"),
    ("get_detection_rate_and_fold_change", lambda a: dict(a, fold_change=read_only(a["fold_change"])), ValueError,
     "read-only"),
    ("groupby_sum_csr", lambda a: dict(a, result=np.zeros((2, 8), np.uint32)[:, ::2]), ValueError,
     "Buffer not C contiguous."),
    # The columns of the CSC output need indptr to reach one past the last (every route).
    ("groupby_sum_csc", lambda a: dict(a, indptr=a["indptr"][:4]), ValueError,
     "indptr is shorter than the columns of result + 1 (4 < 5)"),
    ("groupby_getnnz_csc", lambda a: dict(a, indptr=a["indptr"][:4], num_threads=4), ValueError,
     "indptr is shorter than the columns of nnz + 1 (4 < 5)"),
    # Lengths and shapes that must agree.
    ("groupby_sum_csr", lambda a: dict(a, data=a["data"][:3]), ValueError, "data is shorter than indptr[3] (3 < 4)"),
    ("groupby_getnnz_csr", lambda a: dict(a, indices=a["indices"][:3]), ValueError,
     "indices is shorter than indptr[3] (3 < 4)"),
    ("groupby_sum_csr", lambda a: dict(a, indptr=a["indptr"][:0]), ValueError, "indptr must have at least one entry"),
    ("groupby_sum_csr", lambda a: dict(a, group_indices=a["group_indices"][:2]), ValueError,
     "group_ends[-1] is larger than the length of group_indices (3 > 2)"),
    ("groupby_sum_csr", lambda a: dict(a, result=table((1, 4))), ValueError, "result is shorter than group_ends (1 < 2)"),
    ("groupby_getnnz_csr_for_gene_subset", lambda a: dict(a, nnz=table((1, 2))), ValueError,
     "nnz is shorter than group_ends (1 < 2)"),
    ("groupby_getnnz_and_total_csr_for_gene_subset", lambda a: dict(a, total=table((2, 3), np.float64)), ValueError,
     "total must have shape (2, 2), not (2, 3)"),
    ("groupby_getnnz_csc_for_gene_subset", lambda a: dict(a, gene_map=a["gene_map"][:1]), ValueError,
     "gene_map is shorter than the columns of nnz (1 < 2)"),
    ("get_detection_rate", lambda a: dict(a, detection_rate=np.zeros((2, 1), np.float32)), ValueError,
     "detection_rate must have at least shape (2, 2), not (2, 1)"),
    ("get_detection_rate_and_fold_change_and_pareto_candidates", lambda a: dict(a, is_pareto=np.zeros((1, 2), np.uint8)),
     ValueError, "is_pareto must have at least shape (2, 2), not (1, 2)"),
    ("get_detection_rate_and_fold_change", lambda a: dict(a, total_detection_count=a["total_detection_count"][:1]),
     ValueError, "total_detection_count is shorter than the columns of detection_count (1 < 2)"),
    ("get_detection_rate", lambda a: dict(a, num_cells_per_cell_type=a["num_cells_per_cell_type"][:1]), ValueError,
     "num_cells_per_cell_type is shorter than the rows of detection_count (1 < 2)"),
    ("pareto_front", lambda a: dict(a, fold_change=np.ones((2, 2), np.float32)), ValueError,
     "fold_change must have at least shape (2, 3), not (2, 2)"),
    ("pareto_front", lambda a: dict(a, detection_rate=read_only(a["detection_rate"])), ValueError, "read-only"),
    ("pareto_front", lambda a: dict(a, is_pareto=np.ones((2, 3), np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned char' but got 'float'"),
]


def writable_outputs(args):
    return {k: v for k, v in args.items() if isinstance(v, np.ndarray) and v.flags.writeable and k not in (
        "data", "indices", "indptr", "group_indices", "group_ends", "group_map", "gene_map", "detection_count",
        "total_detection_count", "num_cells_per_cell_type", "detection_rate", "fold_change")
        or k in ("detection_rate", "fold_change") and isinstance(v, np.ndarray) and v.flags.writeable}


@pytest.mark.parametrize("function, change, error, message", ERRORS,
                         ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)])
def test_argument_errors(tessaly, function, change, error, message):
    tessaly_function = getattr(tessaly, function)
    tessaly_function(**base_args(function))  # the unchanged arguments are valid
    args = change(base_args(function))
    before = {k: v.copy() for k, v in writable_outputs(args).items()}
    with pytest.raises(error) as raised:
        tessaly_function(**args)
    if message in ("read-only",):
        assert message in str(raised.value)
    else:
        assert str(raised.value) == message
    for k, v in before.items():
        np.testing.assert_array_equal(args[k], v, err_msg=f"{k} written")


def test_positional_and_keyword_calls_agree(tessaly):
    args = base_args("groupby_getnnz_and_total_csr_for_gene_subset")
    positional = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in args.items()}
    tessaly.groupby_getnnz_and_total_csr_for_gene_subset(**args)
    tessaly.groupby_getnnz_and_total_csr_for_gene_subset(*positional.values())
    np.testing.assert_array_equal(args["nnz"], positional["nnz"])
    np.testing.assert_array_equal(args["total"], positional["total"])
    np.testing.assert_array_equal(args["nnz"], [[1, 1], [0, 1]])
