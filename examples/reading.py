"""Reading a user's count matrix: an AnnData `.h5ad` file or a 10x Genomics feature-barcode `.h5`.

Processed `.h5ad` files often hold log-normalised or scaled values in `X` and keep the counts
in `layers/counts` or `raw/X`: the counts are taken from the first of these whose stored values
are non-negative whole numbers (judged on a sample of them), and a file with none stops with a
line that says what each holds.

h5py's low-level API only locates the storage (byte offsets of contiguous datasets, of each
chunk of chunked ones); `wembly` reads all of it in parallel from one file descriptor, and
deflate-compressed chunks are decoded with zlib (and the shuffle filter undone with NumPy).
Datasets in a layout this reader does not decode (other filters, compact storage, ...) and
everything when `wembly` is not importable go through h5py's own read, each with the reason.
Names and obs columns are small and come through h5py.
"""

from __future__ import annotations

import math
import os
import zlib
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

import numpy as np
import scipy.sparse as sp

import genomes
import validity
from validity import Unusable

DEFLATE, SHUFFLE = 1, 2


def _decode(values):
    return np.array([v.decode() if isinstance(v, bytes) else str(v) for v in values])


def _read_column(group, name):
    """An AnnData obs/var column: a categorical group or a plain dataset."""
    item = group[name]
    if hasattr(item, "keys"):
        if "categories" in item and "codes" in item:
            categories = _decode(item["categories"][()])
            return categories[item["codes"][()]]
        if "values" not in item:  # nullable arrays keep their values beside a mask
            raise Unusable(f"{group.name.strip('/')}/{name} is a column of an encoding this reader does not read")
        item = item["values"]
    return _decode(item[()]) if item.dtype.kind in "SOU" else item[()]


def _filters(dataset):
    """(code, name) of each filter of a dataset's pipeline."""
    plist = dataset.id.get_create_plist()
    return [(code, name.decode(errors="replace")) for code, _, _, name in
            (plist.get_filter(i) for i in range(plist.get_nfilters()))]


def _plan(dataset):
    """How wembly reads one dataset: (("fixed", offset) or ("chunks", infos, filters), None),
    or (None, why it goes through h5py instead; None where there is nothing to read)."""
    import h5py
    if dataset.size == 0 or dataset.ndim == 0:
        return None, None
    filters = _filters(dataset)
    layout = dataset.id.get_create_plist().get_layout()
    if layout == h5py.h5d.CONTIGUOUS and not filters:
        offset = dataset.id.get_offset()
        return (None, "no storage is allocated for it") if offset is None else (("fixed", offset), None)
    if layout == h5py.h5d.CHUNKED:
        others = [name for code, name in filters if code not in (DEFLATE, SHUFFLE)]
        if others:
            return None, f"stored with the filter {', '.join(others)}, which this reader does not decode"
        if hasattr(dataset.id, "chunk_iter"):  # one pass over the chunk index
            infos = []
            dataset.id.chunk_iter(infos.append)
        else:  # each look-up by number walks the index again
            infos = [dataset.id.get_chunk_info(i) for i in range(dataset.id.get_num_chunks())]
        if any(info.filter_mask for info in infos):
            return None, "some of its chunks are stored with a filter skipped"
        return ("chunks", infos, [code for code, _ in filters]), None
    kind = "compact" if layout == h5py.h5d.COMPACT else "virtual"  # HDF5 filters only chunked datasets
    return None, f"stored in the {kind} layout, which this reader does not read"


BATCH = 1 << 28  # compressed bytes read and inflated at a time


