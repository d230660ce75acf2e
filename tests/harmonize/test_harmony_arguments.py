"""Arguments of both Harmony forms: one table of binding texts and entry checks (outputs left
untouched), then the runs that must fail or must not: empty batches, non-finite results, and
the corrected components returned unnormalised however the loop ends."""

import numpy as np
import pytest

from .embedding import Embedding, normalize, run
from .harmony_reference import Harmony

FORMS = ("harmony", "harmony_original")


def replace(**changes):
    return lambda arguments: {**arguments, **changes}


def with_rows(rows):
    def change(arguments):
        return {**arguments, "PCs": arguments["PCs"][:rows], "Z": arguments["Z"][:rows], "R": arguments["R"][:rows],
                "batch_labels": arguments["batch_labels"][:rows]}
    return change


def padded(name):
    def change(arguments):
        wide = np.zeros((len(arguments[name]), arguments[name].shape[1] + 3), np.float32)
        wide[:, :-3] = arguments[name]
        return {**arguments, name: wide[:, :-3]}
    return change


def bad_label(arguments):
    labels = arguments["batch_labels"].copy()
    labels[5] = 3
    return {**arguments, "batch_labels": labels}


ERRORS = [  # (case, change, exception, text, forms)
    ("float64 PCs", lambda a: {**a, "PCs": a["PCs"].astype(np.float64)}, ValueError,
     "Buffer dtype mismatch, expected 'float' but got 'double'", FORMS),
    ("int32 batch labels", lambda a: {**a, "batch_labels": a["batch_labels"].astype(np.int32)}, ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'int'", FORMS),
    ("negative seed", replace(seed=-1), OverflowError, "can't convert negative value to unsigned long long", FORMS),
    ("negative chunk size", replace(chunk_size=-1), OverflowError, "can't convert negative value to unsigned int",
     FORMS),
    ("num_threads 0", replace(num_threads=0), ValueError, "num_threads must be at least 1", ("harmony",)),
    ("num_batches 0", replace(num_batches=0), ValueError, "num_batches must be at least 1", FORMS),
    ("chunk_size 0", replace(chunk_size=0), ValueError, "chunk_size must be at least 1", FORMS),
    ("no clustering iterations", replace(max_clustering_iterations=0), ValueError,
     "max_clustering_iterations must be at least 1", FORMS),
    ("NaN block_proportion", replace(block_proportion=float("nan")), ValueError, "block_proportion must be positive",
     FORMS),
    ("zero block_proportion", replace(block_proportion=0.0), ValueError, "block_proportion must be positive", FORMS),
    ("negative block_proportion", replace(block_proportion=-0.5), ValueError, "block_proportion must be positive",
     FORMS),
    ("block_proportion zero in single precision", replace(block_proportion=1e-50), ValueError,
     "block_proportion must be positive", FORMS),
    ("PCs rows", lambda a: {**a, "PCs": a["PCs"][:-1]}, ValueError, r"PCs must have shape \(600, 8\)", FORMS),
    ("R rows", lambda a: {**a, "R": a["R"][:-1]}, ValueError, r"R must have shape \(600, 6\)", FORMS),
    ("labels length", lambda a: {**a, "batch_labels": a["batch_labels"][:-1]}, ValueError,
     "batch_labels must have the length of the rows of Z", FORMS),
    ("PCs columns", lambda a: {**a, "PCs": a["PCs"][:, :-1].copy()}, ValueError, r"PCs must have shape \(600, 8\)",
     FORMS),
    ("Y columns", lambda a: {**a, "Y": a["Y"][:, :-1].copy()}, ValueError, r"Y must have shape \(6, 8\)", FORMS),
    ("R columns", lambda a: {**a, "R": a["R"][:, :-1].copy()}, ValueError, r"R must have shape \(600, 6\)", FORMS),
    ("label out of range", bad_label, ValueError, r"batch_labels\[5\] is 3, not below num_batches \(3\)", FORMS),
    ("padded Z", padded("Z"), ValueError, "Buffer not C contiguous.", FORMS),
    ("padded PCs", padded("PCs"), ValueError, "Buffer not C contiguous.", FORMS),
    ("no cells", with_rows(0), ValueError, "the number of cells", FORMS),
    ("no clusters", lambda a: {**a, "Y": a["Y"][:0], "R": a["R"][:, :0].copy()}, ValueError,
     "the number of clusters", FORMS),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case, change, error, text, forms", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_leave_outputs_untouched(level, embedding, form, case, change, error, text, forms):
    if form not in forms:
        pytest.skip("harmony_original has no num_threads")
    arguments = change(embedding.arguments())
    before = {name: arguments[name].copy() for name in ("Z", "Y", "R")}
    with pytest.raises(error, match=text):
        run(level.harmonize, form, arguments)
    for name, array in before.items():
        np.testing.assert_array_equal(arguments[name], array)


@pytest.mark.parametrize("form, count", [("harmony", 20), ("harmony_original", 19)])
def test_argument_count(level, embedding, form, count):
    arguments = list(embedding.arguments().values())[:count]
    with pytest.raises(TypeError, match=rf"{form}\(\) takes exactly {count} positional arguments \({count - 1} given\)"):
        getattr(level.harmonize, form)(*arguments[:-1])


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("tau", (0.0, 50.0))
def test_a_batch_without_cells_changes_nothing(level, form, tau):
    with_gap = Embedding(num_batches=3, empty_batches=(1,))
    arguments = with_gap.arguments(tau=tau)
    Z, Y, R = run(level.harmonize, form, arguments)
    closed = with_gap.arguments(tau=tau, num_batches=2,
                                batch_labels=np.where(with_gap.batch_labels == 2, 1, 0).astype(np.uint32))
    for ours, without in zip((Z, Y, R), run(level.harmonize, form, closed)):
        assert np.isfinite(ours).all()
        np.testing.assert_allclose(ours, without, atol=1e-5)


def diverging(embedding, case):
    if case == "alpha 0":
        return embedding.arguments(alpha=0.0)
    if case == "NaN input":
        PCs = embedding.PCs.copy()
        PCs[3, 2] = np.nan
        return embedding.arguments(PCs=PCs)
    if case == "zero row totals":  # every assignment underflows to 0
        return embedding.arguments(Z=embedding.Z * np.float32(0.5), sigma=1e-3)
    # An empty centroid: cells in the positive orthant, centroid 0 pointing away from them all.
    data = Embedding()
    PCs = np.abs(data.PCs)
    Y = normalize(np.abs(data.Y))
    Y[0] = -1 / np.sqrt(np.float32(Y.shape[1]))
    return data.arguments(PCs=PCs, Z=normalize(PCs), Y=Y, sigma=0.01)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", ("alpha 0", "NaN input", "zero row totals", "empty centroid"))
def test_non_finite_results_raise(level, embedding, capsys, form, case):
    arguments = diverging(embedding, case)
    arguments.update(verbose=True, tolerance=1e30)
    with pytest.raises(ArithmeticError, match="in iteration 1"):
        run(level.harmonize, form, arguments)
    out = capsys.readouterr().out
    assert "Reached convergence" not in out and "Failed to converge" not in out


@pytest.mark.parametrize("form", FORMS)
def test_assignments_underflowing_to_zero_are_no_failure(level, embedding, form):
    Z, Y, R = run(level.harmonize, form, embedding.arguments(sigma=0.03, max_iterations=3))
    assert (R == 0).any()
    assert np.isfinite(Z).all() and np.isfinite(Y).all() and np.isfinite(R).all()


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("tolerance, max_iterations", [(-1e30, 2), (-1e30, 1), (1e30, 5)])
def test_Z_returns_the_last_correction_unnormalised(level, embedding, form, tolerance, max_iterations):
    """Whether the loop ends by convergence or at max_iterations."""
    Z, _, _ = run(level.harmonize, form, embedding.arguments(tolerance=tolerance, max_iterations=max_iterations))
    given = {k: v for k, v in embedding.arguments(tolerance=tolerance, max_iterations=max_iterations).items()
             if k not in ("R", "verbose", "num_threads")}
    expected = Harmony(**given, form="parallel" if form == "harmony" else "serial").run()
    np.testing.assert_allclose(Z, expected.Z, atol=1e-4)
    assert np.abs(np.linalg.norm(Z, axis=1) - 1).max() > 0.5


@pytest.mark.parametrize("form", FORMS)
def test_the_largest_round_count_means_that_many(level, embedding, form):
    # The earliest early stop (round 4) ends a count whose bound + 1 does not fit 32 bits.
    arguments = embedding.arguments(early_stopping=True, max_clustering_iterations=4294967295,
                                    clustering_tolerance=1e30, max_iterations=1)
    expected = run(level.harmonize, form, embedding.arguments(early_stopping=True, max_clustering_iterations=4,
                                                              clustering_tolerance=1e30, max_iterations=1))
    for a, b in zip(run(level.harmonize, form, arguments), expected):
        np.testing.assert_array_equal(a, b)
