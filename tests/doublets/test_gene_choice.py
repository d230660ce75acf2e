"""get_quenbys against a pure-Python replica of plimso's heap sift rules."""

import numpy as np
import pytest

from .replicas import get_quenbys as replica


def choose(doublets, counts, num_cells, num_genes, quenbys_fill=0):
    counts = np.asarray(counts, np.uint32)
    detection_counts = np.full(num_genes, 77, np.uint32)
    ps = np.full(num_genes, 7.0, np.float32)
    quenbys = np.full(num_genes, quenbys_fill, np.uint32)
    distances = np.zeros(num_genes, np.float32)
    kept = doublets.get_quenbys(counts, detection_counts, ps, quenbys, distances, num_cells, len(counts), num_genes)
    return kept, quenbys, detection_counts, ps


@pytest.mark.parametrize("num_cells, num_total, num_genes", [(1000, 300, 50), (37, 120, 40), (10, 60, 60)])
def test_against_replica(doublets, rng, num_cells, num_total, num_genes):
    counts = rng.integers(0, num_cells + 1, num_total)
    counts[::17] = 0
    counts[5::23] = num_cells
    kept, quenbys, detection_counts, ps = choose(doublets, counts, num_cells, num_genes)
    genes, kept_counts, rates = replica(counts, num_cells, num_genes)
    assert kept == len(genes)
    np.testing.assert_array_equal(quenbys[:kept], genes)
    np.testing.assert_array_equal(detection_counts[:kept], kept_counts)
    np.testing.assert_array_equal(ps[:kept].view(np.uint32), np.array(rates, np.float32).view(np.uint32))
    assert (detection_counts[kept:] == 77).all() and (ps[kept:] == 7.0).all()


def test_rates_are_products_not_quotients(doublets):
    """ps is float32(count) * float32(1 / num_cells), which can differ from count / num_cells."""
    num_cells = 49
    counts = np.arange(1, 49)
    kept, _, _, ps = choose(doublets, counts, num_cells, 48)
    inverse = np.float32(1.0 / num_cells)
    np.testing.assert_array_equal(ps[:kept], counts.astype(np.float32) * inverse)
    assert (ps[:kept] != (counts / num_cells).astype(np.float32)).any()


def test_every_gene_kept(doublets):
    counts = np.arange(1, 11)
    kept, quenbys, detection_counts, _ = choose(doublets, counts, 11, 10)
    assert kept == 10
    np.testing.assert_array_equal(quenbys, np.arange(10))
    np.testing.assert_array_equal(detection_counts, counts)


def test_three_constant_genes_of_hundred(doublets, rng):
    counts = rng.integers(1, 50, 100)
    counts[[4, 40, 77]] = [0, 50, 0]
    kept, quenbys, _, _ = choose(doublets, counts, 50, 100)
    assert kept == 97
    np.testing.assert_array_equal(quenbys[:97], np.setdiff1d(np.arange(100), [4, 40, 77]))


def test_tie_at_the_cut_keeps_the_earlier_gene(doublets):
    """Genes 1 and 3 share a count; only one slot is left for them: gene 1 wins."""
    counts = [50, 30, 49, 30]  # distances 0, 0.2, 0.01, 0.2 over 100 cells
    kept, quenbys, _, _ = choose(doublets, counts, 100, 3)
    assert kept == 3
    np.testing.assert_array_equal(quenbys, [0, 1, 2])


@pytest.mark.parametrize("counts", [[0, 0, 0], [20, 20, 0]])
def test_only_constant_genes(doublets, counts):
    detection_counts = np.full(3, 77, np.uint32)
    ps = np.full(3, 7.0, np.float32)
    with pytest.raises(ValueError) as error:
        doublets.get_quenbys(np.array(counts, np.uint32), detection_counts, ps, np.zeros(3, np.uint32),
                             np.zeros(3, np.float32), 20, 3, 3)
    assert str(error.value) == "all genes are present in either 0% or 100% of cells"
    assert (detection_counts == 77).all() and (ps == 7.0).all()


def test_read_only_counts_refused(doublets):
    counts = np.array([1, 2], np.uint32)
    counts.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        doublets.get_quenbys(counts, np.zeros(2, np.uint32), np.zeros(2, np.float32), np.zeros(2, np.uint32),
                             np.zeros(2, np.float32), 3, 2, 2)
