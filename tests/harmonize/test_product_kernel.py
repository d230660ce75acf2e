"""The 512-bit level's product kernel (src/harmonize/products.hpp) gives, bit for bit, the sums of
the BLAS's 512-bit kernels, which the narrower level calls: each element's products in order of
the inner index, one fused multiply-add at a time, alpha last. On a CPU without AVX-512 the BLAS
runs another kernel, so the two levels' parallel Harmony runs cannot be compared there; this
compares the kernel with those sums written plainly, on the real or emulated instructions. The
checker (product_check.cpp) is built here and called through ctypes."""
import ctypes
import os
import sysconfig

import numpy as np
import pytest

from conftest import build_test_library, wide_args

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = wide_args()

pytestmark = [pytest.mark.v4, pytest.mark.skipif(ARGS is None, reason="the kernel needs AVX-512 or SIMDe's headers")]


@pytest.fixture(scope="module")
def check(tmp_path_factory):
    path = build_test_library(tmp_path_factory.mktemp("product_check"), os.path.join(HERE, "product_check.cpp"),
                              "-fopenmp", "-ffp-contract=off", *ARGS, "-I", sysconfig.get_paths()["include"],
                              "-I", np.get_include())
    library = ctypes.CDLL(str(path))
    for function in (library.kernel_product, library.sequential_product):
        function.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64,
                             ctypes.c_void_p, ctypes.c_uint64, ctypes.c_float, ctypes.c_void_p]
    return library


def product(function, A, transposed, B, alpha, padding=0):
    """C = alpha A B by `function`, A given row-major or (transposed) as its transpose; C is the
    start of a buffer `padding` floats longer, filled with -7."""
    rows, inner = A.shape
    a = np.ascontiguousarray(A.T if transposed else A)
    steps = (1, rows) if transposed else (inner, 1)
    c = np.full(rows * B.shape[1] + padding, -7.0, dtype=np.float32)
    function(a.ctypes.data, *steps, rows, inner, B.ctypes.data, B.shape[1], alpha, c.ctypes.data)
    return c


# Rows by whole tiles of six and past them; columns in whole vectors of 16 and with tails, past
# a tile's four vectors; inner extents up to the kernel's largest.
@pytest.mark.parametrize("rows", [1, 6, 7, 13])
@pytest.mark.parametrize("cols", [1, 15, 16, 17, 64, 65, 100])
@pytest.mark.parametrize("inner", [1, 20, 256])
@pytest.mark.parametrize("transposed", [False, True], ids=["rows", "assignments"])
def test_kernel_sums_as_the_blas_512_bit_kernels(check, rng, rows, cols, inner, transposed):
    A = rng.standard_normal((rows, inner), dtype=np.float32)
    B = rng.standard_normal((inner, cols), dtype=np.float32)
    got = product(check.kernel_product, A, transposed, B, 1.7, padding=16)
    expected = product(check.sequential_product, A, transposed, B, 1.7)
    np.testing.assert_array_equal(got[:rows * cols], expected)
    # The last vector's masked store writes the row's own columns only.
    assert (got[rows * cols:] == -7.0).all()
