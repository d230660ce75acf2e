"""Array arguments that share memory. No two array arguments of a call may share memory where
either of them is written: such a call fails with ValueError("<later> must not overlap
<earlier>"), naming the argument bound later and the one bound earlier, before anything is
written. Two arguments that are only read may share memory freely, and arrays that merely sit
side by side in one buffer (two column slices of a wider array, a row block and the block
after it, an empty array anywhere) do not share memory: np.shares_memory is the judge.
harmonize.normalize_rows alone accepts its output being its input (in place).

Two groups of cases:

- test_array_pairs_of_each_function: for every function, the valid call of its sweep row
  (tests/sweep/rows_<module>.py), and every ordered pair (a, b) of its array arguments of
  which at least one is written, re-carved from one byte buffer holding the valid values:
  `overlap` (b begins one item before a ends: refused), `adjacent` (b begins where a ends, at
  b's alignment: the bits and return value of the valid call on separate arrays), and
  `same` (b is a, where dtype and shape allow: refused, but for the in-place pair). Which
  arguments are written is found in the child: those that refuse a read-only array, less the
  ones in ONLY_READ.
- test_shared_memory_case: a table of hand-made cases of the fault classes, each checked
  against np.shares_memory on its pair.

Every case runs in a child process through the sweep's runner (this file run as a module,
`python -m tests.common.test_shared_memory LEVEL pairs|hand`, the cases on its standard input),
one child per function or hand-made case, announcing each case before and after it runs. A
case that kills its child (signal, sanitizer report, abort) or runs longer than
VELTO_SWEEP_CASE_SECONDS (the sweep's limit, 60 s by default) fails, and a fresh child takes
the cases after it.
"""

import dataclasses
import importlib
import json
import os
import re
import sys
import types
from dataclasses import dataclass

import numpy as np
import pytest
import scipy.sparse as sp

from ..conftest import MODULES
from ..sweep.child import announce
from ..sweep.runner import run_cases
from ..sweep.table import rows_of

I32, I64, U8, U32, U64, F32 = np.int32, np.int64, np.uint8, np.uint32, np.uint64, np.float32

# Arguments taken writable (a read-only array is refused) that the call only reads: for the
# rule they are inputs, so they may share memory with other inputs.
BP_OF_PASS_1 = ("Bp",)  # the row pointer of the first pass, which the copy reads
GRAPH = ("data", "indices", "indptr")
WEMBLY_TABLES = ("large_fixed_file_offsets", "chunk_file_offsets", "chunk_byte_sizes", "chunk_destinations",
                 "chunk_thread_boundaries", "vlen_file_offsets", "vlen_num_strings")
ONLY_READ = {
    **{("zelbo", f): ("mt_genes",) for f in ("zelbo_metrics_csr", "zelbo_metrics_csc", "mito_mask_csr",
                                             "mito_mask_csc")},
    ("quenby", "gene_mean_and_variance_csc"): ("cell_mask",),
    ("quenby", "clipped_sum_csc"): ("cell_mask",),
    ("dorvane", "calc_dorvane"): ("library_size",),
    **{("tarvel", f): BP_OF_PASS_1 for f in ("csr_row_index", "csr_row_index_check", "csr_row_slice",
                                             "csr_row_slice_check", "csr_column_index2", "csr_outer_index2",
                                             "get_csr_submatrix2", "get_csr_submatrix2_sorted")},
    ("carvish", "carvish"): GRAPH,
    ("carvish", "carvish_multiresolution"): GRAPH,
    ("tessaly", "pareto_front"): ("detection_rate", "fold_change"),
    ("doublets", "get_quenbys"): ("all_detection_counts",),
    ("wembly", "read_all_datasets"): WEMBLY_TABLES,
}
# The one pair that may be the very same array: the output written over its input, in place.
IN_PLACE = {("harmonize", "normalize_rows"): ("arr", "out")}
# Arrays whose values are addresses the call writes through: where they overlap another array
# they are written into the buffer last, so that they keep the valid call's addresses.
ADDRESSES = {("wembly", "read_all_datasets"): ("chunk_destinations",)}
# Calls whose parallel route gives no fixed bits run on one thread here, so that the adjacent
# variant can be held to the bits of the call on separate arrays.
ONE_THREAD = {("embed", "umap_optimize"): "threads move shared vertices in no fixed order (relaxed atomics)"}


