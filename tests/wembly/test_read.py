"""Contiguous datasets, chunks and strings against h5py, at every thread count and both levels."""

import threading

import h5py
import numpy as np
import pytest

from conftest import THREAD_COUNTS
from wembly.files import Request, expected_chunks, strings_of, write_file


@pytest.mark.parametrize("num_threads", THREAD_COUNTS)
def test_fixed_chunks_and_strings_match_h5py(wembly, sample_file, num_threads):
    request = Request(sample_file, fixed=["floats", "ints", "three", "empty"], chunked=["chunked"],
                      strings=["cells", "genes"])
    offsets, data = request.run(wembly, num_threads)
    with h5py.File(sample_file, "r") as f:
        for name, array in zip(["floats", "ints", "three", "empty"], request.fixed_arrays):
            np.testing.assert_array_equal(array, f[name][...])
        for name, o, d in zip(["cells", "genes"], offsets, data):
            assert o.dtype == np.int64 and d.dtype == np.uint8
            assert strings_of(o, d) == list(f[name][...])
    assert [request.chunk(j) for j in range(len(request.chunk_sizes))] == expected_chunks(sample_file, "chunked")


def test_results_equal_across_levels_and_thread_counts(both_levels, sample_file):
    results = []
    for level in both_levels:
        for num_threads in (1, 2, 3, 8):
            request = Request(sample_file, fixed=["floats"], chunked=["chunked"], strings=["cells", "genes"])
            offsets, data = request.run(level.wembly, num_threads)
            results.append((request.fixed_arrays[0].tobytes(), request.chunk_buffer.tobytes(),
                            [o.tobytes() for o in offsets], [d[:o[-1]].tobytes() for o, d in zip(offsets, data)]))
    assert all(r == results[0] for r in results)


def test_nothing_to_read_returns_two_empty_lists(wembly, sample_file):
    assert Request(sample_file).run(wembly, 8) == ([], [])


@pytest.mark.parametrize("sizes", [(4, 4), (4, 8), (8, 4), (8, 8)])
def test_strings_under_every_offset_and_length_size(wembly, tmp_path, sizes):
    path = str(tmp_path / "sizes.h5")
    words = [f"w{i}" * (i % 5) for i in range(300)]
    offset_size, length_size, _ = write_file(path, {"s": (np.array(words, dtype=h5py.string_dtype()), {}),
                                                    "x": (np.arange(10.0), {})}, sizes=sizes)
    assert (offset_size, length_size) == sizes
    request = Request(path, fixed=["x"], strings=["s"])
    offsets, data = request.run(wembly, 3)
    assert strings_of(offsets[0], data[0]) == [w.encode() for w in words]
    np.testing.assert_array_equal(request.fixed_arrays[0], np.arange(10.0))


def test_string_outputs_have_dataset_order_and_data_the_collections_length(wembly, sample_file):
    request = Request(sample_file, strings=["genes", "cells"])
    offsets, data = request.run(wembly, 2)
    assert strings_of(offsets[0], data[0]) == [b"MALAT1", b"CD3E", b"", "Äpfel-β".encode(), b"x" * 300]
    # The data array spans the collections (headers, padding and other objects included).
    assert len(data[0]) >= offsets[0][-1] + 5 * 16


def test_a_dataset_without_strings_yields_zero_offsets(wembly, sample_file):
    request = Request(sample_file, strings=["genes"])
    request.vlen_num_strings[:] = 0
    offsets, data = request.run(wembly, 4)
    assert offsets[0].tolist() == [0] and len(data[0]) == 0


def test_empty_boundary_ranges_and_zero_byte_chunks(wembly, sample_file):
    request = Request(sample_file, chunked=["chunked"])
    count = len(request.chunk_sizes)
    expected = expected_chunks(sample_file, "chunked")
    arguments = list(request.arguments(0, 8))
    arguments[6] = np.array([0, 0, 0, 1, 1, count, count, count, count], np.uint64)
    request.chunk_sizes[0] = 0  # a chunk of 0 bytes is no read at all
    with open(sample_file, "rb") as f:
        arguments[0] = f.fileno()
        wembly.read_all_datasets(*arguments)
    assert [request.chunk(j) for j in range(1, count)] == expected[1:]


def test_called_off_the_main_thread(wembly, sample_file):
    request = Request(sample_file, fixed=["floats"], strings=["genes"])
    result = {}
    worker = threading.Thread(target=lambda: result.update(r=request.run(wembly, 4)))
    worker.start()
    worker.join()
    with h5py.File(sample_file, "r") as f:
        np.testing.assert_array_equal(request.fixed_arrays[0], f["floats"][...])
    assert strings_of(result["r"][0][0], result["r"][1][0])[0] == b"MALAT1"
