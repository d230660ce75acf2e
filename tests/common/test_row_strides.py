"""Two-dimensional arguments whose rows lie any number of bytes apart.

A 2-D argument that allows padded rows is addressed row by row with its row stride in bytes,
which need not be a whole number of items: the 2-D field of a packed record array (what h5py
gives for an HDF5 compound dataset) has rows cols * itemsize + 1 bytes apart. Every such
argument, held in a view of any row stride (record fields, reversed rows, column slices of a
wider array, broadcast rows for read-only inputs, a single row), must give exactly the bits of
the same call on plain C-contiguous copies, and a call must write nothing outside its output
views: neither the neighbouring fields of a record nor the padding columns of a wider array.
Arguments bound with packed rows keep refusing such views.
"""

import pickle
import subprocess
import sys
from dataclasses import dataclass
from functools import partial
from typing import Callable

import numpy as np
import pytest

from ..bramtel.calls import DEFAULTS as BRAMTEL_SETTINGS, arrays as bramtel_arrays
from ..filvor.search_index import integer_index, outputs as filvor_outputs, self_args
from ..harmonize.embedding import Embedding

ROWS = 37      # rows of every 2-D argument of a call (the genes of the square doublet matrices)
FILL = 0xA5    # the byte around every view: flags, tails, padding columns
f32, u8, u32 = np.float32, np.uint8, np.uint32


# ---------------------------------------------------------------------------------------------
# Views holding given values with another row stride; each comes with the raw bytes it lies in.

def record_field(values, head=0, tail=1):
    """`values` as the field "x" of a packed record array, after `head` and before `tail` bytes
    of other fields (row stride cols * itemsize + head + tail)."""
    rows, cols = values.shape
    fields = [("head", "u1", (head,))] if head else []
    fields.append(("x", values.dtype, (cols,)))
    if tail:
        fields.append(("flag", "u1") if tail == 1 else ("tail", "u1", (tail,)))
    records = np.zeros(rows, np.dtype(fields, align=False))
    raw = records.view(u8)
    raw[:] = FILL
    view = records["x"]
    view[...] = values
    return view, raw


def reversed_rows(values):
    """W[::-1] of a C-contiguous W: a negative row stride."""
    W = np.ascontiguousarray(values[::-1])
    return W[::-1], W.reshape(-1).view(u8)


def column_slice(values, reverse=False):
    """Columns 1 .. cols of a matrix three columns wider (rows in reverse order if `reverse`)."""
    rows, cols = values.shape
    wide = np.empty((rows, cols + 3), values.dtype)
    raw = wide.reshape(-1).view(u8)
    raw[:] = FILL
    view = (wide[::-1] if reverse else wide)[:, 1:1 + cols]
    view[...] = values
    return view, raw


def broadcast_rows(values):
    """The first row repeated: a row stride of 0 (read-only)."""
    row = values[0].copy()
    return np.broadcast_to(row, values.shape), row.view(u8)


def single_row(values):
    """One row with an odd row stride that nothing may use; the data stays aligned."""
    assert values.shape[0] == 1
    raw = np.full(values.nbytes + 32, FILL, u8)
    view = np.ndarray(values.shape, values.dtype, buffer=raw, offset=16,
                      strides=(values.nbytes + 5, values.itemsize))
    view[...] = values
    return view, raw


@dataclass(frozen=True)
class Kind:
    make: Callable
    misaligned: bool = False    # element addresses off their alignment (items above one byte)
    read_only: bool = False     # only for inputs taken read-only
    one_row: bool = False       # the call is built with a single row


KINDS = {
    "record field, flag after": Kind(partial(record_field, tail=1), misaligned=True),
    "record field, 3-byte tail": Kind(partial(record_field, tail=3), misaligned=True),
    "record field, flag before": Kind(partial(record_field, head=1, tail=0), misaligned=True),
    "reversed rows": Kind(reversed_rows),
    "column slice": Kind(column_slice),
    "reversed column slice": Kind(partial(column_slice, reverse=True)),
    "broadcast rows": Kind(broadcast_rows, read_only=True),
    "single row": Kind(single_row, one_row=True),
}


def start_in(raw, view):
    """The offset in `raw` of the first element of `view`."""
    return view.__array_interface__["data"][0] - raw.__array_interface__["data"][0]


def covered_bytes(raw, view):
    """The bytes of `raw` that the elements of the 2-D `view` occupy."""
    start = start_in(raw, view)
    rows, cols = view.shape
    offsets = (start + np.arange(rows)[:, None, None] * view.strides[0]
               + np.arange(cols)[None, :, None] * view.strides[1] + np.arange(view.itemsize))
    inside = np.zeros(raw.size, bool)
    inside[offsets.ravel()] = True
    return inside


