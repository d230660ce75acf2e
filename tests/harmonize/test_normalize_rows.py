"""normalize_rows: bit for bit against float32 NumPy (sequential sum of squares, reciprocal of
the square root, multiply), the worked rows, aliasing, padded rows and thread counts."""

import numpy as np
import pytest

THREADS = (1, 2, 3, 8)


def numpy_rows(arr):
    """The same arithmetic in float32: np.cumsum sums in column order."""
    squares = np.cumsum(arr * arr, axis=1, dtype=np.float32)[:, -1:]
    return (np.float32(1) / np.sqrt(squares)) * arr


@pytest.mark.parametrize("num_threads", THREADS)
def test_matches_numpy_bit_for_bit(level, rng, num_threads):
    arr = rng.normal(size=(257, 50)).astype(np.float32)
    out = np.zeros_like(arr)
    level.harmonize.normalize_rows(arr, out, num_threads)
    np.testing.assert_array_equal(out, numpy_rows(arr))


def test_worked_rows(level):
    f32 = np.float32
    arr = np.array([[3, 4, 0], [2, 3, 6], [5, 5, 5], [0, 0, 0], [1, np.nan, 1],
                    [1e-30, 1e-30, 0], [3e38, 3e38, 0]], dtype=np.float32)
    out = np.zeros_like(arr)
    level.harmonize.normalize_rows(arr, out, 1)
    np.testing.assert_array_equal(out[0], np.array([0.6, 0.8, 0], dtype=np.float32))
    seventh = f32(1) / f32(7)
    np.testing.assert_array_equal(out[1], [f32(2) * seventh, f32(3) * seventh, f32(6) * seventh])
    # Multiplying by the reciprocal lies one unit above dividing by 7 for 3 and 6.
    assert out[1, 1] == np.nextafter(f32(3) / f32(7), f32(1)) and out[1, 2] == np.nextafter(f32(6) / f32(7), f32(1))
    root = np.sqrt(f32(75))
    assert out[2, 0] == f32(5) * (f32(1) / root) == np.nextafter(f32(5) / root, f32(0))
    # No guard: a zero row becomes NaN and a NaN spreads over its row; when the squares
    # underflow, the infinite reciprocal makes non-zero elements infinite and zeros NaN; a sum
    # that overflows gives zeros.
    assert np.isnan(out[3]).all() and np.isnan(out[4]).all()
    np.testing.assert_array_equal(out[5], [np.inf, np.inf, np.nan])
    np.testing.assert_array_equal(out[6], [0, 0, 0])


@pytest.mark.parametrize("num_threads", (1, 3))
def test_in_place_and_padded_rows(level, rng, num_threads):
    wide = rng.normal(size=(40, 12)).astype(np.float32)
    expected = numpy_rows(wide[:, :7].copy())
    target = np.full((45, 10), 5.0, dtype=np.float32)
    level.harmonize.normalize_rows(wide[:, :7], target[:, 2:9], num_threads)
    np.testing.assert_array_equal(target[:40, 2:9], expected)
    assert (target[40:] == 5).all() and (target[:, :2] == 5).all() and (target[:, 9:] == 5).all()
    level.harmonize.normalize_rows(wide[:, :7], wide[:, :7], num_threads)  # `out` is `arr`
    np.testing.assert_array_equal(wide[:, :7], expected)


def test_same_bits_for_every_thread_count_and_level(both_levels, rng):
    arr = rng.normal(size=(1000, 33)).astype(np.float32)
    results = []
    for level in both_levels:
        for num_threads in THREADS:
            out = np.empty_like(arr)
            level.harmonize.normalize_rows(arr, out, num_threads)
            results.append(out)
    for out in results[1:]:
        np.testing.assert_array_equal(out, results[0])


def test_empty_shapes(level):
    out = np.full((3, 4), 9.0, dtype=np.float32)
    level.harmonize.normalize_rows(np.zeros((0, 4), np.float32), out, 4)
    level.harmonize.normalize_rows(np.zeros((3, 0), np.float32), out[:, :0], 4)
    assert (out == 9).all()


@pytest.mark.parametrize("arr, out, num_threads, error, text", [
    (np.ones((4, 3), np.float32), np.ones((3, 3), np.float32), 1, ValueError, "out is shorter than arr"),
    (np.ones((4, 3), np.float32), np.ones((4, 2), np.float32), 2, ValueError, "a row of out is shorter"),
    (np.ones((4, 3), np.float64), np.ones((4, 3), np.float32), 1, ValueError,
     "Buffer dtype mismatch, expected 'float' but got 'double'"),
    (np.ones(3, np.float32), np.ones((4, 3), np.float32), 1, ValueError, "wrong number of dimensions"),
    (np.ones((4, 3), np.float32), np.ones((4, 3), np.float32), -1, OverflowError,
     "can't convert negative value to unsigned int"),
])
def test_errors_leave_out_untouched(level, arr, out, num_threads, error, text):
    before = out.copy()
    with pytest.raises(error, match=text):
        level.harmonize.normalize_rows(arr, out, num_threads)
    np.testing.assert_array_equal(out, before)


def test_read_only_out_is_refused(level):
    out = np.ones((2, 2), np.float32)
    out.flags.writeable = False
    with pytest.raises((ValueError, BufferError)):
        level.harmonize.normalize_rows(np.ones((2, 2), np.float32), out, 1)
