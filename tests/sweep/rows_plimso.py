"""Sweep rows of plimso (see README.md)."""

from types import SimpleNamespace

import numpy as np

from tests.sweep.table import Row

I32, U8, U32, F32 = np.int32, np.uint8, np.uint32, np.float32
BINS = "bin numbers at or above len(counts) are the caller's (a pass over arr would find them)"
GATHER = "index values at or above the input's length are the caller's"


def csr(data, indices, indptr):
    return SimpleNamespace(data=np.array(data, U32), indices=np.array(indices, I32), indptr=np.array(indptr, I32))


def hstack_call(**changes):
    """Two matrices of two rows side by side: 3 + 2 stored entries."""
    arrays = [csr([1, 2], [0, 2], [0, 2, 2]), csr([3, 4, 5], [1, 0, 1], [0, 1, 3])]
    for path, make in changes.items():
        index, attribute = path.split(".")
        matrix = arrays[int(index)]
        setattr(matrix, attribute, make(getattr(matrix, attribute)))
    return dict(arrays=arrays, offsets=np.array([0, 3], I32), data=np.zeros(5, U32), indices=np.zeros(5, I32),
                indptr=np.zeros(3, I32), num_major=2, num_threads=2)


def member_cases():
    """Malformed arrays inside the matrices of csr_hstack."""
    cases = {}
    for path in ("0.data", "0.indices", "0.indptr", "1.data", "1.indices", "1.indptr"):
        cases[f"arrays[{path[0]}].{path[2:]}:short"] = lambda p=path: hstack_call(**{p: lambda a: a[:-1].copy()})
        cases[f"arrays[{path[0]}].{path[2:]}:empty"] = lambda p=path: hstack_call(**{p: lambda a: a[:0].copy()})
        cases[f"arrays[{path[0]}].{path[2:]}:width"] = lambda p=path: hstack_call(**{p: lambda a: a.astype(np.int64)})
        cases[f"arrays[{path[0]}].{path[2:]}:None"] = lambda p=path: hstack_call(**{p: lambda a: None})
        cases[f"arrays[{path[0]}].{path[2:]}:ndim"] = lambda p=path: hstack_call(**{p: lambda a: a.reshape(1, -1)})
    return cases


ROWS = [
    Row("bin_count",
        lambda: dict(arr=np.array([0, 2, 1, 2], I32), counts=np.zeros(3, U32), num_threads=2),
        contract={"counts:empty": BINS, "counts:short": BINS}),
    Row("weighted_bin_count",
        lambda: dict(arr=np.array([0, 2, 1, 2], I32), weights=np.array([1, 2, 3, 4], F32),
                     counts=np.zeros(3, F32), num_threads=2),
        contract={"counts:empty": BINS, "counts:short": BINS}),
    Row("concatenate_dense",
        lambda: dict(arrays=[np.arange(6, dtype=F32).reshape(3, 2), np.ones((1, 2), F32)], num_threads=2)),
    Row("concatenate_indptrs_int32",
        lambda: dict(arrays=[np.array([0, 2, 5], I32), np.array([0, 1, 4], I32)], num_threads=2)),
    Row("concatenate_indptrs_int64",
        lambda: dict(arrays=[np.array([0, 2, 5], np.int64), np.array([0, 1, 4], np.int64)], num_threads=2)),
    Row("csr_hstack", hstack_call, extra=member_cases()),
    Row("get_count_at_least_threshold_csr",
        lambda: dict(data=np.array([1, 2, 3], F32), indptr=np.array([0, 2, 3], I32), threshold=2,
                     output=np.zeros(2, U8), num_threads=2)),
    Row("getnnz_csr",
        lambda: dict(indptr=np.array([0, 2, 3], I32), output=np.zeros(2, U32), num_threads=2)),
    Row("getnnz_at_least_threshold_csr",
        lambda: dict(indptr=np.array([0, 2, 3], I32), threshold=2, output=np.zeros(2, U8), num_threads=2)),
    Row("greater_than_or_equal",
        lambda: dict(nnz=np.array([1, 5, 3], U32), threshold=3, output=np.zeros(3, U8), num_threads=2)),
    Row("has_all_zero_columns", lambda: dict(X=np.array([[0, 1], [0, 2]], F32))),
    Row("parallel_subset_1d_ruvo",
        lambda: dict(input_arr=np.array([10, 20, 30], U32), indices=np.array([2, 0], I32),
                     output_arr=np.zeros(2, U32), num_threads=2),
        contract={"input_arr:empty": GATHER, "input_arr:short": GATHER}),
    Row("parallel_subset_2d_ruvo",
        lambda: dict(input_arr=np.arange(6, dtype=U32).reshape(3, 2), indices=np.array([2, 0], I32),
                     output_arr=np.zeros((2, 2), U32), num_threads=2),
        contract={"input_arr:empty": GATHER, "input_arr:short": GATHER}),
]
