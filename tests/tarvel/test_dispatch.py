import numpy as np
import pytest

NO_MATCH = "No matching signature found"
AMBIGUOUS = "Function call with ambiguous argument types"

i32, i64 = np.zeros(3, np.int32), np.zeros(3, np.int64)
u32, u64 = np.zeros(3, np.uint32), np.zeros(3, np.uint64)
f32, f64 = np.zeros(3, np.float32), np.zeros(3, np.float64)


def csr(itype, word=np.uint32):
    """Arguments n_row, Ap, Aj, Ax of a 2 x 3 matrix."""
    return 2, np.array([0, 1, 3], itype), np.array([2, 0, 1], itype), np.arange(3, dtype=word)


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def tocsc_args(Ap=np.int32, Ax=np.uint32, Bp=None, Aj=None):
    n_row, ap, aj, ax = csr(Ap, Ax)
    bp = np.zeros(4, Ap) if Bp is None else Bp
    return (n_row, 3, ap, aj if Aj is None else Aj, ax, bp, np.zeros(3, Ap), np.zeros(3, Ax), 1)


def row_index_args(Ax=np.uint32, rows=np.int64):
    n_row, ap, aj, ax = csr(np.int32, Ax)
    return (2, np.array([1, 0], rows), ap, aj, ax, np.array([0, 2, 3], np.int32), np.zeros(3, np.int32),
            np.zeros(3, Ax), 1)


def outer_index1_args():
    n_row, ap, aj, _ = csr(np.int32)
    return (np.array([1, 0], np.uint32), np.array([0, 2], np.int64), 3, ap, aj, np.zeros(3, np.int32),
            np.zeros(3, np.int32), 1)


def sample_args(Aj=np.int32):
    n_row, ap, aj, _ = csr(np.int32)
    return (n_row, ap, aj.astype(Aj), f32, 1, i32[:1], i32[:1], np.zeros(1, np.float32), 1)


# (function, positional arguments, keyword arguments, exception type, exact message or None)
CASES = [
    # one variable: undetermined deciding arguments
    ("check_bounds_only", (i64, 5, 1), {}, TypeError, NO_MATCH),
    ("check_bounds_only", (f32, 5, 1), {}, TypeError, NO_MATCH),
    ("check_bounds_and_negative_indices", (u32, 5, 1), {}, TypeError, NO_MATCH),
    ("check_bounds_and_wrap_around", (f64, 5, 1), {}, TypeError, NO_MATCH),
    ("wrap_around", ([1, -1], 5, 1), {}, TypeError, NO_MATCH),
    ("csr_has_canonical_format", (2, u32, u32, 1), {}, TypeError, NO_MATCH),
    ("csr_has_sorted_indices", (2, np.zeros((3, 1), np.int32), i32, 1), {}, TypeError, NO_MATCH),
    ("csr_has_sorted_indices", (2, np.zeros(3, np.int16), i32, 1), {}, TypeError, NO_MATCH),
    # several variables: an undetermined deciding argument
    ("cast", (np.zeros(3, np.float16), f32, 1), {}, TypeError, AMBIGUOUS),
    ("cast", (f32, np.zeros(3, bool), 1), {}, TypeError, AMBIGUOUS),
    ("cast", (f32, np.zeros(3, np.complex64), 1), {}, TypeError, AMBIGUOUS),
    ("csr_sort_indices", (*csr(np.int32, np.float32), 1), {}, TypeError, AMBIGUOUS),
    ("csr_sort_indices", (*csr(np.int32, np.int64), 1), {}, TypeError, AMBIGUOUS),
    ("csr_tocsc", tocsc_args(Ax=np.float64), {}, TypeError, AMBIGUOUS),
    ("csr_tocsc", tocsc_args(Ap=np.uint32), {}, TypeError, AMBIGUOUS),
    ("csr_eliminate_zeros", (2, 3, *csr(np.int32, np.int8)[1:]), {}, TypeError, AMBIGUOUS),
    ("csr_eliminate_zeros", (2, 3, *csr(np.float32)[1:]), {}, TypeError, AMBIGUOUS),
    # a missing deciding argument
    ("cast", (), {"output": f32, "num_threads": 1}, TypeError, "Expected at least 3 arguments, got 0"),
    ("csr_tocsc", (2, 3), {"Ax": u32}, TypeError, "Expected at least 9 arguments, got 2"),
    ("csr_sort_indices", (2,), {"Ap": i32}, TypeError, "Expected at least 5 arguments, got 1"),
    # a following argument of another type than its deciding one: rejected when binding
    ("csr_tocsc", tocsc_args(Aj=np.zeros(3, np.int64)), {}, ValueError, None),
    ("check_bounds_and_wrap_around", (i32, 2**31, 1), {}, OverflowError, None),
    # read-only arrays given for written arguments
    ("csr_eliminate_zeros", (2, 3, readonly(csr(np.int32)[1]), *csr(np.int32, np.float32)[2:]), {}, ValueError, None),
    ("csr_eliminate_zeros", (2, 3, csr(np.int64)[1], readonly(csr(np.int64)[2]), f32), {}, ValueError, None),
    ("csr_eliminate_zeros", (2, 3, *csr(np.int32)[1:3], readonly(f64)), {}, ValueError, None),
    ("csr_sort_indices", (2, csr(np.int32)[1], readonly(csr(np.int32)[2]), u32, 1), {}, ValueError, None),
    ("csr_sort_indices", (2, csr(np.int32)[1], csr(np.int32)[2], readonly(u64), 1), {}, ValueError, None),
    ("csr_tocsc", tocsc_args(Bp=readonly(np.zeros(4, np.int32))), {}, ValueError, None),
    ("cast", (f32, readonly(f64), 1), {}, ValueError, None),
    ("check_bounds_and_wrap_around", (readonly(i64), 5, 1), {}, ValueError, None),
    ("wrap_around", (readonly(i32), 5, 1), {}, ValueError, None),
    # row and column selection, sampling
    ("csr_row_index", row_index_args(Ax=np.float32), {}, TypeError, AMBIGUOUS),
    ("csr_sample_values", sample_args(Aj=np.int64), {}, ValueError, None),
    ("csr_row_index", row_index_args()[:5] + (readonly(np.array([0, 2, 3], np.int32)),) + row_index_args()[6:], {},
     ValueError, None),
    ("get_csr_submatrix1", (2, 3, u32, u32, 0, 1, 0, 3, u32, 1), {}, TypeError, NO_MATCH),
]