def _strings_up_to_their_end(value):
    offsets, data = value
    return offsets, [d[:o[-1]] for o, d in zip(offsets, data)]


# What a return value defines, where it holds more than that: read_all_datasets'
# string data holds the strings up to its offsets' last entry, then spare room whose bytes
# differ from call to call.
DEFINED = {("wembly", "read_all_datasets"): _strings_up_to_their_end}
# Carved buffers start on a cache line, so every array is at least as aligned as its own items.
ALIGN = 64


# ---------------------------------------------------------------------------------------------
# The arrays of a call: top-level arrays, members of a list of arrays ("large_fixed_arrays[0]")
# and the arrays of the matrices in a list ("arrays[1].indptr"), as the binder names them.

def slots(arguments):
    """name -> path of every array argument, in binding order."""
    found = {}
    for key, value in arguments.items():
        if isinstance(value, np.ndarray):
            found[key] = (key,)
        elif isinstance(value, list):
            for j, member in enumerate(value):
                if isinstance(member, np.ndarray):
                    found[f"{key}[{j}]"] = (key, j)
                elif hasattr(member, "indptr"):
                    for field in ("data", "indices", "indptr"):
                        found[f"{key}[{j}].{field}"] = (key, j, field)
    return found


def get(arguments, path):
    value = arguments[path[0]]
    if len(path) > 1:
        value = value[path[1]]
    return getattr(value, path[2]) if len(path) > 2 else value


def put(arguments, path, array):
    if len(path) == 1:
        arguments[path[0]] = array
    elif len(path) == 2:
        arguments[path[0]][path[1]] = array
    else:
        setattr(arguments[path[0]][path[1]], path[2], array)


def snapshot(arguments):
    """name -> the bytes of every array argument (their dtype and shape with them)."""
    return {name: (a.dtype.str, a.shape, a.tobytes()) for name, path in slots(arguments).items()
            for a in [get(arguments, path)]}


def bits(value):
    """A return value in a form that compares bit for bit (NaNs included)."""
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, (tuple, list)):
        return (type(value).__name__, tuple(bits(v) for v in value))
    if isinstance(value, float):
        return ("float", value.hex())
    return ("value", repr(value))


def detached(value):
    """The same arguments on arrays of their own: every array copied on its own."""
    if isinstance(value, np.ndarray):
        return value.copy()
    if isinstance(value, dict):
        return {k: detached(v) for k, v in value.items()}
    if isinstance(value, list):
        return [detached(v) for v in value]
    if isinstance(value, types.SimpleNamespace):
        return types.SimpleNamespace(**{k: detached(v) for k, v in vars(value).items()})
    if sp.issparse(value):
        return value.copy()
    return value


def carve(first, second, variant, second_last=True):
    """first and second copied into one byte buffer, first at its start; second begins one of
    its items before first ends (`overlap`, the shared item keeping the values of the array
    written last) or right after it, at second's alignment (`adjacent`)."""
    step = second.itemsize
    start = (first.nbytes - 1) // step * step if variant == "overlap" else -(-first.nbytes // step) * step
    size = max(first.nbytes, start + second.nbytes)
    raw = np.zeros(size + ALIGN, U8)
    buffer = raw[-raw.ctypes.data % ALIGN:][:size]
    a = buffer[:first.nbytes].view(first.dtype).reshape(first.shape)
    b = buffer[start:start + second.nbytes].view(second.dtype).reshape(second.shape)
    for view, values in ((a, first), (b, second)) if second_last else ((b, second), (a, first)):
        view[...] = values
    return a, b


# ---------------------------------------------------------------------------------------------
# How a case ends, judged in the child: None when it ends as it must, else what happened.

def _raised(error):
    return f"raised {type(error).__name__}: {' '.join(str(error).split())[:300]}"


