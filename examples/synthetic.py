"""Seeded synthetic single-cell count matrices for tests, benchmarks and the demo.

Counts are negative-binomial (gamma-Poisson) per cell and gene, with
- cell types that differ in a few percent of their genes,
- samples (contiguous blocks of cells) grouped into batches with a per-gene batch effect,
- 13 mitochondrial genes ("MT-" names) and a share of damaged cells rich in them,
- a MALAT1 gene that damaged cells have mostly lost,
- per-cell library sizes spread log-normally (about 1,000-2,000 detected genes per cell of
  2*10^4 at the default depth),
- optionally, planted heterotypic doublets: cells whose counts are their own plus those of a
  cell of another type from the same sample (``doublet_fraction``; ``obs["doublet"]`` marks them).

The design (gene profiles, every cell's type, sample, damage, library size, doublet partner)
is drawn once from the seed; the counts are then made block by block of cells, each block
from its own seeded stream, so that the matrix is the same whatever the number of threads and
a block never needs another. Within a block, cells that share a batch, cell type, damage state
and library-size bin form a group; per gene, the group's non-zero cells are a Bernoulli
process with the negative-binomial probability of a non-zero count (drawn as geometric gaps,
so that the work follows the non-zeros and not cells x genes), and each non-zero value is
drawn from the zero-truncated negative binomial.

    from synthetic import make_dataset, write_dataset
    ds = make_dataset(num_cells=20_000, num_genes=20_000, seed=0)
    ds.X            # scipy.sparse.csr_matrix, float32 data, int32 indices, cells x genes
    ds.gene_names   # numpy array of str
    ds.obs          # dict of per-cell arrays: cell_type, sample, batch, damaged, doublet
    ds.var          # dict of per-gene arrays: marker (differs between cell types)
    ds = write_dataset("counts.h5ad", num_cells=10**6)   # the same, streamed into a file; ds.X is None
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np
import scipy.sparse as sp

MT_GENES = ("MT-ND1", "MT-ND2", "MT-CO1", "MT-CO2", "MT-ATP8", "MT-ATP6", "MT-CO3",
            "MT-ND3", "MT-ND4L", "MT-ND4", "MT-ND5", "MT-ND6", "MT-CYB")

_SIZE_BINS = 8
# Cells per block: at most 2^16, so that a block's cell numbers sort as 16-bit keys.
BLOCK = 16384


@dataclass
class SyntheticDataset:
    X: sp.csr_matrix | None
    gene_names: np.ndarray
    obs: dict = field(default_factory=dict)
    var: dict = field(default_factory=dict)
    cell_type_names: tuple = ()
    sample_names: tuple = ()

    @property
    def data(self):
        return self.X.data

    @property
    def indices(self):
        return self.X.indices

    @property
    def indptr(self):
        return self.X.indptr

    @property
    def mt_genes(self) -> np.ndarray:
        """One byte per gene, 1 for the mitochondrial genes."""
        return np.char.startswith(self.gene_names.astype(str), "MT-").astype(np.uint8)

    @property
    def malat1_index(self) -> int:
        return int(np.flatnonzero(self.gene_names == "MALAT1")[0])


def _gene_names(num_genes: int) -> np.ndarray:
    names = [f"GENE{g:05d}" for g in range(num_genes)]
    # The special genes sit at fixed, spread-out columns.
    for k, name in enumerate(MT_GENES):
        names[(k * 7919 + 13) % num_genes] = name
    names[num_genes // 3] = "MALAT1"
    return np.array(names)


def _zero_truncated_nb(rng, genes, mu, theta):
    """One draw per entry from NB(mu[g], theta[g]) of its gene g, conditioned on being positive.
    The distribution's terms are per gene, so the entries only look them up."""
    out = np.empty(genes.size, np.float32)
    high = mu[genes] >= 4.0
    # Large means: rejection, the zero probability is small.
    if high.any():
        g = genes[high]
        m, t = mu[g], theta[g]
        values = rng.negative_binomial(t, t / (t + m)).astype(np.float32)
        for _ in range(4):
            zero = np.flatnonzero(values == 0)
            if not zero.size:
                break
            values[zero] = rng.negative_binomial(t[zero], t[zero] / (t[zero] + m[zero]))
        values[values == 0] = 1
        out[high] = values
    # Small means: the inverse distribution function on (P(0), 1], walked term by term.
    low = np.flatnonzero(~high)
    if low.size:
        q = mu / (mu + theta)
        p0 = np.exp(theta * np.log1p(-q))
        pmf = p0 * theta * q  # P(1), per gene
        cdf = p0 + pmf
        g = genes[low]
        u = p0[g] + rng.random(low.size) * (1.0 - p0[g])
        values = np.ones(low.size, np.float32)
        active = np.flatnonzero(u > cdf[g])
        k = 1
        while active.size and k < 256:
            k += 1
            pmf = pmf * ((k - 1 + theta) / k * q)
            cdf = cdf + pmf
            values[active] = k
            active = active[u[active] > cdf[g[active]]]
        out[low] = values
    return out


