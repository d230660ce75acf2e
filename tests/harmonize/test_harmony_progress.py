"""The progress lines of both forms: initialisation, outer iterations with and without " of ",
plural endings, the exit line, clustering lines with early stopping, and counts with commas.
The figures are checked against the float64 transcription."""

import re

import numpy as np
import pytest

from .embedding import Embedding, run
from .harmony_reference import Harmony, normalize

FORMS = ("harmony", "harmony_original")
FIGURES = ("objective", "k-means error", "entropy term", "diversity penalty")
METRICS = r"objective = (\S+) \(k-means error = (\S+), entropy term = (\S+), diversity penalty = (\S+)\)"


def lines_of(level, form, capsys, data, **overrides):
    arguments = data.arguments(verbose=True, **overrides)
    run(level.harmonize, form, arguments)
    return capsys.readouterr().out.splitlines(), arguments


def reference(data, form, **overrides):
    given = {k: v for k, v in data.arguments(**overrides).items() if k not in ("R", "verbose", "num_threads")}
    return Harmony(**given, form="parallel" if form == "harmony" else "serial").run()


def assert_figures(text, figures):
    values = re.fullmatch(METRICS, text).groups()
    for value, name in zip(values, FIGURES):
        assert re.fullmatch(r"-?\d+\.\d\d", value)
        assert float(value) == pytest.approx(figures[name], abs=0.011, rel=1e-5)


@pytest.mark.parametrize("form", FORMS)
def test_no_iteration(level, embedding, capsys, form):
    lines, arguments = lines_of(level, form, capsys, embedding, max_iterations=0)
    assert len(lines) == 2 and lines[1] == "Failed to converge after 0 iterations"
    expected = reference(embedding, form, max_iterations=0)
    assert re.fullmatch(r"Initialization is complete: objective = -?\d+\.\d\d", lines[0])
    np.testing.assert_array_equal(arguments["Z"], embedding.Z)  # never corrected
    np.testing.assert_allclose(arguments["Y"], normalize(embedding.Y), atol=1e-6)
    np.testing.assert_allclose(arguments["R"], expected.R, atol=1e-5)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("max_iterations, tolerance, completed, last", [
    (1, -1e30, "Completed 1 of 1 iteration: ", "Failed to converge after 1 iteration"),
    (10, -1e30, "Completed {} of 10 iterations: ", "Failed to converge after 10 iterations"),
    (2147483647, 1e30, "Completed 1 iteration: ", "Reached convergence after 1 iteration"),
    (2147483647, 3e-3, "Completed {} iteration{}: ", "Reached convergence after {} iteration{}"),
    (4294967295, 1e30, "Completed 1 of 4,294,967,295 iterations: ", "Reached convergence after 1 iteration"),
])
def test_outer_lines(level, embedding, capsys, form, max_iterations, tolerance, completed, last):
    lines, _ = lines_of(level, form, capsys, embedding, max_iterations=max_iterations, tolerance=tolerance)
    expected = reference(embedding, form, max_iterations=min(max_iterations, 50), tolerance=tolerance)
    outer = [figures for kind, _, figures in expected.lines if kind == "iteration"]
    plural = lambda i: "" if i == 1 else "s"  # noqa: E731
    assert len(lines) == len(outer) + 2
    initial = lines[0].removeprefix("Initialization is complete: objective = ")
    assert float(initial) == pytest.approx(expected.initial, abs=0.011, rel=1e-5)
    for i, (line, figures) in enumerate(zip(lines[1:-1], outer), start=1):
        prefix = completed.format(i, plural(i))
        assert line.startswith(prefix)
        assert_figures(line.removeprefix(prefix), figures)
    assert lines[-1] == last.format(len(outer), plural(len(outer)))
    if tolerance == 3e-3:
        assert len(outer) >= 2  # the case shows the plural ending of the first form


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("max_clustering_iterations, clustering_tolerance, rounds", [
    (3, 1e30, 3),      # the window is never read before round 4
    (10, 1e30, 4),     # the earliest stop
    (10, -1e30, 10),   # never stops early
])
def test_clustering_lines(level, embedding, capsys, form, max_clustering_iterations, clustering_tolerance, rounds):
    overrides = dict(max_iterations=1, early_stopping=True, max_clustering_iterations=max_clustering_iterations,
                     clustering_tolerance=clustering_tolerance)
    lines, _ = lines_of(level, form, capsys, embedding, **overrides)
    expected = [figures for kind, _, figures in reference(embedding, form, **overrides).lines if kind == "clustering"]
    clustering = [line for line in lines if line.startswith("Clustering iteration ")]
    assert len(clustering) == len(expected) == rounds
    for i, (line, figures) in enumerate(zip(clustering, expected), start=1):
        assert_figures(line.removeprefix(f"Clustering iteration {i}: "), figures)
    assert lines[1:rounds + 1] == clustering  # after the first line, before the iteration's line


@pytest.mark.parametrize("form", FORMS)
def test_a_thousand_rounds_print_their_comma(level, capsys, form):
    data = Embedding(num_cells=40, num_clusters=3, num_batches=2)
    lines, _ = lines_of(level, form, capsys, data, max_iterations=1, early_stopping=True, num_threads=1,
                        max_clustering_iterations=1000, clustering_tolerance=-1e30, block_proportion=1.0)
    assert lines[1000].startswith("Clustering iteration 1,000: objective = ")
    assert lines[999].startswith("Clustering iteration 999: ")


@pytest.mark.parametrize("form", FORMS)
def test_no_clustering_lines_without_early_stopping(level, embedding, capsys, form):
    lines, _ = lines_of(level, form, capsys, embedding, max_iterations=2, early_stopping=False)
    assert [line.split(":")[0] for line in lines] == [
        "Initialization is complete", "Completed 1 of 2 iterations", "Completed 2 of 2 iterations"] + [
        "Failed to converge after 2 iterations"]


@pytest.mark.parametrize("form", FORMS)
def test_quiet_without_verbose(level, embedding, capsys, form):
    run(level.harmonize, form, embedding.arguments(early_stopping=True))
    assert capsys.readouterr().out == ""