def refused(function, arguments, later, earlier):
    """The call must fail with the overlap error naming both, having written nothing."""
    before = snapshot(arguments)
    expected = f"ValueError('{later} must not overlap {earlier}', either way round)"
    pattern = f"({re.escape(later)} must not overlap {re.escape(earlier)}|" \
              f"{re.escape(earlier)} must not overlap {re.escape(later)})"
    try:
        value = function(**arguments)
    except ValueError as error:
        if not re.fullmatch(pattern, str(error)):
            return f"{_raised(error)}; expected {expected}"
        written = [name for name, state in snapshot(arguments).items() if state != before[name]]
        return f"refused, but only after writing {', '.join(written)}" if written else None
    except Exception as error:
        return f"{_raised(error)}; expected {expected}"
    return f"returned {value!r}; expected {expected}"


@dataclass
class Plain:
    """The arrays and return value of a call on arrays of its own."""
    arrays: dict
    value: tuple


def _returned(function, value):
    defined = DEFINED.get((function.__module__.rpartition(".")[2], function.__name__))
    return bits(defined(value) if defined else value)


def plain(function, arguments):
    value = function(**arguments)
    return Plain(snapshot(arguments), _returned(function, value))


def as_plain(function, arguments, reference, compared=None):
    """The call must return the reference's value and leave the arrays named `compared` (all
    of them by default) with the reference's bits."""
    try:
        value = function(**arguments)
    except Exception as error:
        return f"{_raised(error)}; the call on separate arrays returns"
    after = snapshot(arguments)
    differing = [name for name in (after if compared is None else compared) if after[name] != reference.arrays[name]]
    if differing:
        return f"differs from the call on separate arrays in {', '.join(differing)}"
    if _returned(function, value) != reference.value:
        return f"returned {value!r}, not the value of the call on separate arrays"
    return None


# ---------------------------------------------------------------------------------------------
# The pair sweep over the sweep rows' valid calls.

def _refuses_read_only(function, arguments, path):
    frozen = get(arguments, path).copy()
    frozen.flags.writeable = False
    put(arguments, path, frozen)
    try:
        function(**arguments)
    except ValueError:
        return True
    return False


def pair_cases(level, module, function_name):
    """The plan of one function (its written arguments, problems of the tables above) and its
    cases: case name -> () -> None or a failure."""
    function = getattr(importlib.import_module(f"velto.{level}.{module}"), function_name)
    row = rows_of(module)[function_name]
    if (module, function_name) in ONE_THREAD:
        row = dataclasses.replace(row, call=lambda call=row.call: dict(call(), num_threads=1))
    reference = plain(function, row.call())
    valid = row.call()
    paths = slots(valid)
    names = list(paths)
    writable = [n for n in names if _refuses_read_only(function, row.call(), paths[n])]
    only_read = ONLY_READ.get((module, function_name), ())
    problems = [f"{n} is listed as only read, but the call accepts a read-only array for it"
                for n in only_read if n not in writable]
    written = [n for n in writable if n not in only_read]
    in_place = IN_PLACE.get((module, function_name))
    addresses = ADDRESSES.get((module, function_name), ())
    if in_place and not set(in_place) <= set(names):
        problems.append(f"the in-place pair {in_place} is not among the arrays {names}")

    def carved(a, b, variant):
        def run():
            arguments = row.call()
            va, vb = carve(get(arguments, paths[a]), get(arguments, paths[b]), variant, a not in addresses)
            put(arguments, paths[a], va)
            put(arguments, paths[b], vb)
            if np.shares_memory(va, vb) != (variant == "overlap"):
                return f"the carving is wrong: np.shares_memory gives {np.shares_memory(va, vb)}"
            if variant == "overlap":
                return refused(function, arguments, b, a)
            return as_plain(function, arguments, reference)
        return run

    def same(a, b):
        def run():
            arguments = row.call()
            put(arguments, paths[b], get(arguments, paths[a]))
            if (a, b) == in_place:
                # In place: out holds what the call on separate arrays writes to out.
                return as_plain(function, arguments, reference, compared=[b])
            return refused(function, arguments, b, a)
        return run

    # The accepted variants run first: a call that ran on overlapping arrays may have spoilt its
    # child's heap, and a later case would take the blame.
    accepted, refusals = {}, {}
    for i, a in enumerate(names):
        for j, b in enumerate(names):
            first, second = get(valid, paths[a]), get(valid, paths[b])
            if i == j or (a not in written and b not in written) or not first.size or not second.size:
                continue  # empty arrays never overlap
            if not (first.flags.c_contiguous and second.flags.c_contiguous):
                problems.append(f"{a} or {b} of the valid call is not C-contiguous: it cannot be re-carved")
                continue
            accepted[f"{a}+{b}:adjacent"] = carved(a, b, "adjacent")
            refusals[f"{a}+{b}:overlap"] = carved(a, b, "overlap")
            if i < j and first.dtype == second.dtype and first.shape == second.shape:
                (accepted if (a, b) == in_place else refusals)[f"{a}+{b}:same"] = same(a, b)
    return dict(written=written, problems=problems), {**accepted, **refusals}


