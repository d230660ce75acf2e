"""Long calls, most of which poll for Ctrl-C inside their parallel regions, with workloads that
grow with a `scale` knob (work roughly proportional to it), for the interrupt test,
bench/interrupts.py and the side-by-side timing of two builds (bench/builds.py).

Each builder takes (level, num_threads, scale) and returns `fresh`: fresh() makes new outputs
and returns a function that runs the call on them and returns them (arrays and the return
value), so that a run after an interrupt can be compared with an uninterrupted one, and so that
making the outputs is not timed with the call.
"""

import signal
import tempfile
import time
import traceback
from dataclasses import dataclass
from typing import Callable

import numpy as np
import scipy.sparse as sp

F32, U32, I32 = np.float32, np.uint32, np.int32


@dataclass(frozen=True)
class LongCall:
    name: str
    build: Callable  # (level, num_threads, scale) -> fresh() -> call() -> outputs
    base: float      # a starting scale: a call at 8 threads takes some tenths of a second
    most: float      # the largest scale, which keeps the call's arrays under about 1.5 GB
    # Memory-bound copies: at many threads no run of half a second fits the memory cap, so
    # only the bench times them.
    bench_only: bool = False
    # False for a call that never polls (a pass of tens of milliseconds, bin_count's): only
    # the side-by-side timing of two builds runs it.
    polls: bool = True
    # False where threads update shared rows without order (the layout's epochs): two runs
    # agree only in shape and finiteness.
    deterministic: bool = True
    # True for the calls whose regions run under the interrupt watcher, which learns of signals
    # from the interpreter's wake-up descriptor.
    watched: bool = False


def _touched(call, out):
    """call, with its outputs' pages touched: the kernel's first-touch faults are not the call's."""
    for array in out.values():
        array[...] = 0
    return call


def _index(num_cells, num_dimensions, num_clusters, seed):
    """A k-means index as filvor takes it: cells in cluster order, their clusters' means."""
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, num_clusters, num_cells)
    data = rng.standard_normal((num_cells, num_dimensions)).astype(F32)
    data += 3 * rng.standard_normal((num_clusters, num_dimensions)).astype(F32)[labels]
    order = np.argsort(labels, kind="stable").astype(U32)
    X = np.ascontiguousarray(data[order])
    sizes = np.bincount(labels, minlength=num_clusters)
    centroids = np.zeros((num_clusters, num_dimensions))
    np.add.at(centroids, labels, data)
    centroids = (centroids / np.maximum(sizes, 1)[:, None]).astype(F32)
    return dict(X=X, centroids=centroids, num_cells_per_cluster=sizes.astype(U32),
                cell_norms=np.einsum("ij,ij->i", X, X).astype(F32)), order


def _search_outputs(num_queries, k, searched):
    return dict(neighbors=np.zeros((num_queries, k), U32), distances=np.zeros((num_queries, k), F32),
                centroid_distances=np.zeros((num_queries, searched), F32),
                nearest_clusters=np.zeros((num_queries, searched), U32))


# Exhaustive probes (every cluster searched): a search whose cost is quadratic in the cells.
CLUSTERS, K = 24, 10


def filvor_self(v, num_threads, scale):
    index, order = _index(int(20000 * np.sqrt(scale)), 32, CLUSTERS, seed=1)

    def fresh():
        out = _search_outputs(len(index["X"]), K, CLUSTERS)

        def call():
            v.filvor.filvor_self(**index, sorted_order=order, **out, num_neighbors=K, num_clusters_searched=CLUSTERS,
                                 chunk_size_bramtel=256, chunk_size_search=256, is_mac=False, num_threads=num_threads)
            return out
        return _touched(call, out)
    return fresh


