"""MALAT1 presence masks: binary search, full scan with format flags, early-exit scan."""
import numpy as np
import pytest

from .cell_oracle import INDEX_TYPES, THREADS, random_csr

NUM_CELLS, NUM_GENES, MALAT1 = 400, 50, 17


def run(zelbo, name, indices, indptr, target, num_threads):
    mask = np.full(len(indptr) - 1, 7, np.uint8)
    result = getattr(zelbo, name)(indices, indptr, target, mask, num_threads)
    return mask, result


def membership(indices, indptr, target):
    return np.array([target in indices[indptr[r]:indptr[r + 1]] for r in range(len(indptr) - 1)],
                    np.uint8)


def format_flags(indices, indptr):
    """(canonical, sorted) from the differences of neighbouring indices within rows."""
    steps = np.diff(indices.astype(np.int64))
    row_of_entry = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
    within_row = row_of_entry[1:] == row_of_entry[:-1]
    return bool((steps[within_row] > 0).all()), bool((steps[within_row] >= 0).all())


def sorted_rows(indices, indptr):
    out = indices.copy()
    for r in range(len(indptr) - 1):
        out[indptr[r]:indptr[r + 1]].sort()
    return out


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("num_threads", THREADS)
@pytest.mark.parametrize("order", ["unsorted", "sorted"])
def test_masks_and_flags_match_numpy(zelbo, rng, index_type, num_threads, order):
    _, indices, indptr = random_csr(rng, NUM_CELLS, NUM_GENES, np.int32, index_type)
    if order == "sorted":
        indices = sorted_rows(indices, indptr)
    expected = membership(indices, indptr, MALAT1)
    names = ["malat1_mask_csr_check", "malat1_mask_csr_scan"]
    if order == "sorted":
        names.append("malat1_mask_csr")
    for name in names:
        mask, result = run(zelbo, name, indices, indptr, MALAT1, num_threads)
        np.testing.assert_array_equal(mask, expected)
        if name == "malat1_mask_csr_check":
            assert result == format_flags(indices, indptr)
        else:
            assert result is None


def test_strictly_increasing_rows_are_canonical(zelbo, rng):
    rows = [np.sort(rng.choice(NUM_GENES, size=rng.integers(0, 10), replace=False))
            for _ in range(50)]
    indices = np.concatenate(rows).astype(np.int32)
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int32)
    for num_threads in [1, 7]:
        assert run(zelbo, "malat1_mask_csr_check", indices, indptr, 3, num_threads)[1] \
            == (True, True)


# (rows, target, mask, flags of the check function)
CASES = [
    ([[5, 2]], 2, [1], (False, False)),
    ([[2, 2]], 2, [1], (False, True)),
    ([[1, 3], [0, 2]], 2, [0, 1], (True, True)),
    ([[], [4]], 4, [0, 1], (True, True)),
    ([[1, 3], [0, 2]], 9, [0, 0], (True, True)),
    ([[1, 3], [0, 2]], -1, [0, 0], (True, True)),
    ([], 0, [], (True, True)),
]


@pytest.mark.parametrize("rows, target, expected_mask, flags", CASES)
@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_hand_worked_rows(zelbo, rows, target, expected_mask, flags, index_type):
    indices = np.array([i for r in rows for i in r], index_type)
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(index_type)
    names = ["malat1_mask_csr_check", "malat1_mask_csr_scan"]
    if all(list(r) == sorted(r) for r in rows):
        names.append("malat1_mask_csr")
    for name in names:
        mask, result = run(zelbo, name, indices, indptr, target, 2)
        np.testing.assert_array_equal(mask, np.array(expected_mask, np.uint8))
        if name == "malat1_mask_csr_check":
            assert result == flags


def test_index_that_does_not_fit_overflows(zelbo):
    indices = np.zeros(1, np.int32)
    indptr = np.array([0, 1], np.int32)
    with pytest.raises(OverflowError):
        zelbo.malat1_mask_csr(indices, indptr, 2**31, np.zeros(1, np.uint8), 1)
