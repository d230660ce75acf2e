"""Patched copies of a file's global heap: every corruption ends in an exception, never a crash
(each call runs in a child process), and trailing NUL bytes follow their rule."""

import os
import shutil
import struct

import h5py
import numpy as np
import pytest

from wembly.children import run_child
from wembly.files import Request, layout, strings_of, write_file

WORDS = ["alpha", "beta", "gamma", "delta"]
HEADER = 16  # collection and object headers for lengths of up to 8 bytes


@pytest.fixture(scope="module")
def heap_file(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("heap") / "heap.h5")
    write_file(path, {"s": (np.array(WORDS, dtype=h5py.string_dtype()), {})})
    return path


def references(path):
    """(collection address, object index, file position of the reference) of dataset "s"."""
    offset_size, _, found = layout(path)
    size = offset_size + 8
    with open(path, "rb") as f:
        f.seek(found["s"]["offset"])
        raw = f.read(size * found["s"]["n"])
    out = []
    for i in range(found["s"]["n"]):
        ref = raw[i * size:(i + 1) * size]
        address = int.from_bytes(ref[4:4 + offset_size], "little")
        index = int.from_bytes(ref[4 + offset_size:8 + offset_size], "little")
        out.append((address, index, found["s"]["offset"] + i * size + 4 + offset_size))
    return out


def patched(heap_file, tmp_path, patch):
    path = str(tmp_path / "patched.h5")
    shutil.copy(heap_file, path)
    refs = references(path)
    with open(path, "r+b") as f:
        patch(f, refs)
    return path


def put(f, position, fmt, value):
    f.seek(position)
    f.write(struct.pack("<" + fmt, value))


def object_position(f, address, wanted):
    """File position of heap object `wanted` in the collection at `address`."""
    position = address + HEADER
    while True:
        f.seek(position)
        index, _, _, size = struct.unpack("<HHIQ", f.read(16))
        if index == wanted:
            return position
        position += HEADER + (size + 7) // 8 * 8


def run_in_child(level, path):
    return run_child(level, f"""
try:
    offsets, data = Request({path!r}, strings=["s"]).run(wembly, 4)
    print("ok", strings_of(offsets[0], data[0]))
except Exception as error:
    print(type(error).__name__, error)
""")[0]


CORRUPTIONS = [
    ("index absent from its collection", lambda f, r: put(f, r[0][2], "I", 4000), "ValueError"),
    ("index 0", lambda f, r: put(f, r[1][2], "I", 0), "ValueError"),
    ("index above 65535", lambda f, r: put(f, r[2][2], "I", 70000), "ValueError"),
    ("index 2**32 - 1", lambda f, r: put(f, r[2][2], "I", 2**32 - 1), "ValueError"),
    ("collection too small", lambda f, r: put(f, r[0][0] + 8, "Q", 2 * HEADER - 1), "ValueError"),
    ("collection cut short", lambda f, r: put(f, r[0][0] + 8, "Q", 3 * HEADER), "ValueError"),
    ("object overruns", lambda f, r: put(f, object_position(f, r[0][0], r[0][1]) + 8, "Q", 2**63), "ValueError"),
    ("collection past the file", lambda f, r: put(f, r[0][0] + 8, "Q", 1 << 20), "EOFError"),
    ("collection of 2**64 - 1 bytes", lambda f, r: put(f, r[0][0] + 8, "Q", 2**64 - 1), "MemoryError"),
]


@pytest.mark.parametrize("case, patch, outcome", CORRUPTIONS, ids=[c[0] for c in CORRUPTIONS])
def test_corrupt_heaps_raise(level, heap_file, tmp_path, case, patch, outcome):
    assert run_in_child(level, patched(heap_file, tmp_path, patch)).split()[0] == outcome


def test_unpatched_copy_reads_whole(level, heap_file):
    assert run_in_child(level, heap_file) == "ok " + repr([w.encode() for w in WORDS])


def test_null_references_give_empty_strings(wembly, heap_file, tmp_path):
    def nulls(f, refs):
        for address, index, position in refs:
            put(f, position - 8, "Q", 0)
    offsets, data = Request(patched(heap_file, tmp_path, nulls), strings=["s"]).run(wembly, 2)
    assert strings_of(offsets[0], data[0]) == [b""] * len(WORDS) and len(data[0]) == 0


def test_shared_heap_objects_come_out_whole(wembly, heap_file, tmp_path):
    # Every reference names the longest object: the strings need more bytes than the heap holds.
    def share(f, refs):
        for _, _, position in refs:
            put(f, position, "I", refs[2][1])
    offsets, data = Request(patched(heap_file, tmp_path, share), strings=["s"]).run(wembly, 3)
    assert strings_of(offsets[0], data[0]) == [b"gamma"] * len(WORDS)


@pytest.mark.parametrize("tail, expected", [(b"ab\0", b"ab"), (b"a\0\0", b"a\0"), (b"abc", b"abc")])
def test_one_trailing_nul_is_dropped(wembly, heap_file, tmp_path, tail, expected):
    def rewrite(f, refs):
        position = object_position(f, refs[1][0], refs[1][1])  # "beta": 4 bytes of data
        put(f, position + 8, "Q", 3)
        f.seek(position + HEADER)
        f.write(tail)
    offsets, data = Request(patched(heap_file, tmp_path, rewrite), strings=["s"]).run(wembly, 1)
    assert strings_of(offsets[0], data[0])[1] == expected
