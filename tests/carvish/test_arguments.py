"""Dispatch by the element type of `indices`, argument binding and the length relations checked
at entry, before anything is written."""
import numpy as np
import pytest

from .graphs import snn_graph

GRAPH = snn_graph(40, 5, seed=4)
N = GRAPH.num_cells
NAMES = {
    "carvish": ["data", "indices", "indptr", "neighbors", "final_communities", "resolution", "min_cluster_size",
                "seed", "verbose"],
    "carvish_multiresolution": ["data", "indices", "indptr", "neighbors", "final_communities",
                                "num_final_communities", "resolutions", "min_cluster_size", "seed", "num_threads"],
}


def arguments(function, index_dtype=np.int32):
    data, indices, indptr = GRAPH.arrays(index_dtype)
    common = dict(data=data, indices=indices, indptr=indptr, neighbors=GRAPH.neighbors, min_cluster_size=1, seed=0)
    if function == "carvish":
        return dict(common, final_communities=np.zeros(N, np.uint32), resolution=1.0, verbose=False)
    return dict(common, final_communities=np.zeros((2, N), np.uint32), num_final_communities=np.zeros(2, np.uint32),
                resolutions=np.array([1.0, 2.0], np.float32), num_threads=2)


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def padded(a):
    wide = np.zeros((a.shape[0], a.shape[1] + 3), a.dtype)
    wide[:, :a.shape[1]] = a
    return wide[:, :a.shape[1]]


def strided(a):
    wide = np.zeros(2 * len(a), a.dtype)
    wide[::2] = a
    return wide[::2]


NO_MATCH = (TypeError, "No matching signature found")
# name: (changes to the arguments, exception, text); {"indices": ...} replaces one argument.
BOTH = {
    "uint32 indices": ({"indices": GRAPH.indices.astype(np.uint32)}, *NO_MATCH),
    "uint64 indices": ({"indices": GRAPH.indices.astype(np.uint64)}, *NO_MATCH),
    "2-D indices": ({"indices": GRAPH.indices.astype(np.int32)[None, :]}, *NO_MATCH),
    "list indices": ({"indices": GRAPH.indices.tolist()}, *NO_MATCH),
    "float indices": ({"indices": GRAPH.indices.astype(np.float32)}, *NO_MATCH),
    "int64 indices, int32 indptr": ({"indices": GRAPH.indices.astype(np.int64)}, ValueError,
                                    "Buffer dtype mismatch, expected 'long long' but got 'int'"),
    "strided indices": ({"indices": strided(GRAPH.indices.astype(np.int32))}, ValueError, "Buffer not C contiguous."),
    "read-only data": ({"data": read_only(GRAPH.data)}, ValueError, "buffer source array is read-only"),
    "read-only indptr": ({"indptr": read_only(GRAPH.indptr.astype(np.int32))}, ValueError,
                         "buffer source array is read-only"),
    "float64 data": ({"data": GRAPH.data.astype(np.float64)}, ValueError,
                     "Buffer dtype mismatch, expected 'float' but got 'double'"),
    "int64 neighbors": ({"neighbors": GRAPH.neighbors.astype(np.int64)}, ValueError,
                        "Buffer dtype mismatch, expected 'unsigned int' but got 'long'"),
    "1-D neighbors": ({"neighbors": GRAPH.neighbors.ravel()}, ValueError,
                      "Buffer has wrong number of dimensions (expected 2, got 1)"),
    "padded neighbors": ({"neighbors": padded(GRAPH.neighbors)}, ValueError, "Buffer not C contiguous."),
    "None data": ({"data": None}, TypeError, "a bytes-like object is required, not 'NoneType'"),
    "negative floor": ({"min_cluster_size": -1}, OverflowError, "can't convert negative value to unsigned int"),
    "negative seed": ({"seed": -1}, OverflowError, "can't convert negative value to unsigned long long"),
    "empty indptr": ({"indptr": np.zeros(0, np.int32)}, ValueError, "indptr must have at least one entry"),
    "indptr beyond the entries": ({"indptr": np.array([0, 2, len(GRAPH.data) + 1], np.int32)}, ValueError,
                                  f"data is shorter than indptr[2] ({len(GRAPH.data)} < {len(GRAPH.data) + 1})"),
    "data and indices of different lengths": (
        {"data": GRAPH.data[:-1]}, ValueError,
        f"data must have the length of indices ({len(GRAPH.data) - 1} != {len(GRAPH.data)})"),
}
SINGLE = {
    "short final_communities": ({"final_communities": np.zeros(N - 1, np.uint32)}, ValueError,
                                f"final_communities is shorter than the number of cells ({N - 1} < {N})"),
    "2-D final_communities": ({"final_communities": np.zeros((1, N), np.uint32)}, ValueError,
                              "Buffer has wrong number of dimensions (expected 1, got 2)"),
    "string resolution": ({"resolution": "1"}, TypeError, "must be real number, not str"),
}
MULTI = {
    "too few rows": ({"final_communities": np.zeros((1, N), np.uint32)}, ValueError,
                     "final_communities is shorter than the number of resolutions (1 < 2)"),
    "short rows": ({"final_communities": np.zeros((2, N - 1), np.uint32)}, ValueError,
                   f"a row of final_communities is shorter than the number of cells ({N - 1} < {N})"),
    "padded rows": ({"final_communities": padded(np.zeros((2, N), np.uint32))}, ValueError,
                    "Buffer not C contiguous."),
    "short counts": ({"num_final_communities": np.zeros(1, np.uint32)}, ValueError,
                     "num_final_communities is shorter than the number of resolutions (1 < 2)"),
    "float64 resolutions": ({"resolutions": np.ones(2)}, ValueError,
                            "Buffer dtype mismatch, expected 'float' but got 'double'"),
    "negative num_threads": ({"num_threads": -1}, OverflowError, "can't convert negative value to unsigned int"),
}
CASES = ([("carvish", name) for name in {**BOTH, **SINGLE}]
         + [("carvish_multiresolution", name) for name in {**BOTH, **MULTI}])


