
import numpy as np
import pytest

from .cell_oracle import DATA_TYPES, INDEX_TYPES, NUM_CELLS, NUM_GENES, random_csr, to_csc


@pytest.fixture
def zelbo(level):
    return level.zelbo



@pytest.fixture(params=[(d, i) for d in DATA_TYPES for i in INDEX_TYPES],
                ids=lambda p: f"{np.dtype(p[0])}-{np.dtype(p[1])}")
def count_matrix(request, rng):
    """A CSR count matrix of awkward values, its mitochondrial genes and the same in CSC form."""
    data, indices, indptr = random_csr(rng, NUM_CELLS, NUM_GENES, *request.param)
    mt_genes = (rng.random(NUM_GENES) < 0.2).astype(np.uint8)
    return (data, indices, indptr), mt_genes, to_csc(data, indices, indptr, NUM_GENES)
