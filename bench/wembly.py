"""wembly against h5py on a generated .h5ad-like file: X as CSR (contiguous and gzip-chunked
copies), cell and gene names as variable-length strings. The page cache is warmed first, so the
figures are memory bandwidth and the reads' own overhead; the last column compares them with
this machine's parallel-pread ceiling (plain os.preadv calls from Python threads)."""

import argparse
import concurrent.futures
import os
import sys
import tempfile

import h5py
import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import importlib  # noqa: E402

from harness import best_of, h5ad_like_file, level  # noqa: E402


def u64(values):
    return np.array(values, dtype=np.uint64)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--nnz", type=float, default=1e8)
    parser.add_argument("--cells", type=int, default=1_000_000)
    parser.add_argument("--genes", type=int, default=30_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--file", default="", help="reuse (or create) this file")
    args = parser.parse_args()
    wembly = importlib.import_module(level().__name__ + ".wembly")
    path = args.file or os.path.join(tempfile.mkdtemp(), "bench.h5")
    if not os.path.exists(path):
        h5ad_like_file(path, int(args.nnz), args.cells, args.genes)
    with open(path, "rb") as f:  # warm the page cache
        while f.read(1 << 26):
            pass

    with h5py.File(path, "r") as f:
        offset_size, length_size = f.id.get_create_plist().get_sizes()
        fixed = [f["X/data"], f["X/indices"]]
        fixed_offsets = u64([d.id.get_offset() for d in fixed])
        outs = [np.empty(d.shape, d.dtype) for d in fixed]
        infos = [d.id.get_chunk_info(i) for d in (f["Xz/data"], f["Xz/indices"]) for i in range(d.id.get_num_chunks())]
        chunk_offsets = u64([c.byte_offset for c in infos])
        chunk_sizes = u64([c.size for c in infos])
        chunk_buffer = np.empty(int(chunk_sizes.sum()), np.uint8)
        chunk_destinations = u64(np.concatenate([[0], np.cumsum(chunk_sizes)[:-1]]) + chunk_buffer.ctypes.data)
        names = [f["obs_names"], f["var_names"]]
        vlen_offsets = u64([d.id.get_offset() for d in names])
        vlen_counts = u64([d.size for d in names])
        fixed_bytes = sum(o.nbytes for o in outs)

        def boundaries(n, t):
            # chunks balanced by bytes: thread t starts where the running byte total passes t/T
            ends = np.cumsum(chunk_sizes)
            return u64([0] + [np.searchsorted(ends, ends[-1] * k / t) for k in range(1, t)] + [n])

        def velto(t, fixed_arrays=(), fixed_at=u64([]), chunks=False, strings=False):
            n = len(chunk_offsets) if chunks else 0
            fd = os.open(path, os.O_RDONLY)
            try:
                return wembly.read_all_datasets(
                    fd, list(fixed_arrays), fixed_at, chunk_offsets[:n], chunk_sizes[:n], chunk_destinations[:n],
                    boundaries(n, t) if n else u64([0] * (t + 1)), vlen_offsets if strings else u64([]),
                    vlen_counts if strings else u64([]), length_size, offset_size, t)
            finally:
                os.close(fd)

        def h5py_fixed():
            for d, o in zip(fixed, outs):
                d.read_direct(o)

        def h5py_chunks():
            at = 0
            for d in (f["Xz/data"], f["Xz/indices"]):
                for i in range(d.id.get_num_chunks()):
                    info = d.id.get_chunk_info(i)
                    d.id.read_direct_chunk(info.chunk_offset, out=chunk_buffer[at:at + info.size])
                    at += info.size

        def ceiling(t):
            ranges = [(int(fixed_offsets[i]) + k * outs[i].nbytes // t, (k + 1) * outs[i].nbytes // t - k * outs[i].nbytes // t,
                       memoryview(outs[i].view(np.uint8).reshape(-1))[k * outs[i].nbytes // t:])
                      for i in range(2) for k in range(t)]
            fd = os.open(path, os.O_RDONLY)

            def read(r):
                offset, n, view = r
                done = 0
                while done < n:
                    done += os.preadv(fd, [view[done:n]], offset + done)
            try:
                with concurrent.futures.ThreadPoolExecutor(t) as pool:
                    list(pool.map(read, ranges))
            finally:
                os.close(fd)

        print(f"# level {level().__name__}, best of {args.repeats}; {fixed_bytes / 1e9:.2f} GB fixed, "
              f"{chunk_sizes.sum() / 1e9:.2f} GB in {len(chunk_sizes)} chunks, {vlen_counts.sum()} strings")
        print(f"{'case':<28} {'threads':>7} {'velto s':>9} {'h5py s':>9} {'speed-up':>8} {'GB/s':>6} {'ceiling GB/s':>12}")
        for t in [int(x) for x in args.threads.split(",")]:
            with threadpool_limits(t):
                ceil_s = best_of(args.repeats, lambda: ceiling(t))
                rows = [
                    ("contiguous X (data, indices)", best_of(args.repeats, lambda: velto(t, outs, fixed_offsets)),
                     best_of(args.repeats, h5py_fixed), fixed_bytes),
                    ("gzip chunks of X", best_of(args.repeats, lambda: velto(t, chunks=True)),
                     best_of(args.repeats, h5py_chunks), int(chunk_sizes.sum())),
                    ("obs and var names", best_of(args.repeats, lambda: velto(t, strings=True)),
                     best_of(args.repeats, lambda: [d[...] for d in names]), None),
                ]
            for name, ours, peer, moved in rows:
                rate = f"{moved / ours / 1e9:6.1f}" if moved else ""
                ceil = f"{fixed_bytes / ceil_s / 1e9:12.1f}" if moved else ""
                print(f"{name:<28} {t:>7} {ours:>9.4f} {peer:>9.4f} {peer / ours:>7.1f}x {rate:>6} {ceil}", flush=True)
        # The strings must be the ones h5py reads.
        offsets, data = velto(1, strings=True)
        got = [data[0][offsets[0][i]:offsets[0][i + 1]].tobytes() for i in range(5)]
        assert got == list(names[0][:5]), got


if __name__ == "__main__":
    main()