@dataclass
class Design:
    """Everything the counts are drawn from: per-gene profiles and per-cell truth."""
    seed: int
    gene_names: np.ndarray
    is_marker: np.ndarray
    type_profiles: np.ndarray   # cell types x genes, each row summing to 1
    batch_effect: np.ndarray    # batches x genes, multiplicative
    theta: np.ndarray           # per-gene negative-binomial dispersion
    damage_boost: np.ndarray    # per-gene factor of damaged cells' profiles
    sample: np.ndarray
    batch: np.ndarray
    cell_type: np.ndarray
    damaged: np.ndarray
    library: np.ndarray
    size_bin: np.ndarray
    doublet: np.ndarray
    partner_type: np.ndarray    # per cell, the type of its doublet partner (meaningful where doublet)
    partner_library: np.ndarray
    partner_bin: np.ndarray


def design(num_cells, num_genes, *, num_samples=4, num_batches=2, num_cell_types=8, mean_library_size=2000.0,
           damaged_fraction=0.06, doublet_fraction=0.0, seed=0) -> Design:
    if num_genes < 64:
        raise ValueError("num_genes must be at least 64")
    rng = np.random.default_rng(seed)
    gene_names = _gene_names(num_genes)
    is_mt = np.char.startswith(gene_names.astype(str), "MT-")
    malat1 = int(np.flatnonzero(gene_names == "MALAT1")[0])

    # Relative expression: a wide log-normal spread, MT genes and MALAT1 among the top.
    base = rng.lognormal(mean=0.0, sigma=1.6, size=num_genes)
    base /= base.sum()
    base[is_mt] = 0.035 / is_mt.sum()
    base[malat1] = 0.02
    type_profiles = np.empty((num_cell_types, num_genes))
    is_marker = np.zeros(num_genes, bool)
    for t in range(num_cell_types):
        fold = np.zeros(num_genes)
        marker = rng.random(num_genes) < 0.04
        fold[marker] = rng.normal(0.0, 1.8, marker.sum())
        fold[is_mt] = 0.0
        is_marker |= marker & ~is_mt
        profile = base * np.exp(fold)
        type_profiles[t] = profile / profile.sum()
    batch_effect = rng.lognormal(0.0, 0.25, size=(num_batches, num_genes))
    theta = rng.lognormal(np.log(3.0), 0.5, size=num_genes)
    damage_boost = np.ones(num_genes)
    damage_boost[is_mt] = 10.0
    damage_boost[malat1] = 0.01

    # Cells: contiguous blocks per sample, samples assigned to batches in turn.
    sample = np.repeat(np.arange(num_samples), np.diff(np.linspace(0, num_cells, num_samples + 1).astype(int)))
    batch = sample % num_batches
    cell_type = rng.integers(0, num_cell_types, num_cells)
    damaged = rng.random(num_cells) < damaged_fraction
    library = mean_library_size * rng.lognormal(-0.125, 0.5, num_cells)
    library[damaged] *= 0.4
    edges = np.quantile(library, np.linspace(0, 1, _SIZE_BINS + 1)[1:-1])
    doublet = np.zeros(num_cells, bool)
    if doublet_fraction > 0:
        doublet[rng.choice(num_cells, size=int(round(doublet_fraction * num_cells)), replace=False)] = True
    # A partner of another type: shifting the type by 1..types-1 never lands on the cell's own.
    partner_type = (cell_type + rng.integers(1, max(2, num_cell_types), num_cells)) % num_cell_types
    partner_library = mean_library_size * rng.lognormal(-0.125, 0.5, num_cells)
    return Design(seed, gene_names, is_marker, type_profiles, batch_effect, theta, damage_boost, sample, batch,
                  cell_type, damaged, library, np.searchsorted(edges, library).astype(np.int64), doublet,
                  partner_type, partner_library, np.searchsorted(edges, partner_library).astype(np.int64))