def filvor_cross(v, num_threads, scale):
    index, _ = _index(30000, 32, CLUSTERS, seed=2)
    Y = np.random.default_rng(3).standard_normal((int(14000 * scale), 32)).astype(F32)

    def fresh():
        out = _search_outputs(len(Y), K, CLUSTERS)
        out["query_norms"] = np.zeros(len(Y), F32)

        def call():
            v.filvor.filvor_cross(Y=Y, **index, **out, num_neighbors=K, num_clusters_searched=CLUSTERS,
                                  chunk_size_bramtel=256, chunk_size_search=256, is_mac=False, num_threads=num_threads)
            return out
        return _touched(call, out)
    return fresh


def bramtel(v, num_threads, scale):
    """k-means|| seeding, then ten Lloyd iterations (a negative tolerance never converges)."""
    rng = np.random.default_rng(4)
    n = int(100000 * scale)
    X = (rng.standard_normal((n, 16)) + 4 * rng.standard_normal((40, 16))[rng.integers(0, 40, n)]).astype(F32)
    num_clusters = 20

    def fresh():
        out = dict(cluster_labels=np.zeros(n, U32), centroids=np.zeros((num_clusters, 16), F32),
                   centroids_new=np.zeros((num_clusters, 16), F32), num_cells_per_cluster=np.zeros(num_clusters, U32),
                   min_distances=np.zeros(n, F32), cell_norms=np.zeros(n, F32))

        def call():
            out["iterations"] = v.bramtel.bramtel(
                X=X, **out, bramtel_barbar=True, num_init_iterations=5, num_bramtel_iterations=10, tolerance=-1.0,
                oversampling_factor=2.0, chunk_size=256, seed=5, is_mac=False, num_threads=num_threads)
            return out
        return _touched(call, out)
    return fresh


