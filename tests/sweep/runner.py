"""The parent side of the sweep: runs batches of cases in child processes and tells how each
case ended. A child that dies (signal, sanitizer report, abort) or stops making progress is
replaced by a fresh one for the cases after the one it was running. The child is the sweep's
own (tests/sweep/child.py) unless another module that announces its cases the same way is
named."""

import json
import os
import pathlib
import selectors
import signal
import subprocess
import sys
import tempfile
import time

from tests.sweep.child import MARK

ROOT = pathlib.Path(__file__).resolve().parents[2]
CASE_SECONDS = float(os.environ.get("VELTO_SWEEP_CASE_SECONDS", "60"))


def _describe_exit(returncode):
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exited with status {returncode}"


def _tail(path, lines=12):
    text = pathlib.Path(path).read_text(errors="replace").strip().splitlines()
    return "\n".join(text[-lines:])


def _run_child(child_module, target, rows_module, jobs, case_seconds, results, env):
    """Runs jobs in one child; returns the jobs it did not reach."""
    with tempfile.NamedTemporaryFile(prefix="sweep-", suffix=".stderr", delete=False) as errors:
        error_path = errors.name
    try:
        with open(error_path, "wb") as stderr:
            child = subprocess.Popen([sys.executable, "-m", child_module, target, rows_module],
                                     cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                     start_new_session=True, env=env)
        child.stdin.write(json.dumps(jobs).encode())
        child.stdin.close()
        selector = selectors.DefaultSelector()
        selector.register(child.stdout, selectors.EVENT_READ)
        done, current, finished = 0, None, False
        deadline = time.monotonic() + case_seconds + 30  # the first case also waits for imports
        buffer = b""
        while True:
            if not selector.select(timeout=max(0.0, deadline - time.monotonic())):
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
                results[tuple(current or jobs[done])] = f"hung (no end within {case_seconds:.0f} s)"
                return jobs[done + 1:]
            chunk = os.read(child.stdout.fileno(), 65536)
            if not chunk:
                break
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                words = line.decode(errors="replace").split(" ", 4)
                if words[0] != MARK:
                    continue
                if words[1] == "start":
                    current = (words[2], words[3])
                    deadline = time.monotonic() + case_seconds
                elif words[1] == "end":
                    results[(words[2], words[3])] = words[4]
                    done, current = done + 1, None
                elif words[1] == "finished":
                    finished = True
        child.wait()
        if child.returncode == 0 and finished:
            return []
        failure = f"{_describe_exit(child.returncode)}:\n{_tail(error_path)}"
        if finished:  # e.g. a leak report at exit
            results[("<exit>", "")] = failure
            return []
        results[tuple(current or jobs[done])] = failure
        return jobs[done + 1:]
    finally:
        os.unlink(error_path)


def run_cases(target, rows_module, jobs, case_seconds=CASE_SECONDS, env=None, child="tests.sweep.child"):
    """{(function, case): how it ended} for every job (function name, case name), run in as
    few child processes (`python -m <child> <target> <rows_module>`) as the failures allow
    (with `env` as their environment, if given)."""
    results = {}
    pending = [list(job) for job in jobs]
    while pending:
        pending = _run_child(child, target, rows_module, pending, case_seconds, results, env)
    return results


def acceptable(outcome, case_name):
    """A case passes when it ended with a Python exception or a normal return; the valid
    call must return, and SystemError (an error return without a proper exception) fails."""
    if case_name == "valid":
        return outcome == "returned"
    return outcome == "returned" or (outcome.startswith("raised ") and not outcome.startswith("raised SystemError"))