def bits(array):
    return np.ascontiguousarray(array).view(u8)


# ---------------------------------------------------------------------------------------------
# The calls with padded-row arguments: plain arguments for a number of rows, and the role of
# each 2-D argument ("in": taken read-only, "read": only read but taken writable, "out").

@dataclass(frozen=True)
class Call:
    module: str
    function: str
    setup: Callable              # (rng, rows) -> keyword arguments, 2-D arrays C-contiguous
    roles: dict
    oracle: Callable = None      # (plain arguments after the call, its result): a NumPy check
    # Values of its 2-D argument index other arrays: rows read at wrong addresses would index
    # (and write) anywhere, so the call with a view runs in a child process.
    isolated: bool = False

    def __call__(self, level, arguments):
        return getattr(getattr(level, self.module), self.function)(**arguments)


# The child process of an isolated call: it rebuilds the view over its raw bytes, makes the
# call and sends back the result, the arguments and the raw bytes, then exits without running
# exit handlers.
CHILD = r"""
import importlib, os, pickle, sys
import numpy as np
module, function, arguments, argument, raw, start, shape, strides, dtype = pickle.load(sys.stdin.buffer)
arguments[argument] = np.ndarray(shape, dtype, buffer=raw, offset=start, strides=strides)
result = getattr(importlib.import_module(module), function)(**arguments)
sys.stdout.buffer.write(pickle.dumps((result, arguments, raw)))
sys.stdout.flush()
os._exit(0)
"""


def call_with_view(level, call, arguments, argument, raw):
    """The result of the call with `arguments` (whose `argument` is a view into `raw`), the
    arguments after it and the raw bytes after it."""
    if not call.isolated:
        return call(level, arguments), arguments, raw
    view = arguments[argument]
    others = {key: value for key, value in arguments.items() if key != argument}
    payload = pickle.dumps((f"{level.package}.{call.module}", call.function, others, argument, raw,
                            start_in(raw, view), view.shape, view.strides, view.dtype))
    child = subprocess.run([sys.executable, "-c", CHILD], input=payload, capture_output=True, check=False)
    if child.returncode != 0:
        pytest.fail(f"the call with the view ended its process (exit status {child.returncode}):\n"
                    f"{child.stderr.decode()[-3000:]}")
    return pickle.loads(child.stdout)


def words(rng, shape, dtype):
    return rng.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)


def binary_rows(rng, num_cells, num_genes, density, index):
    """(indices, indptr) of a random binary cells x genes matrix, genes ascending in each row."""
    present = rng.random((num_cells, num_genes)) < density
    indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))]).astype(index)
    return np.nonzero(present)[1].astype(index), indptr


def gather(word):
    def setup(rng, rows):
        indices = rng.integers(0, rows, rows).astype(np.int64)
        indices[:2] = [rows - 1, 0][:rows]
        return dict(input_arr=words(rng, (rows, 5), word), indices=indices,
                    output_arr=words(rng, (rows, 5), word), num_threads=3)

    def oracle(plain, result):
        np.testing.assert_array_equal(plain["output_arr"], np.take(plain["input_arr"], plain["indices"], axis=0))

    return Call("plimso", "parallel_subset_2d_ruvo", setup, {"input_arr": "in", "output_arr": "out"}, oracle)


def zero_columns(dtype, column):
    """X non-zero everywhere but in one column: a row read at a wrong address finds bytes of
    other columns (or of the record's other fields) there."""
    def setup(rng, rows):
        X = rng.integers(1, 9, (rows, 6)).astype(dtype)
        X[:, column] = 0
        return dict(X=X)

    def oracle(plain, result):
        X = plain["X"]
        assert result is bool((~((X < 0) | (X > 0))).all(axis=0).any())

    return Call("plimso", "has_all_zero_columns", setup, {"X": "in"}, oracle)


def tmm(x_type):
    def setup(rng, rows):
        means = rng.gamma(1.0, 20.0, 40)
        X = rng.poisson(means * rng.uniform(0.5, 2.0, (rows, 1))).astype(x_type)
        return dict(X=X, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=rows // 2,
                    dorvane=np.full(rows, -1.0, f32), library_size=X.astype(np.float64).sum(axis=1) + 1.0,
                    num_threads=3)

    return Call("dorvane", "calc_dorvane", setup, {"X": "in"})


def coexpression(index):
    def setup(rng, rows):
        indices, indptr = binary_rows(rng, 120, rows, 0.3, index)
        return dict(detection_counts=np.bincount(indices, minlength=rows).astype(u32), indices=indices,
                    indptr=indptr, obs=words(rng, (rows, rows), u32), num_threads=3)

    return Call("doublets", "compute_obs", setup, {"obs": "out"})


