"""A benchmark table with a quality column, for scripts whose cases also report how close
velto's result is to the peer's (exact match, AUROC, ...).

A case is a function(threads) returning (velto s, peer s, quality text); `run` prints one row
per case and thread count, peers limited with threadpoolctl.
"""

from __future__ import annotations

from threadpoolctl import threadpool_limits

HEADER = f"{'case':<58} {'size':<24} {'threads':>7} {'velto s':>9} {'peer s':>9} {'speed-up':>8}  quality"


def run(cases, threads_list, size, only=""):
    print(HEADER)
    for name, function in cases:
        if only not in name:
            continue
        for threads in threads_list:
            with threadpool_limits(threads):
                result = function(threads)
            if result is None:
                continue
            ours, peer, quality = result
            print(f"{name:<58} {size:<24} {threads:>7} {ours:>9.4f} {peer:>9.4f} {peer / ours:>7.1f}x  {quality}",
                  flush=True)
