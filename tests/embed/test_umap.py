"""UMAP: fuzzy edge weights per cell and the layout by sampled edge updates."""
import numpy as np
import pytest

from . import oracle
from .conftest import blobs, exact_neighbors

INDEX = [np.int32, np.int64]


def reference_weights(distances):
    """Weights from umap-learn's bandwidths, with the cell itself prepended as column 0."""
    umap = pytest.importorskip("umap.umap_")
    n, k = distances.shape
    with_self = np.concatenate([np.zeros((n, 1)), distances.astype(np.float64)], axis=1)
    sigmas, rhos = umap.smooth_knn_dist(with_self, k=k, n_iter=64, local_connectivity=1.0)
    return np.exp(-np.maximum(distances - rhos[:, None], 0) / sigmas[:, None])


@pytest.mark.parametrize("num_threads", [1, 2])
def test_weights_against_umap_learn(embed, num_threads):
    X, _ = blobs(200, 4)
    _, distances = exact_neighbors(X, 15)
    data = np.zeros(200 * 15, np.float32)
    embed.umap_fuzzy_weights(distances, data, num_threads)
    np.testing.assert_allclose(data.reshape(200, 15), reference_weights(distances), atol=5e-5)


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("rows, expected", [
    ([[2.5]], [[1.0]]),  # K = 1: psum is always 1, the single weight 1
    ([[3.0, 3.0, 3.0]], [[1.0, 1.0, 1.0]]),  # equal distances
])
def test_weight_hand_rows(embed, num_threads, rows, expected):
    distances = np.array(rows, np.float32)
    data = np.full(distances.size + 2, -7, np.float32)
    embed.umap_fuzzy_weights(distances, data, num_threads)
    np.testing.assert_array_equal(data[:distances.size].reshape(distances.shape), expected)
    assert (data[distances.size:] == -7).all()  # nothing beyond N K


def test_a_zero_first_distance_is_rho(embed):
    distances = np.array([[0.0, 1.0, 2.0, 4.0]], np.float32)
    data = np.zeros(4, np.float32)
    embed.umap_fuzzy_weights(distances, data, 1)
    assert data[0] == 1 and (np.diff(data) < 0).all()
    np.testing.assert_allclose(data.sum(), np.log2(4), atol=1e-4)


@pytest.mark.parametrize("shape", [(0, 5), (4, 0)])
def test_nothing_to_weigh(embed, shape):
    data = np.full(3, -7, np.float32)
    for num_threads in (1, 2):
        embed.umap_fuzzy_weights(np.zeros(shape, np.float32), data, num_threads)
    assert (data == -7).all()


def test_weights_agree_across_thread_counts(embed):
    X, _ = blobs(300, 3, seed=2)
    _, distances = exact_neighbors(X, 10)
    results = {}
    for num_threads in (1, 2, 3, 8, 0):
        data = np.zeros(3000, np.float32)
        embed.umap_fuzzy_weights(distances, data, num_threads)
        results[num_threads] = data
    for num_threads in (3, 8, 0):
        np.testing.assert_array_equal(results[num_threads], results[2])
    np.testing.assert_allclose(results[1], results[2], rtol=1e-4, atol=1e-6)


def test_weights_data_too_short(embed):
    with pytest.raises(ValueError) as error:
        embed.umap_fuzzy_weights(np.ones((3, 4), np.float32), np.zeros(11, np.float32), 1)
    assert str(error.value) == "data is shorter than the number of distances (11 < 12)"


def edges(n, index, seed=0, count=None):
    rng = np.random.default_rng(seed)
    count = 3 * n if count is None else count
    head = rng.integers(0, n, count).astype(index)
    tail = rng.integers(0, n, count).astype(index)
    return head, tail, rng.random(count).astype(np.float32)


def optimize(embed, embedding, head, tail, weights, epochs=5, seed=3, num_threads=1, negative=3):
    embed.umap_optimize(embedding, head, tail, weights, epochs, 1.58, 0.9, 1.0, 1.0, negative, seed, num_threads)
    return embedding


@pytest.mark.parametrize("seed", [0, 2**32 - 1])
@pytest.mark.parametrize("num_threads", [1, 4])
def test_set_up_against_a_transcription(embed, seed, num_threads):
    start = np.random.default_rng(1).normal(size=(30, 2)).astype(np.float32)
    head, tail, weights = edges(30, np.int32)
    result = optimize(embed, start.copy(), head, tail, weights, epochs=0, seed=seed, num_threads=num_threads)
    np.testing.assert_array_equal(result, oracle.umap_rescale(start, seed)[0])


def test_seeds_wrap_in_32_bits(embed):
    start = np.zeros((2, 2), np.float32)
    empty = np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0, np.float32)
    a = optimize(embed, start.copy(), *empty, epochs=0, seed=2**32 - 1)
    b = optimize(embed, start.copy(), *empty, epochs=0, seed=0)
    # Vertex 1 of seed 2^32 - 1 draws the noise of vertex 0 of seed 0; an all-zero start is spread
    # by its noise alone.
    assert np.isfinite(a).all() and np.isfinite(b).all()
    np.testing.assert_array_equal(a, oracle.umap_rescale(start, 2**32 - 1)[0])
    np.testing.assert_array_equal(b, oracle.umap_rescale(start, 0)[0])


