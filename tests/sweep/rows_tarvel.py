"""Sweep rows of tarvel (see README.md). One matrix A of 3 rows and 4 columns throughout:
row 0 holds columns 0 and 2, row 1 nothing, row 2 columns 1 and 3."""

import numpy as np

from tests.sweep.table import Row

I32, I64, U32, F32, F64 = np.int32, np.int64, np.uint32, np.float32, np.float64
ROWS_OF_A = "row numbers at or above len(Ap) - 1 are the caller's (a pass over the row list would find them)"
OFFSETS = {"col_offsets:short": "column numbers at or above len(col_offsets) are the caller's",
           "col_offsets:empty": "column numbers at or above len(col_offsets) are the caller's",
           "col_order:short": "offsets at or above len(col_order) are the caller's",
           "col_order:empty": "offsets at or above len(col_order) are the caller's"}
COLUMNS = "column numbers at or above n_col are the caller's (a pass over Aj would find them)"


def A(data=U32, shuffled=False):
    """Ap, Aj, Ax of the matrix (Aj of row 0 reversed when shuffled)."""
    Aj = [2, 0, 1, 3] if shuffled else [0, 2, 1, 3]
    return np.array([0, 2, 2, 4], I32), np.array(Aj, I32), np.array([1, 2, 3, 4], data)


def bounds_call():
    return dict(x=np.array([0, -1, 2], I32), length=3, num_threads=2)


def format_call():
    Ap, Aj, _ = A()
    return dict(n_row=3, Ap=Ap, Aj=Aj, num_threads=2)


def submatrix1_call():
    """Window rows [0, 3), columns [1, 4): one entry in row 0, two in row 2."""
    Ap, Aj, _ = A()
    return dict(n_row=3, n_col=4, Ap=Ap, Aj=Aj, ir0=0, ir1=3, ic0=1, ic1=4, Bp=np.zeros(4, I32), num_threads=2)


def submatrix2_call():
    Ap, Aj, Ax = A()
    return dict(n_row=3, n_col=4, Ap=Ap, Aj=Aj, Ax=Ax, ir0=0, ir1=3, ic0=1, ic1=4, Bp=np.array([0, 1, 1, 3], I32),
                Bj=np.zeros(3, I32), Bx=np.zeros(3, U32), num_threads=2)


def copy_outputs():
    """Rows 2 and 0 of A (two entries each), as row indexing and the slice 0:3:2 give them."""
    return dict(Bp=np.array([0, 2, 4], I32), Bj=np.zeros(4, I32), Bx=np.zeros(4, U32))


def row_index_call():
    Ap, Aj, Ax = A()
    return dict(n_row_idx=2, rows=np.array([2, 0], I32), Ap=Ap, Aj=Aj, Ax=Ax, **copy_outputs(), num_threads=2)


def row_slice_call():
    Ap, Aj, Ax = A()
    return dict(start=0, stop=3, step=2, Ap=Ap, Aj=Aj, Ax=Ax, **copy_outputs(), num_threads=2)


def column_index1_call():
    Ap, Aj, _ = A()
    return dict(n_idx=2, col_idxs=np.array([2, 1], I32), n_row=3, n_col=4, Ap=Ap, Aj=Aj,
                col_offsets=np.zeros(4, I32), Bp=np.zeros(4, I32), num_threads=2)


def column_index2_call():
    """Columns [2, 1]: pass 1 gives col_offsets [0, 1, 2, 2] and Bp [0, 1, 1, 2]."""
    Ap, Aj, Ax = A()
    return dict(col_order=np.array([1, 0], I64), col_offsets=np.array([0, 1, 2, 2], I32), nnz=4, Ap=Ap, Aj=Aj, Ax=Ax,
                Bp=np.array([0, 1, 1, 2], I32), Bj=np.zeros(2, I32), Bx=np.zeros(2, U32), num_threads=2)


