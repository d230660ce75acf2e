"""The PaCMAP optimisation: start layout, one-iteration gradients against float64, Adam steps,
the list route against a float32 transcription, and agreement of routes, threads and levels."""
import numpy as np
import pytest

from . import oracle
from .conftest import OUTPUTS, LayoutCase, run


def lists_of(values):
    return [(values[f"{kind}_pair_indices"], values[f"{kind}_pair_indptr"])
            for kind in ("neighbor", "mid_near", "further")]


def test_zero_iterations_give_the_start_layout(embed, case):
    for match_parallel in (False, True):
        values = run(embed.pacmap, case.args(num_phase_1_iterations=0, num_phase_2_iterations=0,
                                             num_phase_3_iterations=0, match_parallel=match_parallel))
        np.testing.assert_array_equal(values["embedding"], oracle.start_layout(case.X))
        assert not values["momentum"].any() and not values["velocity"].any()
        assert (values["gradients"] == 5).all()  # never written


@pytest.mark.parametrize("phases", [(1, 0, 0), (0, 1, 0), (0, 0, 1)], ids=["phase1", "phase2", "phase3"])
@pytest.mark.parametrize("match_parallel", [False, True], ids=["dense", "lists"])
def test_one_iteration_against_float64(embed, case, phases, match_parallel):
    p1, p2, p3 = phases
    values = run(embed.pacmap, case.args(num_phase_1_iterations=p1, num_phase_2_iterations=p2,
                                         num_phase_3_iterations=p3, match_parallel=match_parallel))
    start = oracle.start_layout(case.X)
    w_neighbor, w_mid_near = oracle.phase_weights(0, p1, p2)
    expected, magnitude = oracle.gradient64(start, values["neighbor_pairs"], values["mid_near_pairs"],
                                            values["further_pairs"], w_neighbor, w_mid_near)
    assert (np.abs(values["gradients"] - expected) <= 5e-5 * magnitude + 1e-30).all()
    oracle.check_first_step(values, start, case.learning_rate)


def test_first_step_moves_by_the_learning_rate(embed, case):
    values = run(embed.pacmap, case.args(num_phase_1_iterations=1, num_phase_2_iterations=0,
                                         num_phase_3_iterations=0, learning_rate=0.5))
    moved = values["embedding"] - oracle.start_layout(case.X)
    large = np.abs(values["gradients"]) > 0.05
    np.testing.assert_allclose(moved[large], -0.5 * np.sign(values["gradients"][large]), rtol=1e-3)


@pytest.mark.parametrize("phases", [(7, 5, 6), (0, 4, 5), (1, 0, 8), (9, 0, 0)])
def test_list_route_matches_a_float32_transcription(embed, case, phases):
    p1, p2, p3 = phases
    values = run(embed.pacmap, case.args(num_phase_1_iterations=p1, num_phase_2_iterations=p2,
                                         num_phase_3_iterations=p3, match_parallel=True, learning_rate=0.7))
    expected = oracle.list_route_layout(case.X, lists_of(values), phases, 0.7)
    for name, array in zip(("embedding", "momentum", "velocity", "gradients"), expected):
        np.testing.assert_array_equal(values[name], array, err_msg=name)


def test_dense_route_sums_in_another_order(embed, case):
    fast = run(embed.pacmap, case.args())
    lists = run(embed.pacmap, case.args(match_parallel=True))
    for name in ("neighbor_pairs", "mid_near_pairs", "further_pairs", "average_distances"):
        np.testing.assert_array_equal(fast[name], lists[name])
    np.testing.assert_allclose(fast["embedding"], lists["embedding"], rtol=1e-3, atol=1e-3)
    # The fast route builds no lists.
    assert (fast["neighbor_pair_indptr"] == 0xDEADBEEF).all()
    assert (fast["further_pair_indices"] == 0xDEADBEEF).all()


@pytest.mark.parametrize("size", [60, 2500])  # 2500 cells: every step in several chunks of cells
@pytest.mark.parametrize("num_threads", [2, 3, 8, 0])
def test_list_routes_are_identical_for_every_thread_count(embed, num_threads, size):
    case = LayoutCase(n=size)
    serial = run(embed.pacmap, case.args(match_parallel=True))
    threaded = run(embed.pacmap, case.args(num_threads=num_threads))
    for name in OUTPUTS:
        np.testing.assert_array_equal(threaded[name], serial[name], err_msg=name)


def test_fast_route_is_reproducible(embed, case):
    first, second = run(embed.pacmap, case.args()), run(embed.pacmap, case.args())
    for name in OUTPUTS:
        np.testing.assert_array_equal(first[name], second[name], err_msg=name)


@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (3, False)])
def test_levels_agree(both_levels, num_threads, match_parallel):
    case = LayoutCase()
    v2, v4 = (run(level.embed.pacmap, case.args(num_threads=num_threads, match_parallel=match_parallel))
              for level in both_levels)
    for name in OUTPUTS:
        np.testing.assert_array_equal(v2[name], v4[name], err_msg=name)


@pytest.mark.parametrize("n, num_threads", [(2, 8), (1, 8)])
def test_tiny_inputs_reduce_the_thread_count(embed, n, num_threads):
    # Two cells can hold no six candidates; the neighbour lists come from a larger case.
    case = LayoutCase(n=12, K=1, extra=5, M=0, F=0)
    values = case.args(num_threads=num_threads)
    keep = dict(values)
    for name in ("PCs", "embedding", "momentum", "velocity", "gradients", "average_distances", "neighbor_pairs",
                 "mid_near_pairs", "further_pairs", "neighbors", "distances"):
        keep[name] = np.ascontiguousarray(values[name][:n])
    keep["neighbors"] = np.full((n, 6), 1 if n == 2 else 0, np.uint32)
    keep["neighbors"][1 if n == 2 else 0] = 0
    if n == 1:
        with pytest.raises(ValueError):  # cell 0 lists itself: the only candidate there is
            embed.pacmap(**keep)
        return
    keep["neighbors"][0] = 1
    embed.pacmap(**keep)
    np.testing.assert_array_equal(keep["neighbor_pairs"], [[1], [0]])
