import re

import numpy as np
import pytest

THREADS = [0, 1, 2, 3, 8]
SIGNED = [np.int32, np.int64]


def first_invalid(x, length):
    bad = np.flatnonzero((x >= length) | (x < -np.int64(length)))
    return bad[0] if bad.size else None


# Worked cases with length 5, serial.
@pytest.mark.parametrize("x,expected", [
    ([-1, 5], (True, True)), ([5, -1], (True, False)), ([-7], (True, False)),
    ([3, -2], (False, True)), ([-5, 4], (False, True)), ([], (False, False)), ([0, 4], (False, False)),
])
@pytest.mark.parametrize("dtype", SIGNED)
def test_negative_indices_worked_cases(tarvel, dtype, x, expected):
    assert tarvel.check_bounds_and_negative_indices(np.array(x, dtype), 5, 1) == expected


@pytest.mark.parametrize("x,expected,after", [
    ([-1, 7, -2], True, [4, 7, -2]), ([-5, -1, 4], False, [0, 4, 4]), ([-6], True, [-6]),
    ([5], True, [5]), ([], False, []),
])
@pytest.mark.parametrize("dtype", SIGNED)
def test_wrap_and_check_worked_cases(tarvel, dtype, x, expected, after):
    a = np.array(x, dtype)
    assert tarvel.check_bounds_and_wrap_around(a, 5, 1) is expected
    np.testing.assert_array_equal(a, np.array(after, dtype))


@pytest.mark.parametrize("dtype", SIGNED)
def test_wrap_around_worked_case(tarvel, dtype):
    a = np.array([-7, -1, 3], dtype)
    assert tarvel.wrap_around(a, 5, 1) is None
    np.testing.assert_array_equal(a, [-2, 4, 3])


@pytest.mark.parametrize("dtype", [np.uint32, np.uint64])
@pytest.mark.parametrize("x,expected", [([0, 4], False), ([5], True), ([], False), ([2**32 - 1], True)])
def test_check_bounds_only_worked_cases(tarvel, dtype, x, expected):
    assert tarvel.check_bounds_only(np.array(x, dtype), 5, 1) is expected


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("dtype", SIGNED)
def test_zero_and_negative_length_admit_nothing(tarvel, dtype, num_threads):
    x = np.zeros(10, dtype)
    most_negative = int(np.iinfo(dtype).min)
    for length in (0, -3, most_negative):
        assert tarvel.check_bounds_and_negative_indices(x, length, num_threads)[0] is True
        assert tarvel.check_bounds_and_wrap_around(x.copy(), length, num_threads) is True
    assert tarvel.check_bounds_only(x.astype(np.uint64), 0, num_threads) is True
    y = np.array([-1, 0, 2], dtype)
    tarvel.wrap_around(y, 0, num_threads)
    np.testing.assert_array_equal(y, [-1, 0, 2])
    # Adding the most negative length wraps in the element type instead of overflowing.
    tarvel.wrap_around(y, most_negative, num_threads)
    np.testing.assert_array_equal(y, np.array([-1, 0, 2], dtype) + np.array([most_negative, 0, 0], dtype))


def random_indices(rng, dtype, n, length, invalid_at=None):
    x = rng.integers(-length, length, n).astype(dtype)
    if invalid_at is not None:
        x[invalid_at] = length + 3
    return x


@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("dtype", SIGNED)
@pytest.mark.parametrize("invalid_at", [None, 0, 4999, 9999])
def test_random_against_numpy(tarvel, rng, dtype, num_threads, invalid_at):
    length = 1000
    x = random_indices(rng, dtype, 10000, length, invalid_at)
    bad = first_invalid(x, length)

    oob, negative = tarvel.check_bounds_and_negative_indices(x, length, num_threads)
    assert oob is (bad is not None)
    if bad is None:
        assert negative is bool((x < 0).any())
    elif num_threads == 1:
        assert negative is bool((x[:bad] < 0).any())

    wrapped = x.copy()
    assert tarvel.check_bounds_and_wrap_around(wrapped, length, num_threads) is (bad is not None)
    if bad is None:
        np.testing.assert_array_equal(wrapped, np.where(x < 0, x + length, x))
    elif num_threads == 1:
        expected = x.copy()
        expected[:bad] = np.where(x[:bad] < 0, x[:bad] + length, x[:bad])
        np.testing.assert_array_equal(wrapped, expected)

    wrapped = x.copy()
    tarvel.wrap_around(wrapped, length, num_threads)
    np.testing.assert_array_equal(wrapped, np.where(x < 0, x + length, x))

    unsigned = np.abs(x).astype(np.uint32 if dtype == np.int32 else np.uint64)
    assert tarvel.check_bounds_only(unsigned, length, num_threads) is bool((unsigned >= length).any())


def test_check_bounds_only_widens_length(tarvel):
    x = np.array([2**32 + 1], np.uint64)  # not reduced to 32 bits
    assert tarvel.check_bounds_only(x, 2**32 - 1, 1) is True
    assert tarvel.check_bounds_only(x, 2**32 - 1, 2) is True


@pytest.mark.parametrize("name,args", [
    ("check_bounds_only", (np.zeros(3, np.uint32), -1, 1)),
    ("check_bounds_only", (np.zeros(3, np.uint32), 5, -1)),
    ("wrap_around", (np.zeros(3, np.int32), 5, -1)),
    ("check_bounds_and_negative_indices", (np.zeros(3, np.int32), 2**31, 1)),
])
def test_scalar_conversion_errors(tarvel, name, args):
    with pytest.raises(OverflowError):
        getattr(tarvel, name)(*args)


def test_four_billion_elements_refused(tarvel):
    # Untouched zero pages: the array costs address space, not memory.
    try:
        x = np.zeros(2**32, np.int32)
    except MemoryError:
        pytest.skip("no address space for 2**32 elements")
    message = re.escape("x holds 2^32 or more elements")
    for name in ("check_bounds_and_negative_indices", "check_bounds_and_wrap_around", "wrap_around"):
        with pytest.raises(OverflowError, match=message):
            getattr(tarvel, name)(x, 5, 2)
    with pytest.raises(OverflowError, match=message):
        tarvel.check_bounds_only(x.view(np.uint32), 5, 2)
