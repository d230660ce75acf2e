"""doublets' functions as Python sees them: specialisations, and one table of argument errors,
each raised before anything is written."""

import numpy as np
import pytest

SPECIALISATIONS = {"compute_obs": 2, "compute_cxds": 2, "get_simulated_doublets_max_nnz": 2,
                   "simulate_doublets": 12}


@pytest.mark.parametrize("name, count", SPECIALISATIONS.items())
def test_specialisation_counts(doublets, name, count):
    assert len(getattr(doublets, name).__signatures__) == count


def base_args(function):
    """Valid keyword arguments of every function; outputs pre-filled."""
    indices, indptr = np.array([0, 1, 1, 2], np.int32), np.array([0, 2, 4], np.int32)
    if function == "get_quenbys":
        return dict(all_detection_counts=np.array([1, 2, 3], np.uint32), detection_counts=np.full(2, 9, np.uint32),
                    ps=np.full(2, 9, np.float32), quenbys=np.full(2, 9, np.uint32),
                    distances=np.full(2, 9, np.float32), num_cells=4, num_total_genes=3, num_genes=2)
    if function == "compute_obs":
        return dict(detection_counts=np.array([1, 2, 1], np.uint32), indices=indices, indptr=indptr,
                    obs=np.full((3, 3), 9, np.uint32), num_threads=1)
    if function == "compute_S":
        return dict(obs=np.ones((3, 3), np.uint32), ps=np.full(3, 0.5, np.float32), num_cells=2,
                    S=np.full((3, 3), 9, np.float32), num_threads=1)
    if function == "compute_cxds":
        return dict(indices=indices, indptr=indptr, S=np.zeros((3, 3), np.float32),
                    cxds_scores=np.full(2, 9, np.float32), num_threads=1)
    if function == "get_simulated_doublets_max_nnz":
        return dict(indptr=indptr, num_cells=2, seed=1)
    if function == "simulate_doublets":
        return dict(data=np.ones(4, np.float32), indices=indices, indptr=indptr, sim_indices=np.full(8, 9, np.int32),
                    sim_indptr=np.full(3, 9, np.int32), num_cells=2, seed=1)
    return dict(cxds_scores=np.zeros(3, np.float32), median_cxds_score_sim=0.5, batch_indices=None,
                doublet_indices=np.full(3, 9, np.uint32), singlets=np.full(3, 9, np.uint8),
                doublet_scores=np.full(3, 9, np.float32), doublet_fraction=-1.0, num_threads=1)


def as_type(args, dtype, *names):
    return dict(args, **{name: args[name].astype(dtype) for name in names})


