"""Every refused call: binding texts, the relations between arguments, and the outputs left
untouched by a refusal."""
import traceback

import numpy as np
import pytest

from .search_index import cross_args, integer_index, outputs, self_args

CELLS, DIMENSIONS, CLUSTERS, K, SEARCHED = 12, 3, 4, 3, 2


@pytest.fixture
def index():
    return integer_index(np.random.default_rng(5), CELLS, DIMENSIONS, CLUSTERS)


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


def calls(index):
    """The valid arguments of each function, to be changed one at a time."""
    Y = np.ones((5, DIMENSIONS), np.float32)
    return {"filvor_self": self_args(index, outputs(CELLS, K, SEARCHED, fill=9), K, SEARCHED),
            "filvor_cross": cross_args(index, Y, outputs(5, K, SEARCHED, fill=9, query_norms=True), K, SEARCHED)}


BOTH = ("filvor_self", "filvor_cross")
f32, u32 = np.float32, np.uint32
# (functions, changes as a function of the valid arguments, exception, exact message or None)
CASES = {
    "dtype": (BOTH, lambda a: {"X": a["X"].astype(np.float64)}, ValueError,
              "Buffer dtype mismatch, expected 'float' but got 'double'"),
    "dimensions": (BOTH, lambda a: {"centroids": a["centroids"].ravel()}, ValueError,
                   "Buffer has wrong number of dimensions (expected 2, got 1)"),
    "column slice": (BOTH, lambda a: {"X": np.hstack([a["X"], a["X"]])[:, :DIMENSIONS]}, ValueError,
                     "Buffer not C contiguous."),
    "column slice output": (BOTH, lambda a: {"neighbors": np.zeros((len(a["neighbors"]), 2 * K), u32)[:, :K]},
                            ValueError, "Buffer not C contiguous."),
    "read-only output": (BOTH, lambda a: {"distances": read_only(a["distances"])}, ValueError, None),
    "None": (BOTH, lambda a: {"centroids": None}, TypeError, None),
    "negative count": (BOTH, lambda a: {"num_threads": -1}, OverflowError,
                       "can't convert negative value to unsigned int"),
    "count too large": (BOTH, lambda a: {"num_neighbors": 1 << 32}, OverflowError,
                        "value too large to convert to unsigned int"),
    "no neighbours": (BOTH, lambda a: {"num_neighbors": 0}, ValueError, "num_neighbors must be at least 1"),
    "no clusters searched": (BOTH, lambda a: {"num_clusters_searched": 0}, ValueError,
                             "num_clusters_searched must be at least 1"),
    "more clusters searched than there are": (
        BOTH, lambda a: {"num_clusters_searched": CLUSTERS + 1,
                         "centroid_distances": np.zeros((CELLS, CLUSTERS + 1), f32),
                         "nearest_clusters": np.zeros((CELLS, CLUSTERS + 1), u32)},
        ValueError, "num_clusters_searched is larger than the number of centroids (5 > 4)"),
    "chunk size 0": (BOTH, lambda a: {"chunk_size_bramtel": 0}, ValueError, "chunk_size_bramtel must be at least 1"),
    "block size 0": (BOTH, lambda a: {"chunk_size_search": 0}, ValueError, "chunk_size_search must be at least 1"),
    "no dimensions": (BOTH, lambda a: {"X": np.zeros((CELLS, 0), f32)}, ValueError,
                      "X must have at least one column"),
    "no centroids": (BOTH, lambda a: {"centroids": np.zeros((0, DIMENSIONS), f32)}, ValueError,
                     "centroids must have at least one row"),
    "centroid columns": (BOTH, lambda a: {"centroids": np.zeros((CLUSTERS, 2), f32)}, ValueError,
                         "centroids must have shape (4, 3), not (4, 2)"),
    "query columns": (("filvor_cross",), lambda a: {"Y": np.zeros((5, 2), f32)}, ValueError,
                      "Y must have shape (5, 3), not (5, 2)"),
    "cluster sizes length": (BOTH, lambda a: {"num_cells_per_cluster": a["num_cells_per_cluster"][:3]}, ValueError,
                             "num_cells_per_cluster must have the length of centroids (3 != 4)"),
    "cluster sizes wrap 32 bits": (BOTH, lambda a: {"num_cells_per_cluster": np.array([2**32 - 1, 1, 0, 0], u32)},
                                   ValueError, "the cluster sizes in num_cells_per_cluster sum to 2^32 or more"),
    "cluster sizes short of X": (("filvor_self",), lambda a: {"num_cells_per_cluster": np.array([3, 3, 3, 2], u32)},
                                 ValueError, "num_cells_per_cluster must sum to the rows of X (11 != 12)"),
    "cluster sizes beyond X": (("filvor_self", "filvor_cross"),
                               lambda a: {"num_cells_per_cluster": np.array([3, 3, 3, 4], u32)}, ValueError, None),
    "cluster sizes beyond cell_norms": (("filvor_cross",), lambda a: {"cell_norms": a["cell_norms"][:10]},
                                        ValueError,
                                        "the sum of num_cells_per_cluster is larger than the length of cell_norms "
                                        "(12 > 10)"),
    "short sorted_order": (("filvor_self",), lambda a: {"sorted_order": a["sorted_order"][:-1]}, ValueError,
                           "sorted_order is shorter than the rows of X (11 < 12)"),
    "short cell_norms": (("filvor_self",), lambda a: {"cell_norms": a["cell_norms"][:-1]}, ValueError,
                         "cell_norms is shorter than the rows of X (11 < 12)"),
    "short query_norms": (("filvor_cross",), lambda a: {"query_norms": np.zeros(4, f32)}, ValueError,
                          "query_norms is shorter than the rows of Y (4 < 5)"),
    "neighbours too narrow": (BOTH, lambda a: {"neighbors": a["neighbors"][:, :K - 1].copy()}, ValueError, None),
    "distances too short": (BOTH, lambda a: {"distances": a["distances"][:-1].copy()}, ValueError, None),
    "centroid distances too narrow": (BOTH, lambda a: {"centroid_distances": a["centroid_distances"][:, :1].copy()},
                                      ValueError, None),
    "nearest clusters too short": (BOTH, lambda a: {"nearest_clusters": a["nearest_clusters"][:-1].copy()},
                                   ValueError, None),
}
ROWS = [(name, function, *case[1:]) for name, case in CASES.items() for function in case[0]]