def _inflate(dataset, out, infos, filters, buffer, starts, sizes, pool):
    """Places the raw chunks of `infos`, held in `buffer` at `starts`, into `out`: inflated,
    unshuffled, a chunk per task on `pool` (zlib lets go of the interpreter lock). Chunks are
    stored whole, those at the dataset's far edges padded past it."""
    itemsize = dataset.dtype.itemsize
    chunk = dataset.chunks

    def place(item):
        info, start, size = item
        raw = buffer[start:start + size]
        if DEFLATE in filters:
            raw = np.frombuffer(zlib.decompress(raw), np.uint8)
        if SHUFFLE in filters and itemsize > 1:
            raw = raw.reshape(itemsize, -1).T.reshape(-1)
        values = raw.view(dataset.dtype).reshape(chunk)
        counts = [min(c, n - first) for c, n, first in zip(chunk, dataset.shape, info.chunk_offset)]
        out[tuple(slice(first, first + c) for first, c in zip(info.chunk_offset, counts))] = \
            values[tuple(slice(0, c) for c in counts)]

    list(pool.map(place, zip(infos, starts, sizes)))  # and any chunk's failure raised here


def _read(wembly, fd, f, fixed, addresses, infos, buffer, num_threads):
    """One call of wembly's reader: the `fixed` arrays from their file `addresses`, and the
    chunks of `infos` one after another into `buffer`; returns where each chunk starts in it."""
    offset_size, length_size = f.id.get_create_plist().get_sizes()
    T = max(1, num_threads)
    sizes = np.array([info.size for info in infos], np.uint64)
    ends = np.cumsum(sizes)
    starts = (ends - sizes).astype(np.uint64)
    # Threads take runs of chunks balanced by bytes.
    bounds = [0] + [int(np.searchsorted(ends, ends[-1] * t / T)) for t in range(1, T)] + [len(infos)] \
        if infos else [0] * (T + 1)
    wembly.read_all_datasets(
        fd, fixed, np.array(addresses, np.uint64), np.array([info.byte_offset for info in infos], np.uint64), sizes,
        (starts + np.uint64(buffer.ctypes.data)).astype(np.uint64), np.array(bounds, np.uint64),
        np.zeros(0, np.uint64), np.zeros(0, np.uint64), length_size, offset_size, T)
    return starts.astype(np.int64), sizes.astype(np.int64)


