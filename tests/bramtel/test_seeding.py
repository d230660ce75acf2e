"""The two starts against transcriptions of their draws and arithmetic."""
import numpy as np
import pytest

from .calls import blobs, run
from .reference import barbar_start, random_start


def start_of(bramtel, X, num_clusters, **settings):
    """The initial centroids: after one iteration they are still in `centroids`."""
    return run(bramtel, X, num_clusters, num_bramtel_iterations=1, **settings).centroids


@pytest.mark.parametrize("seed", [0, 2**64 - 1, 12345])
def test_random_start_draws_distinct_cells(bramtel, rng, seed):
    X = rng.normal(size=(40, 3)).astype(np.float32)
    cells = random_start(X, 30, seed)  # many repeated draws
    np.testing.assert_array_equal(start_of(bramtel, X, 30, seed=seed), X[cells])
    # Every cell once: the draws end although the last cells are hard to hit.
    assert sorted(random_start(X, 40, seed)) == list(range(40))
    np.testing.assert_array_equal(start_of(bramtel, X, 40, seed=seed), X[random_start(X, 40, seed)])


BARBAR_CASES = {
    "blobs": dict(data="blobs", K=5, rounds=5, oversampling=2.0, chunk_size=64, seed=7),
    "seed 0": dict(data="normal", K=8, rounds=3, oversampling=1.5, chunk_size=100, seed=0),
    "seed 2**64-1": dict(data="normal", K=8, rounds=2, oversampling=0.5, chunk_size=1000, seed=2**64 - 1),
    "rounds 0 act as 2": dict(data="normal", K=6, rounds=0, oversampling=2.0, chunk_size=50, seed=3),
    "rounds 1 act as 2": dict(data="normal", K=6, rounds=1, oversampling=2.0, chunk_size=50, seed=3),
    "one cluster": dict(data="normal", K=1, rounds=4, oversampling=2.0, chunk_size=64, seed=11),
    "few candidates per round": dict(data="normal", K=40, rounds=2, oversampling=0.1, chunk_size=64, seed=5),
}


def data(kind, rng):
    if kind == "blobs":
        return blobs(n=900, d=5)[0]
    return rng.normal(size=(700, 4)).astype(np.float32)


@pytest.mark.parametrize("case", BARBAR_CASES.values(), ids=BARBAR_CASES.keys())
def test_barbar_start_against_its_transcription(bramtel, one_blas_thread, rng, case):
    X = data(case["data"], rng)
    expected, candidates = barbar_start(X, case["K"], case["rounds"], case["oversampling"], case["chunk_size"],
                                        case["seed"])
    assert len(candidates) >= case["K"]
    for num_threads, is_mac in [(1, False), (1, True), (3, False), (8, False)]:
        start = start_of(bramtel, X, case["K"], bramtel_barbar=True, num_init_iterations=case["rounds"],
                         oversampling_factor=case["oversampling"], chunk_size=case["chunk_size"], seed=case["seed"],
                         num_threads=num_threads, is_mac=is_mac)
        np.testing.assert_array_equal(start, expected)


def test_rounds_zero_and_one_act_as_two(bramtel, one_blas_thread, rng):
    X = rng.normal(size=(600, 4)).astype(np.float32)
    starts = [start_of(bramtel, X, 6, bramtel_barbar=True, num_init_iterations=r) for r in (0, 1, 2)]
    np.testing.assert_array_equal(starts[0], starts[2])
    np.testing.assert_array_equal(starts[1], starts[2])


def duplicated_positions(positions, copies):
    """Each of the small-integer rows `positions` `copies` times: every product is exact, so
    the distances of copies come out 0."""
    return np.repeat(np.asarray(positions, np.float32), copies, axis=0)


def test_duplicate_rows_with_enough_distinct_positions_seed_normally(bramtel, one_blas_thread):
    X = duplicated_positions([[0, 0], [4, 0], [0, 4]], 50)
    start = start_of(bramtel, X, 3, bramtel_barbar=True, num_init_iterations=2)
    expected, _ = barbar_start(X, 3, 2, 2.0, 64, 7)
    np.testing.assert_array_equal(start, expected)
    assert {tuple(row) for row in start} == {(0, 0), (4, 0), (0, 4)}
