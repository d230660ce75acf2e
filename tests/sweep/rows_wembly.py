"""Sweep rows of wembly (see README.md)."""

import functools
import os
import tempfile

import numpy as np

from tests.sweep.table import Row

U64 = np.uint64


@functools.cache
def sample():
    """A small file with one contiguous dataset, one chunked dataset and one string dataset,
    its open descriptor, and a chunk buffer that lives as long as the process."""
    import h5py
    path = os.path.join(tempfile.mkdtemp(), "sweep.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=np.arange(16, dtype=np.float32))
        f.create_dataset("c", data=np.arange(64, dtype=np.int32), chunks=(16,))
        f.create_dataset("s", data=np.array(["a", "bc", ""], dtype=h5py.string_dtype()))
    with h5py.File(path, "r") as f:
        offset_size, length_size = f.id.get_create_plist().get_sizes()
        chunks = [f["c"].id.get_chunk_info(i) for i in range(4)]
        layout = dict(x=f["x"].id.get_offset(), s=f["s"].id.get_offset(), sizes=(length_size, offset_size),
                      chunks=[(c.byte_offset, c.size) for c in chunks])
    return os.open(path, os.O_RDONLY), layout, np.zeros(256, np.uint8)


def read_call():
    fd, layout, buffer = sample()
    starts = np.arange(4, dtype=U64) * U64(64)
    return dict(fd=fd, large_fixed_arrays=[np.zeros(16, np.float32)],
                large_fixed_file_offsets=np.array([layout["x"]], U64),
                chunk_file_offsets=np.array([c[0] for c in layout["chunks"]], U64),
                chunk_byte_sizes=np.array([c[1] for c in layout["chunks"]], U64),
                chunk_destinations=starts + U64(buffer.ctypes.data),
                chunk_thread_boundaries=np.array([0, 2, 4], U64),
                vlen_file_offsets=np.array([layout["s"]], U64), vlen_num_strings=np.array([3], U64),
                length_size=layout["sizes"][0], offset_size=layout["sizes"][1], num_threads=2)


ROWS = [
    Row("read_all_datasets", read_call),
]
