"""Both Harmony forms against the float64 transcription of harmony_reference.py (a few
iterations, convergence tests off), the ridge fit solved by np.linalg.solve on the returned R,
and batch mixing against harmonypy."""

import logging

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from .embedding import Embedding, run
from .harmony_reference import Harmony, corrected, ridge_coefficients

REFERENCE_FORM = {"harmony": "parallel", "harmony_original": "serial"}

CASES = {
    "several chunks per block": {},
    "one block": dict(block_proportion=1.0),
    "one chunk per block": dict(block_proportion=0.01),
    "tau": dict(tau=50.0),
    "early stopping": dict(early_stopping=True, max_clustering_iterations=8, clustering_tolerance=1e-2),
    "theta 0": dict(theta=0.0),
    "one batch": dict(batch_labels=None, num_batches=1),
}


def reference(arguments, form):
    given = {k: v for k, v in arguments.items() if k not in ("R", "verbose", "num_threads")}
    return Harmony(**given, form=REFERENCE_FORM[form]).run()


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("form", REFERENCE_FORM)
def test_against_float64_transcription(level, embedding, form, case):
    overrides = dict(CASES[case])
    if overrides.get("batch_labels", 0) is None:
        overrides["batch_labels"] = np.zeros_like(embedding.batch_labels)
    arguments = embedding.arguments(**overrides)
    expected = reference(embedding.arguments(**overrides), form)
    with threadpool_limits(1):
        Z, Y, R = run(level.harmonize, form, arguments)
    np.testing.assert_allclose(Z, expected.Z, atol=1e-4)
    np.testing.assert_allclose(Y, expected.Y, atol=1e-4)
    np.testing.assert_allclose(R, expected.R, atol=1e-4)


# The correction goes through a row in passes of whole vectors: a width that ends inside a
# vector, and a row that takes two passes.
@pytest.mark.parametrize("num_PCs", (21, 70))
@pytest.mark.parametrize("form", REFERENCE_FORM)
def test_rows_of_any_width_against_float64_transcription(level, form, num_PCs):
    embedding = Embedding(num_PCs=num_PCs)
    expected = reference(embedding.arguments(), form)
    with threadpool_limits(1):
        Z, Y, R = run(level.harmonize, form, embedding.arguments())
    np.testing.assert_allclose(Z, expected.Z, atol=1e-4)
    np.testing.assert_allclose(Y, expected.Y, atol=1e-4)
    np.testing.assert_allclose(R, expected.R, atol=1e-4)


@pytest.mark.parametrize("block_proportion", (0.01, 0.05))
def test_forms_agree_when_every_block_is_one_chunk(level, embedding, block_proportion):
    # 600 cells: blocks of 6 or 30 cells, within one chunk of 32.
    arguments = embedding.arguments(block_proportion=block_proportion, max_iterations=3)
    with threadpool_limits(1):
        parallel = run(level.harmonize, "harmony", arguments)
        serial = run(level.harmonize, "harmony_original", embedding.arguments(block_proportion=block_proportion,
                                                                             max_iterations=3))
    for a, b in zip(parallel, serial):
        np.testing.assert_allclose(a, b, atol=1e-4)


@pytest.mark.parametrize("form", REFERENCE_FORM)
@pytest.mark.parametrize("alpha", (0.2, 1.5))
def test_Z_is_the_ridge_solution_on_the_returned_R(level, embedding, form, alpha):
    arguments = embedding.arguments(max_iterations=1, alpha=alpha)
    Z, _, R = run(level.harmonize, form, arguments)
    R64, labels = R.astype(np.float64), embedding.batch_labels.astype(np.int64)
    onehot = np.eye(embedding.num_batches)[labels]
    N_b = onehot.sum(axis=0)
    O, E = onehot.T @ R64, np.outer(N_b / len(R64), R64.sum(axis=0))
    PCs = embedding.PCs.astype(np.float64)
    W = ridge_coefficients(R64, PCs, labels, O, E, N_b, np.float32(alpha))
    np.testing.assert_allclose(Z, corrected(PCs, R64, labels, W), atol=1e-4)


def test_batch_mixing_as_good_as_harmonypy(level):
    harmonypy = pytest.importorskip("harmonypy")
    logging.getLogger("harmonypy").setLevel(logging.WARNING)
    data = Embedding(num_cells=1500, num_clusters=10)
    meta = {"batch": data.batch_labels.astype(str), "group": data.groups.astype(str)}

    def lisi(X):
        return harmonypy.compute_lisi(np.asarray(X, dtype=np.float64), meta, ["batch", "group"]).mean(axis=0)

    peer = harmonypy.run_harmony(data.PCs, meta, "batch", nclust=10, verbose=False, ncores=1,
                                 epsilon_harmony=-1e30, epsilon_cluster=-1e30)
    peer_batch, peer_group = lisi(peer.Z_corr)
    raw_batch, _ = lisi(data.PCs)
    for form in REFERENCE_FORM:
        Z, _, _ = run(level.harmonize, form, data.arguments(max_iterations=10, max_clustering_iterations=4,
                                                             block_proportion=0.05))
        batch, group = lisi(Z)
        assert batch > raw_batch + 1.0  # batches mixed (3 batches: iLISI near 3 when fully mixed)
        assert batch >= peer_batch - 0.05 and group <= peer_group + 0.05