def tails(rng, rows):
    obs = rng.integers(0, 60, (rows, rows)).astype(u32)
    obs[rng.random(obs.shape) < 0.1] = 0
    return dict(obs=obs, ps=rng.uniform(0.05, 0.6, rows).astype(f32), num_cells=80,
                S=rng.normal(size=(rows, rows)).astype(f32), num_threads=3)


def cxds(index):
    def setup(rng, rows):
        indices, indptr = binary_rows(rng, 150, rows, 0.25, index)
        return dict(indices=indices, indptr=indptr, S=(-rng.exponential(3.0, (rows, rows))).astype(f32),
                    cxds_scores=np.full(150, 5.0, f32), num_threads=3)

    return Call("doublets", "compute_cxds", setup, {"S": "in"})


MARKER_FUNCTIONS = {
    "rates": "get_detection_rate",
    "folds": "get_detection_rate_and_fold_change",
    "candidates": "get_detection_rate_and_fold_change_and_pareto_candidates",
}


def markers(what):
    def setup(rng, rows):
        genes = 23
        num_cells = rng.integers(1, 200, rows).astype(u32)
        count = (rng.random((rows, genes)) * num_cells[:, None]).astype(u32)
        total = count.sum(axis=0).astype(u32) + rng.integers(0, 300, genes).astype(u32)
        arguments = dict(detection_count=count, total_detection_count=total, num_cells_per_cell_type=num_cells,
                         total_num_cells=int(num_cells.sum()) + 300)
        if what == "candidates":
            arguments.update(min_detection_rate=0.1, min_fold_change=1.5)
        arguments["detection_rate"] = rng.normal(size=count.shape).astype(f32)
        if what != "rates":
            arguments["fold_change"] = rng.normal(size=count.shape).astype(f32)
        if what == "candidates":
            arguments["is_pareto"] = rng.integers(0, 2, count.shape).astype(u8)
        arguments["num_threads"] = 3
        return arguments

    roles = {"detection_count": "in", "detection_rate": "out"}
    if what != "rates":
        roles["fold_change"] = "out"
    if what == "candidates":
        roles["is_pareto"] = "out"
    return Call("tessaly", MARKER_FUNCTIONS[what], setup, roles)


def pareto(num_threads):
    """Small-integer rates and fold changes (many ties); one thread takes the serial form."""
    def setup(rng, rows):
        return dict(detection_rate=(rng.integers(0, 5, (rows, 40)) / 4).astype(f32),
                    fold_change=rng.integers(0, 5, (rows, 40)).astype(f32),
                    is_pareto=(rng.random((rows, 40)) < 0.6).astype(u8), num_threads=num_threads)

    return Call("tessaly", "pareto_front", setup, {"detection_rate": "read", "fold_change": "read", "is_pareto": "out"})


def normalize(rng, rows):
    return dict(arr=rng.normal(size=(rows, 9)).astype(f32), out=rng.normal(size=(rows, 9)).astype(f32),
                num_threads=3)


def normalize_oracle(plain, result):
    arr = plain["arr"]
    squares = np.cumsum(arr * arr, axis=1, dtype=f32)[:, -1:]
    np.testing.assert_array_equal(bits(plain["out"]), bits((f32(1) / np.sqrt(squares)) * arr))


def votes(rng, rows):
    return dict(neighbors=rng.integers(0, 300, (rows, 7)).astype(u32),
                original_cell_type_column=rng.integers(0, 5, 300).astype(u32), num_cell_types=5,
                cell_types=np.full(rows, 99, u32), confidences=np.full(rows, -1.0, f32),
                next_best_cell_types=np.full(rows, 99, u32), next_best_confidences=np.full(rows, -1.0, f32),
                num_threads=3)


