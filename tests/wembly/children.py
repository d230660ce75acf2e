"""Calls of read_all_datasets in child processes: a crash there fails a test instead of the run."""

import os
import subprocess
import sys

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import importlib, os, signal, sys, threading, time
import numpy as np
sys.path.insert(0, {TESTS!r})
from wembly.files import Request, strings_of, u64
"""


def run_child(level, body, env=None, timeout=60):
    """Runs `body` (with `wembly` bound to the level's module) and returns its standard output and error."""
    script = PRELUDE + f"wembly = importlib.import_module('velto.{level}.wembly')\n" + body
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})})
    assert done.returncode == 0, done.stderr
    return done.stdout.strip(), done.stderr


def build_shim(directory):
    """Compiles the pread stand-in into `directory` and returns the library's path."""
    library = os.path.join(directory, "pread_shim.so")
    subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-o", library, os.path.join(HERE, "pread_shim.c"), "-ldl"],
                   check=True)
    return library
