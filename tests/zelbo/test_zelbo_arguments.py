"""Argument binding shared by the zelbo functions: views, dispatch and their messages."""
import numpy as np
import pytest

DATA = np.array([1.0, 2.0], np.float32)
INDICES = np.array([0, 1], np.int32)
INDPTR = np.array([0, 1, 2], np.int32)


def metrics_args(**changes):
    values = dict(data=DATA, indices=INDICES, indptr=INDPTR, mt_genes=np.zeros(2, np.uint8),
                  num_counts=np.zeros(2, np.uint32), num_genes_per_cell=np.zeros(2, np.uint32),
                  mito_fraction=np.zeros(2, np.float32), num_threads=1)
    values.update(changes)
    return values


def mito_args(**changes):
    values = dict(data=DATA, indices=INDICES, indptr=INDPTR, mt_genes=np.zeros(2, np.uint8),
                  max_mito_fraction=0.2, mito_mask=np.zeros(2, np.uint8), num_threads=1)
    values.update(changes)
    return values


FUNCTIONS = [("zelbo_metrics_csr", metrics_args), ("zelbo_metrics_csc", metrics_args),
             ("mito_mask_csr", mito_args), ("mito_mask_csc", mito_args)]


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("name, make_args", FUNCTIONS)
def test_read_only_mt_genes_is_refused(zelbo, name, make_args):
    with pytest.raises(ValueError):
        getattr(zelbo, name)(**make_args(mt_genes=read_only(np.zeros(2, np.uint8))))


@pytest.mark.parametrize("name, make_args", FUNCTIONS)
def test_read_only_inputs_are_accepted(zelbo, name, make_args):
    getattr(zelbo, name)(**make_args(data=read_only(DATA), indices=read_only(INDICES),
                                     indptr=read_only(INDPTR)))


@pytest.mark.parametrize("name, make_args, count", [
    ("zelbo_metrics_csr", metrics_args, 8), ("mito_mask_csc", mito_args, 7)])
def test_dispatch_needs_data_and_indices(zelbo, name, make_args, count):
    with pytest.raises(TypeError) as error:
        getattr(zelbo, name)(DATA)
    assert str(error.value) == f"Expected at least {count} arguments, got 1"


def test_malat1_dispatch_needs_indices(zelbo):
    with pytest.raises(TypeError) as error:
        zelbo.malat1_mask_csr_scan()
    assert str(error.value) == "Expected at least 5 arguments, got 0"


@pytest.mark.parametrize("name, make_args", FUNCTIONS)
def test_indptr_takes_the_index_type(zelbo, name, make_args):
    with pytest.raises(ValueError) as error:
        getattr(zelbo, name)(**make_args(indptr=INDPTR.astype(np.int64)))
    assert str(error.value) == "Buffer dtype mismatch, expected 'int' but got 'long'"


@pytest.mark.parametrize("name, make_args", FUNCTIONS)
def test_negative_thread_count_overflows(zelbo, name, make_args):
    with pytest.raises(OverflowError, match="^can.t convert negative value to unsigned int$"):
        getattr(zelbo, name)(**make_args(num_threads=-1))


def test_signature_keys(zelbo):
    data_names = ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
    pairs = {f"{d}|{i}" for d in data_names for i in ["int", "long long"]}
    for name in ["zelbo_metrics_csr", "zelbo_metrics_csc", "mito_mask_csr", "mito_mask_csc"]:
        assert set(getattr(zelbo, name).__signatures__) == pairs
    for name in ["malat1_mask_csr", "malat1_mask_csr_check", "malat1_mask_csr_scan"]:
        assert set(getattr(zelbo, name).__signatures__) == {"int", "long long"}


def test_none_binds_as_an_empty_array(zelbo):
    indptr = np.zeros(3, np.int32)  # two cells without entries
    mask = np.full(2, 7, np.uint8)
    assert zelbo.malat1_mask_csr_check(None, indptr, 0, mask, 2) == (True, True)
    np.testing.assert_array_equal(mask, 0)
    with pytest.raises(ValueError):  # no cells in an empty mito_mask
        zelbo.mito_mask_csc(None, None, indptr, None, 0.5, None, 1)
