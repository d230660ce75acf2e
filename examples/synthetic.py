"""Seeded synthetic single-cell count matrices for tests, benchmarks and the demo.

Counts are negative-binomial (gamma-Poisson) per cell and gene, with
- cell types that differ in a few percent of their genes,
- samples (contiguous blocks of cells) grouped into batches with a per-gene batch effect,
- 13 mitochondrial genes ("MT-" names) and a share of damaged cells rich in them,
- a MALAT1 gene that damaged cells have mostly lost,
- per-cell library sizes spread log-normally,
- optionally, planted heterotypic doublets: cells replaced by the sum of themselves and a
  cell of another type (``doublet_fraction``; ``obs["doublet"]`` marks them).

The matrix is built sparsely (its dense form would not fit for benchmark sizes): cells of
one sample that share a cell type, damage state and library-size bin form a group; per
gene the number of non-zero cells of a group is binomial with the negative-binomial
probability of a non-zero count, the cells are drawn at random and each non-zero value is
drawn from the zero-truncated negative binomial. Coincident draws are summed.

    from synthetic import make_dataset
    ds = make_dataset(num_cells=20_000, num_genes=20_000, seed=0)
    ds.X            # scipy.sparse.csr_matrix, float32 data, int32 indices, cells x genes
    ds.gene_names   # numpy array of str
    ds.obs          # dict of per-cell arrays: cell_type, sample, batch, damaged, doublet
    ds.var          # dict of per-gene arrays: marker (differs between cell types)
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
import scipy.sparse as sp

MT_GENES = ("MT-ND1", "MT-ND2", "MT-CO1", "MT-CO2", "MT-ATP8", "MT-ATP6", "MT-CO3",
            "MT-ND3", "MT-ND4L", "MT-ND4", "MT-ND5", "MT-ND6", "MT-CYB")

# Above this non-zero probability a group's genes are drawn cell by cell, so that the
# binomial draw of distinct cells stays exact where most cells are non-zero.
_DENSE_PROBABILITY = 0.25
_SIZE_BINS = 8


@dataclass
class SyntheticDataset:
    X: sp.csr_matrix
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


def _zero_truncated_nb(rng, mu, theta):
    """One draw per entry from NB(mu, theta) conditioned on being positive."""
    mu = np.asarray(mu, dtype=np.float64)
    theta = np.asarray(theta, dtype=np.float64)
    out = np.empty(mu.shape, dtype=np.float64)
    high = mu >= 1.0
    # Large means: rejection, the zero probability is moderate.
    if high.any():
        m, t = mu[high], theta[high]
        values = rng.negative_binomial(t, t / (t + m)).astype(np.float64)
        for _ in range(4):
            zero = values == 0
            if not zero.any():
                break
            values[zero] = rng.negative_binomial(t[zero], t[zero] / (t[zero] + m[zero]))
        values[values == 0] = 1
        out[high] = values
    # Small means: inverse distribution function on (P(0), 1]; values are mostly 1 or 2.
    low = ~high
    if low.any():
        m, t = mu[low], theta[low]
        q = m / (m + t)
        p0 = np.exp(t * np.log1p(-q))
        u = p0 + rng.random(m.shape) * (1.0 - p0)
        values = np.ones(m.shape)
        pmf = p0 * t * q  # P(1)
        cdf = p0 + pmf
        active = np.flatnonzero(u > cdf)
        k = 1
        while active.size and k < 64:
            k += 1
            ta, qa = t[active], q[active]
            pmf_a = pmf[active] * (k - 1 + ta) / k * qa
            pmf[active] = pmf_a
            cdf[active] += pmf_a
            values[active] = k
            active = active[u[active] > cdf[active]]
        out[low] = values
    return out


def _group_entries(rng, cells, mu, theta):
    """Non-zero (cell, gene, value) triples of one group of cells with gene means mu."""
    n = cells.size
    p_nonzero = -np.expm1(theta * np.log(theta / (theta + mu)))
    dense = np.flatnonzero(p_nonzero > _DENSE_PROBABILITY)
    sparse = np.flatnonzero((p_nonzero <= _DENSE_PROBABILITY) & (p_nonzero > 0))
    counts = rng.binomial(n, p_nonzero[sparse])
    genes_sparse = np.repeat(sparse, counts)
    cells_sparse = cells[rng.integers(0, n, genes_sparse.size)]
    hit = rng.random((n, dense.size)) < p_nonzero[dense]
    rows_dense, cols_dense = np.nonzero(hit)
    genes = np.concatenate([genes_sparse, dense[cols_dense]])
    rows = np.concatenate([cells_sparse, cells[rows_dense]])
    values = _zero_truncated_nb(rng, mu[genes], theta[genes])
    return rows, genes, values


def make_dataset(num_cells: int = 20_000, num_genes: int = 20_000, *, num_samples: int = 4,
                 num_batches: int = 2, num_cell_types: int = 8, mean_library_size: float = 3000.0,
                 damaged_fraction: float = 0.06, doublet_fraction: float = 0.0,
                 seed: int = 0) -> SyntheticDataset:
    """A reproducible cells x genes dataset; same arguments, same matrix."""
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

    blocks = []
    for s in range(num_samples):
        members = np.flatnonzero(sample == s)
        size_bin = np.searchsorted(np.quantile(library[members], np.linspace(0, 1, _SIZE_BINS + 1)[1:-1]),
                                   library[members])
        rows_all, genes_all, values_all = [], [], []
        group_key = (cell_type[members] * 2 + damaged[members]) * _SIZE_BINS + size_bin
        for key in np.unique(group_key):
            local = np.flatnonzero(group_key == key)
            cells = members[local]
            t, d = divmod(int(key) // _SIZE_BINS, 2)
            profile = type_profiles[t] * batch_effect[s % num_batches]
            if d:
                profile = profile * damage_boost
            mu = library[cells].mean() * profile / profile.sum()
            rows, genes, values = _group_entries(rng, local, mu, theta)
            rows_all.append(rows)
            genes_all.append(genes)
            values_all.append(values)
        rows = np.concatenate(rows_all)
        coo = sp.coo_matrix((np.concatenate(values_all).astype(np.float32),
                             (rows.astype(np.int32), np.concatenate(genes_all).astype(np.int32))),
                            shape=(members.size, num_genes))
        block = coo.tocsr()
        block.sort_indices()
        blocks.append(block)
    X = sp.vstack(blocks, format="csr", dtype=np.float32)
    if X.indices.dtype != np.int32 and X.nnz < 2**31:
        X.indices = X.indices.astype(np.int32)
        X.indptr = X.indptr.astype(np.int32)
    doublet = np.zeros(num_cells, bool)
    if doublet_fraction > 0:
        X, doublet = _plant_doublets(np.random.default_rng([seed, 1]), X, cell_type, doublet_fraction)
    type_names = tuple(f"type{t}" for t in range(num_cell_types))
    sample_names = tuple(f"sample{s}" for s in range(num_samples))
    obs = {"cell_type": cell_type, "sample": sample, "batch": batch, "damaged": damaged, "doublet": doublet}
    return SyntheticDataset(X=X, gene_names=gene_names, obs=obs, var={"marker": is_marker},
                            cell_type_names=type_names,
                            sample_names=sample_names)


def _plant_doublets(rng, X, cell_type, fraction):
    """Adds to a random `fraction` of the cells the counts of a random cell of another type."""
    n = X.shape[0]
    chosen = rng.choice(n, size=int(round(fraction * n)), replace=False)
    partners = rng.integers(0, n, chosen.size)
    same = cell_type[partners] == cell_type[chosen]
    while same.any():
        partners[same] = rng.integers(0, n, same.sum())
        same = cell_type[partners] == cell_type[chosen]
    add = sp.csr_matrix((np.ones(chosen.size, np.float32), (chosen, partners)), shape=(n, n))
    summed = (X + add @ X).tocsr()
    summed.sort_indices()
    summed.indices = summed.indices.astype(X.indices.dtype)
    summed.indptr = summed.indptr.astype(X.indptr.dtype)
    doublet = np.zeros(n, bool)
    doublet[chosen] = True
    return summed.astype(np.float32), doublet


if __name__ == "__main__":
    import time
    start = time.perf_counter()
    ds = make_dataset()
    X = ds.X
    print(f"{X.shape[0]} cells x {X.shape[1]} genes, {X.nnz} stored ({X.nnz / np.prod(X.shape):.1%}), "
          f"{time.perf_counter() - start:.1f} s")
    totals = np.asarray(X.sum(axis=1)).ravel()
    mt = np.asarray(X[:, ds.mt_genes.astype(bool)].sum(axis=1)).ravel() / totals
    print("median counts", np.median(totals), "median MT fraction", np.median(mt),
          "MT>0.2:", (mt > 0.2).mean(), "MALAT1 present:", (X[:, ds.malat1_index].toarray() > 0).mean())