def _bernoulli_cells(rng, n, p):
    """Per gene g, the cells of n Bernoulli(p[g]) trials that came up: (genes, cells) of the
    successes, gene by gene in ascending order. The gaps between successes are geometric; a
    gene draws about as many gaps as it expects successes, and the few that have not passed
    cell n yet draw again."""
    with np.errstate(divide="ignore"):  # p = 1: every trial succeeds, every gap is 1
        log_q = np.log1p(-np.minimum(p, 1.0)).astype(np.float32)
    last = np.full(p.size, -1.0)
    todo = np.flatnonzero(p > 0)
    genes_out, cells_out = [], []
    while todo.size:
        expected = (n - 1 - last[todo]) * p[todo]
        draws = np.ceil(expected + 2 * np.sqrt(expected)).astype(np.int64) + (expected > 1)
        np.maximum(draws, 1, out=draws)
        genes = np.repeat(todo, draws)
        with np.errstate(divide="ignore"):  # gaps >= 1, those past the group cut at n + 1
            gaps = np.log1p(-rng.random(genes.size, dtype=np.float32))
            gaps /= log_q[genes]
        np.floor(gaps, out=gaps)
        np.minimum(gaps, n, out=gaps)
        gaps += 1
        ends = np.cumsum(draws)
        steps = np.cumsum(gaps, dtype=np.float64)
        before = np.repeat(np.concatenate([[0.0], steps[ends[:-1] - 1]]), draws)
        cells = last[genes] + steps - before
        hit = cells < n
        genes_out.append(genes[hit])
        cells_out.append(cells[hit].astype(np.int64))
        reached = cells[ends - 1]
        open_ = reached < n
        last[todo[open_]] = reached[open_]
        todo = todo[open_]
    genes, cells = np.concatenate(genes_out), np.concatenate(cells_out)
    if len(genes_out) > 1:  # the later draws of a gene go after its first ones
        order = np.argsort(genes.astype(np.uint16) if p.size <= 1 << 16 else genes, kind="stable")
        genes, cells = genes[order], cells[order]
    return genes, cells


