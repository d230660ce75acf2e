"""Ctrl-C while a long kernel call runs."""
import os
import signal
import subprocess
import time

import pytest


def interrupt_once(call):
    """Runs call() while SIGINT arrives every millisecond from another process (a thread of
    this one could not run while a serial call holds the interpreter lock); the signals start
    only once the call is about to begin. The first raises KeyboardInterrupt; later ones are
    dropped until the previous handler is back."""
    fired = []

    def handler(signum, frame):
        if not fired:
            fired.append(signum)
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, handler)
    sender = subprocess.Popen(["sh", "-c", f"read go; while kill -INT {os.getpid()}; do sleep 0.001; done"],
                              stdin=subprocess.PIPE)
    try:
        with pytest.raises(KeyboardInterrupt):
            sender.stdin.write(b"go\n")
            sender.stdin.flush()
            call()
            time.sleep(5)  # not reached when the call itself stopped
    finally:
        sender.kill()
        sender.wait()
        sender.stdin.close()
        time.sleep(0.01)  # lets signals still in flight reach the dropping handler
        signal.signal(signal.SIGINT, previous)


def interrupt_during(call, started, attempts=3):
    """interrupt_once(call), again while the signal came before the call had started its work
    (started() false), which a busy machine can make happen."""
    for _ in range(attempts):
        interrupt_once(call)
        if started():
            return
    pytest.fail("the signal never arrived while the call was running")
