"""Slow, obvious references that several test files share."""

# PCG32 (XSH-RR) with the generator's own arithmetic: exact integers, and single precision
# where it uses it (NumPy float32, with the C library's logf and cosf, which the compiled code
# calls too and which NumPy's own float32 log and cos do not match bit for bit).
import ctypes
import ctypes.util

import numpy as np

MASK64 = (1 << 64) - 1
MULTIPLIER = 6364136223846793005
INCREMENT = 1442695040888963407

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("logf", "cosf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def srand(seed):
    return (seed * MULTIPLIER + 0x1A08EE1184BA6D32) & MASK64


def step(state):
    return (state * MULTIPLIER + INCREMENT) & MASK64


def output(state):
    v = (((state >> 18) ^ state) >> 27) & 0xFFFFFFFF
    r = state >> 59
    return ((v >> r) | (v << ((32 - r) & 31))) & 0xFFFFFFFF


class Pcg32:
    """One generator state and the draws of plimso's table, advancing it as they do."""

    def __init__(self, state):
        self.state = state

    def rand(self):
        x = self.state
        self.state = step(x)
        return output(x)

    def randint(self, bound):
        m = self.rand() * bound
        if (m & 0xFFFFFFFF) < bound:
            threshold = ((1 << 32) - bound) % bound
            while (m & 0xFFFFFFFF) < threshold:
                m = self.rand() * bound
        return m >> 32

    def random_uniform(self):
        return np.float32(self.rand()) * np.float32(2.0**-32)

    def random_normal(self):
        u1 = self.random_uniform()
        while u1 == 0:
            u1 = self.random_uniform()
        u2 = self.random_uniform()
        radius = np.sqrt(np.float32(-2.0) * np.float32(_libm.logf(float(u1))))
        angle = np.float32(float(u2) * 6.283185307179586)
        return radius * np.float32(_libm.cosf(float(angle)))


def sift_down(ids, keys, new_id, new_key, bound):
    """plimso's max-heap placement: the new pair enters at the root of the heap of positions
    1 .. bound and sinks while a child's key is not below it (the right child on ties)."""
    hole = 1
    while 2 * hole <= bound:
        child = 2 * hole
        if child < bound and not keys[child - 1] > keys[child]:
            child += 1
        if new_key > keys[child - 1]:
            break
        ids[hole - 1], keys[hole - 1] = ids[child - 1], keys[child - 1]
        hole = child
    ids[hole - 1], keys[hole - 1] = new_id, new_key