def outer_index1_call():
    Ap, Aj, _ = A()
    return dict(row_indices=np.array([2, 0], I32), col_indices=np.array([2, 1], I32), num_columns=4, Ap=Ap, Aj=Aj,
                col_offsets=np.zeros(4, I32), Bp=np.zeros(3, I32), num_threads=2)


def outer_index2_call():
    """Rows [2, 0] by columns [2, 1]: pass 1 gives Bp [0, 1, 2]."""
    Ap, Aj, Ax = A()
    return dict(row_indices=np.array([2, 0], I32), col_order=np.array([1, 0], I64),
                col_offsets=np.array([0, 1, 2, 2], I32), nnz=4, Ap=Ap, Aj=Aj, Ax=Ax, Bp=np.array([0, 1, 2], I32),
                Bj=np.zeros(2, I32), Bx=np.zeros(2, U32), num_threads=2)


def sample_call(data):
    """Samples (2, 3) and (0, 1) of A."""
    def call():
        Ap, Aj, Ax = A(data)
        return dict(n_row=3, Ap=Ap, Aj=Aj, Ax=Ax, n_samples=2, Bi=np.array([2, 0], I32), Bj=np.array([3, 1], I32),
                    Bx=np.zeros(2, data), num_threads=2)
    return call


def tocsc_call():
    Ap, Aj, Ax = A()
    return dict(n_row=3, n_col=4, Ap=Ap, Aj=Aj, Ax=Ax, Bp=np.zeros(5, I32), Bi=np.zeros(4, I32), Bx=np.zeros(4, U32),
                num_threads=2)


def eliminate_zeros_call():
    Ap, Aj, _ = A()
    return dict(n_row=3, n_col=4, Ap=Ap, Aj=Aj, Ax=np.array([1, 0, 3, 4], F32))


def sort_call():
    Ap, Aj, Ax = A(shuffled=True)
    return dict(n_row=3, Ap=Ap, Aj=Aj, Ax=Ax, num_threads=2)


ROWS = [
    Row("cast", lambda: dict(input=np.array([1, 2, 3], F32), output=np.zeros(3, F64), num_threads=2)),
    Row("check_bounds_only", lambda: dict(x=np.array([0, 2, 1], U32), length=3, num_threads=2)),
    Row("check_bounds_and_negative_indices", bounds_call),
    Row("check_bounds_and_wrap_around", bounds_call),
    Row("wrap_around", bounds_call),
    Row("csr_has_canonical_format", format_call),
    Row("csr_has_sorted_indices", format_call),
    Row("csr_sort_indices", sort_call),
    Row("csr_eliminate_zeros", eliminate_zeros_call),
    Row("get_csr_submatrix1", submatrix1_call),
    Row("get_csr_submatrix1_check", submatrix1_call),
    Row("get_csr_submatrix1_sorted", submatrix1_call),
    Row("get_csr_submatrix2", submatrix2_call),
    Row("get_csr_submatrix2_sorted", submatrix2_call),
    Row("csr_row_index", row_index_call, contract={"Ap:short": ROWS_OF_A}),
    Row("csr_row_index_check", row_index_call, contract={"Ap:short": ROWS_OF_A}),
    Row("csr_row_slice", row_slice_call),
    Row("csr_row_slice_check", row_slice_call),
    Row("csr_column_index1", column_index1_call),
    Row("csr_column_index2", column_index2_call, contract=OFFSETS),
    Row("csr_outer_index1", outer_index1_call, contract={"Ap:short": ROWS_OF_A}),
    Row("csr_outer_index2", outer_index2_call, contract={"Ap:short": ROWS_OF_A, **OFFSETS}),
    Row("csr_sample_values", sample_call(F32), contract={"Ap:short": ROWS_OF_A}),
    Row("csr_sample_values_canonical", sample_call(U32), contract={"Ap:short": ROWS_OF_A}),
    Row("csr_sample_values_sorted", sample_call(F32), contract={"Ap:short": ROWS_OF_A}),
    Row("csr_tocsc", tocsc_call, contract={"n_col:0": COLUMNS}),
]
