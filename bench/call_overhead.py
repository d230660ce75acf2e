"""The per-call cost of the smallest calls on two builds of velto, side by side in one run: with
inputs of a few elements the kernel's work is next to nothing, and what is left is the cost of
binding the arguments (checking types and shapes, picking the specialisation) and of the frame.
Each build is a folder that holds a `velto` package (a copy of src/velto with a build's modules
beside its __init__.py files; none for the installed one). Every timing runs in a child process
of its own, the two builds taking turns round by round, so that both meet the same machine; a
child builds the arguments once, warms up, and prints the best of --batches batches of --batch
calls as nanoseconds per call. The table keeps each build's best over the --rounds and shows
after over before and the median of that ratio taken round by round (each round's two children
ran back to back, so a stretch when the machine is slower for both cancels out).

    .venv/bin/python bench/call_overhead.py --before DIR [--after DIR] [--calls plimso.bin_count,...]
                                            [--rounds 5] [--batch 20000] [--batches 15]

The calls run on the x86_64_v2 level, one thread each. `builtin.len` (len of a NumPy array, a C
builtin of one argument) is the floor: the cost of the loop and of a call frame and nothing more;
it is the same code on both builds, so its ratio is the noise of the run.
"""

from __future__ import annotations

import argparse
import gc
import importlib
import os
import statistics
import sys
import time
import types

from harness import on_build

LEVEL = "x86_64_v2"


# ---- the calls: each builder takes the level's package and returns (function, arguments) --------

def builtin_len(package):
    import numpy as np

    return len, (np.zeros(10, np.int32),)


def plimso_bin_count(package):
    """10 labels below 4 into 4 counts."""
    import numpy as np

    plimso = importlib.import_module(f"{package.__name__}.plimso")
    arr = np.array([0, 3, 1, 2, 2, 0, 1, 3, 3, 1], np.int32)
    return plimso.bin_count, (arr, np.zeros(4, np.uint32), 1)


def tarvel_csr_row_index(package):
    """Rows 5, 0 and 3 of a 6-row, 5-column CSR matrix (float32 data as its uint32 words)."""
    import numpy as np

    tarvel = importlib.import_module(f"{package.__name__}.tarvel")
    Ap = np.array([0, 2, 3, 3, 5, 8, 9], np.int32)
    Aj = np.array([0, 3, 1, 2, 4, 0, 1, 3, 2], np.int32)
    Ax = np.arange(1, 10, dtype=np.float32).view(np.uint32)
    rows = np.array([5, 0, 3], np.int32)
    lengths = Ap[rows + 1] - Ap[rows]
    Bp = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    nnz = int(Bp[-1])
    return tarvel.csr_row_index, (len(rows), rows, Ap, Aj, Ax, Bp, np.zeros(nnz, np.int32),
                                  np.zeros(nnz, np.uint32), 1)


def harmonize_normalize_rows(package):
    """A 4 x 3 float32 array into another."""
    import numpy as np

    harmonize = importlib.import_module(f"{package.__name__}.harmonize")
    arr = np.arange(1, 13, dtype=np.float32).reshape(4, 3)
    return harmonize.normalize_rows, (arr, np.zeros((4, 3), np.float32), 1)


def plimso_csr_hstack(package):
    """Two scipy CSR matrices of 4 rows (3 and 2 columns) side by side, data as uint32 words."""
    import numpy as np
    import scipy.sparse as sp

    plimso = importlib.import_module(f"{package.__name__}.plimso")
    left = sp.csr_matrix(np.array([[1, 0, 2], [0, 0, 0], [0, 3, 0], [4, 0, 5]], np.float32))
    right = sp.csr_matrix(np.array([[0, 6], [7, 0], [0, 0], [8, 9]], np.float32))
    matrices = [left, right]
    views = [types.SimpleNamespace(data=m.data.view(np.uint32), indices=m.indices, indptr=m.indptr)
             for m in matrices]
    offsets = np.array([0, left.shape[1]], np.int32)
    nnz = left.nnz + right.nnz
    return plimso.csr_hstack, (views, offsets, np.zeros(nnz, np.uint32), np.zeros(nnz, np.int32),
                               np.zeros(left.shape[0] + 1, np.int32), left.shape[0], 1)


CALLS = {
    "builtin.len": builtin_len,
    "plimso.bin_count": plimso_bin_count,
    "tarvel.csr_row_index": tarvel_csr_row_index,
    "harmonize.normalize_rows": harmonize_normalize_rows,
    "plimso.csr_hstack": plimso_csr_hstack,
}
DEFAULT_CALLS = ",".join(CALLS)


def batch_loop(arity):
    """A loop of `count` calls of function with `arity` arguments passed as locals, the way a
    caller writes the call (no *args unpacking in the timed path)."""
    names = ", ".join(f"a{i}" for i in range(arity))
    source = (f"def loop(function, count{', ' if arity else ''}{names}):\n"
              f"    for _ in range(count):\n"
              f"        function({names})\n")
    space = {}
    exec(source, space)
    return space["loop"]


def child(name, batch, batches):
    """Runs in the child: the best batch's nanoseconds per call, and where velto came from."""
    package = importlib.import_module(f"velto.{LEVEL}")
    function, arguments = CALLS[name](package)
    loop = batch_loop(len(arguments))
    clock = time.perf_counter_ns
    loop(function, batch, *arguments)  # warm: caches, branch predictors, lazily built tables
    gc.disable()
    best = float("inf")
    for _ in range(batches):
        start = clock()
        loop(function, batch, *arguments)
        best = min(best, clock() - start)
    gc.enable()
    print(f"{best / batch} {package.__file__}", flush=True)


def timed(build, name, batch, batches):
    return on_build(build, __file__, (name, batch, batches), name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="folder holding the velto package before the change")
    parser.add_argument("--after", default="", help="folder holding the velto package after it (default: installed)")
    parser.add_argument("--calls", default=DEFAULT_CALLS, help=f"comma list out of {DEFAULT_CALLS}")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--batch", type=int, default=20000, help="calls per timed batch")
    parser.add_argument("--batches", type=int, default=15, help="timed batches per child (the best is kept)")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        name, batch, batches = args.child
        child(name, int(batch), int(batches))
        return
    if not args.before:
        parser.error("--before is required")
    names = args.calls.split(",")
    unknown = [n for n in names if n not in CALLS]
    if unknown:
        parser.error(f"unknown calls {', '.join(unknown)} (known: {DEFAULT_CALLS})")

    builds = {"before": args.before, "after": args.after}
    print(f"# level {LEVEL}, 1 thread, best of {args.batches} batches of {args.batch} calls, "
          f"{args.rounds} rounds")
    print(f"{'call':<28} {'before ns':>9} {'after ns':>9} {'after/before':>12} {'median':>7}")
    for name in names:
        best, ratios = dict.fromkeys(builds, float("inf")), []
        for _ in range(args.rounds):
            seen = {}
            for label, build in builds.items():
                seen[label], where = timed(build, name, args.batch, args.batches)
                best[label] = min(best[label], seen[label])
                if build and not where.startswith(os.path.abspath(build)):
                    sys.exit(f"{label}: the child imported {where}, not the build in {build}")
            ratios.append(seen["after"] / seen["before"])
        print(f"{name:<28} {best['before']:>9.1f} {best['after']:>9.1f} {best['after'] / best['before']:>12.3f} "
              f"{statistics.median(ratios):>7.3f}", flush=True)


if __name__ == "__main__":
    main()
