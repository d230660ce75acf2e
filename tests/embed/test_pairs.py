"""The pairs a layout call chooses: neighbour pairs by scaled distance, mid-near and further pairs
from per-cell PCG32 streams, and the symmetric lists built from them."""
import numpy as np
import pytest

from . import oracle
from .conftest import LayoutCase, run

NO_ITERATIONS = dict(num_phase_1_iterations=0, num_phase_2_iterations=0, num_phase_3_iterations=0)


@pytest.mark.parametrize("num_threads", [1, 3])
def test_scales_and_neighbor_pairs_against_numpy(embed, case, num_threads):
    values = run(embed.pacmap, case.args(num_threads=num_threads, **NO_ITERATIONS))
    scales = oracle.distance_scales(case.distances)
    np.testing.assert_array_equal(values["average_distances"], scales)
    keys = oracle.neighbor_keys(case.neighbors, case.distances, scales)
    chosen = values["neighbor_pairs"]
    position = np.argmax(case.neighbors[:, None, :] == chosen[:, :, None], axis=2)
    chosen_keys = np.take_along_axis(keys, position, 1)
    np.testing.assert_array_equal(chosen_keys, np.sort(keys, axis=1)[:, :case.K])  # K smallest, ascending


def hand_case(distances, scales_of_candidates):
    """Cell 0 with candidates 1..6 at the given squared distances; the candidates' own distance
    scales are set through their 4th to 6th distances."""
    n = 8
    case = LayoutCase(n=n, K=3, extra=3, M=0, F=0)
    neighbors = np.array([[(i + j) % n for j in range(1, 7)] for i in range(n)], np.uint32)
    d = np.ones((n, 6), np.float32)
    d[0] = distances
    for cell, scale in scales_of_candidates.items():
        d[cell, 3:6] = np.float32(scale) ** 2
    case.neighbors, case.distances = neighbors, d
    return case


def test_equal_distances_choose_the_largest_scales(embed):
    case = hand_case([4] * 6, {1: 1.0, 2: 5.0, 3: 2.0, 4: 7.0, 5: 3.0, 6: 6.0})
    values = run(embed.pacmap, case.args(**NO_ITERATIONS))
    np.testing.assert_array_equal(values["neighbor_pairs"][0], [4, 6, 2])


def test_zero_distances_give_the_floor_scale(embed):
    case = hand_case([0, 0, 0, 0, 0, 0], {})
    case.distances[1, 3:] = np.float32(1e-10) ** 2 * 0.25  # below the floor
    values = run(embed.pacmap, case.args(**NO_ITERATIONS))
    assert values["average_distances"][0] == np.float32(1e-10)
    assert values["average_distances"][1] == np.float32(1e-10)


def test_equal_keys_keep_the_candidate_met_first(embed):
    case = hand_case([1, 2, 3, 3, 3, 3], {})
    values = run(embed.pacmap, case.args(**NO_ITERATIONS))
    np.testing.assert_array_equal(values["neighbor_pairs"][0], [1, 2, 3])


@pytest.mark.parametrize("num_threads", [1, 2, 16])
def test_mid_near_pairs_against_a_pcg32_transcription(embed, num_threads):
    X = np.random.default_rng(3).normal(size=(40, 3)).astype(np.float32)
    pairs = np.zeros((40, 4), np.uint32)
    embed.sample_mid_near_pairs(X, pairs, 2**64 - 7, num_threads)
    np.testing.assert_array_equal(pairs, oracle.mid_near_pairs(X, 4, 2**64 - 7))


@pytest.mark.parametrize("X", [np.zeros((9, 2), np.float32),  # equal distances: the second sampled
                               np.random.default_rng(4).normal(size=(9, 1)).astype(np.float32),
                               np.full((9, 3), np.nan, np.float32),
                               np.array([[np.inf]] * 5 + [[1.0]] * 4, np.float32)],
                         ids=["equal", "one-column", "nan", "infinite"])
def test_mid_near_edge_rows(embed, X):
    M = X.shape[0] - 6  # the fewest cells that still let every slot finish
    pairs = np.zeros((X.shape[0], M), np.uint32)
    embed.sample_mid_near_pairs(X, pairs, 11, 2)
    np.testing.assert_array_equal(pairs, oracle.mid_near_pairs(X, M, 11))
    for i, row in enumerate(pairs):
        assert len(set(row)) == M and i not in row


def test_further_pairs_against_a_pcg32_transcription(embed, case):
    # num_mid_near_pairs enters only the further seed: its product with the cell count wraps in
    # 32 bits, and the sum with the seed in 64.
    seed, count = 2**64 - 5, 2**31 + 3
    values = run(embed.pacmap, case.args(seed=seed, num_mid_near_pairs=count, num_threads=2, **NO_ITERATIONS))
    expected = oracle.further_pairs(case.n, values["neighbor_pairs"], case.F,
                                    oracle.further_seed(seed, case.n, count))
    np.testing.assert_array_equal(values["further_pairs"], expected)
    np.testing.assert_array_equal(values["mid_near_pairs"], oracle.mid_near_pairs(case.X, case.M, seed))


@pytest.mark.parametrize("num_threads", [1, 2, 8, 0])
def test_pair_arrays_are_the_same_on_every_route(embed, case, num_threads):
    reference = run(embed.pacmap, case.args(**NO_ITERATIONS))
    values = run(embed.pacmap, case.args(num_threads=num_threads, **NO_ITERATIONS))
    for name in ("neighbor_pairs", "mid_near_pairs", "further_pairs", "average_distances"):
        np.testing.assert_array_equal(values[name], reference[name], err_msg=name)


@pytest.mark.parametrize("num_threads, match_parallel", [(1, True), (2, False), (4, False)])
def test_lists_follow_the_scan_order(embed, case, num_threads, match_parallel):
    values = run(embed.pacmap, case.args(num_threads=num_threads, match_parallel=match_parallel, **NO_ITERATIONS))
    for kind in ("neighbor", "mid_near", "further"):
        indices, indptr = oracle.pair_list(values[f"{kind}_pairs"])
        np.testing.assert_array_equal(values[f"{kind}_pair_indptr"], indptr)
        np.testing.assert_array_equal(values[f"{kind}_pair_indices"], indices)


@pytest.mark.parametrize("num_threads, tail", [(1, 0xDEADBEEF), (2, 0)])
def test_over_long_lists_are_zero_filled_only_in_parallel(embed, case, num_threads, tail):
    args = case.args(num_threads=num_threads, match_parallel=True, **NO_ITERATIONS)
    args["further_pair_indices"] = np.full(2 * case.n * case.F + 5, 0xDEADBEEF, np.uint32)
    args["further_pair_indptr"] = np.full(case.n + 3, 0xDEADBEEF, np.uint32)
    run(embed.pacmap, args)
    assert (args["further_pair_indices"][-5:] == tail).all()
    indices, indptr = oracle.pair_list(args["further_pairs"])
    np.testing.assert_array_equal(args["further_pair_indptr"][:case.n + 1], indptr)
    np.testing.assert_array_equal(args["further_pair_indices"][:len(indices)], indices)


def test_no_mid_near_or_further_pairs(embed):
    case = LayoutCase(M=0, F=0)
    values = run(embed.pacmap, case.args(num_threads=2))
    assert not values["mid_near_pair_indptr"].any() and not values["further_pair_indptr"].any()
    assert np.isfinite(values["embedding"]).all()
