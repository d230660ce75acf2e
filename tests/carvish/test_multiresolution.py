"""carvish_multiresolution: row i is the run at resolutions[i] alone, whatever the thread count;
the interrupt watcher is set up and torn down around the region on every path."""
import signal
import socket
import threading

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from .entries import multi, single
from .graphs import snn_graph

RESOLUTIONS = [0.5, 1.0, 2.0, 1.0, 0.25, 4.0, 1.5]


@pytest.fixture(scope="module")
def graph():
    return snn_graph(300, 10, seed=11, spread=2.5)


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("num_threads", [0, 1, 2, 3, 8])
def test_rows_equal_single_runs(level, graph, index_dtype, num_threads):
    arrays = graph.arrays(index_dtype)
    with threadpool_limits(1):
        labels, counts, flags = multi(level.carvish, arrays, graph.neighbors, RESOLUTIONS, 4, seed=9,
                                      num_threads=num_threads)
    assert flags == (False, False)
    for i, resolution in enumerate(RESOLUTIONS):
        expected, (count, *_) = single(level.carvish, arrays, graph.neighbors, resolution, 4, seed=9)
        np.testing.assert_array_equal(labels[i], expected)
        assert counts[i] == count


def test_levels_agree(both_levels, graph):
    v2, v4 = (multi(level.carvish, graph.arrays(), graph.neighbors, RESOLUTIONS, 4, num_threads=3)
              for level in both_levels)
    np.testing.assert_array_equal(v2[0], v4[0])
    np.testing.assert_array_equal(v2[1], v4[1])


def test_wider_outputs_keep_their_other_entries(level, graph):
    labels = np.full((4, graph.num_cells + 3), 7, np.uint32)
    counts = np.full(5, 7, np.uint32)
    level.carvish.carvish_multiresolution(*graph.arrays(), graph.neighbors, labels[:, :], counts,
                                          np.array([1.0, 2.0], np.float32), 1, 0, 2)
    assert (labels[2:] == 7).all() and (labels[:2, graph.num_cells:] == 7).all() and (counts[2:] == 7).all()


def test_a_failing_resolution_leaves_earlier_counts(level, graph):
    labels = np.zeros((2, graph.num_cells), np.uint32)
    counts = np.full(2, 0xFFFFFFFF, np.uint32)
    with pytest.raises(ValueError) as raised:
        level.carvish.carvish_multiresolution(*graph.arrays(), graph.neighbors, labels, counts,
                                              np.array([1.0, 1000.0], np.float32), 1, 0, 1)
    assert str(raised.value) == ("every cell ended up in a cluster by itself; consider decreasing resolution"
                                 " (resolution = 1000.0)")
    expected, (count, *_) = single(level.carvish, graph.arrays(), graph.neighbors, 1.0, 1)
    assert counts.tolist() == [count, 0xFFFFFFFF]
    np.testing.assert_array_equal(labels[0], expected)


def test_out_of_range_neighbour_is_a_flag_with_the_count_stored(level, graph):
    neighbors = graph.neighbors.copy()
    neighbors[:, 0] = graph.num_cells
    labels, counts, flags = multi(level.carvish, graph.arrays(), neighbors, [1.0, 1.0], 10 ** 6, num_threads=2)
    assert flags == (True, False)
    assert (counts == 0).all()


class Recorder:
    """Wraps the watcher's names in the module's namespace: records calls, keeps the sockets."""

    def __init__(self, monkeypatch, carvish):
        self.sockets, self.write_fds, self.wakeups = [], [], []

        def socketpair():
            pair = socket.socketpair()
            self.sockets.extend(pair)
            self.write_fds.append(pair[1].fileno())
            return pair

        def set_wakeup_fd(fd, **options):
            self.wakeups.append(fd)
            return signal.set_wakeup_fd(fd, **options)

        monkeypatch.setattr(carvish, "socketpair", socketpair)
        monkeypatch.setattr(carvish, "set_wakeup_fd", set_wakeup_fd)


@pytest.fixture
def previous_wakeup():
    """A wake-up descriptor registered before the call, restored to none afterwards."""
    a, b = socket.socketpair()
    b.setblocking(False)
    signal.set_wakeup_fd(b.fileno())
    yield b.fileno()
    signal.set_wakeup_fd(-1)
    a.close()
    b.close()


@pytest.mark.parametrize("resolutions", [[], [1.0, 2.0]], ids=["empty", "two"])
def test_watcher_restores_the_wakeup_descriptor(level, graph, monkeypatch, previous_wakeup, resolutions):
    recorder = Recorder(monkeypatch, level.carvish)
    labels = np.full((2, graph.num_cells), 5, np.uint32)
    counts = np.full(2, 5, np.uint32)
    flags = level.carvish.carvish_multiresolution(*graph.arrays(), graph.neighbors, labels, counts,
                                                  np.array(resolutions, np.float32), 1, 0, 2)
    assert flags == (False, False)
    if not resolutions:
        assert (labels == 5).all() and (counts == 5).all()
    assert signal.set_wakeup_fd(previous_wakeup) == previous_wakeup
    assert recorder.wakeups == [recorder.write_fds[0], previous_wakeup]
    assert [s.fileno() for s in recorder.sockets] == [-1, -1]


def test_watcher_restores_after_a_failing_run(level, monkeypatch, previous_wakeup):
    recorder = Recorder(monkeypatch, level.carvish)
    edgeless = (np.zeros(0, np.float32), np.zeros(0, np.int64), np.zeros(4, np.int64))
    with pytest.raises(ValueError):
        multi(level.carvish, edgeless, None, [1.0], 1)
    assert recorder.wakeups[-1] == previous_wakeup
    assert signal.set_wakeup_fd(previous_wakeup) == previous_wakeup
    assert all(s.fileno() == -1 for s in recorder.sockets)


def test_off_the_main_thread_nothing_is_registered(level, graph, monkeypatch):
    recorder = Recorder(monkeypatch, level.carvish)
    results = []
    worker = threading.Thread(target=lambda: results.append(
        multi(level.carvish, graph.arrays(), graph.neighbors, RESOLUTIONS[:3], 4, num_threads=2)))
    worker.start()
    worker.join()
    expected = multi(level.carvish, graph.arrays(), graph.neighbors, RESOLUTIONS[:3], 4, num_threads=2)
    np.testing.assert_array_equal(results[0][0], expected[0])
    assert len(recorder.sockets) == 4 and all(s.fileno() == -1 for s in recorder.sockets)
    assert recorder.wakeups == [recorder.write_fds[1], -1]  # the main-thread call only


def test_runs_from_several_python_threads_at_once(level, graph):
    expected = multi(level.carvish, graph.arrays(), graph.neighbors, RESOLUTIONS, 4, num_threads=2)
    results = [None] * 4

    def work(i):
        results[i] = multi(level.carvish, graph.arrays(), graph.neighbors, RESOLUTIONS, 4, num_threads=2)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for labels, counts, flags in results:
        np.testing.assert_array_equal(labels, expected[0])
        np.testing.assert_array_equal(counts, expected[1])
