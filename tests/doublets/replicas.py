"""Pure-Python replicas: PCG32 and plimso's max-heap sift rules, with the algorithms of
doublets built on them, for bit-exact comparisons."""

import numpy as np

from reference import sift_down

M32, M64 = 2**32 - 1, 2**64 - 1
MULTIPLIER, INCREMENT = 6364136223846793005, 1442695040888963407


def srand(seed):
    return (seed * MULTIPLIER + 1876011003808476466) & M64


class Pcg32:
    def __init__(self, seed):
        self.state = srand(seed)

    def rand(self):
        old = self.state
        self.state = (old * MULTIPLIER + INCREMENT) & M64
        shifted = (((old >> 18) ^ old) >> 27) & M32
        rotation = old >> 59
        return ((shifted >> rotation) | (shifted << ((-rotation) & 31))) & M32

    def randint(self, bound):
        m = self.rand() * bound
        if (m & M32) < bound:
            threshold = ((1 << 32) - bound) % bound
            while (m & M32) < threshold:
                m = self.rand() * bound
        return m >> 32


def get_quenbys(counts, num_cells, num_genes):
    """(kept genes ascending, their counts, their float32 rates)."""
    inverse = np.float32(1.0 / num_cells)
    ids, keys = [0] * num_genes, [np.float32(np.finfo(np.float32).max)] * num_genes
    for gene, count in enumerate(counts):
        distance = np.float32(abs(np.float32(np.float32(count) * inverse) - np.float32(0.5)))
        if distance < keys[0]:
            sift_down(ids, keys, gene, distance, num_genes)
    size = num_genes
    while counts[ids[0]] in (0, num_cells):
        sift_down(ids, keys, ids[size - 1], keys[size - 1], size)
        size -= 1
        if size == 0:
            raise ValueError("all genes are present in either 0% or 100% of cells")
    kept = sorted(ids[:size])
    kept_counts = [int(counts[g]) for g in kept]
    return kept, kept_counts, [np.float32(np.float32(c) * inverse) for c in kept_counts]


def cxds(indices, indptr, S):
    """Float32 scores summed in the kernel's order."""
    out = np.zeros(len(indptr) - 1, np.float32)
    for cell in range(len(indptr) - 1):
        row = indices[indptr[cell]:indptr[cell + 1]]
        score = np.float32(0)
        for a in range(len(row)):
            for b in range(a + 1, len(row)):
                score = np.float32(score - S[row[a], row[b]])
        out[cell] = score
    return out


def pairs(indptr, num_cells, seed):
    rng = Pcg32(seed)
    return [(rng.randint(num_cells), rng.randint(num_cells)) for _ in range(num_cells)]


def max_nnz(indptr, num_cells, seed):
    return sum(int(indptr[i + 1] - indptr[i] + indptr[j + 1] - indptr[j]) for i, j in pairs(indptr, num_cells, seed))


def simulate(data, indices, indptr, num_cells, seed):
    """(sim_indices, sim_indptr) as lists."""
    coin = Pcg32((seed + 1) & M64)
    out, offsets = [], [0]

    def keep(p):
        value = data[p]
        if not value <= 1 or coin.rand() & 1:
            out.append(int(indices[p]))

    for cell_i, cell_j in pairs(indptr, num_cells, seed):
        i, i_end, j, j_end = indptr[cell_i], indptr[cell_i + 1], indptr[cell_j], indptr[cell_j + 1]
        while i < i_end and j < j_end:
            if indices[i] == indices[j]:
                out.append(int(indices[i]))
                i, j = i + 1, j + 1
            elif indices[i] < indices[j]:
                keep(i)
                i += 1
            else:
                keep(j)
                j += 1
        for p in range(i, i_end):
            keep(p)
        for p in range(j, j_end):
            keep(p)
        offsets.append(len(out))
    return out, offsets
