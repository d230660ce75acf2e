"""What every benchmark script shares: timing, the level to run, and the printed table.

A script registers cases with ``@bench.case(name)``; each case gets the thread count and
returns (velto seconds, peer seconds[, size text[, bytes moved]]). ``bench.main()`` runs every
case at 1 thread and at all threads and prints one row per case and thread count.
"""

from __future__ import annotations

import argparse
import importlib
import os
import time

from threadpoolctl import threadpool_limits


def best_of(repeats, function):
    """The shortest of `repeats` wall-clock runs of function(), in seconds."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def has_avx512():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            return "avx512f" in cpuinfo.read()
    except OSError:
        return False


def level():
    """The velto package of the highest level this CPU runs."""
    return importlib.import_module("velto.x86_64_v4" if has_avx512() else "velto.x86_64_v2")


class Bench:
    def __init__(self, description):
        self.description = description
        self.cases = []

    def case(self, name):
        def register(function):
            self.cases.append((name, function))
            return function
        return register

    def main(self, setup=None):
        parser = argparse.ArgumentParser(description=self.description)
        parser.add_argument("--repeats", type=int, default=3)
        parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
        parser.add_argument("--only", default="", help="run the cases whose name contains this text")
        args = parser.parse_args()
        self.repeats = args.repeats
        if setup:
            setup(self)
        print(f"# level {level().__name__}, best of {args.repeats}")
        print(f"{'case':<48} {'size':<22} {'threads':>7} {'velto s':>9} {'peer s':>9} {'speed-up':>8} {'GB/s':>6}")
        for name, function in self.cases:
            if args.only not in name:
                continue
            for threads in [int(t) for t in args.threads.split(",")]:
                with threadpool_limits(threads):
                    result = function(threads)
                ours, peer, size, moved = (tuple(result) + ("", None))[:4]
                rate = f"{moved / ours / 1e9:6.1f}" if moved else ""
                print(f"{name:<48} {size:<22} {threads:>7} {ours:>9.4f} {peer:>9.4f} {peer / ours:>7.1f}x {rate:>6}",
                      flush=True)

    def time(self, function):
        return best_of(self.repeats, function)