@pytest.mark.parametrize("function,case", CASES)
def test_refused_arguments(level, function, case):
    changes, exception, text = {**BOTH, **SINGLE, **MULTI}[case]
    kwargs = dict(arguments(function), **changes)
    outputs = [kwargs["final_communities"]] + ([kwargs["num_final_communities"]] if function != "carvish" else [])
    before = [o.copy() for o in outputs]
    with pytest.raises(exception) as raised:
        getattr(level.carvish, function)(*[kwargs[name] for name in NAMES[function]])
    assert str(raised.value) == text
    for o, b in zip(outputs, before):
        np.testing.assert_array_equal(o, b)


@pytest.mark.parametrize("function,count", [("carvish", 9), ("carvish_multiresolution", 10)])
def test_dispatch_needs_indices(level, function, count):
    f = getattr(level.carvish, function)
    values = arguments(function)
    with pytest.raises(TypeError) as raised:
        f(values["data"])
    assert str(raised.value) == f"Expected at least {count} arguments, got 1"
    with pytest.raises(TypeError) as raised:
        f()
    assert str(raised.value) == f"Expected at least {count} arguments, got 0"


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("function", NAMES)
def test_keywords_and_variants(level, function, index_dtype):
    f = getattr(level.carvish, function)
    values = arguments(function, index_dtype)
    positional = f(*[values[name] for name in NAMES[function]])
    first = {name: values[name] for name in NAMES[function][:1]}
    rest = {name: values[name] for name in NAMES[function][1:]}
    assert f(*first.values(), **rest) == positional
    key = "int" if index_dtype == np.int32 else "long long"
    assert f[key](*[values[name] for name in NAMES[function]]) == positional


@pytest.mark.parametrize("function", NAMES)
def test_wrong_counts_and_keywords(level, function):
    f = getattr(level.carvish, function)
    values = arguments(function)
    count = len(NAMES[function])
    with pytest.raises(TypeError) as raised:
        f(*[values[name] for name in NAMES[function]][:-1])
    assert str(raised.value) == f"{function}() takes exactly {count} positional arguments ({count - 1} given)"
    with pytest.raises(TypeError) as raised:
        f(*[values[name] for name in NAMES[function]], colour=1)
    assert str(raised.value) == f"{function}() got an unexpected keyword argument 'colour'"


@pytest.mark.parametrize("function", NAMES)
def test_read_only_neighbors_are_accepted(level, function):
    values = arguments(function)
    f = getattr(level.carvish, function)
    expected = f(*[values[name] for name in NAMES[function]])
    values["neighbors"] = read_only(values["neighbors"])
    assert f(*[values[name] for name in NAMES[function]]) == expected
