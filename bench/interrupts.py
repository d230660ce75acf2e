"""How promptly Ctrl-C ends each long call: the call's full run, then a run with a SIGALRM at a
fraction of it (0.2 by default) whose handler raises KeyboardInterrupt, as Ctrl-C's does. Prints
when the KeyboardInterrupt arrived, as a fraction of the full run, and whether the call itself
raised it (rather than the interpreter once the call had returned). The aim is at most 0.3 for
a signal at 0.2. There is no peer: the rival is the call's own full run.

    python bench/interrupts.py [--threads 8] [--at 0.2] [--min-run 0.8] [--only NAME]
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys

from threadpoolctl import threadpool_limits

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from harness import level  # noqa: E402
from tests.common.long_calls import CALLS, full_run, interrupt_after  # noqa: E402


class Modules:
    """The modules of one level as attributes (builders write ``v.filvor.filvor_self``)."""

    def __init__(self, package):
        self.package = package

    def __getattr__(self, module):
        return importlib.import_module(f"{self.package.__name__}.{module}")


def sized(v, call, threads, min_run):
    """The call's fresh() and full-run time at the smallest doubling of its base scale that
    lasts at least min_run seconds (or at its largest scale)."""
    scale = call.base
    while True:
        fresh = call.build(v, threads, scale)
        full, _ = full_run(fresh)
        if full >= min_run or scale >= call.most:
            return fresh, full
        scale = min(2 * scale, call.most)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--at", type=float, default=0.2, help="the signal's time as a fraction of the full run")
    parser.add_argument("--min-run", type=float, default=0.8, help="grow each workload to at least this many s")
    parser.add_argument("--repeats", type=int, default=3, help="interrupted runs per call (the median is shown)")
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    v = Modules(level())
    load = os.getloadavg()[0]
    print(f"# level {v.package.__name__}, {args.threads} threads, signal at {args.at} of the full run, load {load:.1f}")
    print(f"{'call':<36} {'full run s':>10} {'KeyboardInterrupt at':>21}  raised by the call")
    for call in CALLS:
        if args.only not in call.name or not call.polls:
            continue
        with threadpool_limits(1):
            fresh, full = sized(v, call, args.threads, args.min_run)
            outcomes = [interrupt_after(fresh(), args.at * full) for _ in range(args.repeats)]
        outcomes.sort(key=lambda o: o.at)
        median = outcomes[len(outcomes) // 2]
        if all(o.by_call for o in outcomes):
            raised = "yes"
        elif not any(o.by_call for o in outcomes):
            raised = "no: only after it returned"
        else:
            raised = f"{sum(o.by_call for o in outcomes)} of {len(outcomes)} runs (else after it returned)"
        counts = {o.count for o in outcomes}
        once = "" if counts == {1} else f" (KeyboardInterrupts per run: {sorted(counts)})"
        print(f"{call.name:<36} {full:>10.2f} {median.at / full:>21.2f}  {raised}{once}", flush=True)


if __name__ == "__main__":
    main()
