"""How promptly Ctrl-C ends each long call: the call's full run, then a run with a SIGALRM at a
fraction of it (0.2 by default) whose handler raises KeyboardInterrupt, as Ctrl-C's does. Prints
when the KeyboardInterrupt arrived, as a fraction of the full run, and whether the call itself
raised it (rather than the interpreter once the call had returned). The aim is at most 0.3 for
a signal at 0.2. There is no peer: the rival is the call's own full run.

Then, for the calls under the interrupt watcher, what a storm of signals whose handler only
records costs them: the best undisturbed run against the best run under a SIGALRM every 100 us
(a sampling profiler's rate), the two taking turns (aim: at most 1.3x at 3 threads).

    python bench/interrupts.py [--threads 8] [--at 0.2] [--min-run 0.8] [--only NAME]
                               [--timer-threads 1,3] [--timer-period 0.0001]
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
import time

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


def under_timer(fresh, period):
    """Seconds of one run of the call while a SIGALRM every `period` seconds runs a handler that
    only records, and how often the handler ran (once per poll that found signals: the
    interpreter runs a signal's handler once for all that came since its last check)."""
    hits = []
    previous = signal.signal(signal.SIGALRM, lambda *_: hits.append(1))
    call = fresh()
    try:
        signal.setitimer(signal.ITIMER_REAL, period, period)
        start = time.perf_counter()
        call()
        seconds = time.perf_counter() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return seconds, len(hits)


def timer_table(v, args):
    print(f"\n# record-only SIGALRM every {args.timer_period * 1e6:.0f} us, best of {args.repeats} "
          f"runs each, taking turns, load {os.getloadavg()[0]:.1f}")
    print(f"{'call':<36} {'threads':>7} {'undisturbed s':>13} {'under timer s':>13} {'ratio':>6} {'handled':>8}")
    for call in CALLS:
        if args.only not in call.name or not call.watched:
            continue
        for threads in (int(t) for t in args.timer_threads.split(",")):
            with threadpool_limits(1):
                fresh, _ = sized(v, call, threads, args.min_run)
                quiet, stormy, signals = float("inf"), float("inf"), 0
                for _ in range(args.repeats):
                    quiet = min(quiet, full_run(fresh, 1)[0])
                    seconds, signals = under_timer(fresh, args.timer_period)
                    stormy = min(stormy, seconds)
            print(f"{call.name:<36} {threads:>7} {quiet:>13.3f} {stormy:>13.3f} {stormy / quiet:>6.2f} {signals:>8}",
                  flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--at", type=float, default=0.2, help="the signal's time as a fraction of the full run")
    parser.add_argument("--min-run", type=float, default=0.8, help="grow each workload to at least this many s")
    parser.add_argument("--repeats", type=int, default=3, help="interrupted runs per call (the median is shown)")
    parser.add_argument("--only", default="")
    parser.add_argument("--timer-threads", default="1,3", help="thread counts of the record-only timer's table")
    parser.add_argument("--timer-period", type=float, default=0.0001, help="the timer's period in seconds")
    parser.add_argument("--timer-only", action="store_true", help="only the record-only timer's table")
    args = parser.parse_args()
    v = Modules(level())
    if args.timer_only:
        timer_table(v, args)
        return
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
    timer_table(v, args)


if __name__ == "__main__":
    main()