def read_datasets(path, names, num_threads):
    """The datasets `names` of the file at `path`, read through wembly where it can, and for
    each one read through h5py instead, (name, why). Chunked datasets are read and inflated a
    batch of chunks at a time, so that the compressed bytes held at once stay small beside the
    arrays."""
    import h5py
    wembly = module("wembly")
    with h5py.File(path, "r") as f, ThreadPoolExecutor(max(1, num_threads)) as pool:
        datasets = [f[name] for name in names]
        planned = [_plan(d) if wembly is not None else (None, "wembly is not available") for d in datasets]
        by_h5py = [(name, why) for name, (_, why) in zip(names, planned) if why]
        plans = [plan for plan, _ in planned]
        out = {i: np.empty(d.shape, d.dtype) for i, (d, p) in enumerate(zip(datasets, plans)) if p}
        fd = os.open(path, os.O_RDONLY) if wembly is not None else -1
        try:
            fixed = [i for i, p in enumerate(plans) if p and p[0] == "fixed"]
            if fixed:
                _read(wembly, fd, f, [out[i] for i in fixed], [plans[i][1] for i in fixed], [], np.empty(1, np.uint8),
                      num_threads)
            for i, p in enumerate(plans):
                if not p or p[0] != "chunks":
                    continue
                _, infos, filters = p
                dataset = datasets[i]
                if len(infos) < math.prod(-(-n // c) for n, c in zip(dataset.shape, dataset.chunks)):
                    out[i][...] = dataset.fillvalue  # chunks never written hold the fill value
                largest = max((info.size for info in infos), default=1)
                buffer = np.empty(max(BATCH, largest), np.uint8)
                first = 0
                while first < len(infos):
                    last, held = first, 0
                    while last < len(infos) and (last == first or held + infos[last].size <= buffer.size):
                        held += infos[last].size
                        last += 1
                    starts, sizes = _read(wembly, fd, f, [], [], infos[first:last], buffer, num_threads)
                    try:
                        _inflate(dataset, out[i], infos[first:last], filters, buffer, starts, sizes, pool)
                    except (zlib.error, ValueError) as error:  # ValueError: a chunk of another size
                        raise Unusable(f"{names[i]}: a compressed chunk does not decode ({error})") from None
                    first = last
                del buffer
        finally:
            if fd >= 0:
                os.close(fd)
        for i, plan in enumerate(plans):
            if plan is None:
                out[i] = datasets[i][()]
    return [out[i] for i in range(len(names))], by_h5py


class NoCounts(Unusable):
    """The file holds no matrix of raw counts; the message says what it holds instead."""


class Counts(NamedTuple):
    matrix: sp.csr_matrix
    genes: np.ndarray
    samples: np.ndarray | None   # each cell's sample, where the file names them
    source: str                  # the file's matrix that held the counts
    by_h5py: list                # (dataset, why) for each one read through h5py


# Where processed .h5ad files keep the counts, in the order they are looked for.
COUNT_MATRICES = ("X", "layers/counts", "raw/X")
SAMPLE = 1 << 16  # stored values the counts test reads, in RUNS runs spread over the matrix
RUNS = 16


def _stored_sample(item):
    """Some of a matrix's stored values: of a sparse group's data, or of a dense dataset's rows
    (None for a group of another encoding)."""
    if hasattr(item, "keys"):
        if "data" not in item:
            return None
        item = item["data"]
    if item.ndim == 0 or item.size == 0:
        return np.zeros(0, item.dtype)
    row = item.size // item.shape[0]
    length = max(1, SAMPLE // (RUNS * row))
    if item.shape[0] <= RUNS * length:
        return item[()].ravel()
    starts = np.linspace(0, item.shape[0] - length, RUNS).astype(np.int64)
    return np.concatenate([item[s:s + length].ravel() for s in starts])


def _not_counts(values):
    """What keeps the values from being counts, or None when they may be."""
    if values is None:
        return "a matrix in an encoding this reader does not read"
    if values.dtype.kind not in "iuf":
        return f"values of type {values.dtype}"
    if values.dtype.kind == "f" and not np.isfinite(values).all():
        return "values that are not finite"
    if (values < 0).any():
        return "negative values"
    if values.dtype.kind == "f" and (values != np.floor(values)).any():
        return "values that are not whole numbers"
    return None


def counts_source(path):
    """The first of X, layers/counts and raw/X of the .h5ad at `path` whose stored values are
    non-negative whole numbers; NoCounts saying what each of them holds when none is."""
    import h5py
    found, missing = [], []
    with h5py.File(path, "r") as f:
        for name in COUNT_MATRICES:
            if name not in f:
                missing.append(name)
                continue
            try:
                problem = _not_counts(_stored_sample(f[name]))
            except OSError as error:  # h5py's read of a chunk that does not decode
                raise Unusable(f"{name}: a compressed chunk does not decode ({error})") from None
            if problem is None:
                return name
            found.append(f"{name} holds {problem}")
    if missing:
        found.append(f"the file has no {' or '.join(missing)}")
    raise NoCounts("; ".join(found) + ": the demo needs raw counts")


def _attribute(item, name, default=None):
    value = item.attrs.get(name, default)
    return value.decode() if isinstance(value, bytes) else value


class Stored(NamedTuple):
    """A count matrix as the file stores it, read and not yet checked."""
    arrays: tuple                # (data, indices, indptr), or (dense,)
    shape: tuple                 # (cells, genes)
    encoding: str                # "csr_matrix", "csc_matrix" or "array"
    genes: np.ndarray
    samples: np.ndarray | None
    source: str
    by_h5py: list
    feature_types: np.ndarray | None  # a 10x file's type of each feature
    genomes: tuple = ()          # (name, genes) of each genome a 10x file's matrix joins


def _group(f, name, what):
    item = f.get(name)
    if item is None:
        raise Unusable(f"{what}: the file has no {name}")
    return item


def _samples(obs, sample_key):
    """Each cell's sample from the column `sample_key` of obs, or from the first of the usual
    names that obs has; a key that obs lacks stops with the columns it has."""
    if sample_key and sample_key not in obs:
        columns = [name for name in obs if name != _attribute(obs, "_index", "_index")]
        raise Unusable(f"obs has no column {sample_key!r} (--sample-key); its columns: "
                       f"{', '.join(columns) if columns else 'none'}")
    for key in [sample_key] if sample_key else ["sample", "batch", "donor", "sample_id"]:
        if key in obs:
            return _read_column(obs, key)
    return None


def read_h5ad(path, sample_key, num_threads, source=None):
    import h5py
    source = source or counts_source(path)
    with h5py.File(path, "r") as f:
        matrix = f[source]
        sparse = hasattr(matrix, "keys")
        if sparse:
            encoding = _attribute(matrix, "encoding-type", "csr_matrix")
            if encoding not in ("csr_matrix", "csc_matrix"):
                raise Unusable(f"{source} is stored as {encoding}, which this reader does not read")
            if "shape" not in matrix.attrs:
                raise Unusable(f"{source} has no shape attribute")
            shape = validity.shape_of(source, matrix.attrs["shape"])
            for name in ("data", "indices", "indptr"):
                if not isinstance(matrix.get(name), h5py.Dataset):
                    raise Unusable(f"{source} has no dataset {name}")
        elif matrix.ndim != 2:
            raise Unusable(f"{source} has {matrix.ndim} dimensions, not two")
        var = _group(f, "raw/var" if source == "raw/X" else "var", "gene names")
        genes = _read_column(var, _attribute(var, "_index", "_index"))
        samples = _samples(_group(f, "obs", "cells"), sample_key)
    if not sparse:
        (dense,), by_h5py = read_datasets(path, [source], num_threads)
        return Stored((dense,), dense.shape, "array", genes, samples, source, by_h5py, None)
    arrays, by_h5py = read_datasets(path, [f"{source}/{name}" for name in ("data", "indices", "indptr")], num_threads)
    return Stored(tuple(arrays), shape, encoding, genes, samples, source, by_h5py, None)


# What a 10x Genomics feature-barcode matrix holds in its group.
TENX = ("data", "indices", "indptr", "shape")
NOT_10X = "not a 10x Genomics feature-barcode matrix (a group with data, indices, indptr, shape and features)"


def _tenx_group(f, name, several):
    """The group `name` of a 10x file, Unusable unless it holds a matrix: Cell Ranger 3's
    `matrix`, or one of Cell Ranger 2's genome groups, which where there are `several` are
    matched by their barcodes."""
    import h5py
    group = f.get(name)
    needed = TENX + ("barcodes",) * several
    if not isinstance(group, h5py.Group) or not all(isinstance(group.get(n), h5py.Dataset) for n in needed) \
            or not ("features" in group or "gene_names" in group):
        raise Unusable(f"{name}: not a 10x Genomics genome group (a group with barcodes, data, indices, indptr, "
                       f"shape and gene_names)" if several else NOT_10X)
    return group


def read_10x_h5(path, num_threads):
    """The matrix of Cell Ranger 3's `matrix` group, or of Cell Ranger 2's top-level groups,
    one per genome: several are joined side by side for their shared barcodes (genomes.py),
    their datasets read in the one parallel read."""
    import h5py
    with h5py.File(path, "r") as f:
        names = ["matrix"] if "matrix" in f else list(f.keys())
        if not names:
            raise Unusable(NOT_10X)
        groups = [_tenx_group(f, name, len(names) > 1) for name in names]
        if len(groups) > 1:
            genomes.same_cells(names, [group["barcodes"][()] for group in groups])
        genes = [_decode(g["features"]["name"][()] if "features" in g else g["gene_names"][()]) for g in groups]
        features = groups[0].get("features")
        types = _decode(features["feature_type"][()]) if features is not None and "feature_type" in features \
            else None
        shapes = [validity.shape_of(f"{name}/shape", g["shape"][()]) for name, g in zip(names, groups)]
    arrays, by_h5py = read_datasets(path, [f"{name}/{n}" for name in names for n in ("data", "indices", "indptr")],
                                    num_threads)
    # Stored per barcode (CSC of genes x cells): the same arrays are CSR of cells x genes.
    n_genes, n_cells = shapes[0]
    if len(names) == 1:
        return Stored(tuple(arrays), (n_cells, n_genes), "csr_matrix", genes[0], None, names[0], by_h5py, types)
    joined = genomes.join(list(zip(names, [arrays[i:i + 3] for i in range(0, len(arrays), 3)], genes, shapes)),
                          module("tarvel"), module("plimso"), num_threads)
    return Stored(joined, (n_cells, sum(n for n, _ in shapes)), "csr_matrix", np.concatenate(genes), None,
                  "+".join(names), by_h5py, None, tuple((name, n) for name, (n, _) in zip(names, shapes)))


def read_stored(path, sample_key, num_threads, source=None):
    """The stored matrix of a 10x .h5 file, or of an .h5ad's `source` (by default the first of
    COUNT_MATRICES that holds counts; NoCounts when none does), not yet checked."""
    if path.endswith(".h5"):
        if sample_key:
            raise Unusable("a 10x .h5 file names no samples (--sample-key reads the obs of an .h5ad)")
        return read_10x_h5(path, num_threads)
    return read_h5ad(path, sample_key, num_threads, source)


KEPT_FEATURES = "Gene Expression"  # what a 10x file's reader keeps, as scanpy's read_10x_h5 does


def left_out(stored):
    """{feature type: count} of a 10x file's features that are not kept."""
    if stored.feature_types is None:
        return {}
    kinds, counts = np.unique(stored.feature_types[stored.feature_types != KEPT_FEATURES], return_counts=True)
    return dict(zip(kinds.tolist(), counts.tolist()))


def to_counts(stored, num_threads, tarvel=None):
    """The checked CSR counts of `stored` (Unusable at a fault): a 10x file's Gene Expression
    features, a CSC matrix turned to rows, a dense one made sparse."""
    genes_name = "features" if stored.feature_types is not None else \
        ("raw/var" if stored.source == "raw/X" else "var")
    validity.agree(stored.source, stored.shape, stored.genes, stored.samples, genes_name)
    cells, genes = stored.shape
    if stored.encoding == "array":
        (dense,) = stored.arrays
        if dense.dtype.kind not in "iuf":
            raise Unusable(f"{stored.source} holds values of type {dense.dtype}")
        return Counts(sp.csr_matrix(dense), stored.genes, stored.samples, stored.source, stored.by_h5py)
    data, indices, indptr = stored.arrays
    csc = stored.encoding == "csc_matrix"
    major, minor = (genes, cells) if csc else (cells, genes)
    indices, indptr = validity.compressed(tarvel, stored.source, data, indices, indptr, major, minor, num_threads,
                                          ("column", "row") if csc else ("row", "column"))
    if csc:
        matrix = sp.csc_matrix((data, indices, indptr), shape=stored.shape, copy=False).tocsr()
    else:
        matrix = sp.csr_matrix((data, indices, indptr), shape=stored.shape, copy=False)
    genes_kept = stored.genes
    if left_out(stored):
        import chain
        kept = np.flatnonzero(stored.feature_types == KEPT_FEATURES)
        if kept.size == 0:
            raise Unusable(f"{stored.source} holds no features of type {KEPT_FEATURES}")
        matrix, genes_kept = chain.subset(matrix, np.arange(cells), kept, num_threads), stored.genes[kept]
    return Counts(matrix, genes_kept, stored.samples, stored.source, stored.by_h5py)


def module(name):
    """velto's module `name` at this CPU's level, or None where it is not built."""
    try:
        import importlib
        from velto_level import package
        return importlib.import_module(f"{package()}.{name}")
    except ImportError:
        return None


def read_counts(path, sample_key, num_threads, source=None):
    """The checked counts of a 10x .h5 file, or of an .h5ad's `source` (by default the first of
    COUNT_MATRICES that holds counts; NoCounts when none does); Unusable at a fault."""
    return to_counts(read_stored(path, sample_key, num_threads, source), num_threads, module("tarvel"))
