"""A whole single-cell analysis with velto's compiled core.

    python examples/demo.py                      # a generated dataset (20k cells x 20k genes)
    python examples/demo.py data.h5ad            # an AnnData file: counts in X, layers/counts or raw/X
    python examples/demo.py filtered.h5          # a 10x Genomics feature-barcode matrix
    python examples/demo.py data.h5ad --sample-key donor --threads 4 --figure layouts.png

Steps, one line each with its time, the module that does it and the process's peak resident
memory during the step: read (wembly), the check of the counts' structure and form (tarvel),
which makes them canonical in place where they are not, quality control, the
mitochondrial filter and MALAT1 presence (zelbo), pseudobulk sums (tessaly) and their TMM
library sizes (dorvane), highly variable genes (quenby), principal components (ostrin), Harmony
over the batches and label transfer (harmonize), k-means (bramtel), neighbours through the
cluster index (filvor), the shared-nearest-neighbour graph (yarrok), communities at several
resolutions (carvish), marker genes (tessaly), doublets (doublets) and PaCMAP and UMAP layouts
(embed). The generated dataset is written block by block into an .h5ad in a temporary folder
and read back like a user's file. On it the summary says how well the chain recovered what was
planted: cell types, the batch effect, marker genes and doublets. The layouts are drawn into a
PNG.

The counts are held once: the chain reads the passing cells and the highly variable genes out
of them without a copy of the matrix, and lets the matrix go before the layouts.

A file the demo cannot use, and an argument it cannot take, stop it with one line on standard
error and status 2: a user's file is read and checked with the output held back, so that
nothing reaches standard output before the counts can serve.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import canonical  # noqa: E402
import chain  # noqa: E402
import front  # noqa: E402
import peak  # noqa: E402
import recovery  # noqa: E402
from validity import Unusable  # noqa: E402
from velto_level import load, package  # noqa: E402

MODULES = ("wembly", "tarvel", "zelbo", "dorvane", "quenby", "ostrin", "harmonize", "bramtel", "filvor", "yarrok",
           "carvish", "embed", "tessaly", "doublets")
MIN_CELLS = 7  # the fewest cells the chain runs on: PaCMAP takes 6 candidates per cell
LAYOUT_NEIGHBOURS, SNN_NEIGHBOURS = 15, 20
RESOLUTIONS = (0.25, 0.5, 1.0, 2.0)


class Steps:
    """Runs the steps, prints a timed line for each, and a line for each one it skips."""

    def __init__(self, modules):
        self.modules = modules
        self.rows, self.peak = [], 0.0

    def has(self, what, *names):
        missing = [n for n in names if n not in self.modules]
        if missing:
            print(f"  {what}: skipped ({', '.join(missing)} not available)")
        return not missing

    def run(self, name, function, *args, **keywords):
        peak.release()
        peak.reset()
        start = time.perf_counter()
        result = function(*args, **keywords)
        seconds = time.perf_counter() - start
        self.rows.append((name, seconds))
        self.peak = max(self.peak, peak.megabytes())
        print(f"  {name:<66} {seconds:8.3f} s {peak.megabytes() / 1024:6.1f} GB", flush=True)
        return result


def whole(low, high=None):
    """An argparse type: a whole number in [low, high]."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError(f"{value} is not " + (f"between {low} and {high}" if high is not None
                                                                   else f"at least {low}"))
        return value
    return parse


