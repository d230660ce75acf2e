"""The child of the team interrupt stress: one route's long call, in a process pinned to two
CPUs and run at more threads than that, interrupted again and again at spread fractions of its
full run. A team whose threads take different decisions at one barrier would leave some of them
waiting there for good; with more threads than CPUs the window for that is wide.

    python team_stress.py ROUTE --level x86_64_v2 --threads 3,4 --calls 16 --cpus 0,1

It prints one line before each call ("call threads=T at=F limit=S") and one after ("done"), so
that the parent can tell a hang from a slow call and name where it hung; the parent enforces the
limit and kills the child past it. After every ten interrupted calls and at the end, an
uninterrupted call must give the reference outputs, bit for bit.
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))
from conftest import Level  # noqa: E402
from tests.common.long_calls import CALLS, full_run, interrupt_after  # noqa: E402

# Scales at which each route's full run takes a few tenths of a second on two CPUs.
ROUTES = {"embed.pacmap": 0.5, "embed.localmap": 0.4, "harmonize.harmony": 2.0}


def fractions(count, offset):
    """count fractions spread over 2 .. 98 % of the run, shifted by `offset` of a step so that
    two thread counts do not probe the same points, in a fixed shuffled order."""
    steps = (np.arange(count) + offset) / count
    return np.random.default_rng(count).permutation(0.02 + 0.96 * steps)


def same(outputs, reference):
    return all(np.array_equal(outputs[name], value) for name, value in reference.items())


def say(line):
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("route", choices=sorted(ROUTES))
    parser.add_argument("--level", default="x86_64_v2")
    parser.add_argument("--threads", default="3,4")
    parser.add_argument("--calls", type=int, default=16, help="interrupted calls per thread count")
    parser.add_argument("--cpus", default="0,1")
    args = parser.parse_args()
    os.sched_setaffinity(0, {int(cpu) for cpu in args.cpus.split(",")})
    call = next(c for c in CALLS if c.name == args.route)
    v = Level(args.level)
    for round_, threads in enumerate(int(t) for t in args.threads.split(",")):
        fresh = call.build(v, threads, ROUTES[args.route])
        say(f"reference threads={threads}")
        full, reference = full_run(fresh)
        limit = max(10.0, 30 * full)
        for i, at in enumerate(fractions(args.calls, round_ / 2)):
            say(f"call threads={threads} at={at:.3f} limit={limit:.1f}")
            interrupt_after(fresh(), at * full)
            say("done")
            if i % 10 == 9 or i == args.calls - 1:
                say(f"check threads={threads} limit={limit:.1f}")
                if not same(fresh()(), reference):
                    say(f"differs threads={threads} after {i + 1} interrupted calls")
                    return 1
                say("done")
    say("finished")
    return 0


if __name__ == "__main__":
    sys.exit(main())
