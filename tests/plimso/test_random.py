"""PCG32 draws of the function table against the Python model, bit for bit."""

import ctypes

import numpy as np
import pytest

from ..reference import MASK64, MULTIPLIER, Pcg32, output, srand
from .capi import entry

STATE = ctypes.POINTER(ctypes.c_uint64)


class Generator:
    """The table's random entries of one plimso, drawing from one ctypes state word."""

    def __init__(self, plimso, state):
        self.srand = entry(plimso, "srand", ctypes.c_uint64, ctypes.c_uint64)
        self._rand = entry(plimso, "rand", ctypes.c_uint32, STATE)
        self._randint = entry(plimso, "randint", ctypes.c_uint32, ctypes.c_uint32, STATE)
        self._uniform = entry(plimso, "random_uniform", ctypes.c_float, STATE)
        self._normal = entry(plimso, "random_normal", ctypes.c_float, STATE)
        self.word = ctypes.c_uint64(state)

    @property
    def state(self):
        return self.word.value

    def rand(self):
        return self._rand(ctypes.byref(self.word))

    def randint(self, bound):
        return self._randint(bound, ctypes.byref(self.word))

    def random_uniform(self):
        return np.float32(self._uniform(ctypes.byref(self.word)))

    def random_normal(self):
        return np.float32(self._normal(ctypes.byref(self.word)))


def state_with_output(target):
    """A state whose output is `target`: rotation 0, and bits 27..58 solved from the top."""
    state = 0
    for i in range(58, 26, -1):
        above = (state >> (i + 18)) & 1
        state |= ((((target >> (i - 27)) & 1) ^ above) << i)
    assert output(state) == target
    return state


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32).tolist()


def test_srand_values(level):
    g = Generator(level.plimso, 0)
    assert g.srand(0) == 0x1A08EE1184BA6D32
    assert g.srand(1) == (0x1A08EE1184BA6D32 + MULTIPLIER) & MASK64
    for seed in (2, 12345, 2**63 + 7, MASK64):
        assert g.srand(seed) == srand(seed)


@pytest.mark.parametrize("seed", [0, 1, 42, 2**40 + 3])
def test_rand_stream(level, seed):
    g, model = Generator(level.plimso, srand(seed)), Pcg32(srand(seed))
    assert [g.rand() for _ in range(2000)] == [model.rand() for _ in range(2000)]
    assert g.state == model.state


BOUNDS = [0, 1, 2, 3, 7, 10, 1000003, 2**16, 2**31, 2**31 + 1, 3 * 2**30, 2**32 - 1]


@pytest.mark.parametrize("bound", BOUNDS)
def test_randint_stream(level, bound):
    g, model = Generator(level.plimso, srand(bound)), Pcg32(srand(bound))
    for _ in range(500):
        value = g.randint(bound)
        assert value == model.randint(bound)
        assert g.state == model.state
        assert value < max(bound, 1)


@pytest.mark.parametrize("bound", [0, 1, 2, 8, 2**20, 2**31])
def test_randint_without_rejection_steps_once(level, bound):
    g = Generator(level.plimso, srand(9))
    for _ in range(200):
        before = g.state
        value = g.randint(bound)
        assert g.state == (before * MULTIPLIER + 1442695040888963407) & MASK64
        if bound <= 1:
            assert value == 0


@pytest.mark.parametrize("seed", [0, 5, 2**33])
def test_random_uniform_stream(level, seed):
    g, model = Generator(level.plimso, srand(seed)), Pcg32(srand(seed))
    assert bits([g.random_uniform() for _ in range(2000)]) == bits([model.random_uniform() for _ in range(2000)])


@pytest.mark.parametrize("rand_output, expected", [
    (0, 0.0), (1, 2.0**-32), (2**32 - 129, np.float32(1) - np.float32(2.0**-24)),
    (2**32 - 128, 1.0), (2**32 - 100, 1.0), (2**32 - 1, 1.0)])
def test_random_uniform_ends(level, rand_output, expected):
    g = Generator(level.plimso, state_with_output(rand_output))
    assert g.random_uniform() == np.float32(expected)


@pytest.mark.parametrize("seed", [0, 3, 77, 2**50 + 1])
def test_random_normal_stream(level, seed):
    g, model = Generator(level.plimso, srand(seed)), Pcg32(srand(seed))
    assert bits([g.random_normal() for _ in range(2000)]) == bits([model.random_normal() for _ in range(2000)])
    assert g.state == model.state


def test_random_normal_redraws_zero_and_maps_one_to_zero(level):
    g = Generator(level.plimso, state_with_output(0))
    model = Pcg32(g.state)
    assert bits([g.random_normal()]) == bits([model.random_normal()])
    # A zero first uniform costs one more step: three in all.
    state = state_with_output(0)
    for _ in range(3):
        state = (state * MULTIPLIER + 1442695040888963407) & MASK64
    assert g.state == state
    assert Generator(level.plimso, state_with_output(2**32 - 1)).random_normal() == 0


def test_random_normal_moments(level):
    g = Generator(level.plimso, srand(2024))
    draws = np.array([g.random_normal() for _ in range(20000)], dtype=np.float64)
    assert abs(draws.mean()) < 0.03 and abs(draws.std() - 1) < 0.03


def test_levels_give_identical_streams(both_levels):
    v2, v4 = (Generator(level.plimso, srand(11)) for level in both_levels)
    for draw in ("rand", "random_uniform", "random_normal"):
        a = [getattr(v2, draw)() for _ in range(3000)]
        b = [getattr(v4, draw)() for _ in range(3000)]
        assert bits(a) == bits(b) if draw != "rand" else a == b
    assert [v2.randint(10**6 + 3) for _ in range(2000)] == [v4.randint(10**6 + 3) for _ in range(2000)]