def fraction(text):
    """An argparse type: a number in [0, 1]."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"{value:g} is not between 0 and 1")
    return value


MAX_THREADS = 1024


def parse(argv):
    parser = argparse.ArgumentParser(description="velto demo: the whole analysis chain")
    parser.add_argument("path", nargs="?", help=".h5ad or 10x .h5 file (default: a generated dataset)")
    parser.add_argument("--cells", type=whole(MIN_CELLS), default=20_000, help="cells of the generated dataset")
    parser.add_argument("--genes", type=whole(100), default=20_000, help="genes of the generated dataset")
    parser.add_argument("--sample-key", help="obs column naming each cell's sample (h5ad)")
    parser.add_argument("--max-mito-fraction", type=fraction, default=0.15)
    parser.add_argument("--top-genes", type=whole(1), default=2000)
    parser.add_argument("--components", type=whole(1), default=50)
    parser.add_argument("--neighbors", type=whole(1), help=f"neighbours of the layouts and label transfer "
                                                           f"(default {LAYOUT_NEIGHBOURS})")
    parser.add_argument("--snn-neighbors", type=whole(1),
                        help=f"neighbours of the shared-neighbour graph (default {SNN_NEIGHBOURS})")
    parser.add_argument("--min-shared", type=whole(1), default=3,
                        help="shared neighbours that keep an edge (3 of 21: Jaccard >= 1/15)")
    parser.add_argument("--threads", type=whole(1, MAX_THREADS), default=min(os.cpu_count() or 1, MAX_THREADS))
    parser.add_argument("--figure", default="velto-demo-layouts.png", help="where the PNG of the layouts goes")
    args = parser.parse_args(argv)
    snn = args.snn_neighbors or SNN_NEIGHBOURS
    if args.min_shared > snn + 1:  # a neighbourhood holds its cell and its neighbours
        parser.error(f"argument --min-shared: {args.min_shared} is more than the {snn + 1} cells a neighbourhood "
                     f"of --snn-neighbors {snn} holds")
    return args


def load_data(args, steps, T, source):
    """(X, genes, samples, planted or None), X checked and canonical; planted holds the
    generator's truth."""
    if args.path:
        where = f", the counts in {source}" if source else ""
        stored = steps.run(f"read {os.path.basename(args.path)}{where} ({reader(steps)})", front_read, args.path,
                           args.sample_key, T, source)
        X, genes, samples = checked(steps, stored, T)
        return X, genes, samples, None
    from synthetic import write_dataset
    with tempfile.TemporaryDirectory(prefix="velto-demo-") as folder:
        path = os.path.join(folder, "generated.h5ad")
        ds = steps.run(f"generate {args.cells} x {args.genes} counts with planted doublets into an .h5ad "
                       f"(NumPy, h5py)", write_dataset, path, args.cells, args.genes, doublet_fraction=0.06,
                       threads=T)
        print(f"  (written to a temporary folder: {os.path.getsize(path) / 2**20:.0f} MiB, CSR in gzip chunks)")
        stored = steps.run(f"read generated.h5ad ({reader(steps)})", front_read, path, None, T, "X")
        X, genes, _ = checked(steps, stored, T)
    planted = dict(ds.obs, marker=ds.var["marker"])
    return X, genes, np.array(ds.sample_names)[ds.obs["sample"]], planted


def checked(steps, stored, T):
    """The read counts as the modules may take them: checked, then mended in place where their
    form asks for it, with the dataset line and a line of what was mended; Unusable when the
    file cannot serve."""
    import reading
    say_why_h5py(stored)
    if stored.genomes:
        print(f"  genomes: {', '.join(f'{name} ({n:,} genes)' for name, n in stored.genomes)}")
    left = reading.left_out(stored)
    if left:
        print(f"  (features of other types left out: {', '.join(f'{n:,} {kind}' for kind, n in left.items())}; "
              f"{reading.KEPT_FEATURES} kept)")
    tarvel = steps.modules.get("tarvel")
    which = "tarvel" if tarvel else "NumPy, SciPy"
    counts, X, found = steps.run(f"structure and form of the counts, checked ({which})", check, tarvel, stored, T)
    stored_counts = X.nnz
    line = "" if found.mended else steps.run(f"counts made canonical in place ({which})", canonical.mend, tarvel, X,
                                             found, T)
    print(f"  dataset: {X.shape[0]} cells x {X.shape[1]} genes, {stored_counts} stored counts "
          f"({stored_counts / max(1, X.shape[0] * X.shape[1]):.1%}), data {X.data.dtype}, indices {X.indices.dtype}")
    if line:
        print(f"  {line}")
    if X.nnz == 0:
        raise Unusable(f"{stored.source} holds no counts above zero")
    if X.shape[0] < MIN_CELLS:
        raise Unusable(f"{stored.source} holds {X.shape[0]} cells; the chain needs at least {MIN_CELLS}")
    return X, counts.genes, counts.samples


