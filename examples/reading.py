"""Reading a user's count matrix: an AnnData `.h5ad` file or a 10x Genomics feature-barcode `.h5`.

h5py's low-level API only locates the storage (byte offsets of contiguous datasets, of each
chunk of chunked ones); `wembly` reads all of it in parallel from one file descriptor, and
deflate-compressed chunks are decoded with zlib (and the shuffle filter undone with NumPy).
Datasets in a layout this reader does not decode (other filters, scale-offset, ...) and
everything when `wembly` is not importable go through h5py's own read. Names and obs columns
are small and come through h5py.
"""

from __future__ import annotations

import os
import zlib
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.sparse as sp

DEFLATE, SHUFFLE = 1, 2


def _decode(values):
    return np.array([v.decode() if isinstance(v, bytes) else str(v) for v in values])


def _read_column(group, name):
    """An AnnData obs/var column: a categorical group or a plain dataset."""
    item = group[name]
    if hasattr(item, "keys") and "categories" in item:
        categories = _decode(item["categories"][()])
        return categories[item["codes"][()]]
    return _decode(item[()]) if item.dtype.kind in "SOU" else item[()]


def _filters(dataset):
    plist = dataset.id.get_create_plist()
    return [plist.get_filter(i)[0] for i in range(plist.get_nfilters())]


def _plan(dataset):
    """How wembly reads one dataset: ("fixed", offset), ("chunks", infos, filters) or None."""
    import h5py
    if dataset.size == 0 or dataset.ndim != 1:
        return None
    layout = dataset.id.get_create_plist().get_layout()
    if layout == h5py.h5d.CONTIGUOUS and not _filters(dataset):
        offset = dataset.id.get_offset()
        return None if offset is None else ("fixed", offset)
    if layout == h5py.h5d.CHUNKED:
        filters = _filters(dataset)
        if not set(filters) <= {DEFLATE, SHUFFLE}:
            return None
        if hasattr(dataset.id, "chunk_iter"):  # one pass over the chunk index
            infos = []
            dataset.id.chunk_iter(infos.append)
        else:  # each look-up by number walks the index again
            infos = [dataset.id.get_chunk_info(i) for i in range(dataset.id.get_num_chunks())]
        if any(info.filter_mask for info in infos):  # a chunk stored with a filter skipped
            return None
        return ("chunks", infos, filters)
    return None


BATCH = 1 << 28  # compressed bytes read and inflated at a time


def _inflate(dataset, out, infos, filters, buffer, starts, sizes, pool):
    """Places the raw chunks of `infos`, held in `buffer` at `starts`, into `out`: inflated,
    unshuffled, a chunk per task on `pool` (zlib lets go of the interpreter lock). Returns the
    number of elements placed."""
    itemsize = dataset.dtype.itemsize
    chunk = dataset.chunks[0]

    def place(item):
        info, start, size = item
        raw = buffer[start:start + size]
        if DEFLATE in filters:
            raw = np.frombuffer(zlib.decompress(raw), np.uint8)
        if SHUFFLE in filters and itemsize > 1:
            raw = raw.reshape(itemsize, -1).T.reshape(-1)
        values = raw.view(dataset.dtype)
        first = info.chunk_offset[0]
        count = min(chunk, dataset.shape[0] - first)  # the last chunk is padded to full size
        out[first:first + count] = values[:count]
        return count

    return sum(pool.map(place, zip(infos, starts, sizes)))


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
    """The 1-D datasets `names` of the file at `path`, read through wembly where it can. Chunked
    datasets are read and inflated a batch of chunks at a time, so that the compressed bytes
    held at once stay small beside the arrays."""
    import h5py
    try:
        import importlib
        from velto_level import package
        wembly = importlib.import_module(f"{package()}.wembly")
    except ImportError:
        wembly = None
    with h5py.File(path, "r") as f, ThreadPoolExecutor(max(1, num_threads)) as pool:
        datasets = [f[name] for name in names]
        plans = [_plan(d) if wembly is not None else None for d in datasets]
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
                largest = max((info.size for info in infos), default=1)
                buffer = np.empty(max(BATCH, largest), np.uint8)
                placed, first = 0, 0
                while first < len(infos):
                    last, held = first, 0
                    while last < len(infos) and (last == first or held + infos[last].size <= buffer.size):
                        held += infos[last].size
                        last += 1
                    starts, sizes = _read(wembly, fd, f, [], [], infos[first:last], buffer, num_threads)
                    placed += _inflate(datasets[i], out[i], infos[first:last], filters, buffer, starts, sizes, pool)
                    first = last
                if placed != datasets[i].shape[0]:  # chunks never written hold the fill value
                    filled = np.zeros(datasets[i].shape, bool)
                    for info in infos:
                        filled[info.chunk_offset[0]:info.chunk_offset[0] + datasets[i].chunks[0]] = True
                    out[i][~filled] = datasets[i].fillvalue
                del buffer
        finally:
            if fd >= 0:
                os.close(fd)
        for i, plan in enumerate(plans):
            if plan is None:
                out[i] = datasets[i][()]
    return [out[i] for i in range(len(names))], wembly is not None


def read_h5ad(path, sample_key, num_threads):
    import h5py
    with h5py.File(path, "r") as f:
        X = f["X"]
        sparse = hasattr(X, "keys")
        if sparse:
            encoding = X.attrs.get("encoding-type", "csr_matrix")
            encoding = encoding.decode() if isinstance(encoding, bytes) else encoding
            shape = tuple(X.attrs["shape"])
        else:
            dense = X[()]
        var, obs = f["var"], f["obs"]
        index = var.attrs.get("_index", "_index")
        genes = _read_column(var, index.decode() if isinstance(index, bytes) else index)
        samples = None
        for key in [sample_key] if sample_key else ["sample", "batch", "donor", "sample_id"]:
            if key in obs:
                samples = _read_column(obs, key)
                break
    if not sparse:
        return sp.csr_matrix(dense), genes, samples, False
    arrays, through_wembly = read_datasets(path, ["X/data", "X/indices", "X/indptr"], num_threads)
    matrix = (sp.csc_matrix if encoding == "csc_matrix" else sp.csr_matrix)(tuple(arrays), shape=shape)
    return matrix.tocsr(), genes, samples, through_wembly


def read_10x_h5(path, num_threads):
    import h5py
    with h5py.File(path, "r") as f:
        name = "matrix" if "matrix" in f else next(iter(f.keys()))
        group = f[name]
        genes = _decode(group["features"]["name"][()] if "features" in group else group["gene_names"][()])
        n_genes, n_cells = group["shape"][()]
    arrays, through_wembly = read_datasets(path, [f"{name}/data", f"{name}/indices", f"{name}/indptr"],
                                           num_threads)
    # Stored per barcode (CSC of genes x cells): the same arrays are CSR of cells x genes.
    return sp.csr_matrix(tuple(arrays), shape=(n_cells, n_genes)), genes, None, through_wembly


def read_counts(path, sample_key, num_threads):
    """(CSR counts, gene names, per-cell samples or None, read through wembly)."""
    if path.endswith(".h5"):
        return read_10x_h5(path, num_threads)
    return read_h5ad(path, sample_key, num_threads)
