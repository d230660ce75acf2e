"""What the layout entries refuse, with their exact texts: argument binding and conversion, the
neighbour-list faults, and shapes that would read or write out of bounds."""
import numpy as np
import pytest

from .conftest import PACMAP_PARAMETERS, LayoutCase

TOO_LARGE = ("some nearest-neighbor indices in obsm[{key}] are >= the total number of cells, {count}. This may "
             "happen if you subset this DedaviZeze dataset between neighbors() and pacmap(); if so, make sure to "
             "run neighbors() after, not before, subsetting.")
SELF = ("some nearest-neighbor indices in obsm[{key}] indicate that a cell is its own neighbor, i.e. "
        "obsm[{key}][i, j] == i for some i and j. This may happen if you created obsm[{key}] manually rather "
        "than following the recommended approach of running neighbors().")


def with_fault(case, rows, **changes):
    """Arguments whose neighbour list has the given faults: {row: ('self' | 'large', column)}."""
    neighbors = case.neighbors.copy()
    for row, (kind, column) in rows.items():
        neighbors[row, column] = row if kind == "self" else case.n
    return case.args(neighbors=neighbors, **changes)


@pytest.mark.parametrize("key, shown", [("knn", "'knn'"), (None, "None"), ("it's", '"it\'s"')])
def test_fault_messages_show_the_key(embed, case, key, shown):
    with pytest.raises(ValueError) as error:
        embed.pacmap(**with_fault(case, {5: ("large", 2)}, neighbors_key=key))
    assert str(error.value) == TOO_LARGE.format(key=shown, count=case.n)
    with pytest.raises(ValueError) as error:
        embed.pacmap(**with_fault(case, {5: ("self", 0)}, neighbors_key=key))
    assert str(error.value) == SELF.format(key=shown)


def test_count_is_grouped_by_thousands(embed):
    case = LayoutCase(n=1000, dims=2, K=1, extra=5, M=0, F=0)
    with pytest.raises(ValueError) as error:
        embed.pacmap(**with_fault(case, {999: ("large", 5)}))
    assert str(error.value) == TOO_LARGE.format(key="'knn'", count="1,000")


@pytest.mark.parametrize("num_threads, message", [(1, SELF), (2, TOO_LARGE)])
def test_first_fault_rules(embed, case, num_threads, message):
    # One thread stops at the self neighbour of row 2; two threads meet both, and the
    # out-of-range number wins.
    with pytest.raises(ValueError) as error:
        embed.pacmap(**with_fault(case, {2: ("self", 1), 50: ("large", 0)}, num_threads=num_threads))
    assert str(error.value) == message.format(key="'knn'", count=case.n)


def test_a_fault_beyond_the_distance_columns_is_never_looked_at(embed, case):
    args = case.args()
    args["neighbors"] = np.concatenate([case.neighbors, np.full((case.n, 1), case.n, np.uint32)], axis=1)
    embed.pacmap(**args)


@pytest.mark.parametrize("num_threads", [1, 2, 0])
@pytest.mark.parametrize("fault", ["nan", "huge", "narrow"])
def test_rows_with_fewer_usable_candidates_than_pairs_are_refused(embed, num_threads, fault):
    case = LayoutCase(K=7, extra=0)
    args = case.args(num_threads=num_threads)
    if fault == "narrow":
        args["neighbor_pairs"] = np.zeros((case.n, 8), np.uint32)
        args["neighbor_pair_indices"] = np.zeros(2 * case.n * 8, np.uint32)
    else:
        args["distances"] = case.distances.copy()
        args["distances"][7, 2] = np.nan if fault == "nan" else np.inf
    with pytest.raises(ValueError, match="some cells have fewer than"):
        embed.pacmap(**args)


@pytest.mark.parametrize("num_threads, match_parallel", [(1, False), (1, True), (3, False)])
def test_no_neighbor_pairs_is_refused_on_every_route(embed, case, num_threads, match_parallel):
    args = case.args(num_threads=num_threads, match_parallel=match_parallel, neighbor_pairs=np.zeros((case.n, 0), np.uint32))
    with pytest.raises(ValueError, match="^neighbor_pairs must have at least 1 column, not 0$"):
        embed.pacmap(**args)


def test_sampling_that_cannot_finish_is_refused(embed):
    X = np.zeros((9, 2), np.float32)
    with pytest.raises(ValueError, match=r"^the number of cells must be at least the mid-near pairs per cell \+ 6 \(9 < 10\)$"):
        embed.sample_mid_near_pairs(X, np.zeros((9, 4), np.uint32), 0, 1)
    embed.sample_mid_near_pairs(np.zeros((0, 2), np.float32), np.zeros((0, 0), np.uint32), 0, 1)
    case = LayoutCase(n=20, K=4, extra=2, M=2, F=3)
    for changes, text in [(dict(mid_near_pairs=np.zeros((20, 15), np.uint32)), r"mid-near pairs per cell \+ 6 \(20 < 21\)"),
                          (dict(further_pairs=np.zeros((20, 16), np.uint32)), r"neighbor and further pairs per cell \+ 1 \(20 < 21\)")]:
        args = case.args(**changes)
        with pytest.raises(ValueError, match=text):
            embed.pacmap(**args)
        assert not args["average_distances"].any()  # refused before anything is written


def bad(name, value):
    return pytest.param(name, value, id=name)


