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
        infos = [dataset.id.get_chunk_info(i) for i in range(dataset.id.get_num_chunks())]
        if any(info.filter_mask for info in infos):  # a chunk stored with a filter skipped
            return None
        return ("chunks", infos, filters)
    return None


def _unchunk(dataset, infos, filters, buffer, starts, sizes):
    """The dataset's elements from its raw chunks in `buffer`: inflated, unshuffled, placed."""
    out = np.zeros(dataset.shape, dataset.dtype)
    itemsize = dataset.dtype.itemsize
    chunk = dataset.chunks[0]
    for info, start, size in zip(infos, starts, sizes):
        raw = buffer[start:start + size]
        if DEFLATE in filters:
            raw = np.frombuffer(zlib.decompress(raw.tobytes()), np.uint8)
        if SHUFFLE in filters and itemsize > 1:
            raw = raw.reshape(itemsize, -1).T.reshape(-1)
        values = raw.view(dataset.dtype)
        first = info.chunk_offset[0]
        count = min(chunk, dataset.shape[0] - first)  # the last chunk is padded to full size
        out[first:first + count] = values[:count]
    return out


def read_datasets(path, names, num_threads):
    """The 1-D datasets `names` of the file at `path`, read through wembly where it can."""
    import h5py
    try:
        import importlib
        from velto_level import package
        wembly = importlib.import_module(f"{package()}.wembly")
    except ImportError:
        wembly = None
    with h5py.File(path, "r") as f:
        datasets = [f[name] for name in names]
        plans = [_plan(d) if wembly is not None else None for d in datasets]
        fixed = [i for i, p in enumerate(plans) if p and p[0] == "fixed"]
        chunked = [i for i, p in enumerate(plans) if p and p[0] == "chunks"]
        out = {i: np.empty(datasets[i].shape, datasets[i].dtype) for i in fixed}
        infos = [info for i in chunked for info in plans[i][1]]
        sizes = np.array([info.size for info in infos], np.uint64)
        starts = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.uint64) if infos else sizes
        buffer = np.empty(max(1, int(sizes.sum())), np.uint8)
        if fixed or infos:
            offset_size, length_size = f.id.get_create_plist().get_sizes()
            T = max(1, num_threads)
            ends = np.cumsum(sizes)
            # Threads take runs of chunks balanced by bytes.
            bounds = [0] + [int(np.searchsorted(ends, ends[-1] * t / T)) for t in range(1, T)] + [len(infos)] \
                if infos else [0] * (T + 1)
            fd = os.open(path, os.O_RDONLY)
            try:
                wembly.read_all_datasets(
                    fd, [out[i] for i in fixed], np.array([plans[i][1] for i in fixed], np.uint64),
                    np.array([info.byte_offset for info in infos], np.uint64), sizes,
                    (starts + np.uint64(buffer.ctypes.data)).astype(np.uint64), np.array(bounds, np.uint64),
                    np.zeros(0, np.uint64), np.zeros(0, np.uint64), length_size, offset_size, T)
            finally:
                os.close(fd)
        position = 0
        for i in chunked:
            count = len(plans[i][1])
            out[i] = _unchunk(datasets[i], plans[i][1], plans[i][2], buffer,
                              starts[position:position + count].astype(np.int64),
                              sizes[position:position + count].astype(np.int64))
            position += count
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
