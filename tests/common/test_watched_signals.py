"""Signals of every kind during the calls that run under the interrupt watcher, as Python code
meets them: a handler that only records changes nothing (the call's bits, nothing on standard
error), a handler's exception is the call's, that very object, soon after the signal, and of two
handlers that raise, one exception is the call's and the other is raised at the interpreter's
next check. After every case the process holds the descriptors it held before, while the
exception still lives, and the caller's wake-up descriptor is registered again.

Each case runs in a child process of its own: signals, handlers and the wake-up descriptor are
process-wide, and standard error is the child's."""

import json
import os
import re
import subprocess
import sys

import pytest

from conftest import HAS_V4, _installed
from .long_calls import CALLS

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SANITIZED = bool(os.environ.get("VELTO_SANITIZED"))

# Scales that make every call last some tenths of a second at one thread, its arrays and its
# undisturbed outputs together under 1.5 GB.
SCALES = {"carvish.carvish_multiresolution": 1.0, "plimso.concatenate_dense": 0.5, "wembly.read_all_datasets": 2.0}
WATCHED = [call for call in CALLS if call.watched]

CHILD = r"""
import importlib, json, os, signal, socket, subprocess, sys, threading, time
sys.path.insert(0, {root!r})
import numpy as np
from tests.common.long_calls import CALLS

if {cpus}:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cpus}])

class Modules:
    def __getattr__(self, module):
        return importlib.import_module("velto.{level}." + module)

call = next(c for c in CALLS if c.name == {name!r})
fresh = call.build(Modules(), {threads}, {scale})
# The shortest of four runs: in a fresh process the first touches of new memory can make the
# first runs several times slower than the later ones.
full, expected = float("inf"), None
for _ in range(4):
    run = fresh()
    start = time.perf_counter()
    expected = run()
    full = min(full, time.perf_counter() - start)
expected = {{key: np.copy(value) for key, value in expected.items()}}

hits, raised = [], []

def record(number, frame):
    hits.append(number)

class Deadline(Exception):
    pass

def raising(kind):
    def handler(number, frame):
        error = kind(f"signal {{number}}")
        raised.append(error)
        raise error
    return handler

def wait_for_a_hit():
    deadline = time.monotonic() + 10
    while not hits and time.monotonic() < deadline:
        time.sleep(0.001)

# The caller's own wake-up descriptor, which the call must register again, drained by a thread
# of the caller's. While the serial copy holds the lock (it runs without a watcher, as any long
# call of another library does) nothing drains it, so the interpreter is asked not to warn when
# it is full; once the call has registered it again it warns as by default.
keep_read, keep_write = socket.socketpair()
keep_write.setblocking(False)
signal.set_wakeup_fd(keep_write.fileno(), warn_on_full_buffer=False)
done = threading.Event()

def drain():
    keep_read.settimeout(0.005)
    while not done.is_set():
        try:
            keep_read.recv(4096)
        except TimeoutError:
            pass

drainer = threading.Thread(target=drain, daemon=True)
drainer.start()
before = sorted(os.listdir("/proc/self/fd"))
run = fresh()

case, signal_at, stop, helpers, sender = {case!r}, None, threading.Event(), [], None
if case.startswith("timer"):
    period = 0.001 if case == "timer 1 ms" else 0.0001
    signal.signal(signal.SIGALRM, record)
    signal.setitimer(signal.ITIMER_REAL, period, period)
elif case == "children ending":
    signal.signal(signal.SIGCHLD, record)
    def spawn():
        while not stop.is_set():
            subprocess.run(["true"])
    helpers.append(threading.Thread(target=spawn))
    helpers[0].start()
    wait_for_a_hit()
elif case == "SIGUSR1 from another process":
    signal.signal(signal.SIGUSR1, record)
    sender = subprocess.Popen(["sh", "-c", f"while :; do kill -USR1 {{os.getpid()}}; sleep 0.002; done"])
    wait_for_a_hit()
elif case in ("TimeoutError", "own exception", "TimeoutError among SIGUSR1s"):
    if case == "TimeoutError among SIGUSR1s":  # quiet signals first, the deadline among them
        signal.signal(signal.SIGUSR1, record)
        sender = subprocess.Popen(["sh", "-c", f"while :; do kill -USR1 {{os.getpid()}}; sleep 0.002; done"])
        wait_for_a_hit()
    signal.signal(signal.SIGALRM, raising(Deadline if case == "own exception" else TimeoutError))
    signal_at = {fraction} * full
    signal.setitimer(signal.ITIMER_REAL, signal_at)
elif case == "SIGINT and a raising SIGALRM":
    signal.signal(signal.SIGALRM, raising(TimeoutError))
    signal.signal(signal.SIGINT, raising(KeyboardInterrupt))
    signal_at = {fraction} * full
    # From another process, started before the call and let go as the call starts: a thread of
    # this one would wait for the lock that the serial copy holds.
    go_read, go_write = os.pipe()
    sender = subprocess.Popen(["sh", "-c", f"read go; sleep {{signal_at}}; kill -ALRM {{os.getpid()}}; "
                               f"kill -INT {{os.getpid()}}"], stdin=go_read)
    os.close(go_read)

first = later = outputs = late = None
at = None
if case == "SIGINT and a raising SIGALRM":
    os.write(go_write, b"go\n")
    os.close(go_write)
start = time.perf_counter()
try:
    try:
        outputs = run()
    except BaseException as error:
        first = error  # stored before any check of the interpreter's
        at = time.perf_counter() - start
        time.sleep(0.05)  # the interpreter's next check: a handler still pending runs here
except BaseException as error:
    later = error
    if at is None:  # it ran at the first check, before the time was read
        at = time.perf_counter() - start
def settle():
    signal.setitimer(signal.ITIMER_REAL, 0)
    stop.set()
    for helper in helpers:
        helper.join()
    if sender:
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        if case != "SIGINT and a raising SIGALRM":
            sender.kill()
        sender.wait()
    time.sleep(0.01)

for _ in range(3):  # signals meant for the call that came after it raise here
    try:
        settle()
        break
    except BaseException as error:
        late = late or error
done.set()
drainer.join()
after = sorted(os.listdir("/proc/self/fd"))  # `first` and `later` still alive
registered = signal.set_wakeup_fd(-1) == keep_write.fileno()

def same(outputs):
    return outputs is not None and all(np.array_equal(np.asarray(outputs[key]), np.asarray(value))
                                      for key, value in expected.items())

print(json.dumps(dict(
    full=full, at=at, signal_at=signal_at, same=same(outputs), hits=len(hits),
    first=type(first).__name__ if first else None, later=type(later).__name__ if later else None,
    first_is_the_handlers=any(first is error for error in raised),
    later_is_the_handlers=any(later is error for error in raised),
    later_follows_first=later is not None and later.__context__ is first, late=type(late).__name__ if late else None,
    descriptors_kept=before == after, registered=registered)))
"""