def random_graph(num_cells, degree, seed=0):
    """A symmetric graph of unit weights between uniformly drawn pairs: slow to cluster."""
    rng = np.random.default_rng(seed)
    i, j = rng.integers(0, num_cells, (2, num_cells * degree // 2))
    keep = i != j
    m = sp.coo_matrix((np.ones(keep.sum(), F32), (i[keep], j[keep])), shape=(num_cells, num_cells)).tocsr()
    m = (m + m.T).tocsr()
    m.data[:] = 1.0
    return m.data.astype(F32), m.indices.astype(I32), m.indptr.astype(I32)


def carvish_multiresolution(v, num_threads, scale):
    """One resolution per thread, so that every thread of the team runs one."""
    data, indices, indptr = random_graph(int(60000 * scale), 10)
    n = len(indptr) - 1
    resolutions = np.linspace(1.0, 0.6, num_threads).astype(F32)

    def fresh():
        out = dict(final_communities=np.zeros((len(resolutions), n), U32),
                   num_final_communities=np.zeros(len(resolutions), U32))

        def call():
            out["flags"] = v.carvish.carvish_multiresolution(data, indices, indptr, None, out["final_communities"],
                                                             out["num_final_communities"], resolutions, 1, 0,
                                                             num_threads)
            return out
        return _touched(call, out)
    return fresh


def concatenate_dense(v, num_threads, scale):
    """64 copies of one 16 MiB block (at scale 1) joined into a new array of 1 GiB: a thread's
    share meets a test point every 32 MiB."""
    block = np.arange(1 << 22, dtype=F32)
    arrays = [block] * max(2, round(64 * scale))

    def fresh():
        out = {}

        def call():
            out["joined"] = v.plimso.concatenate_dense(arrays, num_threads)
            return out
        return call
    return fresh


def read_all_datasets(v, num_threads, scale):
    """A file of 256 MiB (at scale 1), which the page cache holds after its writing, read into
    one array as one contiguous dataset split among the threads."""
    size = int(256 * scale) << 20
    file = tempfile.TemporaryFile()
    np.random.default_rng(16).integers(0, 256, size, dtype=np.uint8).tofile(file)
    file.flush()
    u64 = lambda values: np.array(values, np.uint64)  # noqa: E731

    def fresh():
        out = dict(dataset=np.zeros(size, np.uint8))

        def call():
            v.wembly.read_all_datasets(file.fileno(), [out["dataset"]], u64([0]), u64([]), u64([]), u64([]),
                                       u64([0] * (num_threads + 1)), u64([]), u64([]), 8, 8, num_threads)
            return out
        call.file = file  # the file lives as long as a call may read it
        return _touched(call, out)
    return fresh


def _csr(num_rows, per_row, num_cols, seed):
    rng = np.random.default_rng(seed)
    indptr = np.arange(0, (num_rows + 1) * per_row, per_row, dtype=I32)
    indices = rng.integers(0, num_cols, num_rows * per_row, dtype=I32)
    return indptr, indices, rng.integers(1, 1000, indices.size, dtype=U32)


def csr_tocsc(v, num_threads, scale):
    n_row, n_col = int(400000 * scale), 30000
    Ap, Aj, Ax = _csr(n_row, 40, n_col, seed=6)

    def fresh():
        out = dict(Bp=np.zeros(n_col + 1, I32), Bi=np.zeros_like(Aj), Bx=np.zeros_like(Ax))

        def call():
            v.tarvel.csr_tocsc(n_row, n_col, Ap, Aj, Ax, out["Bp"], out["Bi"], out["Bx"], num_threads)
            return out
        return _touched(call, out)
    return fresh


def csr_row_index(v, num_threads, scale):
    """Rows drawn at random (with repeats) from a matrix larger than the caches."""
    Ap, Aj, Ax = _csr(200000, 40, 30000, seed=7)
    rows = np.random.default_rng(8).integers(0, 200000, int(2000000 * scale)).astype(I32)
    Bp = np.zeros(len(rows) + 1, I32)
    np.cumsum(np.diff(Ap)[rows], out=Bp[1:])

    def fresh():
        out = dict(Bj=np.zeros(Bp[-1], I32), Bx=np.zeros(Bp[-1], U32))

        def call():
            v.tarvel.csr_row_index(len(rows), rows, Ap, Aj, Ax, Bp, out["Bj"], out["Bx"], num_threads)
            return out
        return _touched(call, out)
    return fresh


def csr_column_index2(v, num_threads, scale):
    """Every column requested twice: the second pass copies each entry twice."""
    n_row, n_col = int(400000 * scale), 20000
    Ap, Aj, Ax = _csr(n_row, 20, n_col, seed=9)
    cols = np.concatenate([np.arange(n_col), np.arange(n_col)]).astype(I32)
    col_offsets = np.zeros(n_col, I32)
    Bp = np.zeros(n_row + 1, I32)
    v.tarvel.csr_column_index1(len(cols), cols, n_row, n_col, Ap, Aj, col_offsets, Bp, num_threads)
    col_order = np.argsort(cols, kind="stable").astype(np.int64)

    def fresh():
        out = dict(Bj=np.zeros(Bp[-1], I32), Bx=np.zeros(Bp[-1], U32))

        def call():
            v.tarvel.csr_column_index2(col_order, col_offsets, Aj.size, Ap, Aj, Ax, Bp, out["Bj"], out["Bx"],
                                       num_threads)
            return out
        return _touched(call, out)
    return fresh


def _bin_count(weighted):
    """10^8 labels (at scale 1) into 1,000 bins: each thread's share of the labels into a
    histogram of its own, then the sum of those."""
    def build(v, num_threads, scale):
        rng = np.random.default_rng(15)
        arr = rng.integers(0, 1000, int(1e8 * scale), dtype=I32)
        weights = rng.standard_normal(arr.size).astype(F32) if weighted else None

        def fresh():
            out = dict(counts=np.zeros(1000, F32 if weighted else U32))

            def call():
                if weighted:
                    v.plimso.weighted_bin_count(arr, weights, out["counts"], num_threads)
                else:
                    v.plimso.bin_count(arr, out["counts"], num_threads)
                return out
            return _touched(call, out)
        return fresh
    return build


def yarrok(v, num_threads, scale):
    """Shared-neighbour graph of random 15-nearest-neighbour lists."""
    n = int(100000 * scale)
    neighbors = np.random.default_rng(10).integers(0, n, (n, 15)).astype(U32)

    def fresh():
        out = dict(indptr=np.zeros(n + 1, np.int64))

        def call():
            out["indices"], out["data"] = v.yarrok.yarrok(neighbors, None, out["indptr"], 1, "knn", num_threads)
            return out
        return _touched(call, out)
    return fresh


def umap_optimize(v, num_threads, scale):
    """Epochs of the layout of a random graph of 15 edges per point."""
    n = 25000
    rng = np.random.default_rng(11)
    head = np.repeat(np.arange(n), 15).astype(I32)
    tail = rng.integers(0, n, head.size).astype(I32)
    weights = rng.random(head.size).astype(F32)
    start = rng.uniform(-10, 10, (n, 2)).astype(F32)

    def fresh():
        out = dict(embedding=start.copy())

        def call():
            v.embed.umap_optimize(embedding=out["embedding"], head=head, tail=tail, weights=weights,
                                  num_iterations=max(2, round(10 * scale)), a=1.58, b=0.9, gamma=1.0,
                                  initial_alpha=1.0, negative_sample_rate=5, seed=7, num_threads=num_threads)
            return out
        return call
    return fresh


def harmony(v, num_threads, scale):
    """Harmony on 30 PCs of cells in four batches around 20 groups; rounds that never stop early."""
    rng = np.random.default_rng(12)
    n, clusters = int(50000 * scale), 50
    groups, labels = rng.integers(0, 20, n), rng.integers(0, 4, n).astype(U32)
    PCs = (3 * rng.standard_normal((20, 30))[groups] + 1.5 * rng.standard_normal((4, 30))[labels]
           + rng.standard_normal((n, 30))).astype(F32)
    Z = (PCs / np.linalg.norm(PCs, axis=1, keepdims=True)).astype(F32)
    Y = Z[rng.choice(n, clusters, replace=False)]

    def fresh():
        out = dict(Z=Z.copy(), Y=Y.copy(), R=np.zeros((n, clusters), F32))

        def call():
            v.harmonize.harmony(PCs=PCs, **out, batch_labels=labels, num_batches=4, max_iterations=2,
                                max_clustering_iterations=3, block_proportion=0.2, tolerance=-1e30,
                                early_stopping=False, clustering_tolerance=-1e30, theta=2.0, tau=0.0, alpha=0.2,
                                sigma=0.1, chunk_size=256, seed=11, verbose=False, num_threads=num_threads)
            return out
        return call
    return fresh


def _layout(method):
    """PaCMAP or LocalMAP over blobs with 15 + 5 neighbours and phases of 100, 100 and 250
    iterations: some 1,400 loops of the team, each ended by a barrier."""
    def build(v, num_threads, scale):
        from sklearn.neighbors import NearestNeighbors

        rng = np.random.default_rng(13)
        n, K, extra, M, F = int(10000 * scale), 15, 5, 5, 10
        X = (6 * rng.standard_normal((8, 10))[rng.integers(0, 8, n)] + rng.standard_normal((n, 10))).astype(F32)
        distance, index = NearestNeighbors(n_neighbors=K + extra + 1).fit(X).kneighbors(X)
        neighbors, distances = index[:, 1:].astype(U32), (distance[:, 1:] ** 2).astype(F32)
        extras = dict(max_distance=10.0) if method == "localmap" else {}

        def fresh():
            out = dict(embedding=np.zeros((n, 2), F32), momentum=np.zeros((n, 2), F32),
                       velocity=np.zeros((n, 2), F32), gradients=np.zeros((n, 2), F32),
                       average_distances=np.zeros(n, F32), neighbor_pairs=np.zeros((n, K), U32),
                       mid_near_pairs=np.zeros((n, M), U32), further_pairs=np.zeros((n, F), U32))
            for kind, count in (("neighbor", K), ("mid_near", M), ("further", F)):
                out[f"{kind}_pair_indices"] = np.zeros(2 * n * count, U32)
                out[f"{kind}_pair_indptr"] = np.zeros(n + 1, U32)

            def call():
                getattr(v.embed, method)(
                    PCs=X, **out, neighbors=neighbors, distances=distances, num_neighbors=K,
                    num_extra_neighbors=extra, num_mid_near_pairs=M, num_further_pairs=F,
                    num_phase_1_iterations=100, num_phase_2_iterations=100, num_phase_3_iterations=250,
                    learning_rate=1.0, **extras, seed=14, match_parallel=False, neighbors_key="knn",
                    num_threads=num_threads)
                return out
            return _touched(call, out)
        return fresh
    return build


CALLS = [
    LongCall("filvor.filvor_self", filvor_self, 1.0, 64.0),
    LongCall("filvor.filvor_cross", filvor_cross, 1.0, 64.0),
    LongCall("bramtel.bramtel", bramtel, 1.0, 32.0),
    LongCall("carvish.carvish_multiresolution", carvish_multiresolution, 1.0, 8.0, watched=True),
    LongCall("tarvel.csr_tocsc", csr_tocsc, 1.0, 4.0),
    LongCall("tarvel.csr_row_index", csr_row_index, 0.5, 2.0, bench_only=True),
    LongCall("tarvel.csr_column_index2", csr_column_index2, 1.0, 8.0, bench_only=True),
    LongCall("plimso.bin_count", _bin_count(False), 1.0, 3.0, polls=False),
    LongCall("plimso.weighted_bin_count", _bin_count(True), 1.0, 1.5, polls=False),
    LongCall("plimso.concatenate_dense", concatenate_dense, 1.0, 2.0, bench_only=True, watched=True),
    LongCall("wembly.read_all_datasets", read_all_datasets, 1.0, 4.0, bench_only=True, watched=True),
    LongCall("yarrok.yarrok", yarrok, 1.0, 4.0),
    LongCall("embed.umap_optimize", umap_optimize, 1.0, 64.0, deterministic=False),
    LongCall("harmonize.harmony", harmony, 0.25, 8.0),
    LongCall("embed.pacmap", _layout("pacmap"), 1.0, 16.0),
    LongCall("embed.localmap", _layout("localmap"), 1.0, 16.0),
]


@dataclass
class Interrupted:
    at: float     # seconds from the start of the call to the KeyboardInterrupt (inf: none came)
    by_call: bool  # the call itself raised it (not the interpreter once the call had returned)
    count: int     # KeyboardInterrupts seen, the call's and any that came after it


def interrupt_after(call, delay, settle=0.05):
    """Runs call() with a SIGALRM after `delay` seconds whose handler raises KeyboardInterrupt,
    as Ctrl-C's does. The call raised it when its traceback passes through the extension
    function (the modules add an entry for it); a KeyboardInterrupt that comes once the call has
    returned, from the interpreter's own check, does not."""
    caught, by_call = [], []

    def handler(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, handler)
    start = time.perf_counter()
    try:
        try:
            signal.setitimer(signal.ITIMER_REAL, delay)
            call()
        except KeyboardInterrupt as interrupt:
            caught.append(time.perf_counter())
            by_call.append(any(frame.f_code.co_filename.startswith("velto.")
                               for frame, _ in traceback.walk_tb(interrupt.__traceback__)))
        # A second KeyboardInterrupt for the same signal would land here.
        try:
            time.sleep(settle)
        except KeyboardInterrupt:
            caught.append(time.perf_counter())
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    at = caught[0] - start if caught else float("inf")
    return Interrupted(at, bool(by_call) and by_call[0], len(caught))


def full_run(fresh, repeats=2):
    """The shortest of `repeats` uninterrupted runs in seconds, and the last run's outputs."""
    best = float("inf")
    for _ in range(repeats):
        call = fresh()
        start = time.perf_counter()
        outputs = call()
        best = min(best, time.perf_counter() - start)
    return best, outputs
