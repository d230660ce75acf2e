"""quenby's functions as Python sees them: dispatch keys, argument errors, views."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

KEYS = sorted(f"{d}|{i}" for d in ("int", "unsigned int", "long long", "unsigned long long", "float", "double")
              for i in ("int", "long long"))
FUNCTIONS = {"gene_mean_and_variance_csr": 10, "gene_mean_and_variance_csc": 10,
             "clipped_sum_csr": 10, "clipped_sum_csc": 8}


@pytest.fixture
def small():
    data = np.array([1, 2, 3], np.float32)
    indices = np.array([0, 1, 1], np.int32)
    indptr = np.array([0, 2, 3], np.int32)
    return data, indices, indptr


@pytest.mark.parametrize("name", FUNCTIONS)
def test_specialisation_keys(quenby, name):
    assert sorted(getattr(quenby, name).__signatures__) == KEYS


@pytest.mark.parametrize("name, count", FUNCTIONS.items())
def test_missing_deciding_argument(quenby, name, count):
    with pytest.raises(TypeError) as error:
        getattr(quenby, name)()
    assert str(error.value) == f"Expected at least {count} arguments, got 0"
    with pytest.raises(TypeError) as error:
        getattr(quenby, name)(np.zeros(1, np.float32))
    assert str(error.value) == f"Expected at least {count} arguments, got 1"


def test_read_only_mask_refused(quenby, small):
    data, indices, indptr = small
    mask = np.ones(3, np.uint8)
    mask.flags.writeable = False
    out = np.zeros(2, np.float32)
    with pytest.raises(ValueError):
        quenby.gene_mean_and_variance_csc(data, indices, indptr, mask, 2, 2, out, out.copy(),
                                          np.zeros(2, np.uint32), 1)
    with pytest.raises(ValueError):
        quenby.clipped_sum_csc(data, indices, indptr, mask, out, out.copy(), out.copy(), 1)


def test_read_only_inputs_accepted_and_keywords(quenby, small):
    data, indices, indptr = small
    for array in small:
        array.flags.writeable = False
    cells = np.array([1, 0], np.int64)
    cells.flags.writeable = False
    mean, var, nonzero = np.zeros(2, np.float32), np.zeros(2, np.float32), np.zeros(2, np.uint32)
    quenby.gene_mean_and_variance_csr(num_threads=1, var=var, mean=mean, nonzero_count=nonzero, data=data,
                                      indices=indices, indptr=indptr, cell_indices=cells, num_cells=2,
                                      num_dataset_genes=2)
    np.testing.assert_array_equal(mean, np.float32([0.5, 2.5]))
    np.testing.assert_array_equal(nonzero, [1, 2])


def test_negative_thread_count(quenby, small):
    data, indices, indptr = small
    out = np.zeros(2, np.float32)
    with pytest.raises(OverflowError) as error:
        quenby.clipped_sum_csr(data, indices, indptr, 2, 2, None, out, out.copy(), out.copy(), -1)
    assert str(error.value) == "can't convert negative value to unsigned int"


def test_wrong_index_type_of_indptr(quenby, small):
    data, indices, indptr = small
    out = np.zeros(2, np.float32)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        quenby.clipped_sum_csr(data, indices, indptr.astype(np.int64), 2, 2, None, out, out.copy(), out.copy(), 1)


def test_concurrent_calls_from_python_threads(quenby, counts_factory):
    X = counts_factory(np.float32, np.int64, shape=(500, 80))
    clip = np.full(80, 3.0, np.float32)

    def call(_):
        total, squares = np.zeros(80, np.float32), np.zeros(80, np.float32)
        quenby.clipped_sum_csr(X.data, X.indices, X.indptr, X.shape[0], 80, None, clip, total, squares, 2)
        return total, squares

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(call, range(8)))
    for total, squares in results[1:]:
        np.testing.assert_array_equal(total, results[0][0])
        np.testing.assert_array_equal(squares, results[0][1])
