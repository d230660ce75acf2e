"""The interrupt watcher around the reads: restored and closed on every exit, Ctrl-C raised once
(also while the calling thread waits for the others), and signals whose handlers do not raise
leave the read whole."""

import os
import signal
import socket

import numpy as np
import pytest

from wembly.children import build_shim, run_child
from wembly.files import Request, u64


def open_descriptors():
    return set(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("fails", [False, True])
def test_wakeup_descriptor_restored_and_sockets_closed(wembly, sample_file, fails):
    request = Request(sample_file, fixed=["floats"], strings=["genes"])
    keep_read, keep_write = socket.socketpair()
    keep_write.setblocking(False)
    previous = signal.set_wakeup_fd(keep_write.fileno())
    try:
        before = open_descriptors()
        if fails:
            request.fixed_offsets[0] = 1 << 40  # past the end of the file
            with pytest.raises(EOFError):
                request.run(wembly, 4)
        else:
            request.run(wembly, 4)
        assert open_descriptors() == before
        assert signal.set_wakeup_fd(previous) == keep_write.fileno()
    finally:
        keep_read.close()
        keep_write.close()


@pytest.fixture(scope="module")
def slow_reads(tmp_path_factory):
    """A preloaded pread that takes 2 ms a call and hands out 4 KiB: 8 MiB take seconds."""
    directory = tmp_path_factory.mktemp("slow")
    path = str(directory / "bytes.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(8 << 20))
    return path, {"LD_PRELOAD": build_shim(str(directory)), "SHIM_DELAY_US": "2000", "SHIM_MAX_BYTES": "4096"}


READ = """
out = np.zeros(8 << 20, np.uint8)
def read():
    with open({path!r}, "rb") as f:
        wembly.read_all_datasets(f.fileno(), [out], u64([0]), u64([]), u64([]), u64([]), u64([0, 0, 0]),
                                 u64([]), u64([]), 8, 8, 2)
        return out.tobytes() == f.read()
"""


@pytest.mark.no_sanitizer
def test_ctrl_c_raises_keyboard_interrupt_once(level, slow_reads):
    path, env = slow_reads
    out, _ = run_child(level, READ.format(path=path) + """
signal.signal(signal.SIGINT, signal.default_int_handler)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    read()
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start < 2.0)
time.sleep(0.2)
print("after")
""", env=env)
    assert out.split() == ["interrupted", "True", "after"]


@pytest.mark.no_sanitizer
def test_ctrl_c_while_the_calling_thread_waits_for_the_others(level, slow_reads):
    # Every range is part 1's: the calling thread, part 0, has nothing to read and waits for
    # the other thread from the start; its waits poll, so the interrupt still comes soon.
    path, env = slow_reads
    out, _ = run_child(level, f"""
out = np.zeros(8 << 20, np.uint8)
pieces = 64
offsets = u64([i * (len(out) // pieces) for i in range(pieces)])
sizes = u64([len(out) // pieces] * pieces)
destinations = u64([out.ctypes.data + int(o) for o in offsets])
signal.signal(signal.SIGINT, signal.default_int_handler)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    with open({path!r}, "rb") as f:
        wembly.read_all_datasets(f.fileno(), [], u64([]), offsets, sizes, destinations, u64([0, 0, pieces]),
                                 u64([]), u64([]), 8, 8, 2)
    print("finished", time.monotonic() - start)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start < 1.0)
""", env=env)
    assert out.split() == ["interrupted", "True"]


# Each tick's handler runs at the calling thread's next poll while the others read on, so the
# read's time grows with what else shares its CPUs. The limit is set for a busy machine; a read
# that never finishes still fails.
@pytest.mark.no_sanitizer
def test_signals_with_quiet_handlers_leave_the_read_whole(level, slow_reads):
    path, env = slow_reads
    out, _ = run_child(level, READ.format(path=path) + """
ticks = []
signal.signal(signal.SIGALRM, lambda *_: ticks.append(1))
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
whole = read()
signal.setitimer(signal.ITIMER_REAL, 0)
print(whole, len(ticks) > 10)
""", env=env, timeout=240)
    assert out == "True True"
