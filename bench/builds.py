"""The same long calls on two builds of velto, side by side in one run: the rival of a change is
the build before it. Each build is a folder that holds a `velto` package (a copy of src/velto
with a build's modules beside its __init__.py files; none for the installed one). Every timing
runs in a child process of its own, the two builds taking turns, so that both meet the same
machine; a child prints the best of --repeats calls and the table keeps each build's best over
the --rounds. Prints per call and thread count both builds' seconds, after over before, and the
median of that ratio taken round by round (each round's two children ran back to back, so a
stretch when the machine is slower for both cancels out).

    .venv/bin/python bench/builds.py --before DIR [--after DIR] [--calls filvor.filvor_self,...]
                                     [--threads 1,8] [--rounds 3] [--repeats 3]

The calls are tests/common/long_calls.py's, at the scale given after a colon (their base scale
by default), on the widest level this CPU runs. The BLAS libraries keep their default counts.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys

from harness import on_build

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
DEFAULT_CALLS = ("filvor.filvor_self,bramtel.bramtel:4,harmonize.harmony:1,plimso.bin_count,"
                 "plimso.weighted_bin_count")


def child(name, scale, threads, repeats):
    """Runs in the child: the best of `repeats` full runs of the call, in seconds."""
    sys.path.insert(0, HERE)
    sys.path.insert(0, ROOT)
    from harness import level
    from interrupts import Modules
    from tests.common.long_calls import CALLS, full_run

    call = next(c for c in CALLS if c.name == name)
    package = level()
    fresh = call.build(Modules(package), threads, call.base if scale is None else scale)
    full_run(fresh, 1)  # pages and caches warm, as on the other build
    seconds, _ = full_run(fresh, repeats)
    print(f"{seconds} {package.__file__}", flush=True)


def timed(build, name, scale, threads, repeats):
    return on_build(build, __file__, (name, scale, threads, repeats), f"{name} at {threads} threads")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="folder holding the velto package before the change")
    parser.add_argument("--after", default="", help="folder holding the velto package after it (default: installed)")
    parser.add_argument("--calls", default=DEFAULT_CALLS)
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        name, scale, threads, repeats = args.child
        child(name, None if scale == "None" else float(scale), int(threads), int(repeats))
        return
    if not args.before:
        parser.error("--before is required")

    builds = {"before": args.before, "after": args.after}
    print(f"{'call':<28} {'threads':>7} {'before s':>9} {'after s':>9} {'after/before':>12} {'median':>7}")
    for spec in args.calls.split(","):
        name, _, scale = spec.partition(":")
        for threads in (int(t) for t in args.threads.split(",")):
            best, ratios = dict.fromkeys(builds, float("inf")), []
            for _ in range(args.rounds):
                seen = {}
                for label, build in builds.items():
                    seen[label], where = timed(build, name, scale or None, threads, args.repeats)
                    best[label] = min(best[label], seen[label])
                    if build and not where.startswith(os.path.abspath(build)):
                        sys.exit(f"{label}: the child imported {where}, not the build in {build}")
                ratios.append(seen["after"] / seen["before"])
            print(f"{name + (':' + scale if scale else ''):<28} {threads:>7} {best['before']:>9.3f} "
                  f"{best['after']:>9.3f} {best['after'] / best['before']:>12.3f} {statistics.median(ratios):>7.3f}",
                  flush=True)


if __name__ == "__main__":
    main()
