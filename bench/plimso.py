"""plimso against NumPy and SciPy: bin counts, gathers, concatenation, CSR stacking and row counts.

    .venv/bin/python bench/plimso.py [--repeats R] [--threads 1,8] [--only NAME]
"""

import numpy as np

from harness import Bench, level

bench = Bench(__doc__.splitlines()[0])
import importlib

plimso = importlib.import_module(level().__name__ + ".plimso")
N = 10**8
BINS = 1000
rng = np.random.default_rng(0)
labels = rng.integers(0, BINS, size=N, dtype=np.int64).astype(np.int32)
weights = rng.random(N, dtype=np.float32)


@bench.case("bin_count (int32 labels) vs np.bincount")
def bin_count(threads):
    counts = np.zeros(BINS, np.uint32)
    ours = bench.time(lambda: plimso.bin_count(labels, counts, threads))
    peer = bench.time(lambda: np.bincount(labels, minlength=BINS))
    return ours, peer, f"{N:.0e} labels", labels.nbytes


@bench.case("weighted_bin_count (float32) vs np.bincount")
def weighted_bin_count(threads):
    counts = np.zeros(BINS, np.float32)
    ours = bench.time(lambda: plimso.weighted_bin_count(labels, weights, counts, threads))
    peer = bench.time(lambda: np.bincount(labels, weights=weights, minlength=BINS))
    return ours, peer, f"{N:.0e} labels", labels.nbytes + weights.nbytes


if __name__ == "__main__":
    bench.main()
