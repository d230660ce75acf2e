"""Slow, obvious references for the embed kernels: the samplers (exact, through the shared PCG32), the
neighbour pair choice, the symmetric lists, and float64 gradients."""
import numpy as np

from reference import MASK64, Pcg32, srand


def Stream(seed):
    """The per-item stream srand(seed) of the samplers (the sum wraps in 64 bits)."""
    return Pcg32(srand(seed & MASK64))

F32_MAX = np.float32(3.4028235e38)


def distance_scales(distances):
    d = distances.astype(np.float32)
    s = ((np.sqrt(d[:, 3]) + np.sqrt(d[:, 4])) + np.sqrt(d[:, 5])) * np.float32(0.33333334)
    floor = np.float32(1e-10)
    return np.where(s.astype(np.float64) >= 1e-10, s, floor).astype(np.float32)


def neighbor_keys(neighbors, distances, scales):
    """Keys distance / scale[candidate] in float32."""
    return (distances / scales[neighbors[:, :distances.shape[1]]]).astype(np.float32)


def mid_near_pairs(X, M, seed):
    n = X.shape[0]
    pairs = np.zeros((n, M), np.uint32)
    for i in range(n):
        stream = Stream(seed + i)
        for j in range(M):
            sampled = []
            for _ in range(6):
                while True:
                    c = stream.randint(n)
                    if c != i and c not in sampled and c not in pairs[i, :j]:
                        break
                sampled.append(c)
            smallest = second = F32_MAX
            closest, second_closest = sampled[0], sampled[1]
            for c in sampled:
                with np.errstate(invalid="ignore"):
                    diff = (X[i] - X[c]).astype(np.float32)
                dist = np.float32(0)
                for v in diff:
                    dist = np.float32(dist + np.float32(v * v))
                if dist < smallest:
                    second, second_closest = smallest, closest
                    smallest, closest = dist, c
                elif dist < second:
                    second, second_closest = dist, c
            pairs[i, j] = second_closest
    return pairs


def further_pairs(n, neighbor_pairs, F, seed):
    pairs = np.zeros((n, F), np.uint32)
    for i in range(n):
        stream = Stream(seed + i)
        for j in range(F):
            while True:
                c = stream.randint(n)
                if c != i and c not in neighbor_pairs[i] and c not in pairs[i, :j]:
                    break
            pairs[i, j] = c
    return pairs


def further_seed(seed, n, num_mid_near_pairs):
    return (seed + ((n * num_mid_near_pairs) & 0xFFFFFFFF)) & ((1 << 64) - 1)


def pair_list(dense):
    """The symmetric list in its scan order: each pair (i, c) as c in row i and i in row c."""
    n, k = dense.shape
    rows = [[] for _ in range(n)]
    for i in range(n):
        for c in dense[i]:
            rows[i].append(int(c))
            rows[int(c)].append(i)
    indptr = np.zeros(n + 1, np.uint32)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    indices = np.array([c for r in rows for c in r], np.uint32)
    return indices, indptr


def phase_weights(i, p1, p2):
    if i < p1:
        t = np.float32(i) / np.float32(p1)
        return 2.0, float((np.float32(1) - t) * np.float32(1000) + t * np.float32(3))
    if i < p1 + p2:
        return 3.0, 3.0
    return 1.0, 0.0


def gradient64(xy, neighbor_pairs, mid_near_pairs, further_pairs, w_neighbor, w_mid_near, damping=None):
    """The layout gradient in float64 and the summed magnitudes of its terms (the scale of its
    rounding error). damping is LocalMAP's phase-3 scale max_distance / 2, or None."""
    xy = xy.astype(np.float64)
    grad = np.zeros_like(xy)
    magnitude = np.zeros_like(xy)

    def add(pairs, coefficient, sign):
        n, k = pairs.shape
        a = np.repeat(np.arange(n), k)
        b = pairs.reshape(-1).astype(np.int64)
        d = xy[a] - xy[b]
        d2 = (d ** 2).sum(axis=1)
        term = sign * coefficient(d2)[:, None] * d
        np.add.at(grad, a, term)
        np.add.at(grad, b, -term)
        np.add.at(magnitude, a, np.abs(term))
        np.add.at(magnitude, b, np.abs(term))

    def neighbor(d2):
        c = 20.0 / (d2 + 11.0) ** 2 * w_neighbor
        if damping is not None:
            c = c * damping / np.sqrt(d2 + 1.0)
        return c

    add(neighbor_pairs, neighbor, 1.0)
    add(mid_near_pairs, lambda d2: 20000.0 / (d2 + 10001.0) ** 2 * w_mid_near, 1.0)
    add(further_pairs, lambda d2: 2.0 / (d2 + 2.0) ** 2, -1.0)
    return grad, magnitude


