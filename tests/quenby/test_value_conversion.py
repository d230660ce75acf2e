"""How a stored value becomes an exact unsigned 64-bit count: wrapping and truncation."""

import numpy as np
import pytest

from .quenby_reference import count_values

M = 2**64

# (data type, values stored in one gene, exact sum modulo 2^64)
CASES = [
    (np.int32, [-1, 3], 2),
    (np.int32, [-1], M - 1),
    (np.int64, [-5, 7], 2),
    (np.uint32, [4294967295], 4294967295),
    (np.uint64, [M - 1, 2], 1),
    (np.float32, [2.9], 2),
    (np.float64, [2.9, 0.7], 2),
    (np.float32, [-1.5, 3.0], 2),
    (np.float64, [-1.5], M - 1),
    (np.float32, [-0.5, 4.0], 4),
    (np.float32, [np.nan], 2**63),
    (np.float64, [np.nan, np.nan], 0),
    (np.float32, [np.inf, 1.0], 2**63 + 1),
    (np.float64, [-np.inf, 1.0], 2**63 + 1),
    (np.float64, [2.0**64, 1.0], 2**63 + 1),
    (np.float32, [-(2.0**63), 1.0], 2**63 + 1),
    (np.float64, [-(2.0**63) + 2048, 0], 2**63 + 2048),
    (np.float64, [2.0**63 + 4096], 2**63 + 4096),
    (np.float64, [2.0**64 - 2048, 2048], 0),
]


@pytest.mark.parametrize("dtype, values, expected", CASES)
def test_sum_of_one_gene(quenby, dtype, values, expected):
    data = np.array(values, dtype=dtype)
    assert int(count_values(data).sum(dtype=np.uint64)) == expected
    # One cell row holding every value in gene 0: with num_cells 1 the mean is float(S).
    indices = np.zeros(len(values), np.int32)
    indptr = np.array([0, len(values)], np.int32)
    mean, var = np.zeros(1, np.float32), np.zeros(1, np.float32)
    nonzero = np.zeros(1, np.uint32)
    quenby.gene_mean_and_variance_csr(data, indices, indptr, None, 1, 1, mean, var, nonzero, 1)
    assert mean[0] == np.float32(np.uint64(expected))
    assert nonzero[0] == len(values)
    # Clipping at +inf keeps every value: the clipped sum is the plain sum.
    total, squares = np.zeros(1, np.float32), np.zeros(1, np.float32)
    quenby.clipped_sum_csr(data, indices, indptr, 1, 1, None, np.array([np.inf], np.float32), total, squares, 1)
    assert total[0] == np.float32(np.uint64(expected))