# ---------------------------------------------------------------------------------------------
# The hand-made cases of the fault classes.

@dataclass
class Hand:
    """module.function called on `build()`'s arguments; build also gives the pair, as
    ((name, array), (name, array)) with the later-bound one second, whose np.shares_memory is
    `shares`. A refused call names the pair; an accepted one gives the arrays named `compared`
    (paths as slots() names them) and the return value of the call on separate arrays."""
    name: str
    module: str
    function: str
    build: callable
    shares: bool
    refused: bool
    compared: tuple = ()


SENTINEL = 0xA5  # byte fill of outputs that a refused call must leave alone


def sentinel(shape, dtype):
    return np.full(np.prod(shape, dtype=int) * np.dtype(dtype).itemsize, SENTINEL, U8).view(dtype).reshape(shape)


def rows_to_normalize(rows=3, cols=3, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, cols)).astype(F32)


def normalize_columns():
    W = np.concatenate([rows_to_normalize(), sentinel((3, 3), F32)], axis=1)
    return dict(arr=W[:, :3], out=W[:, 3:], num_threads=2), ("arr", W[:, :3]), ("out", W[:, 3:])


def normalize_blocks():
    W = np.concatenate([rows_to_normalize(), sentinel((3, 3), F32)])
    return dict(arr=W[:3], out=W[3:], num_threads=2), ("arr", W[:3]), ("out", W[3:])


def normalize_reversed():
    """arr holds rows 4, 3, 2 of W, out rows 0 to 2: they share row 2, though the span from
    arr's first row (4) onwards misses out altogether."""
    W = rows_to_normalize(6)
    arr, out = W[4:1:-1], W[:3]
    return dict(arr=arr, out=out, num_threads=2), ("arr", arr), ("out", out)


def normalize_in_place():
    arr = rows_to_normalize()
    return dict(arr=arr, out=arr, num_threads=2), ("arr", arr), ("out", arr)


def normalize_in_place_through_another_view():
    arr = rows_to_normalize()
    return dict(arr=arr, out=arr[:], num_threads=2), ("arr", arr), ("out", arr[:])


def normalize_same_start_other_rows():
    """out starts where arr does but takes every other row of W: rows 0, 2, 4 against 0, 1, 2."""
    W = rows_to_normalize(6)
    return dict(arr=W[:3], out=W[::2], num_threads=2), ("arr", W[:3]), ("out", W[::2])


def normalize_shifted(rows):
    """out begins one row (rows=True) or one element further on in arr's buffer."""
    def build():
        flat = rows_to_normalize(4).ravel()
        arr = flat[:9].reshape(3, 3)
        out = flat[3 if rows else 1:][:9].reshape(3, 3)
        return dict(arr=arr, out=out, num_threads=2), ("arr", arr), ("out", out)
    return build


def tarvel_rows():
    """A of 3 rows, 4 columns: row 0 holds columns 0 and 2, row 1 nothing, row 2 columns 1, 3."""
    return np.array([0, 2, 2, 4], I32), np.array([0, 2, 1, 3], I32), np.array([1, 2, 3, 4], U32)


def tocsc_sharing_outputs():
    Ap, Aj, Ax = tarvel_rows()
    buffer = sentinel(8, I32)
    Bp, Bi = buffer[:5], buffer[4:]
    return (dict(n_row=3, n_col=4, Ap=Ap, Aj=Aj, Ax=Ax, Bp=Bp, Bi=Bi, Bx=sentinel(4, U32), num_threads=2),
            ("Bp", Bp), ("Bi", Bi))