def _rows(rng, d, cells, types, damaged, library, size_bin):
    """The counts of the given cells, one CSR row each, in order (canonical)."""
    n, G = cells.size, d.theta.size
    key = ((d.batch[cells] * d.type_profiles.shape[0] + types) * 2 + damaged) * _SIZE_BINS + size_bin
    genes_all, rows_all, values_all = [], [], []
    for k in np.unique(key):
        members = np.flatnonzero(key == k)
        t, dmg = divmod(int(k) // _SIZE_BINS, 2)
        b, t = divmod(t, d.type_profiles.shape[0])
        profile = d.type_profiles[t] * d.batch_effect[b]
        if dmg:
            profile = profile * d.damage_boost
        mu = library[members].mean() * profile / profile.sum()
        p_nonzero = -np.expm1(d.theta * np.log(d.theta / (d.theta + mu)))
        genes, local = _bernoulli_cells(rng, members.size, p_nonzero)
        genes_all.append(genes.astype(np.int32))
        rows_all.append(members[local].astype(np.int32))
        values_all.append(_zero_truncated_nb(rng, genes, mu, d.theta))
    # A row's entries all come from its group, genes ascending: the counting sort by row that
    # turns the triples into CSR leaves every row sorted.
    X = sp.coo_matrix((np.concatenate(values_all), (np.concatenate(rows_all), np.concatenate(genes_all))),
                      shape=(n, G)).tocsr()
    return X


def block_counts(d: Design, start: int, stop: int) -> sp.csr_matrix:
    """The counts of cells start .. stop-1 (canonical CSR, float32 data, int32 indices)."""
    rng = np.random.default_rng([d.seed, 2, start])
    cells = np.arange(start, stop)
    X = _rows(rng, d, cells, d.cell_type[cells], d.damaged[cells].astype(np.int64), d.library[cells],
              d.size_bin[cells])
    hosts = np.flatnonzero(d.doublet[cells])
    if hosts.size:
        partners = cells[hosts]
        P = _rows(rng, d, partners, d.partner_type[partners], np.zeros(hosts.size, np.int64),
                  d.partner_library[partners], d.partner_bin[partners])
        # The hosts' rows plus their partners' (both canonical, so is the sum) replace the
        # hosts' own rows: one gather of rows, no sum over the whole block.
        source = np.arange(cells.size)
        source[hosts] = cells.size + np.arange(hosts.size)
        X = sp.vstack([X, X[hosts] + P], format="csr")[source]
    X.indices = X.indices.astype(np.int32, copy=False)
    X.data = X.data.astype(np.float32, copy=False)
    return X


def blocks(d: Design, threads=None, block=BLOCK):
    """The count blocks of the whole dataset in order, made `threads` at a time."""
    n = d.cell_type.size
    starts = list(range(0, n, block))
    threads = max(1, threads or os.cpu_count() or 1)
    with ThreadPoolExecutor(threads) as pool:
        pending = []
        for s in starts:
            pending.append(pool.submit(block_counts, d, s, min(n, s + block)))
            if len(pending) > threads + 1:  # a bounded window: blocks wait in order, not all at once
                yield pending.pop(0).result()
        for future in pending:
            yield future.result()


def _dataset(d: Design, X, doublet_fraction):
    num_types = d.type_profiles.shape[0]
    num_samples = int(d.sample.max()) + 1 if d.sample.size else 0
    obs = {"cell_type": d.cell_type, "sample": d.sample, "batch": d.batch, "damaged": d.damaged,
           "doublet": d.doublet if doublet_fraction > 0 else np.zeros(d.sample.size, bool)}
    return SyntheticDataset(X=X, gene_names=d.gene_names, obs=obs, var={"marker": d.is_marker},
                            cell_type_names=tuple(f"type{t}" for t in range(num_types)),
                            sample_names=tuple(f"sample{s}" for s in range(num_samples)))


def make_dataset(num_cells: int = 20_000, num_genes: int = 20_000, *, num_samples: int = 4,
                 num_batches: int = 2, num_cell_types: int = 8, mean_library_size: float = 2000.0,
                 damaged_fraction: float = 0.06, doublet_fraction: float = 0.0,
                 seed: int = 0, threads: int | None = None) -> SyntheticDataset:
    """A reproducible cells x genes dataset in memory; same arguments, same matrix (whatever
    `threads`)."""
    d = design(num_cells, num_genes, num_samples=num_samples, num_batches=num_batches,
               num_cell_types=num_cell_types, mean_library_size=mean_library_size,
               damaged_fraction=damaged_fraction, doublet_fraction=doublet_fraction, seed=seed)
    parts = list(blocks(d, threads))
    nnz = sum(p.nnz for p in parts)
    index = np.int32 if nnz < 2**31 else np.int64
    data = np.concatenate([p.data for p in parts]) if parts else np.zeros(0, np.float32)
    indices = np.concatenate([p.indices for p in parts]).astype(index, copy=False) if parts else np.zeros(0, index)
    indptr = np.zeros(num_cells + 1, index)
    np.cumsum(np.concatenate([np.diff(p.indptr) for p in parts]) if parts else [], out=indptr[1:])
    X = sp.csr_matrix((data, indices, indptr), shape=(num_cells, num_genes))
    return _dataset(d, X, doublet_fraction)


def write_dataset(path, num_cells: int = 20_000, num_genes: int = 20_000, *, threads: int | None = None,
                  **options) -> SyntheticDataset:
    """The same dataset as make_dataset, written block by block into an AnnData `.h5ad` at
    `path` (X as CSR in gzip chunks) without holding the matrix; the result's X is None."""
    from h5ad import write_h5ad_stream
    d = design(num_cells, num_genes, **options)
    ds = _dataset(d, None, options.get("doublet_fraction", 0.0))
    names = np.array(ds.sample_names)
    obs = {"sample": names[d.sample] if names.size else d.sample.astype(str),
           "batch": np.array([f"batch{b}" for b in range(int(d.batch.max()) + 1)])[d.batch],
           "cell_type": np.array(ds.cell_type_names)[d.cell_type]}
    write_h5ad_stream(path, blocks(d, threads), (num_cells, num_genes), d.gene_names, obs, threads)
    return ds


if __name__ == "__main__":
    import time
    start = time.perf_counter()
    ds = make_dataset()
    X = ds.X
    print(f"{X.shape[0]} cells x {X.shape[1]} genes, {X.nnz} stored ({X.nnz / np.prod(X.shape):.1%}), "
          f"{time.perf_counter() - start:.1f} s")
    totals = np.asarray(X.sum(axis=1)).ravel()
    mt = np.asarray(X[:, ds.mt_genes.astype(bool)].sum(axis=1)).ravel() / totals
    print("median counts", np.median(totals), "median genes", np.median(np.diff(X.indptr)),
          "median MT fraction", np.median(mt), "MT>0.2:", (mt > 0.2).mean(),
          "MALAT1 present:", (X[:, ds.malat1_index].toarray() > 0).mean())
