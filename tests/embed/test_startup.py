"""Module start-up and the by-name call of sample_mid_near_pairs; Ctrl-C during long layouts."""
import gc
import traceback

import numpy as np
import pytest

from tarvel.interrupts import interrupt_during
from .conftest import LayoutCase

FUNCTIONS = ["sample_mid_near_pairs", "pacmap", "localmap", "umap_fuzzy_weights", "umap_optimize"]


def test_functions_in_creation_order(embed):
    names = [name for name in vars(embed) if not name.startswith("_")]
    assert names == [name for name in FUNCTIONS if hasattr(embed, name)]
    for name in names:
        assert getattr(embed, name).__module__ == embed.__name__


@pytest.fixture
def restore(embed):
    original = embed.sample_mid_near_pairs
    yield
    embed.sample_mid_near_pairs = original


def test_a_rebound_name_is_what_pacmap_calls(embed, case, restore):
    seen = []

    def stand_in(X, pairs, seed, num_threads):
        seen.append((X, pairs, seed, num_threads))
        np.asarray(pairs)[:, :] = np.arange(2)[None, :] + 1 + np.arange(60)[:, None] % 50  # distinct, not the cell

    embed.sample_mid_near_pairs = stand_in
    args = case.args(num_threads=0, seed=2**64 - 1)
    embed.pacmap(**args)
    (X, pairs, seed, num_threads), = seen
    assert (seed, num_threads) == (2**64 - 1, 0)
    assert isinstance(X, memoryview) and X.readonly and not pairs.readonly
    np.testing.assert_array_equal(args["mid_near_pairs"][:, 0], 1 + np.arange(60) % 50)  # the caller's memory
    # The stand-in keeps its views: they hold the arrays, not freed memory.
    del args
    gc.collect()
    assert np.asarray(X).shape == (60, 5) and np.asarray(pairs)[3, 1] == 5


def test_a_deleted_name_fails_with_name_error(embed, case, restore):
    del embed.sample_mid_near_pairs
    with pytest.raises(NameError) as error:
        embed.pacmap(**case.args())
    assert str(error.value) == "name 'sample_mid_near_pairs' is not defined"


def test_a_failing_stand_in_fails_pacmap(embed, case, restore):
    def stand_in(*args):
        raise ZeroDivisionError("stand-in")

    embed.sample_mid_near_pairs = stand_in
    with pytest.raises(ZeroDivisionError):
        embed.pacmap(**case.args())


def entries(error):
    return [frame.f_code.co_name for frame, _ in traceback.walk_tb(error.__traceback__)]


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("name, num_threads, match_parallel, driver", [
    ("pacmap", 1, False, "pacmap_serial_fast"), ("pacmap", 1, True, "pacmap_serial"),
    ("pacmap", 3, False, "pacmap_parallel"), ("localmap", 1, False, "localmap_serial_fast"),
    ("localmap", 1, True, "localmap_serial"), ("localmap", 3, False, "localmap_parallel")])
def test_ctrl_c_stops_a_long_layout(embed, name, num_threads, match_parallel, driver):
    case = LayoutCase(n=400, phases=(0, 0, 10**7))
    args = case.args(localmap=name == "localmap", num_threads=num_threads, match_parallel=match_parallel)
    caught = []

    def call():
        try:
            getattr(embed, name)(**args)
        except KeyboardInterrupt as error:
            caught.append(error)
            raise

    # The list routes also poll once after building the lists, before the driver starts.
    interrupt_during(call, started=lambda: (args["further_pairs"] != 0xDEADBEEF).any())
    names = entries(caught[-1])
    assert f"{embed.__name__}.{name}" in names
    if (args["embedding"] != -1).any():
        assert f"{embed.__name__}.{driver}" in names


@pytest.mark.no_sanitizer
@pytest.mark.parametrize("num_threads", [1, 3])
def test_ctrl_c_stops_umap_optimize(embed, num_threads):
    rng = np.random.default_rng(0)
    embedding = rng.normal(size=(500, 2)).astype(np.float32)
    start = embedding.copy()
    head, tail = rng.integers(0, 500, (2, 5000)).astype(np.int32)
    weights = np.ones(5000, np.float32)
    caught = []

    def call():
        try:
            embed.umap_optimize(embedding, head, tail, weights, 10**7, 1.58, 0.9, 1.0, 1.0, 5, 0, num_threads)
        except KeyboardInterrupt as error:
            caught.append(error)
            raise

    interrupt_during(call, started=lambda: (embedding != start).any())
    assert f"{embed.__name__}.umap_optimize" in entries(caught[-1])
