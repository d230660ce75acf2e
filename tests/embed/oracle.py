"""Slow, obvious references for the embed kernels: the samplers (exact, through the shared PCG32), the
neighbour pair choice, the symmetric lists, and float64 gradients."""
import numpy as np

import ctypes
import ctypes.util

from reference import MASK64, Pcg32, srand

# The C library's powf, which the compiled code calls (NumPy's float32 power may differ in the
# last bit).
_powf = ctypes.CDLL(ctypes.util.find_library("m")).powf
_powf.restype = ctypes.c_float
_powf.argtypes = [ctypes.c_float, ctypes.c_float]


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


def resample_local(embedding, neighbor_pairs, further, seed, squared_radius):
    """LocalMAP's redraw of every further pair from the streams srand(seed + cell)."""
    out = further.copy()
    n = len(embedding)
    r2 = np.float32(squared_radius)
    for j in range(n):
        stream = Stream(seed + j)
        for h in range(out.shape[1]):
            for _ in range(100):
                f = stream.randint(n)
                if f == j or f in neighbor_pairs[j] or f in out[j, :h]:
                    continue
                dy = np.float32(embedding[j, 1] - embedding[f, 1])
                dx = np.float32(embedding[j, 0] - embedding[f, 0])
                if not np.float32(dy * dy + dx * dx) > r2:
                    out[j, h] = f
                    break
    return out


def umap_rescale(embedding, seed):
    """The start of umap_optimize: per-vertex states srand((seed + v) mod 2^32), noise, [0, 10]."""
    xy = embedding[:, :2].astype(np.float32).copy()
    states = [Pcg32(srand((seed + v) & 0xFFFFFFFF)) for v in range(len(xy))]
    largest = np.float32(np.abs(xy).max()) if xy.size else np.float32(0)
    s = np.float32(1) if largest == 0 else np.float32(10) / largest
    for v, state in enumerate(states):
        for axis in range(2):
            z = state.random_normal()
            xy[v, axis] = np.float32(float(np.float32(s * xy[v, axis])) + float(z) * 1e-4)
    for axis in range(2):
        low, high = xy[:, axis].min(), xy[:, axis].max()
        scale = np.float32(10.0 / float(np.float32(high - low))) if high > low else np.float32(0)
        xy[:, axis] = (xy[:, axis] - low) * scale
    return xy, states


def umap_serial(embedding, head, tail, weights, epochs, a, b, gamma, alpha0, negative, seed):
    """The serial route of umap_optimize in float32, edge by edge."""
    f = np.float32
    xy, states = umap_rescale(embedding, seed)
    a, b, gamma, alpha0 = f(a), f(b), f(gamma), f(alpha0)
    clip = lambda g: f(-4) if not g > -4 else (f(4) if g >= 4 else g)
    modifier = f(1) / f(epochs) if epochs else f(0)
    for epoch in range(epochs):
        alpha = (f(1) - f(epoch) * modifier) * alpha0
        for j, k, w in zip(head, tail, weights):
            j, k = int(j) & 0xFFFFFFFF, int(k) & 0xFFFFFFFF
            state = states[j]
            if not f(w) >= state.random_uniform():
                continue
            rep = ((gamma + gamma) * b) * alpha
            hx, hy = xy[j]
            tx, ty = xy[k]
            dx, dy = f(hx - tx), f(hy - ty)
            d2 = f(dx * dx + dy * dy)
            if d2 > 0:
                p = f(float(d2) ** float(f(b - f(1))))
                c = f(((f(-2) * a) * (b * (alpha * p))) / ((d2 * p) * a + f(1)))
                gx, gy = clip(f(c * dx)), clip(f(c * dy))
                hx, hy, tx, ty = f(hx + gx), f(hy + gy), f(tx - gx), f(ty - gy)
            xy[k] = tx, ty
            for _ in range(negative):
                r = state.randint(len(xy))
                if r == j:
                    continue
                rx, ry = f(hx - xy[r, 0]), f(hy - xy[r, 1])
                r2 = f(rx * rx + ry * ry)
                if not r2 > 0:
                    continue
                q = f(_powf(float(r2), float(b)))
                c = f(rep / f((float(f(q * a + f(1))) * (float(r2) + 0.001))))
                hx, hy = f(hx + clip(f(c * rx))), f(hy + clip(f(c * ry)))
            xy[j] = hx, hy
    return xy


def check_first_step(values, start, learning_rate):
    """The moments and the layout after iteration 0 follow exactly from the returned gradient."""
    zeros = np.zeros_like(start)
    embedding, momentum, velocity = adam(start, values["gradients"], zeros, zeros, learning_rate, 0)
    np.testing.assert_array_equal(values["embedding"], embedding)
    np.testing.assert_array_equal(values["momentum"], momentum)
    np.testing.assert_array_equal(values["velocity"], velocity)
