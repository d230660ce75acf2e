"""The interrupt watcher around concatenate_dense's parallel copy: registration, teardown, stops."""

import os
import signal
import socket
import threading
import time
import types

import numpy as np
import pytest

BLOCK = np.arange(1 << 20, dtype=np.float32)  # 4 MiB; lists repeat it to make long copies cheaply


def unread_bytes(fd):
    return len(received_bytes(fd))


def received_bytes(fd):
    os.set_blocking(fd, False)
    try:
        return os.read(fd, 16)
    except BlockingIOError:
        return b""


def current_wakeup_fd():
    previous = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(previous)
    return previous


@pytest.fixture
def registered():
    """A known wake-up descriptor registered for the test, the original one restored after it."""
    read_end, write_end = socket.socketpair()
    read_end.setblocking(False)
    write_end.setblocking(False)
    original = signal.set_wakeup_fd(write_end.fileno())
    yield types.SimpleNamespace(fd=write_end.fileno(), read_end=read_end)
    signal.set_wakeup_fd(original)
    read_end.close()
    write_end.close()


class Recorder:
    """Wraps plimso's socketpair and set_wakeup_fd, keeping what the watcher made and did."""

    def __init__(self, plimso, monkeypatch, prewrite=False, socket_type=None, registration=True):
        self.pairs, self.registrations, self.options, self.kept = [], [], [], []
        self.prewrite, self.socket_type = prewrite, socket_type
        self._socketpair, self._set_wakeup_fd = plimso.socketpair, plimso.set_wakeup_fd
        self.made = threading.Event()
        monkeypatch.setattr(plimso, "socketpair", self.socketpair)
        if registration:  # a Python wrapper: a pending signal's handler could run inside it
            monkeypatch.setattr(plimso, "set_wakeup_fd", self.set_wakeup_fd)

    def socketpair(self):
        pair = self._socketpair()
        if self.socket_type is not None:
            pair = tuple(self.socket_type(fileno=s.detach()) for s in pair)
        self.pairs.append(pair)
        self.kept.append(os.dup(pair[0].fileno()))  # outlives the watcher: shows unread bytes
        if self.prewrite:
            pair[1].send(b"\0")
        self.made.set()
        return pair

    def set_wakeup_fd(self, fd, **options):
        self.registrations.append(fd)
        self.options.append(options)
        return self._set_wakeup_fd(fd, **options)

    def unread_bytes(self):
        return unread_bytes(self.kept[-1])

    def close(self):
        for fd in self.kept:
            os.close(fd)


@pytest.fixture
def recorder(level, monkeypatch):
    made = []

    def make(**options):
        made.append(Recorder(level.plimso, monkeypatch, **options))
        return made[-1]

    yield make
    for r in made:
        r.close()


@pytest.mark.parametrize("num_threads", [1, 2, 8])
def test_registration_restored_after_a_call(level, registered, recorder, num_threads):
    r = recorder()
    arrays = [BLOCK[:1000], BLOCK[:77]]
    np.testing.assert_array_equal(level.plimso.concatenate_dense(arrays, num_threads), np.concatenate(arrays))
    assert current_wakeup_fd() == registered.fd
    if num_threads == 1:
        assert r.pairs == []
    else:
        assert len(r.registrations) == 2 and r.registrations[1] == registered.fd
        # The interpreter may not warn of a full socket while the call runs; the restored
        # descriptor gets the default, as the caller's own setting cannot be read back.
        assert r.options == [{"warn_on_full_buffer": False}, {}]
        assert all(s.fileno() == -1 for s in r.pairs[0])


def test_off_the_main_thread_the_pair_is_made_but_not_registered(level, registered, recorder):
    r, results = recorder(), []
    worker = threading.Thread(target=lambda: results.append(level.plimso.concatenate_dense([BLOCK[:5]] * 3, 2)))
    worker.start()
    worker.join()
    np.testing.assert_array_equal(results[0], np.tile(BLOCK[:5], 3))
    assert r.registrations == [] and current_wakeup_fd() == registered.fd
    assert len(r.pairs) == 1 and all(s.fileno() == -1 for s in r.pairs[0])