def check(tarvel, stored, T):
    """(Counts, X with the kernels' index and data types, its canonical.Form)."""
    import reading
    counts = reading.to_counts(stored, T, tarvel)
    X = front.normalise_arrays(counts.matrix)
    return counts, X, canonical.form(tarvel, X, T)


def reader(steps):
    """The module that reads the file's datasets."""
    return "wembly" if "wembly" in steps.modules else "h5py"


def say_why_h5py(counts):
    """A line for each reason that sent datasets through h5py rather than wembly."""
    reasons = {}
    for name, why in counts.by_h5py:
        reasons.setdefault(why, []).append(name)
    for why, names in reasons.items():
        print(f"  ({', '.join(names)} read through h5py: {why})")


def front_read(path, sample_key, T, source):
    import reading
    return reading.read_stored(path, sample_key, T, source)


def counts_source(path):
    """Where the file keeps its counts (None for a 10x .h5, which holds nothing else); Unusable
    when it is no file the demo can read or holds no counts."""
    import h5py
    import reading
    if not os.path.exists(path):
        raise Unusable("no such file")
    if not os.path.isfile(path):
        raise Unusable("not a file")
    if not os.access(path, os.R_OK):
        raise Unusable("the file cannot be read (permission denied)")
    if not h5py.is_hdf5(path):
        raise Unusable("not an HDF5 file (neither an .h5ad nor a 10x .h5)")
    return None if path.endswith(".h5") else reading.counts_source(path)


def unusable_reason(error):
    """One line for a failure to read a file."""
    if isinstance(error, Unusable):
        return str(error)
    text = str(error).splitlines()[0] if str(error) else type(error).__name__
    if isinstance(error, zlib.error):
        return f"a compressed chunk does not decode ({text})"
    if "truncated" in text:
        return f"the file is cut short, as an interrupted copy leaves it ({text})"
    return f"the file cannot be read ({type(error).__name__}: {text})"


