"""Simulated doublets against a pure-Python PCG32 replica, for all twelve specialisations."""

import numpy as np
import pytest
import scipy.sparse as sp

from .replicas import max_nnz, pairs, simulate

VALUE_TYPES = (np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64)
TYPES = [pytest.param(v, i, id=f"{np.dtype(v)}-{np.dtype(i)}") for v in VALUE_TYPES for i in (np.int32, np.int64)]


def counts(rng, n_cells, n_genes, value_type, index_type):
    """Counts of 1 (coin flips), 2 and more (kept), 0 and negatives (coin flips), NaN (kept),
    and an empty row."""
    X = sp.random(n_cells, n_genes, density=0.3, format="csr", random_state=rng,
                  data_rvs=lambda n: rng.choice([1, 1, 1, 2, 5, 0, -1], n).astype(np.float64))
    X.sort_indices()
    data = X.data
    if np.dtype(value_type).kind == "u":
        data = np.abs(data)
    data = data.astype(value_type)
    if np.dtype(value_type).kind == "f":
        data[::11] = np.nan
    indptr = X.indptr.copy()
    indptr[1] = indptr[0]  # row 0 empty: its entries move to row 1
    return data, X.indices.astype(index_type), indptr.astype(index_type)


def run(doublets, data, indices, indptr, num_cells, seed, capacity=None):
    capacity = doublets.get_simulated_doublets_max_nnz(indptr, num_cells, seed) if capacity is None else capacity
    sim_indices = np.full(capacity + 2, -7, indices.dtype)
    sim_indptr = np.full(num_cells + 1, -7, indices.dtype)
    doublets.simulate_doublets(data, indices, indptr, sim_indices, sim_indptr, num_cells, seed)
    return capacity, sim_indices, sim_indptr


@pytest.mark.parametrize("value_type, index_type", TYPES)
@pytest.mark.parametrize("seed", [0, 12345, 2**64 - 1])
def test_against_replica(doublets, rng, value_type, index_type, seed):
    data, indices, indptr = counts(rng, 40, 25, value_type, index_type)
    num_cells = 40
    capacity, sim_indices, sim_indptr = run(doublets, data, indices, indptr, num_cells, seed)
    assert capacity == max_nnz(indptr, num_cells, seed)
    expected, offsets = simulate(data, indices, indptr, num_cells, seed)
    np.testing.assert_array_equal(sim_indptr, offsets)
    np.testing.assert_array_equal(sim_indices[:len(expected)], expected)
    assert (sim_indices[len(expected):] == -7).all()
    assert offsets[-1] <= capacity


def test_seed_of_all_ones_seeds_the_coin_flips_with_zero(doublets):
    """seed 2^64 - 1: the coin flips come from srand(0); one cell of count-1 entries pairs with
    itself, so only the first pair's draws matter there; a second cell makes flips happen."""
    data = np.ones(3, np.float32)
    indices, indptr = np.array([0, 1, 2], np.int32), np.array([0, 2, 3], np.int32)
    expected, offsets = simulate(data, indices, indptr, 2, 2**64 - 1)
    _, sim_indices, sim_indptr = run(doublets, data, indices, indptr, 2, 2**64 - 1)
    np.testing.assert_array_equal(sim_indptr, offsets)
    np.testing.assert_array_equal(sim_indices[:offsets[-1]], expected)


def test_pairs_of_one_cell_copy_its_row(doublets):
    """With one cell every pair is (0, 0): each doublet is the row, no flip drawn."""
    data = np.array([1, 0, 1], np.int32)
    indices, indptr = np.array([1, 4, 6], np.int64), np.array([0, 3], np.int64)
    capacity, sim_indices, sim_indptr = run(doublets, data, indices, indptr, 1, 3)
    assert capacity == 6
    np.testing.assert_array_equal(sim_indptr, [0, 3])
    np.testing.assert_array_equal(sim_indices[:3], [1, 4, 6])


def test_no_cells(doublets):
    indptr = np.zeros(1, np.int32)
    assert doublets.get_simulated_doublets_max_nnz(indptr, 0, 5) == 0
    sim_indptr = np.full(1, 9, np.int32)
    doublets.simulate_doublets(np.zeros(0, np.float32), np.zeros(0, np.int32), indptr, np.zeros(0, np.int32),
                               sim_indptr, 0, 5)
    assert sim_indptr[0] == 0


def test_max_nnz_is_exact_when_all_kept_and_disjoint(doublets):
    """Counts of 2 in disjoint genes per cell: every entry kept, no shared gene."""
    n = 6
    indices = np.arange(2 * n, dtype=np.int32)
    indptr = np.arange(0, 2 * n + 1, 2, dtype=np.int32)
    data = np.full(2 * n, 2, np.uint64)
    draws = pairs(indptr, n, 9)
    capacity, _, sim_indptr = run(doublets, data, indices, indptr, n, 9)
    if all(i != j for i, j in draws):
        assert sim_indptr[-1] == capacity
    else:
        assert sim_indptr[-1] < capacity


def test_other_seed_changes_pairs_and_flips(doublets, rng):
    data, indices, indptr = counts(rng, 30, 20, np.float32, np.int32)
    _, a, a_ptr = run(doublets, data, indices, indptr, 30, 1)
    _, b, b_ptr = run(doublets, data, indices, indptr, 30, 2)
    assert not np.array_equal(a_ptr, b_ptr)
    _, c, c_ptr = run(doublets, data, indices, indptr, 30, 1)
    np.testing.assert_array_equal(a, c)
    np.testing.assert_array_equal(a_ptr, c_ptr)


def test_capacity_checked_once_per_doublet(doublets, rng):
    """A doublet whose parents' lengths do not fit behind the entries so far is refused before
    it is written (ValueError); the max_nnz capacity always suffices."""
    data, indices, indptr = counts(rng, 20, 15, np.float64, np.int64)
    written = simulate(data, indices, indptr, 20, 4)[1][-1]
    sim_indptr = np.zeros(21, np.int64)
    with pytest.raises(ValueError, match="^sim_indices is too short for the simulated doublets"):
        doublets.simulate_doublets(data, indices, indptr, np.zeros(written - 1, np.int64), sim_indptr, 20, 4)
    needed = doublets.get_simulated_doublets_max_nnz(indptr, 20, 4)
    doublets.simulate_doublets(data, indices, indptr, np.zeros(needed, np.int64), sim_indptr, 20, 4)
    assert sim_indptr[-1] == written


def test_simulation_equal_on_both_levels(both_levels, rng):
    data, indices, indptr = counts(rng, 200, 40, np.float32, np.int32)
    results = [run(level.doublets, data, indices, indptr, 200, 77) for level in both_levels]
    for a, b in zip(*results):
        np.testing.assert_array_equal(a, b)