def row_index_into_Ap():
    Ap, Aj, Ax = tarvel_rows()
    return (dict(n_row_idx=2, rows=np.array([2, 0], I32), Ap=Ap, Aj=Aj, Ax=Ax, Bp=np.array([0, 2, 4], I32), Bj=Ap,
                 Bx=sentinel(4, U32), num_threads=2), ("Ap", Ap), ("Bj", Ap))


def row_slice_Bp_is_Ap():
    """Every row of A: the first pass's row pointer of the copy is Ap itself, and Bp (taken
    writable, only read) may be that very array."""
    Ap, Aj, Ax = tarvel_rows()
    return (dict(start=0, stop=3, step=1, Ap=Ap, Aj=Aj, Ax=Ax, Bp=Ap, Bj=sentinel(4, I32), Bx=sentinel(4, U32),
                 num_threads=2), ("Ap", Ap), ("Bp", Ap))


def matrix(data, indices, indptr, cols=3):
    """A CSR matrix on these very arrays (the constructor may copy them)."""
    m = sp.csr_matrix((data.copy(), indices.copy(), indptr.copy()), shape=(len(indptr) - 1, cols))
    m.data, m.indices, m.indptr = data, indices, indptr
    return m


def hstack_call(arrays, nnz, **outputs):
    """Matrices of two rows and three columns side by side, sentinel outputs unless given."""
    call = dict(arrays=arrays, offsets=np.arange(len(arrays), dtype=I32) * 3, data=sentinel(nnz, U32),
                indices=sentinel(nnz, I32), indptr=sentinel(3, I32), num_major=2, num_threads=2)
    return {**call, **outputs}


def first_matrix():
    return matrix(np.array([1, 2], U32), np.array([0, 2], I32), np.array([0, 2, 2], I32))


def second_matrix(data=None):
    return matrix(np.array([3, 4, 5], U32) if data is None else data, np.array([1, 0, 1], I32),
                  np.array([0, 1, 3], I32))


def hstack_into_own_indptr():
    first = first_matrix()
    return hstack_call([first, second_matrix()], 5, indptr=first.indptr), \
        ("arrays[0].indptr", first.indptr), ("indptr", first.indptr)


def hstack_member_in_output():
    data = sentinel(5, U32)
    data[2:] = [3, 4, 5]
    second = second_matrix(data[2:])
    return hstack_call([first_matrix(), second], 5, data=data), ("arrays[1].data", second.data), ("data", data)


def hstack_member_twice():
    m = second_matrix()
    return hstack_call([m, m], 6), ("arrays[0].data", m.data), ("arrays[1].data", m.data)


def harmony_Z_is_PCs():
    from tests.sweep.rows_harmonize import harmony_call
    call = harmony_call(num_threads=2)
    call["Z"] = call["PCs"]
    return call, ("PCs", call["PCs"]), ("Z", call["PCs"])


def clipped_sum(layout, output, over):
    def build():
        from tests.sweep import rows_quenby
        call = rows_quenby.clipped_sum_csr() if layout == "csr" else rows_quenby.clipped_sum_csc()
        call["batch_counts_sum"], call["squared_batch_counts_sum"] = sentinel(4, F32), sentinel(4, F32)
        call[output] = call[over]
        return call, (over, call[over]), (output, call[over])
    return build


def pareto_rates_as_folds():
    rates = np.array([[0.5, 0.6, 0.1], [0.2, 0.2, 0.9]], F32)
    return (dict(detection_rate=rates, fold_change=rates, is_pareto=np.ones((2, 3), U8), num_threads=2),
            ("detection_rate", rates), ("fold_change", rates))


def concatenate_twice(function):
    def build():
        a = np.arange(6, dtype=F32).reshape(3, 2) if function == "concatenate_dense" else \
            np.array([0, 2, 5], I32 if function.endswith("32") else I64)
        return dict(arrays=[a, a], num_threads=2), ("arrays[0]", a), ("arrays[1]", a)
    return build