def run_front(args, steps, X, genes, samples, markers, summary, T):
    """QC, MALAT1, TMM and highly variable genes; (passing cells, their totals, HVG order)."""
    modules = steps.modules
    n_cells = X.shape[0]
    mt_genes = np.char.startswith(np.char.upper(genes.astype(str)), "MT-").astype(np.uint8)
    passing, totals = np.ones(n_cells, bool), None
    if steps.has("quality control", "zelbo"):
        counts, detected, fraction, passing = steps.run("quality-control metrics and mito filter (zelbo)",
                                                        front.quality_control, modules["zelbo"], X, mt_genes,
                                                        args.max_mito_fraction, T)
        totals = counts.astype(np.float64)
        if passing.sum() < MIN_CELLS:
            raise Unusable(f"{passing.sum()} of {n_cells} cells pass quality control (--max-mito-fraction "
                           f"{args.max_mito_fraction:g}); the chain needs at least {MIN_CELLS}")
        summary.append(f"cells passing the mitochondrial filter (fraction <= {args.max_mito_fraction:g}, "
                       f"{int(mt_genes.sum())} MT- genes): {passing.sum()} of {n_cells} ({passing.mean():.1%}); "
                       f"median counts {np.median(counts):.0f}, median genes {np.median(detected):.0f}, "
                       f"median mito fraction {np.nanmedian(fraction):.3f}")
        hits = np.flatnonzero(np.char.upper(genes.astype(str)) == "MALAT1")
        if hits.size:
            present, canonical, sorted_indices = steps.run("MALAT1 presence (zelbo)", front.malat1_presence,
                                                           modules["zelbo"], X, int(hits[0]), T)
            summary.append(f"MALAT1 present in {present.sum()} of {n_cells} cells ({present.mean():.1%}), "
                           f"in {present[passing].mean():.1%} of the passing cells; "
                           f"canonical format {canonical}, sorted indices {sorted_indices}")
        else:
            summary.append("MALAT1 is not among the genes")

    fit_to_cells(args, int(passing.sum()))
    if totals is None:
        totals = np.asarray(X.sum(axis=1)).ravel()
    kept = np.flatnonzero(passing)
    sample_names, sample_codes = np.unique(samples, return_inverse=True)
    if sample_names.size >= 2 and steps.has("TMM library sizes", "dorvane", "tessaly"):
        kept_codes = sample_codes[kept]
        bulk = steps.run("pseudobulk sums of the passing cells per sample (tessaly)", front.pseudobulk,
                         modules["tessaly"], X, kept, kept_codes, sample_names.size, T)
        library, effective, reference = steps.run("TMM effective library sizes (dorvane)", front.tmm_library_sizes,
                                                  modules["dorvane"], bulk, T)
        lines = [f"TMM effective library sizes (reference {sample_names[reference]}):"]
        for s, name in enumerate(sample_names):
            lines.append(f"    {name:<12} cells {np.sum(kept_codes == s):>7}  library {float(library[s]):>14.0f}  "
                         f"effective {effective[s]:>14.0f}  factor {effective[s] / float(library[s]):.4f}")
        summary.append("\n".join(lines))
    elif sample_names.size < 2:
        summary.append("TMM needs at least two samples; the data has one")

    top = None
    if steps.has("highly variable genes", "quenby"):
        groups = [kept[sample_codes[kept] == s] for s in range(sample_names.size)]
        groups = [g for g in groups if g.size > 1]
        top, _, _ = steps.run(f"highly variable genes, seurat_v3 over {len(groups)} batches (quenby)",
                              front.seurat_v3_hvg, modules["quenby"], X, groups, args.top_genes, T)
        shown = ", ".join(f"{genes[g]}" for g in top[:20])
        summary.append(f"top {min(20, top.size)} of {top.size} highly variable genes (seurat_v3): {shown}")
        if markers is not None:
            summary.append(f"cell-type marker genes of the generator among the {top.size} highly variable genes: "
                           f"{markers[top].mean():.1%} (markers are {markers.mean():.1%} of all genes)")
    return kept, totals[kept], top, sample_codes[kept]


