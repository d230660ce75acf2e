"""The whole chain, each step against the call a user would make instead.

The demo's chain on the shared generator's counts (10^5 cells x 2*10^4 genes by default, 6%
planted doublets), streamed into an .h5ad with gzip chunks as the demo writes it: the parent
reads it back through velto's reader and runs velto's chain once to make every step's input,
then each step runs for each side and thread count in a fresh process (the peers' BLAS, OpenMP
and numba threads are held to the count through the environment; the numba-compiled peers' processes
first run their step untimed on the inputs of a few thousand cells, so that their timings hold
no import and no compilation). Peak memory is the process's
high-water mark from the moment its inputs are loaded: the step with its inputs.

A peer runs under a time limit (--peer-minutes, 30 by default) and is listed as not run when it
passes it; with --reference (the --save file of a smaller run) a peer whose time there, scaled
by the cells, already passes the limit is not started, and the row shows that time. Peers: h5py reads, scanpy's pp.pca (arpack),
scikit-learn KMeans, pynndescent (what scanpy's pp.neighbors runs), harmonypy, leidenalg on
the same SNN graph (what scanpy's tl.leiden runs), umap-learn, pacmap, scanpy's
rank_genes_groups (t-test) and scrublet. Quality figures, velto/peer: the same as the demo's
where they apply (ARI against the planted types, cross-batch neighbour share, AUROC of the
doublet scores, share of planted markers), else explained variance, inertia, recall@15 or
trustworthiness.

    .venv/bin/python bench/chain.py [--cells 100000] [--genes 20000] [--threads 1,8] [--only pca,umap]
        [--save results.json] [--reference results-100000.json] [--peer-minutes 30] [--no-peers]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import chain  # noqa: E402
import peak  # noqa: E402
import reading  # noqa: E402
import recovery  # noqa: E402
from velto_level import load  # noqa: E402

K, COMPONENTS, TOP_GENES, SAMPLE = 15, 50, 2000, 2000
SNN_K, MIN_SHARED = 20, 3  # as the demo: Seurat's 20 neighbours, Jaccard >= 1/15


def csr_of(d, prefix):
    return sp.csr_matrix((d[prefix + "_data"], d[prefix + "_indices"], d[prefix + "_indptr"]),
                         shape=tuple(d[prefix + "_shape"]))


def counts_of(d, threads):
    """All the generated counts (the chain's steps read the passing cells `kept` of them)."""
    return reading.read_counts(str(d["path"]), None, threads)[0]


def kept_counts(d, threads):
    """The passing cells' counts as a peer takes them: a matrix of their own."""
    return counts_of(d, threads)[d["kept"]]


def exact_neighbours(X, cells, k=K):
    from sklearn.neighbors import NearestNeighbors
    found = NearestNeighbors(n_neighbors=k + 1).fit(X).kneighbors(X[cells], return_distance=False)
    return np.array([row[row != c][:k] for c, row in zip(cells, found)])


# --- the two sides of each step: (d: the inputs, T: threads, m: velto modules) -> outputs ---

def read_velto(d, T, m):
    X, *_ = reading.read_counts(str(d["path"]), None, T)
    return dict(nnz=X.nnz, sum=float(X.data.sum()))


def read_peer(d, T, m):
    import h5py
    with h5py.File(str(d["path"]), "r") as f:
        X = sp.csr_matrix((f["X/data"][()], f["X/indices"][()], f["X/indptr"][()]), shape=tuple(f["X"].attrs["shape"]))
    return dict(nnz=X.nnz, sum=float(X.data.sum()))


def pca_velto(d, T, m):
    return dict(PCs=chain.pca(m["ostrin"], csr_of(d, "hvg"), COMPONENTS, T)[0])


def pca_peer(d, T, m):
    import anndata
    import scanpy as sc
    X = csr_of(d, "hvg")
    sd = np.sqrt(np.maximum(np.asarray(X.power(2).mean(axis=0)).ravel() - np.asarray(X.mean(axis=0)).ravel() ** 2,
                            0) * X.shape[0] / (X.shape[0] - 1))
    adata = anndata.AnnData((X @ sp.diags(1 / np.maximum(sd, 1e-8))).astype(np.float32).tocsr())
    sc.pp.pca(adata, n_comps=COMPONENTS, svd_solver="arpack", random_state=0)
    return dict(PCs=adata.obsm["X_pca"].astype(np.float32))


def kmeans_velto(d, T, m):
    labels, centroids, _ = chain.kmeans(m["bramtel"], d["embedding"], int(d["num_clusters"]), T)
    return dict(labels=labels, centroids=centroids)


def kmeans_peer(d, T, m):
    from sklearn.cluster import KMeans
    model = KMeans(int(d["num_clusters"]), n_init=1, max_iter=30, tol=1e-4, random_state=0).fit(d["embedding"])
    return dict(labels=model.labels_, centroids=model.cluster_centers_.astype(np.float32))


def neighbours_velto(d, T, m):
    index = chain.ClusterIndex(m["bramtel"], d["embedding"], T)
    return dict(neighbors=chain.neighbours(m["filvor"], index, K, T)[0])


def neighbours_peer(d, T, m):
    import pynndescent
    graph = pynndescent.NNDescent(d["embedding"], n_neighbors=K + 1, n_jobs=T, random_state=0).neighbor_graph[0]
    n = len(graph)
    return dict(neighbors=np.array([row[row != c][:K] for c, row in zip(range(n), graph)]))


def harmony_velto(d, T, m):
    return dict(Z=chain.harmony(m["harmonize"], m["bramtel"], d["PCs"], d["batches"], T))


def harmony_peer(d, T, m):
    import logging

    import harmonypy
    logging.getLogger("harmonypy").setLevel(logging.WARNING)
    meta = {"batch": d["batches"].astype(str)}
    out = harmonypy.run_harmony(d["PCs"], meta, "batch", max_iter_harmony=10, random_state=0, verbose=False)
    Z = np.asarray(out.Z_corr, np.float32)
    return dict(Z=Z.T if Z.shape[0] != len(d["PCs"]) else Z)


def communities_velto(d, T, m):
    graph = chain.snn_graph(m["yarrok"], d["snn_knn"], MIN_SHARED, T)
    labels, _ = chain.communities(m["carvish"], graph, d["snn_knn"], [1.0], chain.smallest_community(len(d["knn"])), T)
    return dict(labels=labels[0])


def communities_peer(d, T, m):
    import igraph
    import leidenalg
    g = csr_of(d, "graph").tocoo()
    upper = g.row < g.col
    graph = igraph.Graph(n=g.shape[0], edges=np.stack([g.row[upper], g.col[upper]], 1).tolist(),
                         edge_attrs={"weight": g.data[upper].tolist()})
    partition = leidenalg.find_partition(graph, leidenalg.RBConfigurationVertexPartition, weights="weight",
                                         resolution_parameter=1.0, seed=0, n_iterations=-1)
    return dict(labels=np.array(partition.membership))


def umap_velto(d, T, m):
    return dict(layout=chain.umap(m["embed"], d["embedding"], d["knn"], d["knn_distances"], T))


def umap_peer(d, T, m):
    import umap
    n = len(d["knn"])
    index = np.hstack([np.arange(n)[:, None], d["knn"]]).astype(np.int64)
    distance = np.hstack([np.zeros((n, 1), np.float32), np.sqrt(np.maximum(d["knn_distances"], 0))])
    model = umap.UMAP(n_neighbors=K + 1, precomputed_knn=(index, distance, None), n_epochs=200, n_jobs=T,
                      random_state=None)
    return dict(layout=model.fit_transform(d["embedding"]))


def pacmap_velto(d, T, m):
    return dict(layout=chain.pacmap(m["embed"], d["embedding"], d["wide"], d["wide_distances"], T))


def pacmap_peer(d, T, m):
    import pacmap
    return dict(layout=pacmap.PaCMAP(n_components=2, n_neighbors=10, apply_pca=False, random_state=0)
                .fit_transform(d["embedding"], init="pca"))


def markers_velto(d, T, m):
    flags, _ = chain.markers(m["tessaly"], d["X"], d["kept"], d["labels"], T)
    return dict(found=flags.any(axis=0))


def markers_peer(d, T, m):
    import anndata
    import scanpy as sc
    X = d["X"]
    adata = anndata.AnnData(X.astype(np.float32))
    sc.pp.normalize_total(adata, target_sum=1e4)
    sc.pp.log1p(adata)
    adata.obs["group"] = d["labels"].astype(str)
    sc.tl.rank_genes_groups(adata, "group", method="t-test")
    found = np.zeros(X.shape[1], bool)
    names = {g: i for i, g in enumerate(adata.var_names)}
    for group in adata.obs["group"].unique():
        frame = sc.get.rank_genes_groups_df(adata, group)
        chosen = frame[(frame.pvals_adj < 0.05) & (frame.logfoldchanges > 1)].names[:20]
        found[[names[g] for g in chosen]] = True
    return dict(found=found)


def doublets_velto(d, T, m):
    return dict(scores=chain.doublet_scores(m["doublets"], d["X"], d["kept"], T)[0])


def doublets_peer(d, T, m):
    import scrublet
    scrub = scrublet.Scrublet(d["X"], expected_doublet_rate=0.06, random_state=0)
    return dict(scores=scrub.scrub_doublets(verbose=False)[0])


# --- quality of one side's outputs ---------------------------------------------------------

def inertia(X, labels, centroids):
    return sum(float(((X[i:i + 65536].astype(np.float64) - centroids[labels[i:i + 65536]]) ** 2).sum())
               for i in range(0, len(X), 65536))


def mixing(d, Z):
    """The share of the sampled cells' exact neighbours from another batch."""
    s, b = d["sample"], d["batches"]
    return float(np.mean(b[exact_neighbours(Z, s)] != b[s][:, None]))


def trust(d, layout):
    from sklearn.manifold import trustworthiness
    s = d["sample"]
    return trustworthiness(d["embedding"][s], layout[s], n_neighbors=K)


QUALITY = {
    "read": lambda d, o: f"nnz {int(o['nnz'])}",
    "pca": lambda d, o: f"var {float(np.sum(o['PCs'].astype(np.float64) ** 2) / (len(o['PCs']) - 1)):.2f}",
    "kmeans": lambda d, o: f"inertia {inertia(d['embedding'], o['labels'], o['centroids']):.4g}",
    "neighbours": lambda d, o: f"recall {np.mean([len(np.intersect1d(a, b)) / K for a, b in zip(o['neighbors'][d['sample']], d['truth'])]):.3f}",
    "harmony": lambda d, o: f"mixing {mixing(d, o['Z']):.3f}",
    "communities": lambda d, o: f"ARI {recovery.adjusted_rand_index(d['types'], o['labels']):.3f} ({len(np.unique(o['labels']))})",
    "umap": lambda d, o: f"trust {trust(d, o['layout']):.3f}",
    "pacmap": lambda d, o: f"trust {trust(d, o['layout']):.3f}",
    "markers": lambda d, o: f"planted {d['marker'][o['found']].mean():.2f} of {int(o['found'].sum())}",
    "doublets": lambda d, o: f"AUROC {recovery.auroc(d['doublet'], o['scores']):.3f}",
}
STEPS = {name: (globals()[f"{name}_velto"], globals()[f"{name}_peer"]) for name in QUALITY}
PEERS = dict(read="h5py", pca="scanpy arpack", kmeans="sklearn KMeans", neighbours="pynndescent",
             harmony="harmonypy", communities="leidenalg", umap="umap-learn", pacmap="pacmap",
             markers="scanpy t-test", doublets="scrublet")
JIT_PEERS = {"neighbours", "umap", "pacmap", "markers", "pca"}
VELTO = dict(read="wembly", pca="ostrin", kmeans="bramtel", neighbours="bramtel+filvor", harmony="harmonize",
             communities="yarrok+carvish", umap="embed", pacmap="embed", markers="tessaly", doublets="doublets")



# --- inputs, the child process of one step, the table -----------------------------------------

NEEDS = dict(read=[], pca=["hvg"], kmeans=["embedding", "num_clusters"], neighbours=["embedding"],
             harmony=["PCs", "batches"], communities=["snn_knn", "knn", "graph"],
             umap=["embedding", "knn", "knn_distances"], pacmap=["embedding", "wide", "wide_distances"],
             markers=["X", "kept", "labels"], doublets=["X", "kept"])


class Inputs:
    """The step inputs saved as one .npy file each (a sparse matrix as four), loaded once."""

    def __init__(self, folder):
        self.folder, self.loaded = folder, {}

    def __getitem__(self, key):
        if key not in self.loaded:
            self.loaded[key] = np.load(os.path.join(self.folder, key + ".npy"))
        return self.loaded[key]

    def preload(self, keys, side, threads):
        """Loads what a step reads before it is timed; "X" is the counts as the side takes them."""
        for key in keys:
            if key == "X":
                self.loaded["X"] = counts_of(self, threads) if side == "velto" else kept_counts(self, threads)
            elif os.path.exists(os.path.join(self.folder, key + "_data.npy")):
                for part in ("data", "indices", "indptr", "shape"):
                    self[f"{key}_{part}"]
            else:
                self[key]

    def save(self, **arrays):
        for key, value in arrays.items():
            if sp.issparse(value):
                self.save(**{f"{key}_data": value.data, f"{key}_indices": value.indices,
                             f"{key}_indptr": value.indptr, f"{key}_shape": np.array(value.shape)})
            else:
                np.save(os.path.join(self.folder, key + ".npy"), np.asarray(value))


def prepare(args, folder, cells=None):
    """Runs velto's chain once to make each step's inputs, from the counts streamed into an
    .h5ad and read back (of `cells` cells in place of --cells: a small set for warm-ups)."""
    import front
    from synthetic import write_dataset
    start = time.perf_counter()
    m = load(["zelbo", "quenby", "ostrin", "harmonize", "bramtel", "filvor", "yarrok", "carvish"])
    T = max(int(t) for t in args.threads.split(","))
    path = os.path.join(folder, "counts.h5ad")
    ds = write_dataset(path, cells or args.cells, args.genes, doublet_fraction=0.06, seed=0, threads=T)
    peak.release()
    X = front.normalise_arrays(reading.read_counts(path, None, T)[0])
    nnz = X.nnz
    counts, _, _, passing = front.quality_control(m["zelbo"], X, ds.mt_genes, 0.15, T)
    kept = np.flatnonzero(passing)
    samples = ds.obs["sample"]
    groups = [kept[samples[kept] == s] for s in np.unique(samples)]
    top, _, _ = front.seurat_v3_hvg(m["quenby"], X, groups, TOP_GENES, T)
    hvg = chain.log_normalised(X, kept, np.sort(top), counts[kept].astype(np.float64), T)
    del X
    inputs = Inputs(folder)
    inputs.save(path=np.array(path), hvg=hvg, kept=kept)
    PCs, _ = chain.pca(m["ostrin"], hvg, COMPONENTS, T)
    del hvg
    batches = ds.obs["batch"][kept].astype(np.uint32)
    embedding = chain.harmony(m["harmonize"], m["bramtel"], PCs, batches, T)
    index = chain.ClusterIndex(m["bramtel"], embedding, T)
    wide, wide_distances = chain.neighbours(m["filvor"], index, 30, T)
    knn, knn_distances = np.ascontiguousarray(wide[:, :K]), np.ascontiguousarray(wide_distances[:, :K])
    snn_knn = np.ascontiguousarray(wide[:, :SNN_K])
    graph = chain.snn_graph(m["yarrok"], snn_knn, MIN_SHARED, T)
    labels, _ = chain.communities(m["carvish"], graph, snn_knn, [1.0], chain.smallest_community(len(knn)), T)
    sample = np.random.default_rng(1).choice(len(kept), min(SAMPLE, len(kept)), replace=False)
    inputs.save(PCs=PCs, batches=batches, embedding=embedding, wide=wide, wide_distances=wide_distances, knn=knn,
                knn_distances=knn_distances, snn_knn=snn_knn, graph=sp.csr_matrix(graph, shape=(len(knn), len(knn))),
                labels=labels[0], num_clusters=np.array(index.num_clusters), sample=sample,
                truth=exact_neighbours(embedding, sample), types=ds.obs["cell_type"][kept],
                doublet=ds.obs["doublet"][kept], marker=ds.var["marker"])
    if cells is None:
        print(f"# {args.cells} x {args.genes} generated ({nnz:.2e} stored), {len(kept)} cells pass QC, "
              f"{len(top)} genes, {COMPONENTS} PCs; inputs made in {time.perf_counter() - start:.0f} s", flush=True)
    return Inputs(folder)


def child(step, side, threads, folder, warm=None):
    d = Inputs(folder)
    m = load(list(dict.fromkeys(["zelbo", "ostrin", "harmonize", "bramtel", "filvor", "yarrok", "carvish", "embed",
                                 "tessaly", "doublets", "wembly"]))) if side == "velto" else {}
    function = STEPS[step][0 if side == "velto" else 1]
    if warm:  # imports and compiles, untimed
        small = Inputs(warm)
        small.preload(NEEDS[step], side, threads)
        function(small, threads, m)
        del small
    d.preload(NEEDS[step], side, threads)
    peak.release()
    peak.reset()  # the high-water mark from here on: the step with its inputs
    start = time.perf_counter()
    out = function(d, threads, m)
    seconds = time.perf_counter() - start
    high = peak.megabytes()
    np.savez(os.path.join(folder, f"out-{step}-{side}-{threads}.npz"), **out)
    print(json.dumps(dict(seconds=seconds, peak_mb=high)))


def run_side(step, side, threads, folder, limit=None, memory=None, warm=None):
    """(figures or None, quality or why it did not run); `limit` seconds, `memory` bytes of
    data (beyond it an allocation fails: a peer does not push the machine out of memory);
    `warm`, a folder of small inputs the step first runs on untimed."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads))

    def cap():
        if memory:
            resource.setrlimit(resource.RLIMIT_DATA, (memory, memory))

    try:
        done = subprocess.run([sys.executable, __file__, "--child", step, side, str(threads), folder,
                               *([warm] if warm else [])], env=env,
                              capture_output=True, text=True, timeout=limit, preexec_fn=cap)
    except subprocess.TimeoutExpired:
        return None, f"{side} not run: over {limit / 60:.0f} min"
    if done.returncode:
        return None, f"{side} failed: {done.stderr.strip().splitlines()[-1] if done.stderr.strip() else done.returncode}"
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    with np.load(os.path.join(folder, f"out-{step}-{side}-{threads}.npz")) as out:
        return figures, QUALITY[step](Inputs(folder), dict(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=20_000)
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--only", default="", help="comma-separated steps (default: all)")
    parser.add_argument("--peer-minutes", type=float, default=30.0, help="a peer's time limit per run")
    parser.add_argument("--peer-gb", type=float, default=18.0, help="a peer's memory limit (data, GB)")
    parser.add_argument("--no-peers", action="store_true", help="velto's side only")
    parser.add_argument("--reference", help="the --save file of a smaller run: peers it predicts past the limit "
                                            "are not started")
    parser.add_argument("--save", help="where the figures go as JSON")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        step, side, threads, folder, *warm = args.child
        return child(step, side, int(threads), folder, *warm)
    steps = [s for s in STEPS if not args.only or s in args.only.split(",")]
    thread_counts = [int(t) for t in args.threads.split(",")]
    limit, memory = args.peer_minutes * 60, int(args.peer_gb * 2**30)
    reference = {}
    if args.reference:
        with open(args.reference) as f:
            reference = json.load(f)
    results = dict(cells=args.cells, genes=args.genes, load=os.getloadavg(), rows={})
    scale = args.cells / reference.get("cells", args.cells)

    def predicted(step, threads):
        """The peer's time in the reference run, when that time scaled by the cells passes the limit."""
        known = reference.get("rows", {}).get(step, {}).get(str(threads), {}).get("peer")
        return known["seconds"] if known and known["seconds"] * scale > limit else None

    with tempfile.TemporaryDirectory() as folder:
        prepare(args, folder)
        # The numba-compiled peers compile on their first call in a process, whatever its size:
        # each such peer's process first runs the step untimed on the inputs of a few cells.
        warm = os.path.join(folder, "warm")
        if set(steps) & JIT_PEERS and not args.no_peers:
            os.mkdir(warm)
            prepare(args, warm, cells=min(args.cells, 5000))
        header = "".join(f" {f'velto {t}':>9} {f'peer {t}':>9}" for t in thread_counts)
        print(f"# load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
        print(f"{'step (velto vs peer), s':<36}{header} {'ratio':>7} {'velto MB':>9} {'peer MB':>9}  "
              f"quality velto / peer (at {thread_counts[-1]} threads)", flush=True)
        seconds = lambda f: f"{f['seconds']:9.3f}" if f else f"{'-':>9}"  # noqa: E731
        megabytes = lambda f: f"{f['peak_mb']:9.0f}" if f else f"{'-':>9}"  # noqa: E731
        for step in steps:
            row, cells, notes = {}, "", []
            for threads in thread_counts:
                ours, ours_quality = run_side(step, "velto", threads, folder)
                peer, peer_quality = None, "peer not run"
                if args.no_peers:
                    pass
                elif predicted(step, threads):
                    peer_quality = (f"peer not run: {predicted(step, threads):.0f} s at {reference['cells']} cells, "
                                    f"past {args.peer_minutes:.0f} min scaled")
                else:
                    peer, peer_quality = run_side(step, "peer", threads, folder, limit, memory,
                                                  warm if step in JIT_PEERS else None)
                row[str(threads)] = dict(velto=ours, peer=peer, quality=[ours_quality, peer_quality])
                cells += f" {seconds(ours)} {seconds(peer)}"
                if not peer and peer_quality != "peer not run" and threads != thread_counts[-1]:
                    notes.append(f"{threads} threads: {peer_quality}")
            results["rows"][step] = row
            ours, peer = row[str(thread_counts[-1])]["velto"], row[str(thread_counts[-1])]["peer"]
            ratio = f"{peer['seconds'] / ours['seconds']:6.1f}x" if ours and peer else f"{'-':>7}"
            quality = row[str(thread_counts[-1])]["quality"]
            print(f"{VELTO[step] + ' vs ' + PEERS[step]:<36}{cells} {ratio} {megabytes(ours)} {megabytes(peer)}  "
                  f"{quality[0]} / {quality[1]}" + "".join(f"\n    ({note})" for note in notes), flush=True)
    if args.save:
        with open(args.save, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