def getnnz_empty_output_inside_indptr():
    indptr = np.array([0], I32)
    output = indptr.view(U32)[:0]
    return dict(indptr=indptr, output=output, num_threads=2), ("indptr", indptr), ("output", output)


def wembly_large_arrays(side_by_side):
    """The contiguous dataset read twice: into one array given twice, or into two halves of
    one buffer."""
    def build():
        from tests.sweep.rows_wembly import read_call
        call = read_call()
        if side_by_side:
            buffer = sentinel(32, F32)
            members = [buffer[:16], buffer[16:]]
        else:
            members = [sentinel(16, F32)] * 2
        call["large_fixed_arrays"] = members
        call["large_fixed_file_offsets"] = np.repeat(call["large_fixed_file_offsets"], 2)
        return call, ("large_fixed_arrays[0]", members[0]), ("large_fixed_arrays[1]", members[1])
    return build


HSTACK_OUTPUTS = ("data", "indices", "indptr")
HAND = [
    Hand("normalize_rows-column_slices_of_one_array", "harmonize", "normalize_rows", normalize_columns,
         shares=False, refused=False, compared=("arr", "out")),
    Hand("normalize_rows-row_block_and_the_next", "harmonize", "normalize_rows", normalize_blocks,
         shares=False, refused=False, compared=("arr", "out")),
    Hand("normalize_rows-reversed_rows_over_the_output", "harmonize", "normalize_rows", normalize_reversed,
         shares=True, refused=True),
    Hand("normalize_rows-in_place", "harmonize", "normalize_rows", normalize_in_place,
         shares=True, refused=False, compared=("out",)),
    Hand("normalize_rows-in_place_through_another_view", "harmonize", "normalize_rows",
         normalize_in_place_through_another_view, shares=True, refused=False, compared=("out",)),
    Hand("normalize_rows-same_start_other_row_step", "harmonize", "normalize_rows", normalize_same_start_other_rows,
         shares=True, refused=True),
    Hand("normalize_rows-output_one_row_on", "harmonize", "normalize_rows", normalize_shifted(rows=True),
         shares=True, refused=True),
    Hand("normalize_rows-output_one_element_on", "harmonize", "normalize_rows", normalize_shifted(rows=False),
         shares=True, refused=True),
    Hand("csr_tocsc-Bp_and_Bi_in_one_buffer", "tarvel", "csr_tocsc", tocsc_sharing_outputs,
         shares=True, refused=True),
    Hand("csr_row_index-Bj_is_Ap", "tarvel", "csr_row_index", row_index_into_Ap, shares=True, refused=True),
    Hand("csr_row_slice-Bp_is_Ap_for_every_row", "tarvel", "csr_row_slice", row_slice_Bp_is_Ap,
         shares=True, refused=False, compared=("Bj", "Bx")),
    Hand("csr_hstack-indptr_is_the_first_matrix_indptr", "plimso", "csr_hstack", hstack_into_own_indptr,
         shares=True, refused=True),
    Hand("csr_hstack-member_data_inside_the_output_data", "plimso", "csr_hstack", hstack_member_in_output,
         shares=True, refused=True),
    Hand("csr_hstack-one_matrix_twice", "plimso", "csr_hstack", hstack_member_twice,
         shares=True, refused=False, compared=HSTACK_OUTPUTS),
    Hand("harmony-Z_is_PCs", "harmonize", "harmony", harmony_Z_is_PCs, shares=True, refused=True),
    Hand("clipped_sum_csr-output_is_clip_val", "quenby", "clipped_sum_csr",
         clipped_sum("csr", "batch_counts_sum", "clip_val"), shares=True, refused=True),
    Hand("clipped_sum_csc-output_is_data", "quenby", "clipped_sum_csc",
         clipped_sum("csc", "squared_batch_counts_sum", "data"), shares=True, refused=True),
    Hand("pareto_front-rates_taken_writable_are_the_folds", "tessaly", "pareto_front", pareto_rates_as_folds,
         shares=True, refused=False, compared=("is_pareto",)),
    *[Hand(f"{f}-one_array_twice", "plimso", f, concatenate_twice(f), shares=True, refused=False)
      for f in ("concatenate_dense", "concatenate_indptrs_int32", "concatenate_indptrs_int64")],
    Hand("getnnz_csr-empty_output_inside_indptr", "plimso", "getnnz_csr", getnnz_empty_output_inside_indptr,
         shares=False, refused=False, compared=("output",)),
    Hand("read_all_datasets-one_array_for_two_datasets", "wembly", "read_all_datasets", wembly_large_arrays(False),
         shares=True, refused=True),
    Hand("read_all_datasets-two_datasets_side_by_side", "wembly", "read_all_datasets", wembly_large_arrays(True),
         shares=False, refused=False, compared=("large_fixed_arrays[0]", "large_fixed_arrays[1]")),
]
HAND_BY_NAME = {case.name: case for case in HAND}