RECORDING = ["timer 1 ms", "timer 100 us", "children ending", "SIGUSR1 from another process"]
RAISING = {"TimeoutError": "TimeoutError", "own exception": "Deadline", "TimeoutError among SIGUSR1s": "TimeoutError"}
CASES = RECORDING + list(RAISING) + ["SIGINT and a raising SIGALRM"]


# The one report the watcher cannot rule out: the interpreter's low-level handler, run by the
# kernel on another thread (when the main thread is off its CPU with a signal already pending),
# may read the wake-up descriptor just before the call restores the caller's and write to the
# watcher's socket a moment after its read end closed. Any code that restores and closes a
# wake-up descriptor meets the same; seen only on a loaded machine.
RACING_WRITE = re.compile(r"Exception ignored when trying to write to the signal wakeup fd:\n"
                          r"Traceback \(most recent call last\):\n"
                          r'  File "<string>", line \d+, in record\n'
                          r"BrokenPipeError: \[Errno 32\] Broken pipe\n")


def run_case(level, call, threads, case, cpus=0, fraction=0.25):
    script = CHILD.format(root=ROOT, level=level, name=call.name, threads=threads, scale=SCALES[call.name],
                          case=case, cpus=cpus, fraction=fraction)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), RACING_WRITE.sub("", done.stderr, count=1)


def stopped_soon(report):
    """The call raised within half of what was left of its undisturbed run after the signal
    (a call's polls come every few milliseconds), or within 50 ms: on a machine with fewer CPUs
    than threads a short call's threads wait their turns."""
    return report["at"] - report["signal_at"] < max(0.5 * (report["full"] - report["signal_at"]), 0.05)


@pytest.fixture(scope="module")
def level_name():
    return "x86_64_v4" if HAS_V4 and _installed("x86_64_v4") else "x86_64_v2"


def came_in_time(report, timed):
    """Whether the signals meant for the call came while it ran (on a busy machine the sender
    can come too late), and if it raised and `timed`, whether soon enough."""
    if report["signal_at"] is None:
        return True
    if report["first"] is None and report["later"] is None:
        return False
    return not timed or stopped_soon(report)


def run_and_check(level, call, threads, case, cpus=0):
    # How soon a call stops is measured only where it has the CPUs it asks for, unsanitized.
    timed = not SANITIZED and not cpus
    # Retries for the timing alone, the last signalling earlier: a busy machine can stall any run.
    for fraction in (0.25, 0.25, 0.2):
        report, errors = run_case(level, call, threads, case, cpus, fraction)
        if came_in_time(report, timed):
            break
    assert errors == "", errors
    if SANITIZED and report["late"] and report["first"] is None:
        pytest.skip("the sanitized call ends before another process's signals reach it")
    assert report["late"] is None, report
    assert report["descriptors_kept"], "a descriptor of the call is still open"
    assert report["registered"], "the caller's wake-up descriptor is not registered again"
    if case in RECORDING:
        assert report["first"] is None and report["later"] is None, report
        assert report["same"], "the outputs differ from the undisturbed call's"
        if case.startswith("timer"):
            assert report["hits"] > 0
    elif case in RAISING:
        assert report["first"] == RAISING[case] and report["first_is_the_handlers"], report
        assert report["later"] is None, report
        assert not timed or stopped_soon(report), report
    else:
        # The first handler's exception is the call's; the second handler was still pending and
        # raised at the interpreter's next check, with the first as its context.
        assert {report["first"], report["later"]} == {"KeyboardInterrupt", "TimeoutError"}, report
        assert report["first_is_the_handlers"] and report["later_is_the_handlers"], report
        assert report["later_follows_first"], report


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("call", WATCHED, ids=[call.name for call in WATCHED])
def test_signal_handlers_during_a_watched_call(level_name, call, threads, case):
    run_and_check(level_name, call, threads, case)


# More threads than CPUs: the calling thread, done with its share, waits for threads that wait
# for a CPU, and polls meanwhile; no call may hang there or lose a signal (how soon it stops
# then depends on what else runs on those two CPUs).
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
@pytest.mark.parametrize("case", ["timer 100 us", "TimeoutError"])
@pytest.mark.parametrize("call", WATCHED, ids=[call.name for call in WATCHED])
def test_four_threads_on_two_cpus(level_name, call, case):
    run_and_check(level_name, call, 4, case, cpus=2)
