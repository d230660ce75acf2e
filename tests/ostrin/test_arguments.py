"""irlba's argument errors: each raised before anything is computed, PCs untouched."""

import numpy as np
import pytest

from .conftest import csc_of, factor_counts

NAMES = ("data_matvec", "indices_matvec", "indptr_matvec", "data_rmatvec", "indices_rmatvec", "indptr_rmatvec",
         "num_cells", "num_genes", "k", "subspace_size", "tolerance", "max_iterations", "seed", "match_parallel",
         "is_csr", "num_threads", "chunk_size", "PCs")


def arguments(**changes):
    """A valid parallel-route call on a small matrix, with `changes` applied by name."""
    X = factor_counts(num_cells=50, num_genes=20)
    C = csc_of(X)
    values = dict(zip(NAMES, (X.data, X.indices, X.indptr, C.data, C.indices, C.indptr, 50, 20, 3, 8, 1e-5, 50,
                              0, False, True, 2, 16, np.full((50, 3), 7.0, np.float32))))
    values.update(changes)
    return values


def serial_csc(**changes):
    C = csc_of(factor_counts(num_cells=50, num_genes=20))
    return arguments(**{"data_matvec": C.data, "indices_matvec": C.indices, "indptr_matvec": C.indptr,
                        "num_threads": 1, "is_csr": False, **changes})


def serial_csr(**changes):
    X = factor_counts(num_cells=50, num_genes=20)
    return arguments(**{"data_rmatvec": X.data, "indices_rmatvec": X.indices, "indptr_rmatvec": X.indptr,
                        "num_threads": 1, **changes})


def test_keys_and_a_valid_call(ostrin):
    assert sorted(ostrin.irlba.__signatures__) == ["int", "long long"]
    values = arguments()
    assert ostrin.irlba(**values) is True
    assert ostrin.irlba(*values.values()) is True


def read_only_pcs():
    PCs = np.zeros((50, 3), np.float32)
    PCs.flags.writeable = False
    return PCs


X64 = factor_counts(num_cells=50, num_genes=20, index_dtype=np.int64)

CASES = [
    # exception, message (exact, or the start when it ends in "..."), arguments
    (TypeError, "No matching signature found", arguments(indices_matvec=X64.indices.astype(np.uint32))),
    (TypeError, "No matching signature found", arguments(indices_matvec=X64.indices.astype(np.float64))),
    (ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'", arguments(indptr_rmatvec=X64.indptr)),
    (ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'",
     arguments(data_matvec=X64.data.astype(np.float64))),
    (ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'", arguments(PCs=np.zeros((50, 3)))),
    (ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)", arguments(PCs=np.zeros(150, np.float32))),
    (ValueError, "Buffer not C contiguous.", arguments(PCs=np.zeros((50, 5), np.float32)[:, :3])),
    (ValueError, "Buffer not C contiguous.", arguments(PCs=np.zeros((50, 5), np.float32)[:, 1:2], k=1)),
    (ValueError, "buffer source array is read-only", arguments(PCs=read_only_pcs())),
    (OverflowError, "can't convert negative value to unsigned int", arguments(num_threads=-1)),
    (ValueError, "num_threads must be at least 1", arguments(num_threads=0)),
    (ValueError, "chunk_size must be at least 1", arguments(chunk_size=0)),
    (ValueError, "num_cells must be at least 1", arguments(num_cells=0, PCs=np.zeros((0, 3), np.float32))),
    (ValueError, "num_genes must be at least 1", arguments(num_genes=0)),
    (ValueError, "subspace_size must be at least 1", arguments(subspace_size=0, k=0)),
    (ValueError, "k must be at most subspace_size", arguments(k=9)),
    (ValueError, "num_cells is larger than...", arguments(num_cells=2**31)),
    (ValueError, "num_genes is larger than...", arguments(num_genes=2**31)),
    (ValueError, "PCs must have shape (50, 3), not (50, 4)", arguments(PCs=np.zeros((50, 4), np.float32))),
    (ValueError, "PCs must have shape (50, 3), not (49, 3)", arguments(PCs=np.zeros((49, 3), np.float32))),
    (ValueError, "PCs must have shape...", arguments(PCs=None)),
    (ValueError, "indptr_matvec must have the length of num_cells + 1...", arguments(num_cells=49, PCs=np.zeros((49, 3), np.float32))),
    (ValueError, "indptr_rmatvec must have the length of num_genes + 1...", arguments(num_genes=19)),
    (ValueError, "indptr_matvec must have the length of num_cells + 1 (0 != 51)", arguments(indptr_matvec=None)),
    (ValueError, "data_matvec is shorter than indptr_matvec[50]...", arguments(data_matvec=np.zeros(3, np.float32))),
    (ValueError, "indices_rmatvec is shorter than indptr_rmatvec[20]...", arguments(indices_rmatvec=None)),
    # The single route reads both triples in the layout is_csr names.
    (ValueError, "indptr_matvec must have the length of num_genes + 1...", serial_csr(is_csr=False)),
    (ValueError, "indptr_matvec must have the length of num_cells + 1...", serial_csc(is_csr=True)),
    (ValueError, "indptr_rmatvec must have the length of num_genes + 1...",
     serial_csc(data_rmatvec=X64.data, indices_rmatvec=X64.indices.astype(np.int32),
                indptr_rmatvec=X64.indptr.astype(np.int32))),
    (ValueError, "data_rmatvec is shorter than indptr_rmatvec[50]...",
     serial_csr(data_rmatvec=np.zeros(10, np.float32))),
    (ValueError, "indptr_matvec must have the length of num_cells + 1...",
     serial_csc(match_parallel=True)),
]


@pytest.mark.parametrize("error, message, values", CASES, ids=[c[1][:40] for c in CASES])
def test_argument_errors(ostrin, error, message, values):
    PCs = values["PCs"]
    before = None if not isinstance(PCs, np.ndarray) else PCs.copy()
    with pytest.raises(error) as raised:
        ostrin.irlba(**values)
    if message.endswith("..."):
        assert str(raised.value).startswith(message[:-3])
    else:
        assert str(raised.value) == message
    if before is not None:
        np.testing.assert_array_equal(PCs, before)


def test_argument_counts(ostrin):
    values = list(arguments().values())
    with pytest.raises(TypeError, match=r"^Expected at least 18 arguments, got 1$"):
        ostrin.irlba(values[0])
    with pytest.raises(TypeError, match=r"^Expected at least 18 arguments, got 0$"):
        ostrin.irlba(data_matvec=values[0])
    with pytest.raises(TypeError, match=r"^irlba\(\) takes exactly 18 positional arguments \(17 given\)$"):
        ostrin.irlba(*values[:17])
    with pytest.raises(TypeError, match="unexpected keyword argument 'pcs'"):
        ostrin.irlba(*values[:17], pcs=values[17])


def test_traceback_names_the_function(ostrin, level):
    with pytest.raises(ValueError) as raised:
        ostrin.irlba(**arguments(num_threads=0))
    names = [entry.name for entry in raised.traceback]
    assert f"velto.{level.name}.ostrin.irlba" in names
