"""A plain Python transcription of one carvish run: PCG32 node orders, local moving with the
queue, refinement, aggregation and the final labels under the size floor, all scores in
doubles. Slow, and meant for graphs of a few hundred nodes."""

from typing import NamedTuple

import numpy as np

MASK64 = (1 << 64) - 1
MULTIPLIER = 6364136223846793005
INCREMENT = 1442695040888963407


class Pcg32:
    def __init__(self, seed):
        self.state = (seed * MULTIPLIER + INCREMENT * (MULTIPLIER + 1)) & MASK64

    def next(self):
        x = self.state
        self.state = (x * MULTIPLIER + INCREMENT) & MASK64
        v = (((x >> 18) ^ x) >> 27) & 0xFFFFFFFF
        r = x >> 59
        return ((v >> r) | (v << ((32 - r) & 31))) & 0xFFFFFFFF

    def randint(self, bound):
        m = self.next() * bound
        low = m & 0xFFFFFFFF
        if low < bound:
            threshold = ((1 << 32) - bound) % bound
            while low < threshold:
                m = self.next() * bound
                low = m & 0xFFFFFFFF
        return m >> 32


def f32(x):
    return float(np.float32(x))


class Failure(Exception):
    """The run failed: `kind` is ValueError or TypeError, `message` its text without suffix."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind
        self.message = message


class Result(NamedTuple):
    labels: list
    count: int
    too_large: bool
    self_neighbors: bool
    iterations: int  # iterations that merged nodes


def carvish_reference(data, indices, indptr, neighbors, resolution, min_cluster_size, seed):
    """One run; returns a Result, or raises Failure."""
    data = [float(x) for x in np.asarray(data, dtype=np.float32)]
    indices = [int(x) for x in indices]
    indptr = [int(x) for x in indptr]
    resolution = f32(resolution)
    n = len(indptr) - 1
    rng = Pcg32(seed)
    k = [0.0] * n
    total = 0.0
    for i in range(n):
        s = 0.0
        for j in range(indptr[i], indptr[i + 1]):
            s += data[j]
        k[i] = s
        total += s
    K = list(k)
    communities = list(range(n))
    sr = resolution / total if total else float("inf")
    final = [0] * n
    iteration = 0
    g_data, g_indices, g_indptr, num_nodes = data, indices, indptr, n

    def row(v):
        start, end = g_indptr[v], g_indptr[v + 1]
        if iteration > 0 and start < end and g_indices[start] == v:
            start += 1
        return start, end

    def evaluate(v, queue, in_queue):
        start, end = row(v)
        acc = {}
        for j in range(start, end):
            c = communities[g_indices[j]]
            acc[c] = acc.get(c, 0.0) + g_data[j]
        own = communities[v]
        w_own = acc.pop(own, 0.0)
        if start == end:
            return False
        srk = sr * k[v]
        base = w_own + srk * (k[v] - K[own])
        best, new = base, own
        for j in range(start, end):
            d = communities[g_indices[j]]
            w = acc.pop(d, 0.0)
            if w > 0:
                delta = w - srk * K[d]
                if delta > best:
                    best, new = delta, d
        if not best > base:
            return False
        communities[v] = new
        K[new] += k[v]
        K[own] -= k[v]
        for j in range(start, end):
            u = g_indices[j]
            if communities[u] != new and u not in in_queue:
                in_queue.add(u)
                queue.append(u)
        return True

    while num_nodes > 0:
        order = [0] * num_nodes
        for i in range(num_nodes):
            j = rng.randint(i + 1)
            order[i] = order[j]
            order[j] = i
        queue, in_queue = [], set()
        moved = False
        for v in order:
            moved |= evaluate(v, queue, in_queue)
        if not moved:
            break
        head = 0
        while head < len(queue):
            u = queue[head]
            head += 1
            in_queue.discard(u)
            evaluate(u, queue, in_queue)

        # refinement
        refined = list(range(num_nodes))
        rweights = k[:num_nodes]
        joined = set()
        roots = []
        for i in range(num_nodes):
            if i in joined:
                roots.append(i)
                continue
            start, end = row(i)
            acc = {}
            for j in range(start, end):
                r = refined[g_indices[j]]
                acc[r] = acc.get(r, 0.0) + g_data[j]
            best, target = 0.0, None
            for j in range(start, end):
                u = g_indices[j]
                r = refined[u]
                w = acc.pop(r, 0.0)
                if w > 0 and communities[u] == communities[i]:
                    delta = w - sr * k[i] * rweights[r]
                    if delta > best:
                        best, target = delta, r
            if best > 0:
                refined[i] = target
                rweights[target] += k[i]
                joined.add(target)
            else:
                roots.append(i)
        contiguous = {root: l for l, root in enumerate(roots)}
        refined = [contiguous[r] for r in refined]
        R = len(roots)
        new_communities = [communities[root] for root in roots]
        new_k = [rweights[root] for root in roots]
        if iteration == 0:
            final = list(refined)
        else:
            final = [refined[c] for c in final]
        members = [[] for _ in range(R)]
        for i in range(num_nodes):
            members[refined[i]].append(i)
        # aggregation
        out_data, out_indices, out_indptr = [], [], [0]
        for r in range(R):
            acc, touched = {}, []
            for m in members[r]:
                s, e = g_indptr[m], g_indptr[m + 1]
                if iteration > 0 and s < e and g_indices[s] == m:
                    if acc.get(r, 0.0) == 0.0:
                        touched.append(r)
                    acc[r] = acc.get(r, 0.0) + 2.0 * g_data[s]
                    s += 1
                for j in range(s, e):
                    t = refined[g_indices[j]]
                    if acc.get(t, 0.0) == 0.0:
                        touched.append(t)
                    acc[t] = acc.get(t, 0.0) + g_data[j]
            self_loop = acc.get(r, 0.0) * 0.5
            if self_loop != 0.0:
                out_indices.append(r)
                out_data.append(f32(self_loop))
            for t in touched:
                if t != r:
                    out_indices.append(t)
                    out_data.append(f32(acc[t]))
            out_indptr.append(len(out_indices))
        communities[:R] = new_communities
        k[:R] = new_k
        g_data, g_indices, g_indptr, num_nodes = out_data, out_indices, out_indptr, R
        iteration += 1

    if iteration == 0:
        raise Failure(ValueError, "every cell ended up in a cluster by itself"
                      + ("; consider decreasing resolution" if resolution > 1.0 else ""))
    floor = max(min_cluster_size, 1)
    labels = [communities[final[c]] for c in range(n)]
    sizes = [0] * n
    for h in labels:
        sizes[h] += 1
    to_label, label_sizes = {}, []
    for m in range(n):
        if sizes[m] >= floor:
            to_label[m] = len(label_sizes)
            label_sizes.append(sizes[m])
    count = len(label_sizes)
    for l in range(n):
        h = labels[l]
        if sizes[h] >= floor:
            labels[l] = to_label[h]
            continue
        if neighbors is None:
            raise Failure(TypeError, "'NoneType' is not iterable")
        for u in (int(x) for x in neighbors[l]):
            if u >= n:
                return Result(labels, count, True, False, iteration)
            if u == l:
                return Result(labels, count, False, True, iteration)
            if u > l and sizes[labels[u]] >= floor:
                labels[l] = to_label[labels[u]]
                break
            if u < l and label_sizes[labels[u]] >= floor:
                labels[l] = labels[u]
                break
        else:
            K_text = f"{len(neighbors[l]):,}"
            raise Failure(ValueError, f"cell {l} and all of its {K_text} nearest neighbors are in clusters smaller "
                          f"than min_cluster_size ({min_cluster_size:,}), so it cannot be assigned a cluster label; "
                          "consider decreasing min_cluster_size"
                          + (" and/or resolution" if resolution > 1.0 else ""))
    return Result(labels, count, False, False, iteration)