@pytest.mark.parametrize("name,args,kwargs,error,message", CASES)
def test_dispatch_errors(tarvel, name, args, kwargs, error, message):
    with pytest.raises(error) as caught:
        getattr(tarvel, name)(*args, **kwargs)
    if message is not None:
        assert str(caught.value) == message


# (function, arguments, expected signature string of the specialisation that runs)
RUNS = [
    ("cast", (i64, f32, 1), "long long|float"),
    ("cast", (f64, f64.copy(), 1), "double|double"),
    ("check_bounds_only", (u64, 5, 1), "unsigned long long"),
    ("check_bounds_and_negative_indices", (i32, 5, 1), "int"),
    ("csr_sort_indices", (*csr(np.int64, np.uint64), 1), "long long|unsigned long long"),
    ("csr_tocsc", tocsc_args(Ap=np.int64, Ax=np.uint32), "long long|unsigned int"),
    ("csr_eliminate_zeros", (2, 3, *csr(np.int32, np.float64)[1:]), "int|double"),
    ("csr_row_index", row_index_args(), "long long|int|unsigned int"),
    ("csr_outer_index1", outer_index1_args(), "unsigned int|long long|int"),
    ("csr_sample_values", sample_args(), "int|float|int|int"),
]


@pytest.mark.parametrize("name,args,signature", RUNS)
def test_dispatch_selects_by_dtypes(tarvel, name, args, signature):
    function = getattr(tarvel, name)
    assert signature in function.__signatures__
    # a copy of the arguments through the chosen specialisation gives the same result
    copies = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    assert function(*args) == function[signature](*copies)
    for a, b in zip(args, copies):
        if isinstance(a, np.ndarray):
            np.testing.assert_array_equal(a, b)
    wrong = next(s for s in function.__signatures__ if s != signature)
    with pytest.raises((ValueError, OverflowError)):
        function[wrong](*args)


def test_keywords_and_selection_keys(tarvel):
    x = np.array([-1, 2], np.int64)
    assert tarvel.wrap_around(length=5, num_threads=1, x=x) is None
    np.testing.assert_array_equal(x, [4, 2])
    assert tarvel.cast["long long|float"] is tarvel.cast["long long", "float"]
    assert tarvel.cast["long long", float] is tarvel.cast["long long|float"]  # a type by its name
    with pytest.raises(KeyError):
        tarvel.cast["int|short"]
    with pytest.raises(TypeError):
        tarvel.cast["int|int"]["int"]


def test_word_views_keep_float_bits(tarvel):
    data = np.array([1.5, -0.0, np.nan], np.float32)
    Ap, Aj = np.array([0, 3], np.int32), np.array([2, 0, 1], np.int32)
    words = data.copy().view(np.uint32)
    tarvel.csr_sort_indices(1, Ap, Aj, words, 1)
    np.testing.assert_array_equal(words, data.view(np.uint32)[[1, 2, 0]])


# Every function: (parameter count, number of element-type variables).
SHAPES = {
    "cast": (3, 2), "check_bounds_only": (3, 1), "check_bounds_and_negative_indices": (3, 1),
    "check_bounds_and_wrap_around": (3, 1), "wrap_around": (3, 1),
    "csr_has_canonical_format": (4, 1), "csr_has_sorted_indices": (4, 1),
    "csr_sort_indices": (5, 2), "csr_eliminate_zeros": (5, 2),
    "get_csr_submatrix1": (10, 1), "get_csr_submatrix1_check": (10, 1), "get_csr_submatrix1_sorted": (10, 1),
    "get_csr_submatrix2": (13, 2), "get_csr_submatrix2_sorted": (13, 2),
    "csr_row_index": (9, 3), "csr_row_index_check": (9, 3), "csr_row_slice": (10, 2), "csr_row_slice_check": (10, 2),
    "csr_column_index1": (9, 2), "csr_column_index2": (10, 2), "csr_outer_index1": (8, 3), "csr_outer_index2": (11, 3),
    "csr_sample_values": (9, 4), "csr_sample_values_canonical": (9, 4), "csr_sample_values_sorted": (9, 4),
    "csr_tocsc": (9, 2),
}


@pytest.mark.parametrize("name", SHAPES)
def test_undetermined_and_missing_arguments_of_every_function(tarvel, name):
    function = getattr(tarvel, name, None)
    if function is None:
        pytest.skip(f"{name} is not built yet")
    count, variables = SHAPES[name]
    with pytest.raises(TypeError) as caught:
        function(*[np.zeros(3, np.float16)] * count)
    assert str(caught.value) == (NO_MATCH if variables == 1 else AMBIGUOUS)
    with pytest.raises(TypeError) as caught:
        function()
    assert str(caught.value) == f"Expected at least {count} arguments, got 0"
