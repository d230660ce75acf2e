"""The structure of a stored count matrix, checked before any kernel reads it.

The modules take array values on trust: a column number past the genes or a row pointer past
the stored values makes them read and write outside the arrays. A file is therefore checked
as it comes, in this order: the row pointer first (it starts at 0, never falls and ends at the
number of stored values, which data and indices both hold), since everything after it reads
the rows it names; then every index against its axis, with tarvel's parallel bounds check;
then the names against the shape. A fault stops the demo with one line that names the file's
dataset and what is wrong (`Unusable`).
"""

from __future__ import annotations

import numpy as np


class Unusable(ValueError):
    """The demo cannot use the file; the message, one line, says why."""


# Elements per call of the bounds check, which counts the elements of its array in 32 bits.
SLICE = 1 << 31


def _unsigned(indices):
    """The indices as unsigned words of their width: a negative one becomes a number past any
    axis, so one comparison with the length finds both faults."""
    return indices.view(np.uint32 if indices.itemsize == 4 else np.uint64)


def _outside(tarvel, words, length, threads):
    if tarvel is None:
        return words.size > 0 and int(words.max()) >= length
    return any(tarvel.check_bounds_only(words[i:i + SLICE], length, threads) for i in range(0, words.size, SLICE))


def _count_outside(words, length):
    """How many of `words` lie at or past `length` (only once a fault is known: serial)."""
    return sum(int(np.count_nonzero(words[i:i + SLICE] >= length)) for i in range(0, words.size, SLICE))


def index_array(name, array):
    """`array` as a one-dimensional contiguous integer array of 4 or 8 bytes."""
    if array.ndim != 1:
        raise Unusable(f"{name} has {array.ndim} dimensions, not one")
    if array.dtype.kind not in "iu":
        raise Unusable(f"{name} holds values of type {array.dtype}, not integers")
    if array.itemsize not in (4, 8):
        array = array.astype(np.int64 if array.itemsize > 4 or array.dtype.kind == "u" else np.int32)
    return np.ascontiguousarray(array)


def compressed(tarvel, name, data, indices, indptr, major, minor, threads, lines=("row", "column")):
    """Checks the arrays of a compressed sparse matrix of `major` rows (or columns, `lines`
    names them) whose indices number `minor` positions; returns (indices, indptr) as checked."""
    line, across = lines
    if data.ndim != 1:
        raise Unusable(f"{name}/data has {data.ndim} dimensions, not one")
    indices, indptr = index_array(f"{name}/indices", indices), index_array(f"{name}/indptr", indptr)
    if indptr.size != major + 1:
        raise Unusable(f"{name}/indptr holds {indptr.size:,} {line} pointers for {major:,} {line}s, "
                       f"not {major + 1:,}")
    if indptr[0] != 0:
        raise Unusable(f"{name}/indptr starts at {int(indptr[0]):,}, not 0")
    falls = int(np.count_nonzero(indptr[1:] < indptr[:-1]))
    if falls:
        raise Unusable(f"{name}/indptr falls at {falls:,} of its {major:,} {line}s")
    if int(indptr[-1]) != indices.size:
        raise Unusable(f"{name}/indptr ends at {int(indptr[-1]):,}, but {name}/indices holds {indices.size:,} values")
    if data.size != indices.size:
        raise Unusable(f"{name}/data holds {data.size:,} values, {name}/indices {indices.size:,}")
    if minor >= 1 << 32:
        raise Unusable(f"{name} has {minor:,} {across}s, more than this reader takes")
    words = _unsigned(indices)
    if _outside(tarvel, words, minor, threads):
        count = _count_outside(words, minor)
        raise Unusable(f"{name}/indices holds {count:,} {across} number{'s' * (count != 1)} outside [0, {minor:,})")
    return indices, indptr


def shape_of(name, value):
    """A matrix's (rows, columns) from its `shape` attribute or dataset."""
    shape = np.asarray(value).ravel()
    if shape.size != 2 or shape.dtype.kind not in "iu" or (shape < 0).any():
        raise Unusable(f"{name} has the shape {value!r}, not two counts")
    return int(shape[0]), int(shape[1])


def agree(name, shape, genes, samples, gene_names="var", cell_names="obs"):
    """The names beside a matrix of `shape` (cells, genes) agree with it; a matrix with no
    cells or no genes is of no use."""
    cells, columns = shape
    if len(genes) != columns:
        raise Unusable(f"{gene_names} names {len(genes):,} genes, but {name} has {columns:,}")
    if samples is not None and len(samples) != cells:
        raise Unusable(f"{cell_names} has {len(samples):,} rows, but {name} has {cells:,} cells")
    if cells == 0 or columns == 0:
        raise Unusable(f"{name} holds no {'cells' if cells == 0 else 'genes'} ({cells:,} x {columns:,})")
