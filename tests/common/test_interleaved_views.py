"""The overlap test on views of one buffer that interleave, against np.shares_memory.

Two 2-D views carved from one buffer with their own row strides (of either sign, 0 for a
repeated input row) and offsets often lie within each other's bounds without sharing a byte,
or share bytes in one row only. The binder must refuse exactly the pairs np.shares_memory
calls shared and give the plain gather for the others. The input and output of
parallel_subset_2d_ruvo are such a pair: rows of uint32 words addressed by their strides.
"""

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

BUFFER_WORDS = 256
COLS = 2


def view(buffer, rows, offset, stride, writeable):
    """rows x COLS uint32 at word `offset` of `buffer`, rows `stride` words apart; None when the
    rows would leave the buffer."""
    first, last = offset, offset + (rows - 1) * stride
    if min(first, last) < 0 or max(first, last) + COLS > BUFFER_WORDS:
        return None
    return as_strided(buffer[offset:], shape=(rows, COLS), strides=(stride * 4, 4), writeable=writeable)


def random_pairs(rng, count):
    """(buffer, input, output) of views of one buffer, the output starting a few rows' worth of
    words from the input so that their rows interleave; output rows never overlap each other.
    Strides repeat between the two sides often enough to meet equal steps as well."""
    found = []
    while len(found) < count:
        buffer = np.arange(BUFFER_WORDS, dtype=np.uint32) * np.uint32(2654435761)
        rows_in, rows_out = rng.integers(1, 6, 2)
        stride_in = int(rng.choice([0, COLS, 5, 6, 9, -6, -9, 12]))
        stride_out = int(rng.choice([COLS, 4, 6, 9, -6, -9, 12, 15]))
        offset_in = int(rng.integers(0, BUFFER_WORDS))
        offset_out = offset_in + int(rng.integers(-30, 31))
        source = view(buffer, rows_in, offset_in, stride_in, False)
        target = view(buffer, rows_out, offset_out, stride_out, True)
        if source is not None and target is not None:
            found.append((buffer, source, target))
    return found


def bounds(v):
    """The first and the past-the-end address of the bytes a 2-D view spans."""
    last = v.ctypes.data + (v.shape[0] - 1) * v.strides[0]
    return min(v.ctypes.data, last), max(v.ctypes.data, last) + v.shape[1] * v.itemsize


@pytest.mark.parametrize("seed", range(4))
def test_interleaved_views_are_refused_exactly_where_they_share_memory(level, seed):
    rng = np.random.default_rng(seed)
    shared = interleaved = 0
    for buffer, source, target in random_pairs(rng, 400):
        indices = rng.integers(0, source.shape[0], target.shape[0]).astype(np.uint32)
        expected = source[indices].copy()
        before = buffer.copy()
        if np.shares_memory(source, target):
            shared += 1
            with pytest.raises(ValueError, match="^output_arr must not overlap input_arr$"):
                level.plimso.parallel_subset_2d_ruvo(source, indices, target, 2)
            np.testing.assert_array_equal(buffer, before)
        else:
            interleaved += bounds(source)[0] < bounds(target)[1] and bounds(target)[0] < bounds(source)[1]
            level.plimso.parallel_subset_2d_ruvo(source, indices, target, 2)
            np.testing.assert_array_equal(target, expected)
    # Both outcomes come often, most of the accepted pairs from within each other's bounds, so
    # that neither a test of bounds alone nor one that misses a shared row would pass.
    assert shared > 40 and interleaved > 40, (shared, interleaved)
