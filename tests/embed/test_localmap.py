"""LocalMAP: PaCMAP's pipeline and driver loop with the damped phase-3 term and local redraws of
the further pairs."""
import numpy as np
import pytest

from . import oracle
from .conftest import OUTPUTS, LOCALMAP_PARAMETERS, LayoutCase, run

MAX_DISTANCE = 3.0


def phases(p1, p2, p3):
    return dict(num_phase_1_iterations=p1, num_phase_2_iterations=p2, num_phase_3_iterations=p3)


@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (3, False)])
def test_without_phase_three_localmap_is_pacmap(embed, case, num_threads, match_parallel):
    route = dict(num_threads=num_threads, match_parallel=match_parallel, **phases(6, 5, 0))
    pacmap = run(embed.pacmap, case.args(**route))
    localmap = run(embed.localmap, case.args(localmap=True, **route))
    for name in OUTPUTS:
        np.testing.assert_array_equal(localmap[name], pacmap[name], err_msg=name)


@pytest.mark.parametrize("match_parallel", [False, True], ids=["dense", "lists"])
def test_first_phase_three_step_against_float64(embed, case, match_parallel):
    values = run(embed.localmap, case.args(localmap=True, max_distance=MAX_DISTANCE, match_parallel=match_parallel,
                                           **phases(0, 0, 1)))
    start = oracle.start_layout(case.X)
    sampled = oracle.further_pairs(case.n, values["neighbor_pairs"], case.F,
                                   oracle.further_seed(case.seed, case.n, case.M))
    expected, magnitude = oracle.gradient64(start, values["neighbor_pairs"], values["mid_near_pairs"], sampled,
                                            1.0, 0.0, damping=MAX_DISTANCE / 2)
    assert (np.abs(values["gradients"] - expected) <= 5e-5 * magnitude + 1e-30).all()
    oracle.check_first_step(values, start, case.learning_rate)


@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (2, False)])
def test_redraws_against_a_pcg32_transcription(embed, case, num_threads, match_parallel):
    route = dict(localmap=True, max_distance=MAX_DISTANCE, num_threads=num_threads, match_parallel=match_parallel)
    sampled = run(embed.localmap, case.args(**route, **phases(0, 5, 5)))  # no phase-3 index is a multiple of 10
    expected = oracle.further_pairs(case.n, sampled["neighbor_pairs"], case.F,
                                    oracle.further_seed(case.seed, case.n, case.M))
    np.testing.assert_array_equal(sampled["further_pairs"], expected)
    after_0 = run(embed.localmap, case.args(**route, **phases(0, 0, 1)))
    np.testing.assert_array_equal(after_0["further_pairs"], oracle.resample_local(
        after_0["embedding"], after_0["neighbor_pairs"], expected, case.seed, MAX_DISTANCE ** 2))
    before_10 = run(embed.localmap, case.args(**route, **phases(0, 0, 10)))
    after_10 = run(embed.localmap, case.args(**route, **phases(0, 0, 11)))
    redrawn = oracle.resample_local(after_10["embedding"], after_10["neighbor_pairs"], before_10["further_pairs"],
                                    case.seed + 10, MAX_DISTANCE ** 2)
    np.testing.assert_array_equal(after_10["further_pairs"], redrawn)
    assert (redrawn != before_10["further_pairs"]).any()
    if match_parallel or num_threads > 1:
        indices, indptr = oracle.pair_list(after_10["further_pairs"])
        np.testing.assert_array_equal(after_10["further_pair_indptr"], indptr)
        np.testing.assert_array_equal(after_10["further_pair_indices"], indices)


@pytest.mark.parametrize("n", [60, 2500])  # 2500 cells: every step in several chunks of cells
@pytest.mark.parametrize("num_threads", [2, 3, 8])
def test_list_routes_are_identical_for_every_thread_count(embed, num_threads, n):
    case = LayoutCase(n=n, phases=(5, 5, 25))
    serial = run(embed.localmap, case.args(localmap=True, match_parallel=True))
    threaded = run(embed.localmap, case.args(localmap=True, num_threads=num_threads))
    for name in OUTPUTS:
        np.testing.assert_array_equal(threaded[name], serial[name], err_msg=name)


@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (3, False)])
def test_levels_agree(both_levels, num_threads, match_parallel):
    case = LayoutCase(phases=(5, 5, 25))
    v2, v4 = (run(level.embed.localmap, case.args(localmap=True, num_threads=num_threads,
                                                  match_parallel=match_parallel)) for level in both_levels)
    for name in OUTPUTS:
        np.testing.assert_array_equal(v2[name], v4[name], err_msg=name)


def test_localmap_messages_and_binding(embed, case):
    neighbors = case.neighbors.copy()
    neighbors[3, 1] = case.n
    with pytest.raises(ValueError) as error:
        embed.localmap(**case.args(localmap=True, neighbors=neighbors))
    assert str(error.value).endswith("between neighbors() and localmap(); if so, make sure to run neighbors() "
                                     "after, not before, subsetting.")
    with pytest.raises(TypeError) as error:
        embed.localmap(1)
    assert str(error.value) == "localmap() takes exactly 30 positional arguments (1 given)"
    with pytest.raises(TypeError) as error:
        embed.localmap(**case.args(localmap=True, max_distance="far"))
    assert str(error.value) == "must be real number, not str"
    args = case.args(localmap=True)
    embed.localmap(*[args[name] for name in LOCALMAP_PARAMETERS])


@pytest.mark.parametrize("max_distance", [0.0, -1.0, np.inf])
def test_max_distance_is_used_as_given(embed, case, max_distance):
    values = run(embed.localmap, case.args(localmap=True, max_distance=max_distance, **phases(0, 0, 1)))
    sampled = oracle.further_pairs(case.n, values["neighbor_pairs"], case.F,
                                   oracle.further_seed(case.seed, case.n, case.M))
    np.testing.assert_array_equal(values["further_pairs"], oracle.resample_local(
        values["embedding"], values["neighbor_pairs"], sampled, case.seed, np.float32(max_distance) ** 2))