CALLS = {
    "parallel_subset_2d_ruvo uint32": gather(np.uint32),
    "parallel_subset_2d_ruvo uint64": gather(np.uint64),
    "has_all_zero_columns float32, zero column 0": zero_columns(np.float32, 0),
    "has_all_zero_columns int64, zero column 5": zero_columns(np.int64, 5),
    "has_all_zero_columns float64, zero column 2": zero_columns(np.float64, 2),
    "has_all_zero_columns uint32, zero column 5": zero_columns(np.uint32, 5),
    "calc_dorvane int32": tmm(np.int32),
    "calc_dorvane float64": tmm(np.float64),
    "compute_obs int32": coexpression(np.int32),
    "compute_obs int64": coexpression(np.int64),
    "compute_S": Call("doublets", "compute_S", tails, {"obs": "in", "S": "out"}),
    "compute_cxds int32": cxds(np.int32),
    "compute_cxds int64": cxds(np.int64),
    "get_detection_rate": markers("rates"),
    "get_detection_rate_and_fold_change": markers("folds"),
    "get_detection_rate_and_fold_change_and_pareto_candidates": markers("candidates"),
    "pareto_front serial": pareto(1),
    "pareto_front parallel": pareto(3),
    "normalize_rows": Call("harmonize", "normalize_rows", normalize, {"arr": "in", "out": "out"}, normalize_oracle),
    "label_transfer": Call("harmonize", "label_transfer", votes, {"neighbors": "in"}, isolated=True),
}


def strided_cases():
    cases = []
    for name, call in CALLS.items():
        sample = call.setup(np.random.default_rng(0), 2)
        for argument, role in call.roles.items():
            for kind_name, kind in KINDS.items():
                if kind.read_only and role != "in":
                    continue
                marks = [pytest.mark.no_sanitizer] if kind.misaligned and sample[argument].itemsize > 1 else []
                cases.append(pytest.param(name, argument, kind_name, marks=marks,
                                          id=f"{name}-{argument}-{kind_name}"))
    return cases


@pytest.mark.parametrize("name, argument, kind_name", strided_cases())
def test_any_row_stride_gives_the_bits_of_packed_rows(level, rng, name, argument, kind_name):
    call, kind = CALLS[name], KINDS[kind_name]
    plain = call.setup(rng, 1 if kind.one_row else ROWS)
    view, raw = kind.make(plain[argument])
    plain[argument] = np.array(view, order="C")
    strided = {key: value.copy() if isinstance(value, np.ndarray) else value for key, value in plain.items()}
    strided[argument] = view
    raw_before, inside = raw.copy(), covered_bytes(raw, view)

    expected = call(level, plain)
    result, strided, raw = call_with_view(level, call, strided, argument, raw)
    assert result == expected
    for key, value in plain.items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(bits(strided[key]), bits(value), err_msg=key)
    untouched = ~inside if call.roles[argument] == "out" else slice(None)
    np.testing.assert_array_equal(raw[untouched], raw_before[untouched], err_msg="bytes outside the view")
    if call.oracle:
        call.oracle(plain, expected)


# ---------------------------------------------------------------------------------------------
# Arguments bound with packed rows refuse padded rows instead of misreading them.

def filvor_call(rng):
    return self_args(integer_index(rng, 12, 3, 4), filvor_outputs(12, 3, 2, fill=9), 3, 2)


def bramtel_call(rng):
    arguments = bramtel_arrays(rng.normal(size=(30, 3)).astype(f32), 4)
    arguments.update(BRAMTEL_SETTINGS)
    return arguments


def mid_near_call(rng):
    return dict(X=rng.normal(size=(12, 3)).astype(f32), mid_near_pairs=np.zeros((12, 2), u32), seed=7, num_threads=2)


def fuzzy_weights_call(rng):
    return dict(distances=np.sort(rng.uniform(0.1, 2.0, (12, 4)), axis=1).astype(f32),
                data=np.zeros(48, f32), num_threads=1)


def harmony_call(rng):
    return Embedding(num_cells=60).arguments()


PACKED = [  # (module, function, plain arguments, argument bound with packed rows)
    ("filvor", "filvor_self", filvor_call, "X"),
    ("filvor", "filvor_self", filvor_call, "neighbors"),
    ("bramtel", "bramtel", bramtel_call, "X"),
    ("embed", "sample_mid_near_pairs", mid_near_call, "X"),
    ("embed", "sample_mid_near_pairs", mid_near_call, "mid_near_pairs"),
    ("embed", "umap_fuzzy_weights", fuzzy_weights_call, "distances"),
    ("harmonize", "harmony", harmony_call, "PCs"),
]


@pytest.mark.parametrize("kind_name", ["record field, flag after", "column slice"])
@pytest.mark.parametrize("module, function, setup, argument", PACKED,
                         ids=[f"{m}.{f}-{a}" for m, f, _, a in PACKED])
def test_packed_rows_refuse_padded_rows(level, rng, module, function, setup, argument, kind_name):
    arguments = setup(rng)
    arguments[argument], raw = KINDS[kind_name].make(arguments[argument])
    raw_before = raw.copy()
    with pytest.raises(ValueError) as raised:
        getattr(getattr(level, module), function)(**arguments)
    assert str(raised.value) == "Buffer not C contiguous."
    np.testing.assert_array_equal(raw, raw_before)
