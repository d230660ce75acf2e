"""The final labels under the cluster-size floor, worked by hand on a graph of four components:
pair A = {0, 1}, clique B = {2..7}, pair C = {8, 9}, clique D = {10..14}. At resolution 1 each
component is one community; a floor of 3 retains B and D only."""
import numpy as np
import pytest

from .entries import multi, single
from .graphs import csr_of_edges
from .transcription import carvish_reference

NUM_CELLS = 15
A, B, C, D = [0, 1], list(range(2, 8)), [8, 9], list(range(10, 15))


def clique(cells):
    return [(a, b, 1.0) for i, a in enumerate(cells) for b in cells[i + 1:]]


GRAPH = csr_of_edges(NUM_CELLS, clique(A) + clique(B) + clique(C) + clique(D))


def neighbor_rows(rows, k=2):
    """Rows of the cells of A and C as given; every other row lists out-of-range cells, which
    the labelling must never read (their clusters are retained)."""
    neighbors = np.full((NUM_CELLS, k), NUM_CELLS + 7, np.uint32)
    for cell, row in rows.items():
        neighbors[cell] = row
    return neighbors


def label_of(labels, cells):
    values = set(labels[cells].tolist())
    assert len(values) == 1
    return values.pop()


def test_components_are_the_communities(level):
    labels, result = single(level.carvish, GRAPH, None, 1.0, 1)
    assert result == (4, False, False)
    assert len({label_of(labels, part) for part in (A, B, C, D)}) == 4


@pytest.mark.parametrize("entry", ["single", "multi"])
def test_small_clusters_inherit_through_later_and_earlier_cells(level, entry):
    # 0 skips 1 (too small, later) and takes D through 12; 1 takes 0's inherited label;
    # 8 skips 9 and takes B through 3; 9 takes 8's label before reaching D's cell 10.
    neighbors = neighbor_rows({0: [1, 12], 1: [0, 5], 8: [9, 3], 9: [8, 10]})
    if entry == "single":
        labels, result = single(level.carvish, GRAPH, neighbors, 1.0, 3)
    else:
        rows, counts, flags = multi(level.carvish, GRAPH, neighbors, [1.0], 3)
        labels, result = rows[0], (int(counts[0]), *flags)
    assert result == (2, False, False)
    assert sorted({label_of(labels, B), label_of(labels, D)}) == [0, 1]
    assert label_of(labels, A) == label_of(labels, D)
    assert label_of(labels, C) == label_of(labels, B)
    expected = carvish_reference(*GRAPH, neighbors, 1.0, 3, 0)
    np.testing.assert_array_equal(labels, expected.labels)


@pytest.mark.parametrize("min_cluster_size", [0, 1])
def test_floors_of_zero_and_one_retain_every_non_empty_community(level, min_cluster_size):
    labels, result = single(level.carvish, GRAPH, None, 1.0, min_cluster_size)
    assert result == (4, False, False)
    assert sorted(set(labels.tolist())) == [0, 1, 2, 3]


NO_LABEL = ("nearest neighbors are in clusters smaller than min_cluster_size ({floor}), so it cannot be assigned "
            "a cluster label; consider decreasing min_cluster_size")


# (neighbors, floor, resolution, exception, text before the multi-resolution suffix)
FAILURES = {
    "cell 0, K and floor with separators": (
        np.ones((NUM_CELLS, 1000), np.uint32), 1234, 1.0, ValueError,
        "cell 0 and all of its 1,000 " + NO_LABEL.format(floor="1,234")),
    "and/or resolution above 1": (
        np.ones((NUM_CELLS, 1000), np.uint32), 1234, 1.5, ValueError,
        "cell 0 and all of its 1,000 " + NO_LABEL.format(floor="1,234") + " and/or resolution"),
    "a later cell": (
        neighbor_rows({0: [1, 12], 1: [9, 8]}), 3, 1.0, ValueError,
        "cell 1 and all of its 2 " + NO_LABEL.format(floor="3")),
    "no columns": (
        np.zeros((NUM_CELLS, 0), np.uint32), 3, 1.0, ValueError, "cell 0 and all of its 0 " + NO_LABEL.format(floor="3")),
    "None": (None, 3, 1.0, TypeError, "'NoneType' is not iterable"),
    "rows short of the cell": (
        neighbor_rows({0: [1, 12], 1: [0, 5]})[:5], 3, 1.0, ValueError, "neighbors has no row for cell 8 (it has 5 rows)"),
}


@pytest.mark.parametrize("case", FAILURES)
def test_cells_without_a_qualifying_neighbour_fail(level, case):
    neighbors, floor, resolution, exception, text = FAILURES[case]
    with pytest.raises(exception) as raised:
        single(level.carvish, GRAPH, neighbors, resolution, floor)
    assert str(raised.value) == text
    if exception is ValueError:
        text += f" (resolution = {float(np.float32(resolution))!r})"
    with pytest.raises(exception) as raised:
        multi(level.carvish, GRAPH, neighbors, [resolution], floor)
    assert str(raised.value) == text


# Row 0's path: an out-of-range or self entry before any qualifying neighbour sets its flag and
# stops; one after a qualifying neighbour is never examined.
FLAGS = {
    "out of range": ({0: [NUM_CELLS, 12]}, (True, False)),
    "self": ({0: [0, 12]}, (False, True)),
    "after a qualifying neighbour": ({0: [12, NUM_CELLS], 1: [0, 0], 8: [3, 0], 9: [3, 9]}, (False, False)),
}


@pytest.mark.parametrize("case", FLAGS)
def test_invalid_neighbours_on_the_path_set_their_flag(level, case):
    rows, flags = FLAGS[case]
    neighbors = neighbor_rows(rows)
    expected = carvish_reference(*GRAPH, neighbors, 1.0, 3, 0)
    labels, result = single(level.carvish, GRAPH, neighbors, 1.0, 3)
    assert result == (2, *flags) == (expected.count, expected.too_large, expected.self_neighbors)
    np.testing.assert_array_equal(labels, expected.labels)
    rows_out, counts, multi_flags = multi(level.carvish, GRAPH, neighbors, [1.0, 1.0], 3, num_threads=2)
    assert multi_flags == flags and counts.tolist() == [2, 2]
    np.testing.assert_array_equal(rows_out, [expected.labels] * 2)