INDICES = ("indices", "indptr")
SIM = ("indices", "indptr", "sim_indices", "sim_indptr")
DTYPE_MISMATCH = "Buffer dtype mismatch, expected 'int' but got 'long'"
NO_MATCH, AMBIGUOUS = "No matching signature found", "Function call with ambiguous argument types"
FRACTION = "doublet_fraction must be -1 or lie in [0, 1]"
ERRORS = [
    # Specialisation choice.
    ("compute_obs", lambda a: as_type(a, np.uint32, *INDICES), TypeError, NO_MATCH),
    ("compute_cxds", lambda a: as_type(a, np.uint32, *INDICES), TypeError, NO_MATCH),
    ("get_simulated_doublets_max_nnz", lambda a: as_type(a, np.uint32, "indptr"), TypeError, NO_MATCH),
    # With two deciding arguments, one undetermined type leaves several candidates.
    ("simulate_doublets", lambda a: as_type(a, np.int8, "data"), TypeError, AMBIGUOUS),
    ("simulate_doublets", lambda a: as_type(a, np.float16, "data"), TypeError, AMBIGUOUS),
    ("simulate_doublets", lambda a: as_type(a, np.uint32, *SIM), TypeError, AMBIGUOUS),
    # Arrays of the other index type.
    ("compute_obs", lambda a: as_type(a, np.int64, "indptr"), ValueError, DTYPE_MISMATCH),
    ("compute_cxds", lambda a: as_type(a, np.int64, "indptr"), ValueError, DTYPE_MISMATCH),
    ("simulate_doublets", lambda a: as_type(a, np.int64, "sim_indptr"), ValueError, DTYPE_MISMATCH),
    # Negative unsigned arguments.
    ("compute_obs", lambda a: dict(a, num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    ("get_quenbys", lambda a: dict(a, num_cells=-1), OverflowError,
     "can't convert negative value to unsigned long long"),
    ("simulate_doublets", lambda a: dict(a, seed=-1), OverflowError,
     "can't convert negative value to unsigned long long"),
    ("call_doublets", lambda a: dict(a, num_threads=-2), OverflowError, "can't convert negative value to unsigned int"),
    # get_quenbys: no placeholder may reach the constant-gene pass.
    ("get_quenbys", lambda a: dict(a, num_genes=0), ValueError, "num_genes must be at least 1"),
    ("get_quenbys", lambda a: dict(a, num_genes=4), ValueError, "num_genes is larger than num_total_genes (4 > 3)"),
    ("get_quenbys", lambda a: dict(a, num_cells=0), ValueError, "num_cells must be at least 1"),
    ("get_quenbys", lambda a: dict(a, num_total_genes=4), ValueError,
     "all_detection_counts is shorter than num_total_genes (3 < 4)"),
    ("get_quenbys", lambda a: dict(a, ps=np.zeros(1, np.float32)), ValueError, "ps is shorter than num_genes (1 < 2)"),
    ("get_quenbys", lambda a: dict(a, all_detection_counts=np.zeros(3, np.uint32)), ValueError,
     "all genes are present in either 0% or 100% of cells"),
    # The simulations: num_cells within indptr and below 2^32, before any draw.
    ("get_simulated_doublets_max_nnz", lambda a: dict(a, num_cells=3), ValueError,
     "indptr is shorter than num_cells + 1 (3 < 4)"),
    ("get_simulated_doublets_max_nnz", lambda a: dict(a, num_cells=2**32), ValueError, "num_cells must be below 2^32"),
    ("simulate_doublets", lambda a: dict(a, num_cells=3), ValueError, "indptr is shorter than num_cells + 1 (3 < 4)"),
    ("simulate_doublets", lambda a: dict(a, num_cells=2**32 + 1), ValueError, "num_cells must be below 2^32"),
    ("simulate_doublets", lambda a: dict(a, sim_indptr=np.zeros(2, np.int32)), ValueError,
     "sim_indptr is shorter than num_cells + 1 (2 < 3)"),
    ("simulate_doublets", lambda a: dict(a, data=np.ones(3, np.float32)), ValueError,
     "data is shorter than indptr[2] (3 < 4)"),
    ("simulate_doublets", lambda a: dict(a, sim_indices=np.zeros(1, np.int32)), ValueError,
     "sim_indices is too short for the simulated doublets (1 < 4)"),
    # Shapes of the pair statistics and scores.
    ("compute_obs", lambda a: dict(a, obs=np.zeros((3, 2), np.uint32)), ValueError,
     "obs must have at least shape (3, 3), not (3, 2)"),
    ("compute_obs", lambda a: dict(a, indices=a["indices"][:3]), ValueError, "indices is shorter than indptr[2] (3 < 4)"),
    ("compute_S", lambda a: dict(a, S=np.zeros((2, 3), np.float32)), ValueError,
     "S must have at least shape (3, 3), not (2, 3)"),
    ("compute_cxds", lambda a: dict(a, cxds_scores=np.zeros(1, np.float32)), ValueError,
     "cxds_scores is shorter than the rows of indptr (1 < 2)"),
    ("compute_cxds", lambda a: dict(a, indptr=a["indptr"][:0]), ValueError, "indptr must have at least one entry"),
    # call_doublets: the fraction, and the map's length.
    ("call_doublets", lambda a: dict(a, doublet_fraction=float("nan")), ValueError, FRACTION),
    ("call_doublets", lambda a: dict(a, doublet_fraction=1.5), ValueError, FRACTION),
    ("call_doublets", lambda a: dict(a, doublet_fraction=-0.5), ValueError, FRACTION),
    ("call_doublets", lambda a: dict(a, batch_indices=np.zeros(2, np.uint32)), ValueError,
     "batch_indices must have the length of cxds_scores (2 != 3)"),
    ("call_doublets", lambda a: dict(a, singlets=np.zeros(2, np.uint8)), ValueError,
     "singlets is shorter than cxds_scores (2 < 3)"),
    ("call_doublets", lambda a: dict(a, doublet_fraction=0.5, doublet_indices=np.zeros(2, np.uint32)), ValueError,
     "doublet_indices is shorter than cxds_scores (2 < 3)"),
    ("call_doublets", lambda a: dict(a, singlets=np.zeros(3, np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned char' but got 'float'"),
]

OUTPUTS = {
    "get_quenbys": ("detection_counts", "ps", "quenbys", "distances"), "compute_obs": ("obs",),
    "compute_S": ("S",), "compute_cxds": ("cxds_scores",), "get_simulated_doublets_max_nnz": (),
    "simulate_doublets": ("sim_indices", "sim_indptr"),
    "call_doublets": ("doublet_indices", "singlets", "doublet_scores"),
}
# Failures found while working: the arrays they may have written by then (the heap's leftovers
# when every kept gene is constant; the doublets before the first that does not fit).
WRITTEN_BEFORE = {"all genes": ("quenbys", "distances"), "sim_indices is too short": ("sim_indices", "sim_indptr")}


@pytest.mark.parametrize("function, change, error, message", ERRORS,
                         ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)])
def test_argument_errors(doublets, function, change, error, message):
    f = getattr(doublets, function)
    f(**base_args(function))  # the unchanged arguments are valid
    args = change(base_args(function))
    written = [k for start, names in WRITTEN_BEFORE.items() if message.startswith(start) for k in names]
    names = [k for k in OUTPUTS[function] if k not in written]
    outputs = {k: args[k].copy() for k in names}
    with pytest.raises(error) as raised:
        f(**args)
    assert str(raised.value) == message
    for name, before in outputs.items():
        np.testing.assert_array_equal(args[name], before, err_msg=f"{name} written")