def run_embedding(args, steps, X, kept, totals, top, batches, truth, summary, result, T):
    """PCs, Harmony, label transfer, the neighbour graph and communities of the `kept` cells
    of X; fills `result`."""
    m = steps.modules
    if top is None or not steps.has("principal components and all that needs them", "ostrin"):
        return
    Xn = steps.run(f"log-normalised counts of the passing cells' {top.size} highly variable genes (NumPy)",
                   chain.log_normalised, X, kept, np.sort(top), totals, T)
    components = min(args.components, Xn.shape[0] - 1, Xn.shape[1] - 1)
    if components < args.components:
        print(f"  (--components {components}: {Xn.shape[0]} cells of {Xn.shape[1]} genes have no more, "
              f"in place of {args.components})")
    PCs, converged = steps.run(f"principal components, {components} of the standardised genes (ostrin)",
                               chain.pca, m["ostrin"], Xn, components, T)
    del Xn  # the chain needs only the components from here on
    if not converged:
        summary.append("the principal components did not converge to the tolerance")
    embedding, k = PCs, args.neighbors
    num_batches = np.unique(batches).size
    if num_batches >= 2 and steps.has("batch mixing before Harmony", "bramtel", "filvor"):
        index = steps.run("k-means index of the uncorrected components (bramtel)", chain.ClusterIndex,
                          m["bramtel"], PCs, T)
        before, _ = steps.run(f"{k} neighbours of the uncorrected components (filvor)", chain.neighbours,
                              m["filvor"], index, k, T)
        result["mixing before"] = recovery.cross_batch_share(before, batches)
        if steps.has("Harmony", "harmonize"):
            embedding = steps.run(f"Harmony over {num_batches} batches (harmonize, bramtel start)", chain.harmony,
                                  m["harmonize"], m["bramtel"], PCs, batches, T)
    if not steps.has("the neighbour graph and all that needs it", "bramtel", "filvor"):
        return
    if truth is not None and steps.has("label transfer", "harmonize"):
        reference = np.random.default_rng(0).random(len(embedding)) < 0.5
        ref_index = steps.run("k-means index of the reference half (bramtel)", chain.ClusterIndex, m["bramtel"],
                              embedding[reference], T)
        k_reference = min(k, int(reference.sum()))
        near = steps.run(f"{k_reference} reference neighbours of the query half (filvor)", chain.cross_neighbours,
                         m["filvor"], ref_index, embedding[~reference], k_reference, T)
        types = truth["cell_type"]
        labels, _ = steps.run("label transfer by majority vote (harmonize)", chain.label_transfer, m["harmonize"],
                              near, types[reference], int(types.max()) + 1, T)
        result["label accuracy"] = recovery.accuracy(types[~reference], labels)
    index = steps.run("k-means index of the corrected components (bramtel)", chain.ClusterIndex, m["bramtel"],
                      embedding, T)
    # PaCMAP takes 10 neighbours from 30 candidates; a file of few cells has fewer.
    wide = min(max(k, args.snn_neighbors, 30), len(embedding) - 1)
    neighbors, distances = steps.run(f"{wide} neighbours through the cluster index (filvor)", chain.neighbours,
                                     m["filvor"], index, wide, T)
    knn = np.ascontiguousarray(neighbors[:, :k])
    if num_batches >= 2:
        result["mixing after"] = recovery.cross_batch_share(knn, batches)
    result.update(embedding=embedding, neighbors=neighbors, distances=distances)
    if steps.has("communities", "yarrok", "carvish"):
        snn_k = min(args.snn_neighbors, wide)
        graph = steps.run(f"shared-nearest-neighbour graph, {snn_k} neighbours, >= {args.min_shared} shared "
                          f"(yarrok)", chain.snn_graph, m["yarrok"], np.ascontiguousarray(neighbors[:, :snn_k]),
                          args.min_shared, T)
        labels, counts = steps.run(f"communities at resolutions {', '.join(map(str, RESOLUTIONS))} (carvish)",
                                   communities, args, m["carvish"], graph, np.ascontiguousarray(neighbors[:, :snn_k]),
                                   chain.smallest_community(len(kept)), T)
        result.update(communities=labels, num_communities=counts, graph_edges=len(graph[0]))


def communities(args, carvish, graph, neighbors, floor, T):
    """The communities at RESOLUTIONS. Where a cell and all its neighbours fall in communities
    below the floor, which the few cells of a small file make likely at high resolutions, the
    floor is halved until every cell has a community; where a resolution leaves every cell by
    itself (on the dense graph of a few cells), each cell is its own community there. Each
    choice with a line. A graph that joins no two cells, or leaves every cell by itself at
    every resolution, stops the demo with a line naming the arguments that made it."""
    why = f"the shared-neighbour graph of --snn-neighbors {args.snn_neighbors} and --min-shared {args.min_shared}"
    if len(graph[0]) == 0:
        raise Unusable(f"{why} joins no two cells")
    with contextlib.suppress(ValueError):  # the one call for all resolutions, where it serves
        return chain.communities(carvish, graph, neighbors, RESOLUTIONS, floor, T)
    cells, default = len(neighbors), floor
    labels, counts = np.empty((len(RESOLUTIONS), cells), np.uint32), np.empty(len(RESOLUTIONS), np.uint32)
    alone = []
    for i, resolution in enumerate(RESOLUTIONS):
        while True:
            try:
                found, count = chain.communities(carvish, graph, neighbors, [resolution], floor, T)
                labels[i], counts[i] = found[0], count[0]
                break
            except ValueError as error:
                if "by itself" in str(error):
                    labels[i], counts[i] = np.arange(cells), cells
                    alone.append(resolution)
                    break
                if floor == 1 or "min_cluster_size" not in str(error):
                    raise
                floor //= 2
    if len(alone) == len(RESOLUTIONS):
        raise Unusable(f"communities: every cell ended up in a cluster by itself at every resolution; {why} "
                       f"joins too few cells")
    if alone:
        print(f"  (resolution {', '.join(map(str, alone))}: every cell is a community by itself)")
    if floor < default:
        print(f"  (communities of at least {floor} cell{'s' * (floor > 1)}, in place of {default}: so few cells "
              f"leave some without a larger one)")
    return labels, counts


