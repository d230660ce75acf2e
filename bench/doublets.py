"""Doublet detection: velto's doublets against what a user would otherwise write or run.

Generated counts (default 2*10^5 cells x 2*10^4 genes) with planted heterotypic doublets (a
share of the cells replaced by the sum of two cells of different types), 500 chosen genes.
Each step is timed against its NumPy/SciPy form: gene choice vs np.argpartition, pair counts vs
B^T B (sparse and dense BLAS), tail statistics vs binom.logsf / log_ndtr, scores vs the row
sums of (B S) o B (sparse and dense), simulated doublets vs summing random pairs of rows, calls
vs np.argpartition; and the whole chain against scrublet on 5*10^4 cells, with the AUROC of
both for the planted doublets. Each row: case, size, threads, velto s, peer s, speed-up, and a
quality figure.

    .venv/bin/python bench/doublets.py [--cells N] [--genes G] [--chain-cells M] [--threads 1,8]
"""

from __future__ import annotations

import importlib
import os
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp
from scipy.special import log_ndtr
from scipy.stats import binom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from synthetic import make_dataset  # noqa: E402

import rows  # noqa: E402
from harness import best_of, level  # noqa: E402

try:
    from sklearn.metrics import roc_auc_score
except Exception:
    roc_auc_score = None
try:
    import scrublet
except Exception:  # a benchmark peer only
    scrublet = None

NUM_GENES = 500
SEED = 0


def restrict(X, quenbys):
    """The matrix over the chosen genes (column k = gene quenbys[k]), values kept."""
    position = np.full(X.shape[1], -1, np.int64)
    position[quenbys] = np.arange(len(quenbys))
    where = position[X.indices]
    keep = where >= 0
    indptr = np.concatenate([[0], np.cumsum(keep)])[X.indptr].astype(X.indptr.dtype)
    return X.data[keep], where[keep].astype(X.indices.dtype), indptr


class Chain:
    """The velto chain, step by step."""

    def __init__(self, d, X):
        self.d, self.X = d, X
        self.n = X.shape[0]

    def choose(self):
        counts = np.bincount(self.X.indices, minlength=self.X.shape[1]).astype(np.uint32)
        dc, ps = np.empty(NUM_GENES, np.uint32), np.empty(NUM_GENES, np.float32)
        quenbys, distances = np.empty(NUM_GENES, np.uint32), np.empty(NUM_GENES, np.float32)
        kept = self.d.get_quenbys(counts, dc, ps, quenbys, distances, self.n, len(counts), NUM_GENES)
        return quenbys[:kept].copy(), dc[:kept].copy(), ps[:kept].copy(), counts

    def run(self, threads, fraction=-1.0):
        quenbys, dc, ps, _ = self.choose()
        data, indices, indptr = restrict(self.X, quenbys)
        k = len(quenbys)
        obs, S = np.empty((k, k), np.uint32), np.zeros((k, k), np.float32)
        self.d.compute_obs(dc, indices, indptr, obs, threads)
        self.d.compute_S(obs, ps, self.n, S, threads)
        scores = np.empty(self.n, np.float32)
        self.d.compute_cxds(indices, indptr, S, scores, threads)
        capacity = self.d.get_simulated_doublets_max_nnz(indptr, self.n, SEED)
        sim_indices, sim_indptr = np.empty(capacity, indices.dtype), np.empty(self.n + 1, indices.dtype)
        self.d.simulate_doublets(data, indices, indptr, sim_indices, sim_indptr, self.n, SEED)
        sim_scores = np.empty(self.n, np.float32)
        self.d.compute_cxds(sim_indices, sim_indptr, S, sim_scores, threads)
        singlets = np.empty(self.n, np.uint8)
        self.d.call_doublets(scores, float(np.median(sim_scores)), None, np.empty(self.n, np.uint32), singlets,
                             np.zeros(0, np.float32), fraction, threads)
        return scores, singlets


