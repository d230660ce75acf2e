"""Ctrl-C never hangs a route whose threads wait for each other, even with more threads than
CPUs: each route runs in a child pinned to two CPUs at 3 and 4 threads, interrupted at spread
fractions of its run (team_stress.py), every call under a hard time limit."""
import os
import queue
import subprocess
import sys
import threading

import pytest

from conftest import HAS_V4, _installed, two_cpus
from .team_stress import ROUTES

# For time: some hundred calls a route, which the sanitizer would slow several times over.
pytestmark = pytest.mark.no_sanitizer

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "team_stress.py")
STARTUP_LIMIT = 120.0  # seconds for the child to build its inputs and run its reference


def lines(process):
    """The child's output lines through a queue, so that each can be waited for with a limit."""
    out = queue.Queue()

    def read():
        for line in process.stdout:
            out.put(line.rstrip("\n"))
        out.put(None)
    threading.Thread(target=read, daemon=True).start()
    return out


@pytest.mark.parametrize("route", sorted(ROUTES))
def test_interrupts_never_hang_the_team(route, tmp_path):
    level = "x86_64_v4" if HAS_V4 and _installed("x86_64_v4") else "x86_64_v2"
    cpus = two_cpus(sorted(ROUTES).index(route))
    # Standard error to a file: a pipe nobody reads could fill and stall the child like a hang.
    errors = open(tmp_path / "stderr", "w+")
    process = subprocess.Popen([sys.executable, CHILD, route, "--level", level, "--threads", "3,4", "--calls", "16",
                                "--cpus", ",".join(map(str, cpus))], stdout=subprocess.PIPE, stderr=errors, text=True)
    out, last, limit = lines(process), "start-up", STARTUP_LIMIT
    try:
        while True:
            try:
                line = out.get(timeout=limit)
            except queue.Empty:
                pytest.fail(f"{route} hung: no return within {limit:.0f} s of '{last}'")
            if line is None:
                break
            if line.startswith("differs"):
                pytest.fail(f"{route}: an uninterrupted call {line}")
            if line != "done":
                last = line
                fields = dict(field.split("=") for field in line.split()[1:] if "=" in field)
                limit = float(fields.get("limit", STARTUP_LIMIT))
    finally:
        process.kill()
        process.wait()
        errors.seek(0)
        stderr = errors.read()
        errors.close()
    assert last == "finished", f"{route}: the child ended after '{last}': {stderr[-2000:]}"
