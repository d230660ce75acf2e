"""Refused arguments and read failures, each with its exception and text."""

import os

import numpy as np
import pytest

from wembly.files import Request, u64


@pytest.fixture
def request_arguments(sample_file):
    """A valid call's arguments (fixed, chunked and string datasets) at 2 threads, and its file."""
    request = Request(sample_file, fixed=["floats"], chunked=["chunked"], strings=["genes"])
    fd = os.open(sample_file, os.O_RDONLY)
    yield request, list(request.arguments(fd, 2))
    os.close(fd)


def replace(position, value):
    def change(arguments):
        arguments[position] = value(arguments) if callable(value) else value
    return change


def read_only(position):
    def change(arguments):
        arguments[position] = arguments[position].copy()
        arguments[position].flags.writeable = False
    return change


ERRORS = [
    ("none list", replace(1, None), TypeError, "'NoneType' object is not subscriptable"),
    ("tuple list", replace(1, lambda a: tuple(a[1])), TypeError,
     "Argument 'large_fixed_arrays' has incorrect type (expected list, got tuple)"),
    ("short list", replace(1, []), IndexError, "list index out of range"),
    ("none item", replace(1, [None]), AttributeError, "'NoneType' object has no attribute 'nbytes'"),
    ("bytearray item", replace(1, [bytearray(8)]), TypeError, "Cannot convert bytearray to numpy.ndarray"),
    ("read-only item", replace(1, lambda a: [np.frombuffer(bytes(a[1][0].nbytes), np.uint8)]), ValueError, None),
    ("strided item", replace(1, lambda a: [np.empty(2 * a[1][0].size, np.float32)[::2]]), ValueError, None),
    ("read-only offsets", read_only(2), ValueError, None),
    ("int64 offsets", replace(2, lambda a: a[2].astype(np.int64)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned long long' but got 'long'"),
    ("2-d sizes", replace(4, lambda a: a[4].reshape(1, -1)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ("negative threads", replace(11, -1), OverflowError, "can't convert negative value to unsigned int"),
    ("zero threads", replace(11, 0), ValueError, "num_threads must be at least 1"),
    ("short sizes", replace(4, lambda a: a[4][:-1]), ValueError, "chunk_byte_sizes must have the length of"),
    ("long destinations", replace(5, lambda a: np.append(a[5], a[5][:1])), ValueError,
     "chunk_destinations must have the length of"),
    ("short boundaries", replace(6, lambda a: a[6][:2]), ValueError, "chunk_thread_boundaries is shorter than"),
    ("decreasing boundaries", replace(6, lambda a: u64([0, a[6][-1], 1])), ValueError,
     "chunk_thread_boundaries must not decrease"),
    ("boundaries past the chunks", replace(6, lambda a: u64([0, 1, len(a[3]) + 1])), ValueError,
     "chunk_thread_boundaries is larger than the number of chunks"),
    ("short string counts", replace(8, u64([])), ValueError, "vlen_num_strings is shorter than"),
    ("length size 0", replace(9, 0), ValueError, "length_size must lie between 1 and 8, not 0"),
    ("offset size 9", replace(10, 9), ValueError, "offset_size must lie between 1 and 8, not 9"),
    ("bad descriptor", replace(0, 1 << 20), OSError, "pread() failed: Bad file descriptor"),
]


@pytest.mark.parametrize("case, change, exception, text", ERRORS, ids=[e[0] for e in ERRORS])
def test_refused_calls(wembly, request_arguments, case, change, exception, text):
    request, arguments = request_arguments
    change(arguments)
    with pytest.raises(exception) as raised:
        wembly.read_all_datasets(*arguments)
    if text is not None:
        assert str(raised.value).startswith(text)
    if exception is OSError:
        assert len(raised.value.args) == 1 and raised.value.errno is None


def test_sizes_need_no_range_without_string_datasets(wembly, request_arguments):
    request, arguments = request_arguments
    arguments[7], arguments[8], arguments[9], arguments[10] = u64([]), u64([]), 0, 99
    assert wembly.read_all_datasets(*arguments) == ([], [])


def test_reading_past_the_end_keeps_the_bytes_before_it(wembly, sample_file):
    size = os.path.getsize(sample_file)
    out = np.full(64, 7, np.uint8)
    with open(sample_file, "rb") as f:
        with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
            wembly.read_all_datasets(f.fileno(), [out], u64([size - 10]), u64([]), u64([]), u64([]), u64([0, 0]),
                                     u64([]), u64([]), 8, 8, 1)
        f.seek(size - 10)
        assert out[:10].tobytes() == f.read()
    assert (out[10:] == 7).all()


def test_a_pipe_cannot_be_read_at_an_offset(wembly):
    read_end, write_end = os.pipe()
    try:
        with pytest.raises(OSError, match=r"^pread\(\) failed: Illegal seek$"):
            wembly.read_all_datasets(read_end, [np.empty(4, np.uint8)], u64([0]), u64([]), u64([]), u64([]),
                                     u64([0, 0]), u64([]), u64([]), 8, 8, 1)
    finally:
        os.close(read_end)
        os.close(write_end)


def test_argument_count(wembly):
    with pytest.raises(TypeError, match=r"read_all_datasets\(\) takes exactly 12 positional arguments \(1 given\)"):
        wembly.read_all_datasets(0)
