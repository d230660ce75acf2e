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
    ("tarvel", "cast", "output:short", "output is shorter than input (2 < 3)"),
    ("tarvel", "csr_has_canonical_format", "n_row:+1", "Ap is shorter than n_row + 1 (4 < 5)"),
    ("tarvel", "csr_has_sorted_indices", "Aj:short", "Aj is shorter than Ap[3] (3 < 4)"),
    ("tarvel", "csr_sort_indices", "Ax:short", "Ax is shorter than Ap[3] (3 < 4)"),
    ("tarvel", "csr_eliminate_zeros", "Ap:short", "Ap is shorter than n_row + 1 (3 < 4)"),
    ("tarvel", "get_csr_submatrix1", "Bp:short", "Bp is shorter than ir1 - ir0 + 1 (3 < 4)"),
    ("tarvel", "get_csr_submatrix1_check", "Aj:short", "Aj is shorter than Ap[3] (3 < 4)"),
    ("tarvel", "get_csr_submatrix2", "Bj:short", "Bj is shorter than Bp[3] (2 < 3)"),
    ("tarvel", "get_csr_submatrix2_sorted", "Ax:short", "Ax is shorter than Ap[3] (3 < 4)"),
    ("tarvel", "csr_row_index", "n_row_idx:+1", "rows is shorter than n_row_idx (2 < 3)"),
    ("tarvel", "csr_row_index", "Bp:short", "Bp is shorter than n_row_idx + 1 (2 < 3)"),
    ("tarvel", "csr_row_index_check", "Bx:short", "Bx is shorter than Bp[2] (3 < 4)"),
    ("tarvel", "csr_row_slice", "stop:1e6", "the slice reaches row 999998, beyond the 3 rows of Ap"),
    ("tarvel", "csr_row_slice_check", "Bp:short", "Bp is shorter than the slice's length + 1 (2 < 3)"),
    ("tarvel", "csr_column_index1", "col_idxs:short", "col_idxs is shorter than n_idx (1 < 2)"),
    ("tarvel", "csr_column_index1", "n_col:+1", "col_offsets is shorter than n_col (4 < 5)"),
    ("tarvel", "csr_column_index1", "Bp:short", "Bp is shorter than n_row + 1 (3 < 4)"),
    ("tarvel", "csr_column_index2", "nnz:+1", "Aj is shorter than nnz (4 < 5)"),
    ("tarvel", "csr_column_index2", "Bp:short", "Bp is shorter than the rows of Ap + 1 (3 < 4)"),
    ("tarvel", "csr_outer_index1", "num_columns:+1", "col_offsets is shorter than num_columns (4 < 5)"),
    ("tarvel", "csr_outer_index1", "Bp:short", "Bp is shorter than len(row_indices) + 1 (2 < 3)"),
    ("tarvel", "csr_outer_index2", "Bj:short", "Bj is shorter than Bp[2] (1 < 2)"),
    ("tarvel", "csr_sample_values", "n_samples:+1", "Bi is shorter than n_samples (2 < 3)"),
    ("tarvel", "csr_sample_values_sorted", "Bx:short", "Bx is shorter than n_samples (1 < 2)"),
    ("tarvel", "csr_sample_values_canonical", "Ap:empty", "Ap must have at least one entry"),
    ("tarvel", "csr_tocsc", "n_col:+1", "Bp is shorter than n_col + 1 (5 < 6)"),
    ("tarvel", "csr_tocsc", "Bi:short", "Bi is shorter than Ap[3] (3 < 4)"),
    ("zelbo", "zelbo_metrics_csr", "indptr:empty", "indptr must have at least one entry"),
    ("zelbo", "zelbo_metrics_csr", "data:short", "data is shorter than indptr[3] (3 < 4)"),
    ("zelbo", "zelbo_metrics_csr", "mt_genes:None", "mt_genes is empty while the matrix stores entries"),
    ("zelbo", "zelbo_metrics_csr", "num_counts:short", "num_counts is shorter than the number of cells (2 < 3)"),
    ("zelbo", "zelbo_metrics_csc", "mt_genes:short", "mt_genes is shorter than the number of genes (3 < 4)"),
    ("zelbo", "zelbo_metrics_csc", "mito_fraction:short",
     "mito_fraction is shorter than the number of cells (2 < 3)"),
    ("zelbo", "mito_mask_csr", "mito_mask:short", "mito_mask is shorter than the number of cells (2 < 3)"),
    ("zelbo", "mito_mask_csc", "indices:short", "indices is shorter than indptr[4] (3 < 4)"),
    ("zelbo", "malat1_mask_csr", "indices:short", "indices is shorter than indptr[3] (3 < 4)"),
    ("zelbo", "malat1_mask_csr_scan", "MALAT1_mask:short", "MALAT1_mask is shorter than the number of cells (2 < 3)"),
    ("quenby", "gene_mean_and_variance_csr", "cell_indices:short", "cell_indices is shorter than num_cells (1 < 2)"),
    ("quenby", "gene_mean_and_variance_csr", "all-rows,data:short", "data is shorter than indices (3 < 4)"),
    ("quenby", "gene_mean_and_variance_csr", "mean:short", "mean is shorter than num_dataset_genes (3 < 4)"),
    ("quenby", "gene_mean_and_variance_csr", "indices:short", "indices is shorter than indptr[3] (3 < 4)"),
    ("quenby", "gene_mean_and_variance_csc", "num_dataset_genes:+1",
     "indptr is shorter than num_dataset_genes + 1 (5 < 6)"),
    ("quenby", "gene_mean_and_variance_csc", "nonzero_count:short",
     "nonzero_count is shorter than num_dataset_genes (3 < 4)"),
    ("quenby", "clipped_sum_csr", "all-rows,indptr:short", "indptr is shorter than num_cells + 1 (3 < 4)"),
    ("quenby", "clipped_sum_csr", "clip_val:short", "clip_val is shorter than num_dataset_genes (3 < 4)"),
    ("quenby", "clipped_sum_csc", "squared_batch_counts_sum:short",
     "squared_batch_counts_sum is shorter than len(indptr) - 1 (3 < 4)"),
    ("quenby", "clipped_sum_csc", "data:short", "data is shorter than indptr[4] (3 < 4)"),
    ("dorvane", "calc_dorvane", "dorvane:short", "dorvane is shorter than the samples of X (2 < 3)"),
    ("dorvane", "calc_dorvane", "library_size:short", "library_size is shorter than the samples of X (2 < 3)"),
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
