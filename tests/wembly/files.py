"""HDF5 files written by h5py, where their bytes lie, and a call of read_all_datasets over them."""

import os

import h5py
import numpy as np

U64 = np.uint64


def create_file(path, sizes=None):
    """An h5py File for writing; ``sizes`` = (offset_size, length_size) sets the superblock's widths."""
    if sizes is None:
        return h5py.File(path, "w")
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(*sizes)
    return h5py.File(h5py.h5f.create(os.fsencode(path), h5py.h5f.ACC_TRUNC, fcpl=fcpl))


def write_file(path, datasets, sizes=None):
    """Writes ``datasets`` (name -> (array, create_dataset keywords)) and returns the layout."""
    with create_file(path, sizes) as f:
        for name, (data, options) in datasets.items():
            f.create_dataset(name, data=data, **options)
    return layout(path)


def layout(path):
    """(offset_size, length_size) and, per dataset, its raw-data offset, chunks and string count."""
    found = {}
    with h5py.File(path, "r") as f:
        offset_size, length_size = f.id.get_create_plist().get_sizes()
        for name, ds in f.items():
            entry = {"dtype": ds.dtype, "shape": ds.shape, "n": ds.size}
            if ds.chunks:
                chunks = [ds.id.get_chunk_info(i) for i in range(ds.id.get_num_chunks())]
                entry["chunks"] = [(c.byte_offset, c.size, c.chunk_offset) for c in chunks]
            else:
                entry["offset"] = ds.id.get_offset() or 0  # None: no storage (0 bytes)
            found[name] = entry
    return offset_size, length_size, found


def expected_chunks(path, name):
    with h5py.File(path, "r") as f:
        ds = f[name]
        return [ds.id.read_direct_chunk(ds.id.get_chunk_info(i).chunk_offset)[1]
                for i in range(ds.id.get_num_chunks())]


def u64(values):
    return np.array(values, dtype=U64)


def boundaries(num_chunks, num_threads):
    return u64([t * num_chunks // num_threads for t in range(num_threads + 1)])


class Request:
    """The arguments of one read_all_datasets call, built from a file's layout."""

    def __init__(self, path, fixed=(), chunked=(), strings=(), sizes_override=None):
        offset_size, length_size, found = layout(path)
        self.path = path
        self.offset_size, self.length_size = sizes_override or (offset_size, length_size)
        self.fixed_arrays = [np.empty(found[n]["shape"], found[n]["dtype"]) for n in fixed]
        self.fixed_offsets = u64([found[n]["offset"] for n in fixed])
        chunks = [c for n in chunked for c in found[n]["chunks"]]
        self.chunk_offsets = u64([c[0] for c in chunks])
        self.chunk_sizes = u64([c[1] for c in chunks])
        self.chunk_buffer = np.zeros(max(1, int(self.chunk_sizes.sum())), np.uint8)
        starts = np.concatenate([[0], np.cumsum(self.chunk_sizes)[:-1]]).astype(U64) if chunks else u64([])
        self.chunk_starts = starts
        self.chunk_destinations = (starts + U64(self.chunk_buffer.ctypes.data)).astype(U64)
        self.vlen_offsets = u64([found[n]["offset"] for n in strings])
        self.vlen_num_strings = u64([found[n]["n"] for n in strings])

    def chunk(self, j):
        start = int(self.chunk_starts[j])
        return self.chunk_buffer[start:start + int(self.chunk_sizes[j])].tobytes()

    def arguments(self, fd, num_threads):
        return (fd, list(self.fixed_arrays), self.fixed_offsets, self.chunk_offsets, self.chunk_sizes,
                self.chunk_destinations, boundaries(len(self.chunk_offsets), num_threads), self.vlen_offsets,
                self.vlen_num_strings, self.length_size, self.offset_size, num_threads)

    def run(self, wembly, num_threads):
        fd = os.open(self.path, os.O_RDONLY)
        try:
            return wembly.read_all_datasets(*self.arguments(fd, num_threads))
        finally:
            os.close(fd)


def strings_of(offsets, data):
    """The byte strings of one dataset's two output arrays."""
    return [data[offsets[i]:offsets[i + 1]].tobytes() for i in range(len(offsets) - 1)]
