"""The failure texts of a run in which nothing moves, and the progress lines of `carvish`."""
import re
import traceback

import numpy as np
import pytest

from .entries import multi, single
from .graphs import snn_graph
from .transcription import carvish_reference


def edgeless(num_cells, index_dtype=np.int64):
    return (np.zeros(0, np.float32), np.zeros(0, index_dtype), np.zeros(num_cells + 1, index_dtype))


ALONE = "every cell ended up in a cluster by itself"

# resolution, the text of `carvish`, the suffix of the multi-resolution runs
NO_MOVE = [
    (1.0, ALONE, " (resolution = 1.0)"),
    (0.1, ALONE, " (resolution = 0.10000000149011612)"),
    (0.5, ALONE, " (resolution = 0.5)"),
    (2.5, ALONE + "; consider decreasing resolution", " (resolution = 2.5)"),
]


@pytest.mark.parametrize("resolution,text,suffix", NO_MOVE)
def test_nothing_moves(level, resolution, text, suffix):
    with pytest.raises(ValueError) as raised:
        single(level.carvish, edgeless(5), None, resolution, 1)
    assert str(raised.value) == text
    with pytest.raises(ValueError) as raised:
        multi(level.carvish, edgeless(5), None, [resolution], 1)
    assert str(raised.value) == text + suffix


def test_run_failures_carry_the_run_below_the_entry(level):
    with pytest.raises(ValueError) as raised:
        multi(level.carvish, edgeless(5), None, [1.0], 1)
    names = [frame.name for frame in traceback.extract_tb(raised.tb)]
    module = f"velto.{level.name}.carvish"
    assert names[-2:] == [f"{module}.carvish_multiresolution", f"{module}.carvish_nogil"]
    with pytest.raises(ValueError) as raised:
        single(level.carvish, edgeless(5), None, 1.0, 1)
    assert traceback.extract_tb(raised.tb)[-1].name == f"{module}.carvish"


def test_a_graph_without_cells(level):
    with pytest.raises(ValueError, match="no cells"):
        single(level.carvish, edgeless(0), None, 1.0, 1)
    with pytest.raises(ValueError) as raised:
        multi(level.carvish, edgeless(0), None, [1.0], 1)
    assert str(raised.value) == ALONE + " (resolution = 1.0)"


def test_a_resolution_at_which_no_move_pays(level):
    g = snn_graph(120, 8, seed=2)
    with pytest.raises(ValueError) as raised:
        single(level.carvish, g.arrays(), g.neighbors, 1000.0, 1)
    assert str(raised.value) == ALONE + "; consider decreasing resolution"


def test_quiet_runs_print_nothing(level, capsys):
    g = snn_graph(120, 8, seed=2)
    single(level.carvish, g.arrays(), g.neighbors, 1.0, 1, verbose=0)
    multi(level.carvish, g.arrays(), g.neighbors, [1.0], 1)
    assert capsys.readouterr() == ("", "")


def test_nothing_moves_prints_one_line(level, capsys):
    with pytest.raises(ValueError):
        single(level.carvish, edgeless(1234), None, 1.0, 1, verbose=True)
    assert capsys.readouterr().out == "Carvish iteration 0, move phase: 1,234 nodes\n"


@pytest.mark.parametrize("seed", [1, 3])
def test_three_lines_per_merging_iteration_then_one(level, capsys, seed):
    g = snn_graph(60, 6, num_clusters=3, seed=seed, spread=2.0)
    expected = carvish_reference(*g.arrays(), g.neighbors, 1.0, 1, seed)
    single(level.carvish, g.arrays(), g.neighbors, 1.0, 1, seed=seed, verbose="yes")
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3 * expected.iterations + 1
    if seed == 1:
        assert len(lines) == 7
    assert lines[0] == "Carvish iteration 0, move phase: 60 nodes"
    for it in range(expected.iterations):
        move, refinement, aggregation = lines[3 * it:3 * it + 3]
        assert re.fullmatch(f"Carvish iteration {it}, move phase: [0-9,]+ nodes", move)
        assert refinement == f"Carvish iteration {it}, refinement"
        assert aggregation == f"Carvish iteration {it}, aggregation"
    assert re.fullmatch(f"Carvish iteration {expected.iterations}, move phase: [0-9,]+ nodes", lines[-1])