@pytest.mark.parametrize("name, function, change, error, message", ROWS,
                         ids=[f"{row[1]}-{row[0]}" for row in ROWS])
def test_refused_before_any_output_is_touched(filvor, index, level, name, function, change, error, message):
    args = calls(index)[function]
    args.update(change(args))
    before = {key: value.copy() for key, value in args.items() if isinstance(value, np.ndarray)}
    with pytest.raises(error) as raised:
        getattr(filvor, function)(**args)
    if message is not None:
        assert str(raised.value) == message
    for key, value in before.items():
        np.testing.assert_array_equal(args[key], value, err_msg=key)
    names = [frame.name for frame in traceback.extract_tb(raised.value.__traceback__)]
    assert names[-1] == f"{level.package}.filvor.{function}"


def test_sizes_beyond_the_rows_of_X_in_a_cross_search(filvor, index):
    args = calls(index)["filvor_cross"]
    args["num_cells_per_cluster"] = np.array([3, 3, 3, 4], np.uint32)
    with pytest.raises(ValueError, match=r"^the sum of num_cells_per_cluster is larger than the rows of X \(13 > 12\)$"):
        filvor.filvor_cross(**args)


@pytest.mark.parametrize("function, count", [("filvor_self", 15), ("filvor_cross", 16)])
def test_every_argument_is_required(filvor, index, function, count):
    args = list(calls(index)[function].values())
    with pytest.raises(TypeError, match=rf"^{function}\(\) takes exactly {count} positional arguments \({count - 1} given\)$"):
        getattr(filvor, function)(*args[:-1])
    keywords = calls(index)[function]
    getattr(filvor, function)(*args[:5], **{key: keywords[key] for key in list(keywords)[5:]})


def test_read_only_inputs_are_accepted(filvor, index):
    args = calls(index)["filvor_self"]
    for key in ("X", "sorted_order", "centroids", "num_cells_per_cluster", "cell_norms"):
        args[key] = read_only(args[key])
    filvor.filvor_self(**args)


def test_the_module_offers_the_two_searches(filvor, level):
    assert sorted(name for name in dir(filvor) if not name.startswith("_")) == ["filvor_cross", "filvor_self"]
    assert filvor.filvor_self.__module__ == f"{level.package}.filvor"
