"""BLAS products, partial squared distances and the norm of the function table."""

import ctypes

import numpy as np
import pytest

from .capi import ArrayView, array_view, entry

F = ctypes.POINTER(ctypes.c_float)
I, C, R = ctypes.c_int, ctypes.c_char, ctypes.c_float
U = ctypes.c_uint32


def ptr(array):
    return array.ctypes.data_as(F)


def sgemm(plimso):
    return entry(plimso, "sgemm", None, C, C, I, I, I, R, F, I, F, I, R, F, I)


def sgemv(plimso):
    return entry(plimso, "sgemv", None, C, I, I, R, F, I, F, I, R, F, I)


def partial_distances(plimso, A, B, norms, out):
    call = entry(plimso, "partial_distances", None, F, F, F, F, U, U, U, U)
    call(ptr(A), ptr(B), ptr(norms), ptr(out), A.shape[0], B.shape[0], out.shape[1], A.shape[1])


def norm_model(x):
    """Two 4-lane float32 accumulators over blocks of 8, folded (s0 + s2) + (s1 + s3), then the tail."""
    x = np.asarray(x, dtype=np.float32)
    full = len(x) // 8 * 8
    total = np.float32(0)
    if full:
        squares = (x[:full] * x[:full]).reshape(-1, 8)
        lanes = np.cumsum(squares[:, 4:], axis=0)[-1] + np.cumsum(squares[:, :4], axis=0)[-1]
        total = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3])
    for value in x[full:]:
        total = np.float32(total + value * value)
    return np.sqrt(np.float32(total))


@pytest.mark.parametrize("transa, transb", [(b"N", b"N"), (b"T", b"N"), (b"N", b"T"), (b"T", b"T")])
@pytest.mark.parametrize("beta", [0.0, 1.0, 0.5])
def test_sgemm_column_major(level, transa, transb, beta):
    rng = np.random.default_rng(0)
    m, n, k = 5, 4, 3
    a = np.asfortranarray(rng.random((m, k) if transa == b"N" else (k, m), dtype=np.float32))
    b = np.asfortranarray(rng.random((k, n) if transb == b"N" else (n, k), dtype=np.float32))
    c = np.asfortranarray(np.full((m, n), np.nan if beta == 0 else 2.0, dtype=np.float32))
    expected = 1.5 * ((a if transa == b"N" else a.T) @ (b if transb == b"N" else b.T)) + (beta * c if beta else 0)
    sgemm(level.plimso)(transa, transb, m, n, k, 1.5, ptr(a), a.shape[0], ptr(b), b.shape[0], beta, ptr(c), m)
    np.testing.assert_allclose(c, expected, rtol=1e-6)


@pytest.mark.parametrize("trans", [b"N", b"T"])
def test_sgemv_column_major(level, trans):
    rng = np.random.default_rng(1)
    a = np.asfortranarray(rng.random((6, 4), dtype=np.float32))
    x = rng.random(4 if trans == b"N" else 6, dtype=np.float32)
    y = np.ones(6 if trans == b"N" else 4, dtype=np.float32)
    expected = 2.0 * ((a if trans == b"N" else a.T) @ x) + 0.5
    sgemv(level.plimso)(trans, 6, 4, 2.0, ptr(a), 6, ptr(x), 1, 0.5, ptr(y), 1)
    np.testing.assert_allclose(y, expected, rtol=1e-6)


@pytest.mark.parametrize("nA, nB, S, d", [(3, 5, 5, 4), (7, 2, 6, 3), (1, 9, 12, 16), (16, 3, 3, 1)])
def test_partial_distances_leave_padding_alone(level, nA, nB, S, d):
    rng = np.random.default_rng(nA * 100 + nB)
    A = rng.standard_normal((nA, d), dtype=np.float32)
    B = rng.standard_normal((nB, d), dtype=np.float32)
    norms = (B.astype(np.float64) ** 2).sum(axis=1).astype(np.float32)
    out = np.full((nA, S), -7.25, dtype=np.float32)
    partial_distances(level.plimso, A, B, norms, out)
    expected = norms[None, :] - 2 * A.astype(np.float64) @ B.T.astype(np.float64)
    np.testing.assert_allclose(out[:, :nB], expected, rtol=1e-5, atol=1e-5)
    assert (out[:, nB:] == np.float32(-7.25)).all()


def test_partial_distances_of_a_set_with_itself(level):
    rng = np.random.default_rng(2)
    A = rng.standard_normal((6, 5), dtype=np.float32)
    squared = (A.astype(np.float64) ** 2).sum(axis=1)
    out = np.zeros((6, 6), dtype=np.float32)
    partial_distances(level.plimso, A, A, squared.astype(np.float32), out)
    np.testing.assert_allclose(np.diag(out), -squared, rtol=1e-5)
    distances = ((A[:, None, :].astype(np.float64) - A[None, :, :]) ** 2).sum(axis=2)
    np.testing.assert_allclose(out + squared[:, None], distances, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("values, expected", [([], 0.0), ([3, 4], 5.0), ([1] * 8, np.sqrt(np.float32(8)))])
def test_norm_worked_cases(level, values, expected):
    norm = entry(level.plimso, "norm", ctypes.c_float, ArrayView)
    assert np.float32(norm(array_view(np.array(values, dtype=np.float32)))) == np.float32(expected)


@pytest.mark.parametrize("n", [1, 7, 8, 9, 15, 16, 17, 100, 1001, 4096])
def test_norm_matches_lane_order_model(level, n):
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32) * 1000
    norm = entry(level.plimso, "norm", ctypes.c_float, ArrayView)
    assert np.float32(norm(array_view(x))).view(np.uint32) == norm_model(x).view(np.uint32)
