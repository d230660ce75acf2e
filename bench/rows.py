"""A benchmark table with a quality column, for scripts whose cases also report how close
velto's result is to the peer's (exact match, AUROC, ...).

A case is a function(threads) returning (velto s, peer s, quality text); `run` prints one row
per case and thread count, peers limited with threadpoolctl.
"""

from __future__ import annotations

from threadpoolctl import threadpool_limits

HEADER = f"{'case':<58} {'size':<24} {'threads':>7} {'velto s':>9} {'peer s':>9} {'speed-up':>8}  quality"


class Cases(list):
    """The (name, function) list `run` takes, filled by decorating: ``@cases.case(name)``."""

    def case(self, name):
        def register(function):
            self.append((name, function))
            return function
        return register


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


def parser(description):
    """The options every script of this table shares: the generated data's size, repeats,
    thread counts and a case filter."""
    import argparse
    import os
    options = argparse.ArgumentParser(description=description)
    options.add_argument("--cells", type=int, default=200_000)
    options.add_argument("--genes", type=int, default=20_000)
    options.add_argument("--library-size", type=float, default=700.0)
    options.add_argument("--repeats", type=int, default=3)
    options.add_argument("--threads", default=f"1,{os.cpu_count()}")
    options.add_argument("--only", default="")
    return options


def main(options, setup, cases):
    """Parses the options, builds the data with setup(args) and runs cases(data)."""
    args = options.parse_args()
    data = setup(args)
    run(cases(data), [int(t) for t in args.threads.split(",")], data.size, args.only)
