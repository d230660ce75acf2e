"""label_transfer: bit for bit against a NumPy vote (bincount, first argmax, masked argmax for
the runner-up, float32(count) * float32(1/k)), the worked count table, and its errors."""

import numpy as np
import pytest

THREADS = (1, 2, 3, 8)


def numpy_vote(neighbors, labels, num_cell_types):
    counts = np.array([np.bincount(labels[row], minlength=num_cell_types) for row in neighbors])
    counts = counts.reshape(len(neighbors), num_cell_types)
    best = counts.argmax(axis=1)
    masked = counts.copy()
    masked[np.arange(len(counts)), best] = -1
    second = masked.argmax(axis=1)
    rows = np.arange(len(counts))
    inv = np.float32(1.0 / neighbors.shape[1]) if neighbors.shape[1] else np.float32(np.inf)
    return (best.astype(np.uint32), counts[rows, best].astype(np.float32) * inv,
            second.astype(np.uint32), counts[rows, second].astype(np.float32) * inv)


def transfer(module, neighbors, labels, num_cell_types, num_threads, runner_up=True):
    n = len(neighbors)
    out = [np.full(n, 99, np.uint32), np.full(n, -1, np.float32)]
    out += [np.full(n, 99, np.uint32), np.full(n, -1, np.float32)] if runner_up else [None, None]
    module.label_transfer(neighbors, labels, num_cell_types, out[0], out[1], out[2], out[3], num_threads)
    return out


def neighbours_with_counts(counts):
    """One query row over reference cells whose labels give these counts."""
    labels = np.repeat(np.arange(len(counts)), counts).astype(np.uint32)
    return np.arange(len(labels), dtype=np.uint32)[None, :], labels


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("k", (30, 41))
def test_matches_numpy_vote(level, rng, num_threads, k):
    labels = rng.integers(0, 7, 500).astype(np.uint32)
    neighbors = rng.integers(0, 500, (301, k)).astype(np.uint32)
    neighbors[:5] = np.flatnonzero(labels == 3)[:1]  # unanimous votes
    got = transfer(level.harmonize, neighbors, labels, 7, num_threads)
    for g, e in zip(got, numpy_vote(neighbors, labels, 7)):
        np.testing.assert_array_equal(g, e)
    unanimous = np.float32(41) * np.float32(1 / 41) if k == 41 else np.float32(1)
    assert (got[1][:5] == unanimous).all()
    if k == 41:
        assert unanimous == np.nextafter(np.float32(1), np.float32(0))


@pytest.mark.parametrize("counts, best, second", [
    ((0, 2, 2), 1, 2), ((3, 3, 1), 0, 1), ((2, 1, 3, 3), 2, 3), ((1, 5, 5, 5), 1, 2),
    ((5, 0, 0), 0, 1), ((0, 5, 0), 1, 0), ((4, 4), 0, 1), ((1, 3), 1, 0),
])
@pytest.mark.parametrize("num_threads", (1, 8))
def test_count_table(level, counts, best, second, num_threads):
    neighbors, labels = neighbours_with_counts(counts)
    cell_types, confidences, next_best, next_confidences = transfer(level.harmonize, neighbors, labels,
                                                                    len(counts), num_threads)
    inv = np.float32(1 / sum(counts))
    assert (cell_types[0], next_best[0]) == (best, second)
    assert confidences[0] == np.float32(counts[best]) * inv
    assert next_confidences[0] == np.float32(counts[second]) * inv


@pytest.mark.parametrize("num_threads", (1, 4))
def test_without_runner_up(level, rng, num_threads):
    labels = rng.integers(0, 5, 100).astype(np.uint32)
    neighbors = rng.integers(0, 100, (50, 9)).astype(np.uint32)
    full = transfer(level.harmonize, neighbors, labels, 5, num_threads)
    untouched = np.full(50, 99, np.uint32), np.full(50, -1, np.float32)
    for none_or_empty in (None, np.empty(0, np.uint32)):
        cell_types, confidences = np.zeros(50, np.uint32), np.zeros(50, np.float32)
        level.harmonize.label_transfer(neighbors, labels, 5, cell_types, confidences, none_or_empty,
                                       untouched[1], num_threads)
        np.testing.assert_array_equal(cell_types, full[0])
        np.testing.assert_array_equal(confidences, full[1])
        assert (untouched[1] == -1).all()


def test_no_neighbours_and_no_queries(level):
    cell_types, confidences, next_best, next_confidences = transfer(
        level.harmonize, np.zeros((3, 0), np.uint32), np.zeros(1, np.uint32), 3, 2)
    assert (cell_types == 0).all() and (next_best == 1).all()
    assert np.isnan(confidences).all() and np.isnan(next_confidences).all()
    transfer(level.harmonize, np.zeros((0, 4), np.uint32), np.zeros(1, np.uint32), 3, 2)


def outputs(n):
    return [np.full(n, 99, np.uint32), np.full(n, -1, np.float32), np.full(n, 99, np.uint32),
            np.full(n, -1, np.float32)]


@pytest.mark.parametrize("num_threads", (1, 8))
@pytest.mark.parametrize("num_cell_types, lengths, text", [
    (0, (10, 10, 10, 10), "num_cell_types must be at least 2"),
    (1, (10, 10, 10, 10), "num_cell_types must be at least 2"),
    (3, (9, 10, 10, 10), "cell_types is shorter"),
    (3, (10, 9, 10, 10), "confidences is shorter"),
    (3, (10, 10, 9, 10), "next_best_cell_types is shorter"),
    (3, (10, 10, 10, 0), "next_best_confidences is shorter"),
])
def test_errors_before_any_output(level, num_threads, num_cell_types, lengths, text):
    neighbors = np.zeros((10, 4), np.uint32)
    out = [o[:length] for o, length in zip(outputs(10), lengths)]
    before = [o.copy() for o in out]
    with pytest.raises(ValueError, match=text):
        level.harmonize.label_transfer(neighbors, np.zeros(1, np.uint32), num_cell_types, *out, num_threads)
    for o, b in zip(out, before):
        np.testing.assert_array_equal(o, b)


@pytest.mark.parametrize("position, value, error, text", [
    (0, np.zeros((2, 2), np.int64), ValueError, "Buffer dtype mismatch, expected 'unsigned int' but got 'long'"),
    (2, -1, OverflowError, "can't convert negative value to unsigned int"),
    (4, np.zeros(2, np.float64), ValueError, "expected 'float' but got 'double'"),
    (7, -1, OverflowError, "can't convert negative value to unsigned int"),
])
def test_binding_errors(level, position, value, error, text):
    arguments = [np.zeros((2, 2), np.uint32), np.zeros(1, np.uint32), 2] + outputs(2) + [1]
    arguments[position] = value
    with pytest.raises(error, match=text):
        level.harmonize.label_transfer(*arguments)