class FailingClose(socket.socket):
    def close(self):
        super().close()
        raise OSError("close failed")


def test_teardown_failure_still_restores_and_closes(level, registered, recorder):
    r = recorder(socket_type=FailingClose)
    with pytest.raises(OSError, match="close failed"):
        level.plimso.concatenate_dense([BLOCK[:10]], 2)
    assert current_wakeup_fd() == registered.fd
    assert all(s.fileno() == -1 for s in r.pairs[0])


def test_set_up_failure_leaves_nothing_registered(level, registered, monkeypatch):
    def broken():
        raise OSError("no sockets")

    monkeypatch.setattr(level.plimso, "socketpair", broken)
    with pytest.raises(OSError, match="no sockets"):
        level.plimso.concatenate_dense([BLOCK[:10]], 2)
    assert current_wakeup_fd() == registered.fd


@pytest.mark.parametrize("num_threads", [2, 3])
@pytest.mark.parametrize("blocks", [7, 24], ids=["28MiB", "96MiB"])
def test_a_wakeup_byte_with_no_signal_pending_changes_nothing(level, registered, recorder, blocks, num_threads):
    # A wake-up byte that is there from the start, with no signal pending: the calling thread
    # takes it at its first poll and runs no handler, and the copy goes on to its end.
    r = recorder(prewrite=True)
    arrays = [BLOCK] * blocks  # test points at every 32 MiB of output
    result = level.plimso.concatenate_dense(arrays, num_threads)
    if blocks == 24:
        assert r.unread_bytes() == 0  # the calling thread's share crosses a 32 MiB mark
    np.testing.assert_array_equal(result.reshape(blocks, -1), np.broadcast_to(BLOCK, (blocks, BLOCK.size)))
    assert current_wakeup_fd() == registered.fd


def send_during_the_copy(r, signal_number):
    r.made.wait()
    time.sleep(0.01)  # the set-up takes microseconds, the copy tens of milliseconds
    os.kill(os.getpid(), signal_number)


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGUSR1])
def test_signal_during_a_long_parallel_copy(level, registered, recorder, signal_number):
    # SIGINT raises KeyboardInterrupt as Ctrl-C does, but only while the call runs, so that a
    # signal that arrives late cannot escape the test; SIGUSR1's handler only records.
    handled, calling = [], [False]

    def handler(number, frame):
        handled.append(number)
        if number == signal.SIGINT and calling[0]:
            raise KeyboardInterrupt

    previous = {number: signal.signal(number, handler) for number in (signal.SIGINT, signal.SIGUSR1)}
    arrays = [BLOCK] * 64  # 256 MiB of output
    try:
        for _ in range(5):
            handled.clear()
            r = recorder(registration=False)
            sender = threading.Thread(target=send_during_the_copy, args=(r, signal_number))
            sender.start()
            calling[0] = True
            try:
                result = level.plimso.concatenate_dense(arrays, 2)
            except KeyboardInterrupt:
                result = KeyboardInterrupt
            finally:
                calling[0] = False
                sender.join()
            assert current_wakeup_fd() == registered.fd
            # The signal's byte reaches the caller's descriptor whenever it came: handed on by
            # the call from the watcher's socket, or written there before or after the region.
            assert received_bytes(registered.read_end.fileno()) == bytes([signal_number])
            if r.unread_bytes():  # retry unless the calling thread took it from the watcher
                continue
            assert handled == [signal_number]
            if signal_number == signal.SIGINT:
                assert result is KeyboardInterrupt
            else:
                np.testing.assert_array_equal(result.reshape(64, -1), np.broadcast_to(BLOCK, (64, BLOCK.size)))
            break
        else:
            pytest.fail("the signal never reached the copy")
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