def adam(embedding, gradients, momentum, velocity, learning_rate, i):
    """One Adam step in the module's precisions, from float32 gradients."""
    b1, b2 = np.float32(0.9), np.float32(0.999)
    rate = np.float32(float(np.float32(learning_rate)) * np.sqrt(1.0 - float(b2) ** (i + 1))
                      / (1.0 - float(b1) ** (i + 1)))
    m = ((gradients - momentum) * (np.float32(1) - b1) + momentum).astype(np.float32)
    v = ((gradients * gradients - velocity) * (np.float32(1) - b2) + velocity).astype(np.float32)
    step = (rate * m).astype(np.float32).astype(np.float64) / (np.sqrt(v).astype(np.float64) + 1e-7)
    return (embedding.astype(np.float64) - step).astype(np.float32), m, v


def _padded(indices, indptr):
    """A list's rows as a table of partners with a validity mask, in list order."""
    lengths = np.diff(indptr.astype(np.int64))
    width = int(lengths.max()) if len(lengths) else 0
    table = np.zeros((len(lengths), width), np.int64)
    mask = np.arange(width)[None, :] < lengths[:, None]
    table[mask] = indices[:int(indptr[-1])]
    return table, mask


def _neighbor32(dx, dy, weight, damping):
    s = (dx * dx + np.float32(11)) + dy * dy
    q = (20.0 / (s * s).astype(np.float64) * weight).astype(np.float32)
    if damping is None:
        return q
    return (np.float32(damping) / np.sqrt((dx * dx + np.float32(1)) + dy * dy)) * q


def _mid_near32(dx, dy, weight):
    s = (dx * dx + np.float32(10001)) + dy * dy
    return (20000.0 / (s * s).astype(np.float64) * weight).astype(np.float32)


def _further32(dx, dy):
    s = (dx * dx + np.float32(2)) + dy * dy
    return np.float32(2) / (s * s)


def cell_gradients32(xy, lists, w_neighbor, w_mid_near, damping=None):
    """The per-cell gradient pass in float32, in the list order of every row."""
    ax = np.zeros(len(xy), np.float32)
    ay = np.zeros(len(xy), np.float32)
    kinds = [(lambda dx, dy: _neighbor32(dx, dy, w_neighbor, damping), 1),
             (lambda dx, dy: _mid_near32(dx, dy, w_mid_near), 1), (_further32, -1)]
    for (table, mask), (coefficient, sign) in zip(lists, kinds):
        for slot in range(table.shape[1]):
            b = table[:, slot]
            dx = xy[:, 0] - xy[b, 0]
            dy = xy[:, 1] - xy[b, 1]
            c = coefficient(dx, dy)
            valid = mask[:, slot]
            ax = np.where(valid, ax + c * dx if sign > 0 else ax - c * dx, ax).astype(np.float32)
            ay = np.where(valid, ay + c * dy if sign > 0 else ay - c * dy, ay).astype(np.float32)
    return np.stack([ax, ay], axis=1)


def start_layout(PCs):
    return (PCs[:, :2].astype(np.float64) * 0.01).astype(np.float32)


def list_route_layout(PCs, lists, phases, learning_rate, iterations=None, damping=None):
    """The list-route driver in float32, operation for operation: (embedding, momentum, velocity,
    gradients) after `iterations` (all by default). lists: three (indices, indptr) pairs.
    damping: LocalMAP's phase-3 neighbour scale (no resampling), or None for PaCMAP."""
    p1, p2, p3 = phases
    tables = [_padded(*pair) for pair in lists]
    embedding = start_layout(PCs)
    momentum = np.zeros_like(embedding)
    velocity = np.zeros_like(embedding)
    gradients = None
    for i in range(p1 + p2 + p3 if iterations is None else iterations):
        w_neighbor, w_mid_near = phase_weights(i, p1, p2)
        phase_three = i >= p1 + p2
        gradients = cell_gradients32(embedding, tables, w_neighbor, w_mid_near, damping if phase_three else None)
        embedding, momentum, velocity = adam(embedding, gradients, momentum, velocity, learning_rate, i)
    return embedding, momentum, velocity, gradients
