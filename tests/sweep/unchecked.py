"""A stand-in module for the sweep's self-check: three functions of the shape of getnnz_csr,
one that checks its arguments, one whose length check was left out (it dies reading past
indptr, as an unchecked kernel would), and one that never returns for a huge thread count."""

import ctypes
import time

import numpy as np


def _bind(indptr, output, num_threads):
    if not isinstance(indptr, np.ndarray) or not isinstance(output, np.ndarray):
        raise TypeError("arrays expected")
    if indptr.ndim != 1 or output.ndim != 1:
        raise ValueError("Buffer has wrong number of dimensions (expected 1, got 2)")
    if num_threads < 0:
        raise OverflowError("can't convert negative value to unsigned int")


def _kernel(indptr, output):
    for i in range(len(output)):
        if i + 1 >= len(indptr):
            ctypes.string_at(0)  # reads far outside the array: the process dies by a signal
        output[i] = indptr[i + 1] - indptr[i]


def checked_count(indptr, output, num_threads):
    _bind(indptr, output, num_threads)
    if len(indptr) < 1:
        raise ValueError("indptr must have at least one entry")
    if len(indptr) - 1 < len(output):
        raise ValueError("indptr is shorter than output")
    _kernel(indptr, output)


def unchecked_count(indptr, output, num_threads):
    _bind(indptr, output, num_threads)
    _kernel(indptr, output)


def stalling_count(indptr, output, num_threads):
    checked_count(indptr, output, num_threads)
    if num_threads == 10**6:
        time.sleep(3600)


for _f in (checked_count, unchecked_count, stalling_count):
    _f.__signatures__ = None
    _f.__text_signature__ = "(indptr, output, num_threads)"