SHAPE_CASES = [
    (dict(PCs=np.zeros((60, 1), np.float32)), "PCs must have at least 2 columns, not 1"),
    (dict(embedding=np.zeros((60, 3), np.float32)), "embedding must have shape (60, 2), not (60, 3)"),
    (dict(momentum=np.zeros((59, 2), np.float32)), "momentum must have shape (60, 2), not (59, 2)"),
    (dict(velocity=np.zeros((61, 2), np.float32)), "velocity must have shape (60, 2), not (61, 2)"),
    (dict(gradients=np.zeros((60, 1), np.float32)), "gradients must have shape (60, 2), not (60, 1)"),
    (dict(average_distances=np.zeros(59, np.float32)),
     "average_distances must have the length of the number of cells (59 != 60)"),
    (dict(neighbor_pairs=np.zeros((59, 4), np.uint32)), "neighbor_pairs must have 60 rows, not 59"),
    (dict(mid_near_pairs=np.zeros((61, 2), np.uint32)), "mid_near_pairs must have 60 rows, not 61"),
    (dict(further_pairs=np.zeros((1, 3), np.uint32)), "further_pairs must have 60 rows, not 1"),
    (dict(neighbors=np.zeros((59, 7), np.uint32)), "neighbors must have 60 rows, not 59"),
    (dict(distances=np.zeros((60, 5), np.float32), neighbors=np.zeros((60, 5), np.uint32)),
     "distances must have at least 6 columns, not 5"),
    (dict(neighbors=np.zeros((60, 6), np.uint32)), "neighbors must have at least 7 columns, not 6"),
]
LIST_CASES = [
    (dict(neighbor_pair_indices=np.zeros(479, np.uint32)),
     "neighbor_pair_indices is shorter than twice the entries of neighbor_pairs (479 < 480)"),
    (dict(mid_near_pair_indptr=np.zeros(60, np.uint32)),
     "mid_near_pair_indptr is shorter than the number of cells + 1 (60 < 61)"),
    (dict(further_pair_indices=np.zeros(0, np.uint32)),
     "further_pair_indices is shorter than twice the entries of further_pairs (0 < 360)"),
]


@pytest.mark.parametrize("changes, message", SHAPE_CASES + LIST_CASES)
def test_shapes_that_would_reach_out_of_bounds(embed, case, changes, message):
    args = case.args(match_parallel=True, **changes)
    with pytest.raises(ValueError) as error:
        embed.pacmap(**args)
    assert str(error.value) == message
    assert not args["average_distances"].any()


@pytest.mark.parametrize("changes", [c for c, _ in LIST_CASES])
def test_the_fast_route_does_not_need_the_lists(embed, case, changes):
    embed.pacmap(**case.args(**changes))


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


BINDING_CASES = [
    (dict(PCs=np.zeros((60, 5), np.float64)), ValueError, "Buffer dtype mismatch, expected 'float' but got 'double'"),
    (dict(neighbors=np.zeros((60, 7), np.int32)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    (dict(embedding=np.zeros(120, np.float32)), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (dict(average_distances=np.zeros((60, 1), np.float32)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (dict(PCs=np.zeros((60, 10), np.float32)[:, :5]), ValueError, "Buffer not C contiguous."),
    (dict(distances=np.zeros((60, 14), np.float32)[:, ::2]), ValueError, "Buffer not C contiguous."),
    (dict(gradients=read_only(np.zeros((60, 2), np.float32))), ValueError, "buffer source array is read-only"),
    (dict(further_pair_indptr=read_only(np.zeros(61, np.uint32))), ValueError, "buffer source array is read-only"),
    (dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(seed=2**64), OverflowError, "int too big to convert"),
    (dict(num_phase_3_iterations=2**32), OverflowError, "value too large to convert to unsigned int"),
    (dict(learning_rate="1"), TypeError, "must be real number, not str"),
    (dict(neighbors_key=b"knn"), TypeError,
     "Argument 'neighbors_key' has incorrect type (expected str, got bytes)"),
]


@pytest.mark.parametrize("changes, kind, message", BINDING_CASES)
def test_argument_binding(embed, case, changes, kind, message):
    with pytest.raises(kind) as error:
        embed.pacmap(**case.args(**changes))
    assert str(error.value) == message


def test_a_str_subclass_key_is_refused(embed, case):
    class Key(str):
        pass
    with pytest.raises(TypeError, match=r"expected str, got Key\)$"):
        embed.pacmap(**case.args(neighbors_key=Key("knn")))


@pytest.mark.parametrize("function, count", [("pacmap", 29), ("sample_mid_near_pairs", 4)])
def test_argument_counts(embed, function, count):
    with pytest.raises(TypeError) as error:
        getattr(embed, function)(1)
    assert str(error.value) == f"{function}() takes exactly {count} positional arguments (1 given)"


def test_positional_arguments_bind_in_order(embed, case):
    args = case.args()
    embed.pacmap(*[args[name] for name in PACMAP_PARAMETERS])
    assert args["embedding"].any()


def test_sample_mid_near_pairs_binding(embed):
    X = np.zeros((10, 2), np.float32)
    for args, kind, message in [
            ((X, read_only(np.zeros((10, 2), np.uint32)), 0, 1), ValueError, "buffer source array is read-only"),
            ((X.astype(np.float64), np.zeros((10, 2), np.uint32), 0, 1), ValueError,
             "Buffer dtype mismatch, expected 'float' but got 'double'"),
            ((X, np.zeros((9, 2), np.uint32), 0, 1), ValueError, "mid_near_pairs must have 10 rows, not 9"),
            ((X, np.zeros((10, 2), np.uint32), -1, 1), OverflowError,
             "can't convert negative value to unsigned long long")]:
        with pytest.raises(kind) as error:
            embed.sample_mid_near_pairs(*args)
        assert str(error.value) == message
