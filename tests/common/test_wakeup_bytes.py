"""The wake-up descriptor a caller registered, around the calls that run under the interrupt
watcher: every signal that comes during the call reaches it as its byte, in order, as during a
plain Python loop (asyncio runs its signal callbacks from those bytes); a caller's descriptor
that cannot be registered again after the call leaves none of the watcher's registered; and no
signal handler writes to the watcher's socket once it closes.

Each case runs in a child process of its own: signals, handlers and the wake-up descriptor are
process-wide, and standard error is the child's."""

import json
import os
import subprocess
import sys

import pytest

from .long_calls import CALLS
from .test_watched_signals import ROOT, SCALES, WATCHED, level_name  # noqa: F401 (a fixture)

PRELUDE = r"""
import asyncio, importlib, json, os, signal, socket, subprocess, sys, tempfile, threading, time
sys.path.insert(0, {root!r})
from tests.common.long_calls import CALLS

class Modules:
    def __getattr__(self, module):
        return importlib.import_module("velto.{level}." + module)

def watched_call(name, threads, scale):
    if name == "plain loop":
        def run():
            end = time.perf_counter() + 0.4
            while time.perf_counter() < end:
                pass
        return run
    fresh = next(c for c in CALLS if c.name == name).build(Modules(), threads, scale)
    fresh()()  # the first touches of new memory, which can make a first run far slower
    return fresh()

for number in (signal.SIGUSR1, signal.SIGTERM):
    signal.signal(number, lambda *_: None)
"""

# SIGUSR1 and SIGTERM taking turns from another process, started before the call and let go as
# it starts. It sends each signal once the handler of the one before has run (the call runs them
# at its polls): a signal sent while one of its kind is still pending would merge with it, and
# two pending signals would come in the kernel's order, not the sender's. At the end it says
# when it sent the last one, so that a case can tell whether all came during the call.
DELIVERY = PRELUDE + r"""
SENT = [int(signal.SIGUSR1), int(signal.SIGTERM)] * 6
run = watched_call({name!r}, {threads}, {scale})
handled_read, handled_write = os.pipe()
sender = subprocess.Popen(
    [sys.executable, "-c", "import os, select, sys, time\n"
     "sys.stdin.readline()\n"
     f"for number in {{SENT}}:\n"
     f"    os.kill({{os.getpid()}}, number)\n"
     f"    if select.select([{{handled_read}}], [], [], 5)[0]:\n"
     f"        os.read({{handled_read}}, 1)\n"
     "print(time.monotonic())"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    pass_fds=[handled_read])

def handled(number, frame):
    os.write(handled_write, b".")

def run_while_signalled():
    sender.stdin.write("go\n")
    sender.stdin.flush()
    run()
    return time.monotonic()

consumer, received = {consumer!r}, []
if consumer.startswith("asyncio"):
    loop = asyncio.new_event_loop()
    for number in (signal.SIGUSR1, signal.SIGTERM):
        loop.add_signal_handler(number, received.append, int(number))
        signal.signal(number, handled)  # the loop's callbacks come from the bytes alone

    async def all_received():
        deadline = time.monotonic() + 10
        while len(received) < len(SENT) and time.monotonic() < deadline:
            await asyncio.sleep(0.005)

    if consumer == "asyncio callback":
        ended = []
        loop.call_soon(lambda: ended.append(run_while_signalled()))
        loop.run_until_complete(all_received())
        ended = ended[0]
    else:
        async def main():
            ended = run_while_signalled()
            await all_received()
            return ended
        ended = loop.run_until_complete(main())
    loop.close()
else:
    if consumer == "socket pair":
        read_end, write_end = (s.detach() for s in socket.socketpair())
    else:
        read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    os.set_blocking(write_end, False)
    signal.set_wakeup_fd(write_end)
    for number in (signal.SIGUSR1, signal.SIGTERM):
        signal.signal(number, handled)
    ended = run_while_signalled()
    sender.wait()
    time.sleep(0.01)
    received = list(os.read(read_end, 4096))
last_sent = float(sender.communicate()[0])
print(json.dumps(dict(received=received, sent=SENT, during=last_sent < ended)))
"""

CONSUMERS = ["asyncio callback", "asyncio coroutine", "socket pair", "pipe"]
TIMED = [(call, threads) for call in WATCHED for threads in (1, 3)]


# For the storm of signals, the BLAS libraries start no threads of their own: the kernel hands a
# signal to any thread that does not block it, and a BLAS thread's low-level handler can read the
# watcher's descriptor before a teardown and write to it after. What the calls guarantee is that
# no thread of theirs takes a signal (their workers block them), which leaves the main thread,
# and it cannot race its own teardown.
ONE_THREAD_BLAS = dict(os.environ, OPENBLAS_NUM_THREADS="1")