def hand_case(level, name):
    case = HAND_BY_NAME[name]
    function = getattr(importlib.import_module(f"velto.{level}.{case.module}"), case.function)

    def run():
        arguments, (earlier, a), (later, b) = case.build()
        if np.shares_memory(a, b) != case.shares:
            return f"the case is built wrong: np.shares_memory({earlier}, {later}) is {not case.shares}"
        if case.refused:
            return refused(function, arguments, later, earlier)
        separate = detached(arguments)
        return as_plain(function, arguments, plain(function, separate), compared=case.compared)

    return dict(written=[], problems=[]), {name: run}


# ---------------------------------------------------------------------------------------------
# The child: the sweep's runner hands it (job, case) pairs, a job being "module.function" (its
# pair cases) or a hand-made case's name, and reads how each ended: "ok" or the failure.

OK = "ok"


def child_main():
    level, kind = sys.argv[1:3]
    cases = {}
    for job, name in json.load(sys.stdin):
        if job not in cases:
            cases[job] = pair_cases(level, *job.split("."))[1] if kind == "pairs" else hand_case(level, job)[1]
        announce("start", job, name)
        try:
            failure = cases[job][name]()
        except Exception as error:  # a fault of the case's own set-up, not of the call
            failure = f"the case could not be set up: {_raised(error)}"
        announce("end", job, name, OK if failure is None else " ".join(failure.split()))
    announce("finished")


# The children need no BLAS threads (a refusal comes at binding, and an accepted call is held
# to a reference made in the same child); starting them would cost each child more CPU time
# than its cases.
CHILD_ENV = dict(os.environ, OPENBLAS_NUM_THREADS="1")


def run_in_children(level, kind, job, names):
    """{case: None or how it failed} of the named cases of `job`, each child killed by a case
    or hung replaced by a fresh one for the cases after it."""
    results = run_cases(level, kind, [(job, name) for name in names], env=CHILD_ENV,
                        child="tests.common.test_shared_memory")
    return {name: None if how == OK else how for (_, name), how in results.items()}


def _report(title, failures):
    return f"{len(failures)} {title}:\n    " + "\n    ".join(f"{case}: {how}" for case, how in sorted(failures.items()))


FUNCTIONS = [(module, name) for module in MODULES for name in (rows_of(module) or {})]


@pytest.mark.parametrize("module, function", FUNCTIONS, ids=[f"{m}.{f}" for m, f in FUNCTIONS])
def test_array_pairs_of_each_function(level, module, function):
    # The plan (which arguments are written, and the cases) comes from valid calls and read-only
    # probes, which are safe here; only the carved cases run in children.
    plan, cases = pair_cases(level.name, module, function)
    assert not plan["problems"], "\n".join(plan["problems"])
    if not cases:
        pytest.skip("no pair of non-empty array arguments with one of them written")
    results = run_in_children(level.name, "pairs", f"{module}.{function}", cases)
    failures = {case: how for case, how in results.items() if how is not None}
    assert not failures, _report(f"of {len(cases)} pairs fail", failures)


@pytest.mark.parametrize("name", list(HAND_BY_NAME))
def test_shared_memory_case(level, name):
    results = run_in_children(level.name, "hand", name, [name])
    failures = {case: how for case, how in results.items() if how is not None}
    assert not failures, _report("failing", failures)


if __name__ == "__main__":
    child_main()