def run_counts(args, steps, X, kept, result, T):
    """Marker genes and doublets: the last steps that read the counts."""
    m = steps.modules
    if "communities" in result and steps.has("marker genes", "tessaly"):
        labels = result["communities"][list(RESOLUTIONS).index(1.0)]
        result["markers"], _ = steps.run(f"marker genes of {labels.max() + 1} communities (tessaly)", chain.markers,
                                         m["tessaly"], X, kept, labels, T)
    if steps.has("doublets", "doublets"):
        result["doublet scores"], result["doublet calls"] = steps.run(
            "doublet scores and calls (doublets)", chain.doublet_scores, m["doublets"], X, kept, T)


def run_layouts(args, steps, result, T):
    m = steps.modules
    if "neighbors" in result and steps.has("layouts", "embed"):
        n, d = result["neighbors"], result["distances"]
        result["PaCMAP"] = steps.run("PaCMAP layout (embed)", chain.pacmap, m["embed"], result["embedding"], n, d, T)
        result["UMAP"] = steps.run("UMAP layout, 200 epochs (embed)", chain.umap, m["embed"], result["embedding"],
                                   np.ascontiguousarray(n[:, :args.neighbors]),
                                   np.ascontiguousarray(d[:, :args.neighbors]), T)


def report(args, result, truth, genes, summary):
    """The summary lines of what the chain found and, on generated data, how well."""
    if "communities" in result:
        for r, labels, count in zip(RESOLUTIONS, result["communities"], result["num_communities"]):
            line = f"resolution {r:g}: {count} communities"
            if truth is not None:
                line += f", adjusted Rand index against the planted types {recovery.adjusted_rand_index(truth['cell_type'], labels):.3f}"
            summary.append(line)
        edges = result["graph_edges"]
        summary.append(f"shared-nearest-neighbour graph ({args.snn_neighbors} neighbours, at least "
                       f"{args.min_shared} shared): {edges} edges, {edges / len(result['embedding']):.0f} per cell")
    if "mixing before" in result:
        summary.append(f"neighbours from another batch: {result['mixing before']:.1%} before Harmony, "
                       f"{result.get('mixing after', float('nan')):.1%} after")
    if "label accuracy" in result:
        summary.append(f"label transfer from a reference half to the other half: accuracy "
                       f"{result['label accuracy']:.3f} against the planted types")
    if "markers" in result:
        found = result["markers"].any(axis=0)
        line = f"marker genes on the communities' Pareto fronts: {found.sum()} distinct"
        if truth is not None and found.any():
            line += f", of which planted markers {truth['marker'][found].mean():.1%}"
        top = [", ".join(genes[np.flatnonzero(row)[:4]]) for row in result["markers"][:3]]
        summary.append(line + "; first communities: " + " | ".join(top))
    if "doublet scores" in result:
        calls = result["doublet calls"]
        line = f"doublets called: {calls.sum()} ({calls.mean():.1%})"
        if truth is not None:
            line += (f", of which planted {truth['doublet'][calls].mean():.1%}; AUROC of the scores against the planted doublets "
                     f"{recovery.auroc(truth['doublet'], result['doublet scores']):.3f}")
        summary.append(line)
    if "UMAP" in result:
        colour = result["communities"][list(RESOLUTIONS).index(1.0)] if "communities" in result else None
        path = recovery.draw_layouts(args.figure, {"UMAP": result["UMAP"], "PaCMAP": result["PaCMAP"]},
                                     colour if colour is not None else np.zeros(len(result["UMAP"])),
                                     "velto: communities at resolution 1")
        summary.append(f"layouts drawn into {os.path.abspath(path)}")