class Setup:
    def __init__(self, args):
        start = time.perf_counter()
        ds = make_dataset(num_cells=args.cells, num_genes=args.genes, mean_library_size=args.library_size,
                          num_cell_types=12, doublet_fraction=args.doublet_rate, seed=0)
        self.X, self.planted = ds.X, ds.obs["doublet"]
        self.X.sort_indices()
        self.n, self.genes = self.X.shape
        self.repeats = args.repeats
        self.chain_cells = args.chain_cells
        self.d = importlib.import_module(f"{level().__name__}.doublets")
        self.chain = Chain(self.d, self.X)
        self.quenbys, self.dc, self.ps, self.counts = self.chain.choose()
        self.data, self.indices, self.indptr = restrict(self.X, self.quenbys)
        k = len(self.quenbys)
        self.B = sp.csr_matrix((np.ones(len(self.indices), np.float32), self.indices, self.indptr), shape=(self.n, k))
        self.size = f"{self.n}x{self.genes} nnz={self.X.nnz:.2e}"
        print(f"# data: {self.size}, {self.planted.sum()} planted doublets, {k} genes chosen; generated in "
              f"{time.perf_counter() - start:.1f} s; level {level().__name__}")

    def time(self, function):
        return best_of(self.repeats, function)


def cases(s):
    out = rows.Cases()
    case = out.case

    k = len(s.quenbys)
    upper = np.triu(np.ones((k, k), bool), 1)
    obs, S = np.empty((k, k), np.uint32), np.zeros((k, k), np.float32)
    s.d.compute_obs(s.dc, s.indices, s.indptr, obs, 1)
    s.d.compute_S(obs, s.ps, s.n, S, 1)

    @case("get_quenbys vs np.argpartition")
    def gene_choice(threads):
        heap = [np.empty(NUM_GENES, t) for t in (np.uint32, np.float32, np.uint32, np.float32)]
        ours = s.time(lambda: s.d.get_quenbys(s.counts, *heap, s.n, len(s.counts), NUM_GENES))

        def peer():
            distance = np.abs(s.counts.astype(np.float32) / np.float32(s.n) - np.float32(0.5))
            distance[(s.counts == 0) | (s.counts == s.n)] = np.inf
            return np.sort(np.argpartition(distance, NUM_GENES)[:NUM_GENES])

        same = len(np.intersect1d(peer(), s.quenbys))
        return ours, s.time(peer), f"same genes={same}/{NUM_GENES}"

    def pairs_sparse():
        both = (s.B.T @ s.B).toarray()
        return s.dc[:, None].astype(np.int64) + s.dc[None, :] - 2 * both.astype(np.int64)

    expected_obs = pairs_sparse()

    @case("compute_obs vs B^T B (SciPy sparse)")
    def obs_sparse(threads):
        o = np.empty((k, k), np.uint32)
        ours = s.time(lambda: s.d.compute_obs(s.dc, s.indices, s.indptr, o, threads))
        return ours, s.time(pairs_sparse), f"equal={np.array_equal(o[upper], expected_obs[upper])}"

    @case("compute_obs vs B^T B (dense sgemm)")
    def obs_dense(threads):
        o = np.empty((k, k), np.uint32)
        dense = s.B.toarray()
        ours = s.time(lambda: s.d.compute_obs(s.dc, s.indices, s.indptr, o, threads))
        peer = s.time(lambda: dense.T @ dense)
        return ours, peer, f"dense B {dense.nbytes / 1e9:.1f} GB"

    def tails():
        i, j = np.nonzero(upper)
        o = obs[i, j].astype(np.float64)
        pi, pj = s.ps[i].astype(np.float64), s.ps[j].astype(np.float64)
        p = (1 - pj) * pi + (1 - pi) * pj
        n = s.n
        normal = (n * p > 10) & ((1 - p) * n > 10)
        value = np.where(normal, log_ndtr(-((o - 0.5) - n * p) / np.sqrt(n * p * (1 - p))), 0.0)
        exact = ~normal & (o > 0)
        value[exact] = binom.logsf(o[exact] - 1, n, p[exact])
        value[o == 0] = 0
        return value

    @case("compute_S vs binom.logsf / log_ndtr")
    def tail_statistics(threads):
        out = np.zeros((k, k), np.float32)
        ours = s.time(lambda: s.d.compute_S(obs, s.ps, s.n, out, threads))
        peer_values = tails()
        error = np.max(np.abs(out[upper] - peer_values) / np.maximum(np.abs(peer_values), 1e-3))
        return ours, s.time(tails), f"max rel diff={error:.1e}"

    S_upper = np.triu(S, 1)
    scores = np.empty(s.n, np.float32)
    s.d.compute_cxds(s.indices, s.indptr, S, scores, 1)

    @case("compute_cxds vs rowsum((B S) o B) (SciPy sparse)")
    def cxds_sparse(threads):
        out = np.empty(s.n, np.float32)
        ours = s.time(lambda: s.d.compute_cxds(s.indices, s.indptr, S, out, threads))

        def peer():
            return -np.asarray(s.B.multiply(s.B @ S_upper).sum(axis=1)).ravel()

        error = np.max(np.abs(peer() - out) / np.maximum(np.abs(out), 1.0))
        return ours, s.time(peer), f"max rel diff={error:.1e}"

    @case("compute_cxds vs rowsum((B S) o B) (dense sgemm)")
    def cxds_dense(threads):
        out = np.empty(s.n, np.float32)
        dense = s.B.toarray()
        ours = s.time(lambda: s.d.compute_cxds(s.indices, s.indptr, S, out, threads))
        peer = s.time(lambda: -((dense @ S_upper) * dense).sum(axis=1))
        return ours, peer, ""

    @case("simulate_doublets (with max_nnz) vs NumPy pairs of rows")
    def simulation(threads):
        def ours():
            capacity = s.d.get_simulated_doublets_max_nnz(s.indptr, s.n, SEED)
            sim_indices, sim_indptr = np.empty(capacity, s.indices.dtype), np.empty(s.n + 1, s.indices.dtype)
            s.d.simulate_doublets(s.data, s.indices, s.indptr, sim_indices, sim_indptr, s.n, SEED)
            return sim_indptr[-1]

        R = sp.csr_matrix((s.data, s.indices, s.indptr), shape=s.B.shape)

        def peer():
            rng = np.random.default_rng(SEED)
            pairs = rng.integers(0, s.n, (2, s.n))
            summed = R[pairs[0]] + R[pairs[1]]
            return summed.nnz

        entries = ours()
        return s.time(ours), s.time(peer), f"entries={entries}"

    @case("call_doublets (fraction 0.06) vs np.argpartition")
    def calls(threads):
        singlets, order = np.empty(s.n, np.uint8), np.empty(s.n, np.uint32)
        none = np.zeros(0, np.float32)
        ours = s.time(lambda: s.d.call_doublets(scores, 0.0, None, order, singlets, none, 0.06, threads))
        count = int(np.float32(s.n) * np.float32(0.06))

        def peer():
            flags = np.ones(s.n, np.uint8)
            flags[np.argpartition(-scores, count)[:count]] = 0
            return flags

        return ours, s.time(peer), f"same calls={np.array_equal(peer(), singlets)}"

    @case(f"whole chain vs scrublet ({s.chain_cells} cells)")
    def whole_chain(threads):
        if scrublet is None or roc_auc_score is None:
            print("# scrublet (or scikit-learn) is not installed: no peer for the whole chain")
            return None
        m = min(s.chain_cells, s.n)
        X = s.X[:m]
        planted = s.planted[:m]
        chain = Chain(s.d, X)
        ours = s.time(lambda: chain.run(threads))
        velto_scores, _ = chain.run(threads)

        def peer():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                scrub = scrublet.Scrublet(X, expected_doublet_rate=float(planted.mean()), random_state=0)
                return scrub.scrub_doublets(verbose=False)[0]

        start = time.perf_counter()
        peer_scores = peer()
        peer_time = time.perf_counter() - start
        auc_ours, auc_peer = roc_auc_score(planted, velto_scores), roc_auc_score(planted, peer_scores)
        return ours, peer_time, f"AUROC velto={auc_ours:.3f} scrublet={auc_peer:.3f}"

    return out


def main():
    options = rows.parser(__doc__.splitlines()[0])
    options.add_argument("--doublet-rate", type=float, default=0.06)
    options.add_argument("--chain-cells", type=int, default=50_000)
    rows.main(options, Setup, cases)


if __name__ == "__main__":
    main()