def run_child(script, env=None):
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1]), done.stderr


@pytest.mark.parametrize("consumer", CONSUMERS)
@pytest.mark.parametrize("name, threads", [("plain loop", 1)] + [(call.name, threads) for call, threads in TIMED],
                         ids=["plain loop"] + [f"{call.name}-{threads}" for call, threads in TIMED])
def test_every_signal_reaches_the_callers_descriptor(level_name, name, threads, consumer):
    # Four times the scale of the handler tests: the call lasts beyond the sender's 60 ms.
    scale = 4 * SCALES.get(name, 0)
    for _ in range(3):  # the sender may come too late on a busy machine
        report, errors = run_child(DELIVERY.format(root=ROOT, level=level_name, name=name, threads=threads,
                                                   scale=scale, consumer=consumer))
        if report["during"]:
            break
    assert errors == ""
    assert report["received"] == report["sent"], report


# The caller's descriptor closed, or set blocking, by another thread while the call runs: the
# call cannot register it again and says so, no descriptor of the watcher's stays registered,
# and no file the process opens next receives the next signal's byte.
UNUSABLE = PRELUDE + r"""
run = watched_call({name!r}, {threads}, {scale})
caller_read, caller_write = socket.socketpair()
caller_write.setblocking(False)
signal.set_wakeup_fd(caller_write.fileno())
started = threading.Event()

def spoil():
    started.wait()
    time.sleep(0.02)
    if {spoil!r} == "closed":
        caller_write.close()
    else:
        caller_write.setblocking(True)

spoiler = threading.Thread(target=spoil)
spoiler.start()
started.set()
try:
    run()
    raised = None
except (OSError, ValueError) as error:
    raised = type(error).__name__
spoiler.join()
registered = signal.set_wakeup_fd(-1)
signal.set_wakeup_fd(registered)
files = [tempfile.TemporaryFile() for _ in range(4)]
os.kill(os.getpid(), signal.SIGUSR1)
time.sleep(0.01)
print(json.dumps(dict(raised=raised, registered=registered, caller=caller_write.fileno(),
                      written=[os.fstat(f.fileno()).st_size for f in files])))
"""


@pytest.mark.parametrize("spoil, raised", [("closed", "OSError"), ("set blocking", "ValueError")])
@pytest.mark.parametrize("call", WATCHED, ids=[call.name for call in WATCHED])
def test_a_callers_descriptor_that_cannot_come_back(level_name, call, spoil, raised):
    report, errors = run_child(UNUSABLE.format(root=ROOT, level=level_name, name=call.name, threads=3,
                                               scale=4 * SCALES[call.name], spoil=spoil))
    assert errors == ""
    assert report["raised"] == raised
    assert report["registered"] in (-1, report["caller"])
    assert report["written"] == [0, 0, 0, 0]


# Short watched calls back to back under a record-only 100 us timer: a signal's low-level handler
# that read the watcher's descriptor just before a teardown put the caller's back would write
# to the watcher's socket after it closed, and the interpreter would report the failed write.
STORM = PRELUDE + r"""
if {name!r} == "plimso.concatenate_dense":
    import numpy as np
    arrays, plimso = [np.ones(4096, np.float32)] * 8, Modules().plimso
    fresh = lambda: lambda: plimso.concatenate_dense(arrays, 3)
else:
    fresh = next(c for c in CALLS if c.name == {name!r}).build(Modules(), 3, {scale})
before = sorted(os.listdir("/proc/self/fd"))
hits = []
signal.signal(signal.SIGALRM, lambda *_: hits.append(1))
signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
count, end = 0, time.monotonic() + {seconds}
while time.monotonic() < end:
    fresh()()
    count += 1
signal.setitimer(signal.ITIMER_REAL, 0)
time.sleep(0.01)
print(json.dumps(dict(calls=count, hits=len(hits), kept=sorted(os.listdir("/proc/self/fd")) == before)))
"""

SHORT = {"carvish.carvish_multiresolution": 0.002, "plimso.concatenate_dense": None, "wembly.read_all_datasets": 0.001}


@pytest.mark.slow
@pytest.mark.parametrize("call", WATCHED, ids=[call.name for call in WATCHED])
def test_no_late_write_to_a_closed_watcher(level_name, call):
    report, errors = run_child(STORM.format(root=ROOT, level=level_name, name=call.name, scale=SHORT[call.name],
                                            seconds=20), env=ONE_THREAD_BLAS)
    assert errors == ""
    assert report["kept"] and report["calls"] > 100 and report["hits"] > 0, report
