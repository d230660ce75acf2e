"""Writing a cells x genes CSR count matrix into an AnnData `.h5ad` as it is made, block of
rows by block of rows, the way anndata lays it out: X a group with `data`, `indices` and
`indptr` (gzip-compressed chunks), obs and var as dataframes with categorical columns.

The chunks are compressed on a pool of threads (zlib releases the interpreter lock) and
written with h5py's direct chunk write, so that writing keeps pace with the generator and
only the chunk being filled is held back between blocks."""

from __future__ import annotations

import zlib
from concurrent.futures import ThreadPoolExecutor

import h5py
import numpy as np

CHUNK = 1 << 18  # elements per chunk (1 MiB of float32 or int32)
LEVEL = 1        # gzip's fastest: on counts a third faster than h5py's default 4, and as small


class ChunkedColumn:
    """A growing 1-D dataset of gzip chunks; `append` writes the chunks that are full."""

    def __init__(self, group, name, dtype, pool):
        self.dataset = group.create_dataset(name, shape=(0,), maxshape=(None,), dtype=dtype, chunks=(CHUNK,),
                                            compression="gzip", compression_opts=LEVEL)
        self.pool, self.dtype = pool, np.dtype(dtype)
        self.size, self.pending = 0, np.zeros(0, dtype)

    def _write(self, values, first):
        """Full chunks of `values` (padded last one allowed) starting at element `first`."""
        pieces = [values[i:i + CHUNK] for i in range(0, values.size, CHUNK)]
        padded = [p if p.size == CHUNK else np.concatenate([p, np.zeros(CHUNK - p.size, self.dtype)]) for p in pieces]
        compressed = self.pool.map(lambda p: zlib.compress(p.tobytes(), LEVEL), padded)
        self.dataset.resize((first + values.size,))
        for i, raw in enumerate(compressed):
            self.dataset.id.write_direct_chunk((first + i * CHUNK,), raw, 0)

    def append(self, values):
        values = np.asarray(values, self.dtype)
        if self.pending.size:
            values = np.concatenate([self.pending, values])
        full = values.size // CHUNK * CHUNK
        if full:
            self._write(values[:full], self.size)
            self.size += full
        self.pending = values[full:].copy()

    def close(self):
        if self.pending.size:
            self._write(self.pending, self.size)
            self.size += self.pending.size
        self.pending = np.zeros(0, self.dtype)


def _strings(group, name, values):
    dataset = group.create_dataset(name, data=np.asarray(values, dtype=object), dtype=h5py.string_dtype())
    dataset.attrs["encoding-type"], dataset.attrs["encoding-version"] = "string-array", "0.2.0"


def _dataframe(group, index, columns):
    """An anndata dataframe: a string index and categorical columns (codes and categories)."""
    order = np.array(list(columns), dtype=h5py.string_dtype()) if columns else np.zeros(0)
    group.attrs.update({"encoding-type": "dataframe", "encoding-version": "0.2.0", "_index": "_index",
                        "column-order": order})
    _strings(group, "_index", index)
    for name, values in columns.items():
        categories, codes = np.unique(np.asarray(values).astype(str), return_inverse=True)
        column = group.create_group(name)
        column.attrs.update({"encoding-type": "categorical", "encoding-version": "0.2.0", "ordered": False})
        code_type = np.int8 if categories.size < 128 else np.int32
        codes = column.create_dataset("codes", data=codes.astype(code_type))
        codes.attrs["encoding-type"], codes.attrs["encoding-version"] = "array", "0.2.0"
        _strings(column, "categories", categories)


def write_h5ad_stream(path, blocks, shape, gene_names, obs, threads=None):
    """Writes the CSR row blocks of `blocks` (in order) as X of an `.h5ad`; obs columns are
    per-cell arrays written as categoricals. Returns the number of stored values."""
    num_cells, num_genes = shape
    with h5py.File(path, "w") as f, ThreadPoolExecutor(threads) as pool:
        f.attrs["encoding-type"], f.attrs["encoding-version"] = "anndata", "0.1.0"
        X = f.create_group("X")
        X.attrs.update({"encoding-type": "csr_matrix", "encoding-version": "0.1.0", "shape": np.array(shape)})
        data = ChunkedColumn(X, "data", np.float32, pool)
        indices = ChunkedColumn(X, "indices", np.int32, pool)
        row_lengths, rows = [], 0
        for block in blocks:
            data.append(block.data)
            indices.append(block.indices)
            row_lengths.append(np.diff(block.indptr))
            rows += block.shape[0]
        data.close()
        indices.close()
        if rows != num_cells:
            raise ValueError(f"the blocks hold {rows} rows, not {num_cells}")
        nnz = data.size
        # As scipy (and so anndata) stores it: 32-bit row starts while the stored values fit.
        indptr = np.zeros(num_cells + 1, np.int32 if nnz < 2**31 else np.int64)
        if row_lengths:
            np.cumsum(np.concatenate(row_lengths), out=indptr[1:])
        X.create_dataset("indptr", data=indptr, chunks=(min(CHUNK, indptr.size),), compression="gzip")
        _dataframe(f.create_group("obs"), np.arange(num_cells).astype(str), obs)
        _dataframe(f.create_group("var"), gene_names, {})
        for name in ("obsm", "varm", "obsp", "varp", "layers", "uns"):
            f.create_group(name).attrs.update({"encoding-type": "dict", "encoding-version": "0.1.0"})
    return nnz
