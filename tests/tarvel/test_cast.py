import itertools

import numpy as np
import pytest

TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
NAMES = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long",
         np.uint64: "unsigned long long", np.float32: "float", np.float64: "double"}


@np.errstate(over="ignore")
def in_range_values(rng, source, target, n):
    """Values of `source` whose conversion to `target` NumPy defines (no out-of-range float)."""
    if np.issubdtype(source, np.integer):
        info = np.iinfo(source)
        return rng.integers(info.min, info.max, n, dtype=source, endpoint=True)
    if np.issubdtype(target, np.integer):
        info = np.iinfo(target)
        lo, hi = max(info.min, -2.0**62), min(info.max, 2.0**62)
        values = rng.uniform(lo, hi, n) * rng.choice([1, 1e-3, 1e-9], n)
    else:
        values = rng.standard_normal(n) * 10.0 ** rng.integers(-40, 40, n)
        values[:4] = [np.nan, np.inf, -np.inf, -0.0]
    return values.astype(source)


@pytest.mark.parametrize("source,target", list(itertools.product(TYPES, TYPES)))
def test_matches_numpy_unsafe_astype(tarvel, rng, source, target):
    x = in_range_values(rng, source, target, 1000)
    with np.errstate(over="ignore"):
        expected = x.astype(target, casting="unsafe")
    for num_threads in (1, 3):
        out = np.zeros(x.size, target)
        assert tarvel.cast(x, out, num_threads) is None
        np.testing.assert_array_equal(out.view(np.uint8), expected.view(np.uint8))


@pytest.mark.parametrize("source,target,values,expected", [
    (np.float64, np.float32, [1e39, -1e39, 1e-50], [np.inf, -np.inf, 0.0]),
    (np.float32, np.int32, [2.0**31, -2.9, np.nan, np.inf, -2.0**31], [-2**31, -2, -2**31, -2**31, -2**31]),
    (np.float64, np.int32, [2.0**31 - 0.5, -2.0**31 - 0.5, -2.0**31 - 1], [2**31 - 1, -2**31, -2**31]),
    (np.float64, np.int64, [2.0**63, -2.0**63, np.nan, -np.inf, -3.7], [-2**63, -2**63, -2**63, -2**63, -3]),
    (np.float64, np.uint32, [2.0**32, 2.0**32 + 5, -1.0, np.nan, -1.5, 2.0**63, -2.0**63, np.inf],
     [0, 5, 2**32 - 1, 0, 2**32 - 1, 0, 0, 0]),
    (np.float32, np.uint32, [3e9, -2.0], [3000000000, 2**32 - 2]),
    (np.float64, np.uint64, [2.0**63, 2.0**63 + 2**12, 2.0**64, np.nan, -1.0, -1.5, -0.5, -2.0**63, np.inf],
     [2**63, 2**63 + 2**12, 2**63, 2**63, 2**64 - 1, 2**64 - 1, 0, 2**63, 2**63]),
    (np.uint64, np.float64, [2**64 - 1, 2**63 + 1], [2.0**64, 2.0**63]),
    (np.uint64, np.float32, [2**64 - 1, 2**63 + 2**39 + 1], [2.0**64, 2.0**63 + 2**40]),
    (np.uint32, np.float32, [2**32 - 1], [2.0**32]),
    (np.int64, np.int32, [2**32 + 1, -1], [1, -1]),
    (np.int32, np.uint64, [-1], [2**64 - 1]),
    (np.uint32, np.int64, [2**32 - 1], [2**32 - 1]),
])
def test_out_of_range_table(tarvel, source, target, values, expected):
    x = np.array(values, source)
    out = np.zeros(x.size, target)
    tarvel.cast(x, out, 1)
    np.testing.assert_array_equal(out, np.array(expected, target))


@pytest.mark.parametrize("dtype,bits", [(np.float32, np.uint32), (np.float64, np.uint64)])
def test_same_type_copies_bits(tarvel, dtype, bits):
    raw = np.array([0x7FC00001, 0x7F800003, 0x80000000, 0xFFC12345], np.uint64)
    if dtype == np.float64:
        raw = raw << np.uint64(32) | np.uint64(0x1234)
    x = raw.astype(bits).view(dtype)
    out = np.zeros_like(x)
    tarvel.cast(x, out, 2)
    np.testing.assert_array_equal(out.view(bits), x.view(bits))


@pytest.mark.parametrize("num_threads", [0, 1, 2, 3, 8, 2000])
def test_thread_counts_agree(tarvel, rng, num_threads):
    x = rng.standard_normal(10007) * 1e10
    expected = np.zeros(x.size + 3, np.int64)
    tarvel.cast(x, expected, 1)
    out = np.full(x.size + 3, 77, np.int64)
    tarvel.cast(x, out, num_threads)
    np.testing.assert_array_equal(out[:-3], expected[:-3])
    np.testing.assert_array_equal(out[-3:], 77)  # beyond len(input): untouched


@pytest.mark.parametrize("num_threads", [0, 1, 4])
def test_empty_input_writes_nothing(tarvel, num_threads):
    out = np.full(3, 9.0)
    tarvel.cast(np.zeros(0, np.float32), out, num_threads)
    np.testing.assert_array_equal(out, 9.0)


def test_levels_agree(both_levels, rng):
    v2, v4 = (level.tarvel for level in both_levels)
    for source, target in itertools.product(TYPES, TYPES):
        x = in_range_values(rng, source, target, 300)
        if x.dtype.kind == "f":
            x[:3] = [2.0**70, -2.0**70, np.nan]
        a, b = np.zeros(x.size, target), np.zeros(x.size, target)
        v2.cast(x, a, 2)
        v4.cast(x, b, 2)
        np.testing.assert_array_equal(a.view(np.uint8), b.view(np.uint8))


def test_specialisation_by_dtypes(tarvel):
    assert len(tarvel.cast.__signatures__) == 36
    x, out = np.array([2**40 + 1], np.int64), np.zeros(1, np.float32)
    tarvel.cast["long long|float"](x, out, 1)
    np.testing.assert_array_equal(out, np.float32(2**40))
    with pytest.raises(ValueError):
        tarvel.cast["double|double"](x, out, 1)


def test_negative_num_threads(tarvel):
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        tarvel.cast(np.zeros(2), np.zeros(2), -1)