def stop(path, reason):
    """Ends the demo with one line on standard error and status 2."""
    sys.stdout.flush()
    print(f"{os.path.basename(path) if path else 'demo'}: {reason}", file=sys.stderr)
    raise SystemExit(2)


def prepared(args, T):
    """(steps, X, genes, samples, planted): the counts checked and canonical. A user's file is
    read with the lines held back, so that a file the demo cannot use stops with one line on
    standard error and nothing on standard output."""
    held = io.StringIO() if args.path else None
    try:
        with contextlib.redirect_stdout(held) if held is not None else contextlib.nullcontext():
            source = counts_source(args.path) if args.path else None
            print(f"velto demo — {package()}, {T} threads")
            steps = Steps(load(MODULES))
            X, genes, samples, planted = load_data(args, steps, T, source)
    except (Unusable, OSError, KeyError, ValueError, zlib.error) as error:
        if not args.path and not isinstance(error, Unusable):
            raise
        stop(args.path, unusable_reason(error))
    if held is not None:
        sys.stdout.write(held.getvalue())
        sys.stdout.flush()
    return steps, X, genes, samples, planted


def main(argv=None):
    args = parse(argv)
    T = args.threads
    steps, X, genes, samples, planted = prepared(args, T)
    if samples is None:
        samples = np.full(X.shape[0], "all")
    summary, result = [], {}
    markers = planted["marker"] if planted else None
    try:
        kept, totals, top, batches = run_front(args, steps, X, genes, samples, markers, summary, T)
        if planted is not None:  # the generator's batches; cells of one sample share one
            batches = planted["batch"][kept]
        truth = None if planted is None else {**{k: v[kept] for k, v in planted.items() if k != "marker"},
                                              "marker": planted["marker"]}
        run_embedding(args, steps, X, kept, totals, top, batches, truth, summary, result, T)
    except Unusable as fault:
        stop(args.path, fault)
    run_counts(args, steps, X, kept, result, T)
    del X  # the layouts need only the components and the neighbours
    run_layouts(args, steps, result, T)
    report(args, result, truth, genes, summary)
    total = sum(seconds for _, seconds in steps.rows)
    print(f"  {'total (time; peak resident memory of the steps)':<66} {total:8.3f} s {steps.peak / 1024:6.1f} GB\n")
    print("Summary")
    for line in summary:
        print("  " + line)
    return result, truth


def fit_to_cells(args, cells):
    """The neighbour counts for the `cells` that pass quality control: a count given above
    what they allow stops with a line naming it; a default one is lowered, with a line."""
    for name, default in (("neighbors", LAYOUT_NEIGHBOURS), ("snn_neighbors", SNN_NEIGHBOURS)):
        given = getattr(args, name)
        if given is not None and given >= cells:
            raise Unusable(f"--{name.replace('_', '-')} {given}: {cells} cells pass quality control, so a cell "
                           f"has at most {cells - 1} neighbours")
        value = min(default, cells - 1) if given is None else given
        if value < default and given is None:
            print(f"  (--{name.replace('_', '-')} {value} for the {cells} cells that pass quality control, "
                  f"in place of {default})")
        setattr(args, name, value)
    if args.min_shared > args.snn_neighbors + 1:
        raise Unusable(f"--min-shared {args.min_shared}: a neighbourhood of --snn-neighbors {args.snn_neighbors} "
                       f"holds {args.snn_neighbors + 1} cells")


if __name__ == "__main__":
    main()
