"""Harmony in float64 NumPy, step for step as both compiled forms run it: the same chunks,
blocks, shuffled cell order (plimso's PCG32), factors, early-stopping window and convergence
test. Only the arithmetic differs (double precision, NumPy's sums), so the compiled results
should agree to about 1e-4 over a few iterations. The ridge fit is solved with
np.linalg.solve rather than the closed-form inverse."""

import math

import numpy as np

from reference import Pcg32, srand


def shuffled_cells(num_cells, seed):
    generator = Pcg32(srand(seed))
    order = np.zeros(num_cells, dtype=np.int64)
    for i in range(num_cells):
        j = generator.randint(i + 1)
        order[i] = order[j]
        order[j] = i
    return order


def normalize(X):
    return X / np.sqrt((X * X).sum(axis=1, keepdims=True))


def xlogx(R):
    return np.where(R == 0, 0.0, R * np.log(np.where(R == 0, 1.0, R)))


def block_size_of(num_cells, block_proportion):
    product = np.float32(num_cells) * np.float32(block_proportion)
    return int(min(math.ceil(product), num_cells)) if product < np.float32(num_cells) else num_cells


def ridge_coefficients(R, PCs, labels, O, E, N_b, alpha):
    """W[k] (batches + 1 rows, the last the intercept) of every cluster: the weighted ridge fit
    over the admitted batches (cells in the batch, and at least 1e-5 of them in the cluster)."""
    num_batches, K = O.shape
    W = np.zeros((K, num_batches + 1, PCs.shape[1]))
    for k in range(K):
        admitted = np.flatnonzero((N_b > 0) & (O[:, k] >= N_b * 1e-5))
        m = len(admitted)
        system = np.zeros((m + 1, m + 1))
        system[np.arange(m), np.arange(m)] = O[admitted, k] + alpha * E[admitted, k]
        system[m, :m] = system[:m, m] = O[admitted, k]
        system[m, m] = O[admitted, k].sum()
        rhs = np.zeros((m + 1, PCs.shape[1]))
        for row, b in enumerate(admitted):
            rhs[row] = R[labels == b, k] @ PCs[labels == b]
        rhs[m] = rhs[:m].sum(axis=0)
        solution = np.linalg.solve(system, rhs)
        W[k, admitted] = solution[:m]
        W[k, num_batches] = solution[m]
    return W


def corrected(PCs, R, labels, W):
    return PCs - np.einsum("ik,ikd->id", R, W[:, labels].transpose(1, 0, 2))


class Harmony:
    def __init__(self, PCs, Z, Y, batch_labels, num_batches, max_iterations, max_clustering_iterations,
                 block_proportion, tolerance, early_stopping, clustering_tolerance, theta, tau, alpha, sigma,
                 chunk_size, seed, form="parallel"):
        f32 = np.float32
        self.PCs = PCs.astype(np.float64)
        self.Z = Z.astype(np.float64)
        self.Y = Y.astype(np.float64)
        self.labels = batch_labels.astype(np.int64)
        self.B = num_batches
        self.n, self.K = len(Z), len(Y)
        self.form = form
        self.max_iterations, self.max_ci = max_iterations, max_clustering_iterations
        self.tolerance, self.ctol = float(f32(tolerance)), float(f32(clustering_tolerance))
        self.early = early_stopping
        self.alpha, self.sigma = float(f32(alpha)), float(f32(sigma))
        self.chunk_size = chunk_size
        self.block_size = block_size_of(self.n, block_proportion)
        self.onehot = np.eye(num_batches)[self.labels]
        self.N_b = np.bincount(self.labels, minlength=num_batches).astype(np.float64)
        self.Pr_b = self.N_b / self.n
        theta, tau = float(f32(theta)), float(f32(tau))
        if tau > 0:
            self.theta_batch = (1 - np.exp(-self.N_b / (self.K * tau)) ** 2) * theta
        else:
            self.theta_batch = np.full(num_batches, theta)
        self.order = shuffled_cells(self.n, seed)
        self.lines = []

    def objective(self):
        kmeans = ((1 - self.Z @ self.Y.T) * self.R).sum()
        entropy = xlogx(self.R).sum()
        diversity = np.log((self.E + self.O + 1) / (self.E + 1)) * self.O
        penalty = (self.theta_batch @ diversity).sum()
        return {"objective": 2 * kmeans + self.sigma * (entropy + penalty), "k-means error": 2 * kmeans,
                "entropy term": self.sigma * entropy, "diversity penalty": self.sigma * penalty}

    def factors(self, E, O):
        base = (E + 1) / (O + E + 1)
        return math.exp(-2 / self.sigma) * base ** self.theta_batch[:, None]

    def reassign(self, cells, ratio):
        R = np.exp(2 / self.sigma * self.Z[cells] @ self.Y.T) * ratio[self.labels[cells]]
        return R / R.sum(axis=1, keepdims=True)

    def assign_block(self, cells):
        if self.form == "serial":  # the whole block leaves, is reassigned with one set of factors
            self.O -= self.onehot[cells].T @ self.R[cells]
            self.E -= np.outer(self.Pr_b, self.R[cells].sum(axis=0))
            self.R[cells] = self.reassign(cells, self.factors(self.E, self.O))
            self.O += self.onehot[cells].T @ self.R[cells]
            self.E += np.outer(self.Pr_b, self.R[cells].sum(axis=0))
            return
        dE, dO = np.zeros_like(self.E), np.zeros_like(self.O)
        for start in range(0, len(cells), self.chunk_size):  # every chunk without its own cells only
            chunk = cells[start:start + self.chunk_size]
            removed = np.outer(self.Pr_b, self.R[chunk].sum(axis=0))
            old = self.onehot[chunk].T @ self.R[chunk]
            self.R[chunk] = self.reassign(chunk, self.factors(self.E - removed, self.O - old))
            dE += np.outer(self.Pr_b, self.R[chunk].sum(axis=0)) - removed
            dO += self.onehot[chunk].T @ self.R[chunk] - old
        self.E += dE
        self.O += dO

    def cluster(self):
        past = []
        for round in range(1, self.max_ci + 1):
            self.Y = normalize(self.R.T @ self.Z)
            for start in range(0, self.n, self.block_size):
                self.assign_block(self.order[start:start + self.block_size])
            if not self.early and round != self.max_ci:
                continue
            current = self.objective()
            if not self.early:
                return current
            self.lines.append(("clustering", round, current))
            if round <= 3:
                past.append(current["objective"])
            elif past[0] - current["objective"] >= abs(past[0] + past[1] + past[2]) * self.ctol:
                past = past[1:] + [current["objective"]]
            else:
                return current
        return current

    def run(self):
        D = self.Z @ self.Y.T
        R = np.exp((D - 1) * 2 / self.sigma)
        self.R = R / R.sum(axis=1, keepdims=True)
        self.E = np.outer(self.Pr_b, self.R.sum(axis=0))
        self.O = self.onehot.T @ self.R
        previous = self.initial = self.objective()["objective"]
        self.Y = normalize(self.Y)
        self.converged = False
        for iteration in range(1, self.max_iterations + 1):
            current = self.cluster()
            self.W = ridge_coefficients(self.R, self.PCs, self.labels, self.O, self.E, self.N_b, self.alpha)
            self.Z = corrected(self.PCs, self.R, self.labels, self.W)
            self.lines.append(("iteration", iteration, current))
            if not previous - current["objective"] >= abs(previous) * self.tolerance:
                self.converged = True
                return self
            previous = current["objective"]
            if iteration < self.max_iterations:
                self.Z = normalize(self.Z)
        return self
