"""Ctrl-C while a long kernel call runs."""
import os
import signal
import subprocess
import time

import pytest


def interrupt_during(call):
    """Runs call() while SIGINT arrives every millisecond from another process (a thread of
    this one could not run while a serial call holds the interpreter lock). The first signal
    raises KeyboardInterrupt; later ones are dropped until the previous handler is back."""
    fired = []

    def handler(signum, frame):
        if not fired:
            fired.append(signum)
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, handler)
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.005; while kill -INT {os.getpid()}; do sleep 0.001; done"])
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
            time.sleep(5)  # not reached when the call itself stopped
    finally:
        sender.kill()
        sender.wait()
        time.sleep(0.01)  # lets signals still in flight reach the dropping handler
        signal.signal(signal.SIGINT, previous)
