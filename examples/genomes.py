"""A Cell Ranger 2 file of several genomes: one top-level group per genome (e.g. `hg19` and
`mm10`), each a genes x cells CSC matrix over its own genes, which read as they are stored
are the CSR arrays of cells x genes. Where the groups share their barcodes the counts are
every genome's genes side by side for those cells, in the file's order of the groups: the
matrix that Cell Ranger 3 stores for the same experiment in its one `matrix` group, placed
row by row in parallel by plimso's csr_hstack.
"""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np

import validity
from validity import Unusable


def same_cells(names, barcodes):
    """Unusable, naming the genomes, unless each genome holds the barcodes of the first in
    their order."""
    for name, theirs in zip(names[1:], barcodes[1:]):
        if not np.array_equal(theirs, barcodes[0]):
            raise Unusable(f"genomes {', '.join(names)}: the barcodes of {name} are not those of {names[0]}, so "
                           f"their genes cannot stand side by side for the same cells")


def join(genomes, tarvel, plimso, threads):
    """(data, indices, indptr) of the cells x all genes of the `genomes` (name, its stored
    (data, indices, indptr), gene names, (genes, cells) of its shape): each cell's row the
    genomes' rows one after another, the gene numbers of each offset by the genes of those
    before it, placed by plimso's csr_hstack on `threads` threads. Each genome's arrays are
    checked first (Unusable naming its datasets): the join reads its row pointers, and a gene
    number past its own genome would land among the next one's."""
    if plimso is None:
        raise Unusable("joining the genomes needs velto's plimso module, which is not available")
    leading, (_, cells) = genomes[0][0], genomes[0][3]
    parts, offsets = [], [0]
    for name, (data, indices, indptr), names, (genes, their_cells) in genomes:
        if their_cells != cells:
            raise Unusable(f"{name}/shape has {their_cells:,} cells, {leading}/shape {cells:,}")
        validity.agree(name, (cells, genes), names, None, f"{name}/gene_names")
        indices, indptr = validity.compressed(tarvel, name, data, indices, indptr, cells, genes, threads)
        if data.dtype.kind not in "biuf":
            raise Unusable(f"{name}/data holds values of type {data.dtype}")
        parts.append((data, indices, indptr))
        offsets.append(offsets[-1] + genes)
    # The kernel adds only the low 32 bits of each offset, so the joined genes must fit them.
    if offsets[-1] >= 1 << 32:
        raise Unusable(f"genomes {', '.join(g[0] for g in genomes)} have {offsets[-1]:,} genes together, "
                       f"more than this reader takes")
    nnz = sum(indices.size for _, indices, _ in parts)
    # One index type for every genome and the result, as csr_hstack takes them: 32-bit where
    # every genome's arrays are and the joined genes and row pointers fit it.
    narrow = all(a.dtype == np.int32 for _, indices, indptr in parts for a in (indices, indptr)) \
        and max(offsets[-1], nnz) <= np.iinfo(np.int32).max
    index = np.dtype(np.int32 if narrow else np.int64)
    # The values move as raw words of their width, 4 or 8 bytes: narrower ones are widened.
    dtype = np.result_type(*(data.dtype for data, _, _ in parts))
    if dtype.itemsize not in (4, 8):
        dtype = np.result_type(dtype, np.int32)
    word = np.uint32 if dtype.itemsize == 4 else np.uint64
    matrices = [SimpleNamespace(data=data.astype(dtype, copy=False).view(word),
                                indices=indices.astype(index, copy=False), indptr=indptr.astype(index, copy=False))
                for data, indices, indptr in parts]
    data, indices, indptr = np.empty(nnz, word), np.empty(nnz, index), np.empty(cells + 1, index)
    plimso.csr_hstack(matrices, np.array(offsets[:-1], index), data, indices, indptr, cells, threads)
    return data.view(dtype), indices, indptr