def test_no_edges_three_columns_and_one_vertex(embed):
    start = np.random.default_rng(2).normal(size=(20, 3)).astype(np.float32)
    empty = np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0, np.float32)
    result = optimize(embed, start.copy(), *empty, epochs=4, num_threads=2)
    np.testing.assert_array_equal(result[:, :2], oracle.umap_rescale(start, 3)[0])
    np.testing.assert_array_equal(result[:, 2], start[:, 2])
    one = optimize(embed, np.array([[5.0, -2.0]], np.float32), *empty, epochs=3, num_threads=8)
    np.testing.assert_array_equal(one, [[0.0, 0.0]])


@pytest.mark.parametrize("index", INDEX)
def test_serial_route_against_a_float32_transcription(embed, index):
    start = np.random.default_rng(4).normal(size=(25, 2)).astype(np.float32)
    head, tail, weights = edges(25, index, seed=5)
    head[0] = tail[0]  # a self edge: no attraction, still repelled
    weights[1] = 1.5  # used in every epoch
    result = optimize(embed, start.copy(), head, tail, weights, epochs=6)
    expected = oracle.umap_serial(start, head, tail, weights, 6, 1.58, 0.9, 1.0, 1.0, 3, 3)
    np.testing.assert_allclose(result, expected, atol=1e-5)


def test_index_types_reach_their_variants_and_agree(embed):
    start = np.random.default_rng(4).normal(size=(25, 2)).astype(np.float32)
    results = [optimize(embed, start.copy(), *edges(25, index, seed=5), epochs=6) for index in INDEX]
    np.testing.assert_array_equal(results[0], results[1])
    assert set(embed.umap_optimize.__signatures__) == {"int", "long long"}
    with pytest.raises(TypeError) as error:
        optimize(embed, start.copy(), *edges(25, np.uint32))
    assert str(error.value) == "No matching signature found"


@pytest.mark.parametrize("num_threads", [1, 3, 0])
def test_layouts_are_finite_and_reproducible(embed, num_threads):
    start = np.random.default_rng(6).normal(size=(200, 2)).astype(np.float32)
    head, tail, weights = edges(200, np.int32, seed=6)
    first = optimize(embed, start.copy(), head, tail, weights, epochs=20, num_threads=num_threads)
    assert np.isfinite(first).all()
    if num_threads == 1:
        second = optimize(embed, start.copy(), head, tail, weights, epochs=20, num_threads=num_threads)
        np.testing.assert_array_equal(first, second)


def test_all_zero_start_gives_a_finite_layout(embed):
    head, tail, weights = edges(50, np.int32)
    result = optimize(embed, np.zeros((50, 2), np.float32), head, tail, weights, epochs=10, num_threads=2)
    assert np.isfinite(result).all()


@pytest.mark.parametrize("changes, kind, message", [
    (dict(tail=np.zeros(5, np.int32)), ValueError, "tail is shorter than head (5 < 6)"),
    (dict(weights=np.zeros(2, np.float32)), ValueError, "weights is shorter than head (2 < 6)"),
    (dict(embedding=np.zeros((0, 2), np.float32)), ValueError, "the number of vertices must be at least 1"),
    (dict(embedding=np.zeros((4, 1), np.float32)), ValueError, "embedding must have at least 2 columns, not 1"),
    (dict(embedding=np.zeros((4, 4), np.float32)[:, :2]), ValueError, "Buffer not C contiguous."),
    (dict(tail=np.zeros(6, np.int64)), ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
    (dict(weights=np.zeros((6, 1), np.float32)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (dict(head=np.zeros(6, np.float32)), TypeError, "No matching signature found"),
    (dict(seed=2**32), OverflowError, "value too large to convert to unsigned int"),
    (dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(gamma="1"), TypeError, "must be real number, not str"),
])
def test_umap_optimize_errors(embed, changes, kind, message):
    values = dict(embedding=np.zeros((4, 2), np.float32), head=np.zeros(6, np.int32), tail=np.zeros(6, np.int32),
                  weights=np.zeros(6, np.float32), num_iterations=1, a=1.0, b=1.0, gamma=1.0, initial_alpha=1.0,
                  negative_sample_rate=1, seed=0, num_threads=1)
    values.update(changes)
    with pytest.raises(kind) as error:
        embed.umap_optimize(**values)
    assert str(error.value) == message


def test_read_only_outputs_and_counts(embed):
    frozen = np.zeros(4, np.float32)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="^buffer source array is read-only$"):
        embed.umap_fuzzy_weights(np.ones((2, 2), np.float32), frozen, 1)
    for function, count in [("umap_fuzzy_weights", 3), ("umap_optimize", 12)]:
        with pytest.raises(TypeError) as error:
            getattr(embed, function)()
        expected = (f"{function}() takes exactly {count} positional arguments (0 given)" if count == 3
                    else f"Expected at least {count} arguments, got 0")
        assert str(error.value) == expected
    with pytest.raises(TypeError) as error:
        embed.umap_optimize(np.zeros((2, 2), np.float32), np.zeros(1, np.int64))
    assert str(error.value) == "umap_optimize() takes exactly 12 positional arguments (2 given)"
