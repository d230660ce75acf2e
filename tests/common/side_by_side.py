"""The child of the side-by-side test: two modules' calls overlapping from two Python threads, in
a process pinned to two CPUs and run at more threads than that, with the BLAS libraries set to a
thread count that is neither 1 nor the CPU count.

    python side_by_side.py FIRST SECOND NESTING --threads 3 --blas 3 --cpus 0,1

FIRST and SECOND are LEVEL:CALL (x86_64_v2:filvor_self). Every call here holds the BLAS at one
thread; SECOND starts once FIRST's hold shows in SciPy's BLAS count. NESTING says which ends
first: "inside" (SECOND within FIRST) or "across" (FIRST ends while SECOND runs). Each call is
first run alone for its reference outputs; the long one is sized from those runs to take some
five times the short one.

It prints one JSON line: the BLAS libraries' thread counts before, during (every distinct
reading taken while both calls ran, as another thread's product would find them) and after; the
order the calls ended in; and, per call, how many output elements differ from the same call
alone.
"""

import argparse
import json
import os
import sys
import threading
import time

import numpy as np
from threadpoolctl import ThreadpoolController

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))
from conftest import Level  # noqa: E402
from tests.common import long_calls  # noqa: E402


def irlba(v, num_threads, scale):
    """ostrin's parallel route: its products run on the calling thread at the one BLAS thread
    it holds, with the interpreter lock released (its serial route keeps the lock, so a call
    beside it could not end first). A tolerance it never meets makes its work proportional to
    the restarts, which the scale sets."""
    import scipy.sparse as sp

    rng = np.random.default_rng(21)
    n, genes, k = 8000, 1000, 10
    rates = np.exp(rng.normal(size=(n, 6)) @ rng.normal(size=(6, genes)) / 3 - 1)
    X = sp.csr_matrix(rng.poisson(rates).astype(np.float32))
    C = X.tocsc()
    C.sort_indices()
    restarts = max(2, int(20 * scale))

    def fresh():
        out = dict(PCs=np.zeros((n, k), np.float32))

        def call():
            v.ostrin.irlba(X.data, X.indices, X.indptr, C.data, C.indices.astype(np.int32), C.indptr.astype(np.int32),
                           n, genes, k, 30, 0.0, restarts, 0, True, True, num_threads, 64, out["PCs"])
            return out
        return call
    return fresh


# Builders of long_calls: (level, num_threads, scale) -> fresh() -> call() -> outputs.
BUILDERS = {"filvor_self": long_calls.filvor_self, "bramtel": long_calls.bramtel, "harmony": long_calls.harmony,
            "ostrin": irlba}
BASE_SCALES = {"filvor_self": 0.3, "bramtel": 1.0, "harmony": 0.5, "ostrin": 0.1}


class Counts:
    """The thread counts of the loaded BLAS libraries, read through their own functions."""

    def __init__(self):
        self.libraries = [lib for lib in ThreadpoolController().lib_controllers if lib.internal_api == "openblas"]

    def __call__(self):
        return {self.name(lib): lib.get_num_threads() for lib in self.libraries}

    @staticmethod
    def name(lib):
        return os.path.basename(os.path.dirname(lib.filepath))  # scipy.libs, numpy.libs, ...


def alone(fresh):
    call = fresh()
    start = time.perf_counter()
    outputs = call()
    return time.perf_counter() - start, {name: np.copy(value) for name, value in outputs.items()}


def timed(call, span):
    span["start"] = time.perf_counter()
    span["outputs"] = call()
    span["end"] = time.perf_counter()


def overlap(fresh, counts, scipy_blas):
    """Runs the two calls from two threads, the second once the first holds the BLAS: the
    counts before, every distinct reading while both ran, the counts after, and each call's
    span and outputs."""
    before, spans = counts(), [{}, {}]
    threads = [threading.Thread(target=timed, args=(f(), span)) for f, span in zip(fresh, spans)]
    threads[0].start()
    while scipy_blas.get_num_threads() != 1 and threads[0].is_alive():
        time.sleep(0.0005)
    threads[1].start()
    during = set()
    while threads[0].is_alive() and threads[1].is_alive():
        during.add(tuple(sorted(counts().items())))
        time.sleep(0.002)
    for thread in threads:
        thread.join()
    return before, [dict(seen) for seen in sorted(during)], counts(), spans


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("first")
    parser.add_argument("second")
    parser.add_argument("nesting", choices=["inside", "across"])
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--blas", type=int, default=3)
    parser.add_argument("--cpus", default="0,1")
    args = parser.parse_args()
    os.sched_setaffinity(0, {int(cpu) for cpu in args.cpus.split(",")})

    calls = [spec.split(":") for spec in (args.first, args.second)]
    for level, _ in calls:
        Level(level).plimso  # SciPy's BLAS is loaded with it, before the libraries are listed
    counts = Counts()
    ThreadpoolController().limit(limits=args.blas, user_api="blas")
    scipy_blas = next(lib for lib in counts.libraries if Counts.name(lib) == "scipy.libs")

    # The short call at its base scale, the long one sized from its own base run to take some
    # five times as long; where the calls' contention for the two CPUs upsets that, three times
    # longer again.
    long_index = 0 if args.nesting == "inside" else 1

    def build(index, factor=1.0):
        level, name = calls[index]
        return BUILDERS[name](Level(level), args.threads, BASE_SCALES[name] * factor)

    fresh = [build(index) for index in range(2)]
    seconds = [alone(f)[0] for f in fresh]
    factor = max(1.0, 5 * seconds[1 - long_index] / seconds[long_index])
    for attempt in range(4):
        fresh[long_index] = build(long_index, factor)
        references = [alone(f)[1] for f in fresh]
        before, during, after, spans = overlap(fresh, counts, scipy_blas)
        ended_first = "second" if spans[1].get("end", 0) < spans[0].get("end", 0) else "first"
        if during and ended_first == ("second" if args.nesting == "inside" else "first"):
            break
        factor *= 3

    differing = [sum(int(np.sum(span["outputs"][key] != value)) for key, value in reference.items())
                 if "outputs" in span else None for span, reference in zip(spans, references)]
    print(json.dumps(dict(before=before, during=during, after=after,
                          ended_first=ended_first, attempts=attempt + 1,
                          overlapped=spans[1].get("start", 1e30) < spans[0].get("end", 0),
                          differing=differing, seconds=[span.get("end", 0) - span.get("start", 0) for span in spans],
                          alone=seconds)), flush=True)


if __name__ == "__main__":
    main()
