"""Long lists of written members: read_all_datasets with thousands of fixed destinations.

A list that long is checked by sorting its members by address, not by comparing each member
with every one before it. The answers must be those of the member-by-member rule: accepted
exactly where no member shares a byte with an earlier member or with one of the tables, and
refused naming the first member that does and the first array before it that it meets (earlier
members before the tables), whatever the members' addresses. The cost must grow with the
list's length, not with its square.
"""

import time

import numpy as np
import pytest

U64 = np.uint64
TABLES = ("large_fixed_file_offsets", "chunk_file_offsets", "chunk_byte_sizes", "chunk_destinations",
          "chunk_thread_boundaries", "vlen_file_offsets", "vlen_num_strings")
FILE_BYTES = 1 << 16


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """An open file of random bytes and those bytes."""
    data = np.random.default_rng(0).integers(0, 256, FILE_BYTES, dtype=np.uint8)
    path = tmp_path_factory.mktemp("members") / "stored.bin"
    data.tofile(path)
    with open(path, "rb") as file:
        yield file.fileno(), data


def arguments(fd, members, offsets):
    """read_all_datasets of `members` only (no chunks, no strings), one thread."""
    empty = np.zeros(0, U64)
    return dict(fd=fd, large_fixed_arrays=members, large_fixed_file_offsets=np.asarray(offsets, U64),
                chunk_file_offsets=empty.copy(), chunk_byte_sizes=empty.copy(), chunk_destinations=empty.copy(),
                chunk_thread_boundaries=np.zeros(2, U64), vlen_file_offsets=empty.copy(),
                vlen_num_strings=empty.copy(), length_size=8, offset_size=8, num_threads=1)


def first_refusal(call):
    """The member-by-member rule on `call`, by byte intervals (every member and table is one
    contiguous run): None, or the message naming the first member that meets an array bound
    before it and the first such array, members before tables."""
    def interval(a):
        return (a.ctypes.data, a.ctypes.data + a.nbytes) if a.nbytes else (0, 0)

    tables = [(name, *interval(call[name])) for name in TABLES]
    spans = np.array([interval(m) for m in call["large_fixed_arrays"]], np.int64).reshape(-1, 2)
    for j, (low, high) in enumerate(spans):
        if low == high:
            continue
        meets = (spans[:j, 0] < high) & (low < spans[:j, 1]) & (spans[:j, 0] < spans[:j, 1])
        if meets.any():
            return f"large_fixed_arrays[{j}] must not overlap large_fixed_arrays[{np.argmax(meets)}]"
        for name, table_low, table_high in tables:
            if table_low < high and low < table_high:
                return f"large_fixed_arrays[{j}] must not overlap {name}"
    return None


def slices(buffer, starts, lengths):
    return [buffer[s:s + n] for s, n in zip(starts, lengths)]


def adjacent(rng, n, width=4):
    """n adjacent slices of one buffer, listed in a random order."""
    buffer = np.zeros(n * width, np.uint8)
    return buffer, slices(buffer, rng.permutation(n) * width, [width] * n)


def one_given_twice(rng, n):
    _, members = adjacent(rng, n)
    members[n - 10] = members[7]
    return members, {}


def two_faults(rng, n):
    """Members 1200 and 1500 overlap, and so do members 100 and n - 1, the latter pair lowest
    in the buffer: the rule names the pair whose later member comes first."""
    buffer = np.zeros(n * 4 + 8, np.uint8)
    starts = 8 + rng.permutation(n) * 4
    starts[[100, n - 1]] = 0, 2
    starts[1500] = starts[1200]
    return slices(buffer, starts, [4] * n), {}


def member_inside_a_table(rng, n):
    _, members = adjacent(rng, n)
    table = np.zeros(4, U64)
    members[1234] = table.view(np.uint8)[8:12]
    return members, {"chunk_file_offsets": table[:0], "vlen_num_strings": table[:2]}


def member_inside_a_table_and_an_earlier_member(rng, n):
    """Member 900 meets the table and member 500, which does not meet the table."""
    _, members = adjacent(rng, n)
    table = np.zeros(4, U64)
    members[500] = table.view(np.uint8)[16:24]
    members[900] = table.view(np.uint8)[12:20]
    return members, {"vlen_num_strings": table[:2]}


def random_slices(seed):
    def build(_, n):
        rng = np.random.default_rng(seed)
        buffer = np.zeros(64 * n, np.uint8)
        starts = rng.integers(0, 64 * n - 16, n)
        return slices(buffer, starts, rng.integers(0, 17, n)), {}
    return build


REFUSED = {
    "one_array_given_twice": (one_given_twice, "large_fixed_arrays[1990] must not overlap large_fixed_arrays[7]"),
    "two_faults": (two_faults, "large_fixed_arrays[1500] must not overlap large_fixed_arrays[1200]"),
    "member_inside_a_table": (member_inside_a_table, "large_fixed_arrays[1234] must not overlap vlen_num_strings"),
    "table_and_earlier_member": (member_inside_a_table_and_an_earlier_member,
                                 "large_fixed_arrays[900] must not overlap large_fixed_arrays[500]"),
    **{f"random_slices_{seed}": (random_slices(seed), None) for seed in range(3)},
}


@pytest.mark.parametrize("case", REFUSED)
def test_a_refused_list_names_the_pair_of_the_member_by_member_rule(level, stored, case):
    fd, _ = stored
    build, expected = REFUSED[case]
    n = 2000
    members, tables = build(np.random.default_rng(1), n)
    call = arguments(fd, members, np.zeros(n))
    call.update(tables)
    oracle = first_refusal(call)
    assert oracle is not None and (expected is None or oracle == expected), oracle
    before = [m.copy() for m in members]
    with pytest.raises(ValueError) as raised:
        level.wembly.read_all_datasets(**call)
    assert str(raised.value) == oracle
    assert all(np.array_equal(m, b) for m, b in zip(members, before)), "a refused call wrote"


@pytest.mark.parametrize("kind", ["adjacent", "empty_and_gaps"])
def test_a_long_list_that_keeps_the_rule_is_read(level, stored, kind):
    fd, data = stored
    rng = np.random.default_rng(2)
    n = 3000
    if kind == "adjacent":
        _, members = adjacent(rng, n)
    else:  # empty members inside others, and slices with gaps between them
        buffer = np.zeros(8 * n, np.uint8)
        lengths = rng.integers(0, 5, n)
        members = slices(buffer, rng.permutation(n) * 8 + rng.integers(0, 4, n), lengths)
        members[::97] = [buffer[s:s] for s in rng.integers(0, 8 * n, len(members[::97]))]
    offsets = rng.integers(0, FILE_BYTES - 8, n)
    call = arguments(fd, members, offsets)
    assert first_refusal(call) is None
    assert level.wembly.read_all_datasets(**call) == ([], [])
    for member, offset in zip(members, offsets):
        np.testing.assert_array_equal(member, data[offset:offset + member.size])


def test_binding_cost_grows_with_the_length_of_the_list(level, stored):
    """Per-member cost at 32,000 members against 2,000, in one run: about 1 for a check in
    n log n, 16 for one that compares every pair."""
    fd, _ = stored
    rng = np.random.default_rng(3)

    def per_member(n):
        _, members = adjacent(rng, n)
        call = arguments(fd, members, rng.integers(0, FILE_BYTES - 4, n))
        best = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            level.wembly.read_all_datasets(**call)
            best = min(best, time.perf_counter() - start)
        return best / n

    ratio = per_member(32000) / per_member(2000)
    assert ratio < 3, f"a member of a list of 32,000 costs {ratio:.1f} times one of a list of 2,000"
