"""The emulated 512-bit level's own versions of intrinsics (src/common/intrinsics_emulated.hpp):
those SIMDe lacks, and the masked loads and stores, against cases worked by hand from Intel's
descriptions of the instructions. The masked accesses also run at the end of a readable page
that an unreadable one follows, in a child, where touching a lane outside the mask faults.
The checker (intrinsics_check.cpp) is built here with the emulated level's compiler arguments
and called through ctypes; it needs SIMDe's headers, which the emulated build's environment
has."""
import ctypes
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import CLEAN_ENV, build_test_library, emulated_512_args

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = emulated_512_args()

pytestmark = [pytest.mark.v4, pytest.mark.skipif(ARGS is None, reason="SIMDe's headers are not installed here")]


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    return build_test_library(tmp_path_factory.mktemp("intrinsics_check"), os.path.join(HERE, "intrinsics_check.cpp"),
                              *ARGS)


@pytest.fixture(scope="module")
def check(library):
    return ctypes.CDLL(str(library))


def at(array):
    return ctypes.c_void_p(array.ctypes.data)


def u64(values):
    return np.array(values, dtype=np.uint64)


@pytest.mark.parametrize("a, b, expected", [
    # Unsigned order: 2^63 lies above 2^63 - 1 and 2^64 - 1 above all (signed, lanes 2, 3, 4, 6 differ).
    ([0, 1, 2**63, 2**64 - 1, 5, 7, 2**63 - 1, 3], [1, 1, 2**63 - 1, 0, 2**64 - 1, 6, 2**63, 3], 0b01010001),
    ([5] * 8, [5] * 8, 0),
    ([0] * 8, [2**64 - 1] * 8, 0xff),
])
def test_cmplt_epu64_mask(check, a, b, expected):
    assert check.cmplt_epu64_mask(at(u64(a)), at(u64(b))) == expected


@pytest.mark.parametrize("k1, a, b, expected", [
    # Equal in lanes 0, 1, 3, 4, 5, 7; of those the mask keeps 1, 4, 5, 7.
    (0b10110110, [1, 2, 3, 4, 5, -6, 7, 8], [1, 2, 0, 4, 5, -6, 0, 8], 0b10110010),
    (0xff, [-1] * 8, [-1] * 8, 0xff),
    (0, [-1] * 8, [-1] * 8, 0),
])
def test_mask_cmpeq_epi32_mask(check, k1, a, b, expected):
    a, b = np.array(a, dtype=np.int32), np.array(b, dtype=np.int32)
    assert check.mask_cmpeq_epi32_mask(k1, at(a), at(b)) == expected


def test_cvtepi64_pd(check):
    # Signed; rounded to nearest, ties to even: 2^53 + 1 to 2^53, 2^53 + 3 to 2^53 + 4, 2^63 - 1 to 2^63.
    a = np.array([0, -1, 2**53 + 1, 2**53 + 3, -2**63, 2**63 - 1, 3, -7], dtype=np.int64)
    out = np.zeros(8)
    check.cvtepi64_pd(at(a), at(out))
    assert out.tolist() == [0.0, -1.0, 9007199254740992.0, 9007199254740996.0, -9223372036854775808.0,
                            9223372036854775808.0, 3.0, -7.0]


def test_cvtepu32_epi64(check):
    # Zero-extended: 0x80000000 and above stay positive.
    a = np.array([0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 12345, 0xdeadbeef, 2], dtype=np.uint32)
    out = np.zeros(8, dtype=np.uint64)
    check.cvtepu32_epi64(at(a), at(out))
    assert out.tolist() == [0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 12345, 0xdeadbeef, 2]


SHIFTED = [1, 3, 2**63 + 1, 5, 0xff, 1, 7, 2**64 - 1]


@pytest.mark.parametrize("k, imm8, expected", [
    # Lane 5 is outside the mask; bits shifted past bit 63 are lost.
    (0b11011111, 4, [16, 48, 16, 80, 0xff0, 0, 112, 2**64 - 16]),
    (0xff, 63, [2**63, 2**63, 2**63, 2**63, 2**63, 2**63, 2**63, 2**63]),
    (0xff, 64, [0] * 8),
    # Only the immediate's low eight bits count: 260 shifts by 4.
    (0b00000001, 260, [16, 0, 0, 0, 0, 0, 0, 0]),
    (0, 1, [0] * 8),
])
def test_maskz_slli_epi64(check, k, imm8, expected):
    out = np.zeros(8, dtype=np.uint64)
    check.maskz_slli_epi64(k, at(u64(SHIFTED)), imm8, at(out))
    assert out.tolist() == expected


def test_maskz_sllv_epi64(check):
    # Lane by lane; a count of 64 or more gives 0, as does lane 7, outside the mask.
    a = u64([1, 1, 1, 1, 3, 2**63, 5, 1])
    count = u64([0, 1, 63, 64, 2, 1, 2**64 - 1, 0])
    out = np.zeros(8, dtype=np.uint64)
    check.maskz_sllv_epi64(0b01111111, at(a), at(count), at(out))
    assert out.tolist() == [1, 2, 2**63, 0, 12, 0, 0, 0]


def aligned_lanes(count, dtype, alignment=64):
    """A zeroed array of `count` lanes whose first lies on the alignment."""
    buffer = np.zeros(count + alignment, dtype=dtype)
    skip = (-buffer.ctypes.data % alignment) // buffer.itemsize
    return buffer[skip:skip + count]


def test_stream_si512(check):
    to = aligned_lanes(8, np.int64)
    a = np.array([1, -2, 3, -4, 2**62, -2**63, 0, 7], dtype=np.int64)
    check.stream_si512(at(to), at(a))
    assert to.tolist() == a.tolist()


# The masked accesses: (function, lane type, lanes in the vector).
LOADS = [("mm512_maskz_loadu_ps", "float32", 16), ("mm512_maskz_loadu_pd", "float64", 8),
         ("mm256_maskz_loadu_ps", "float32", 8), ("mm256_maskz_loadu_epi32", "int32", 8)]
STORES = [("mm512_mask_storeu_ps", "float32", 16), ("mm256_mask_storeu_ps", "float32", 8)]


@pytest.mark.parametrize("function, dtype, lanes", LOADS)
def test_masked_load_gives_the_masks_lanes_and_zeros(check, function, dtype, lanes):
    memory = np.arange(1, lanes + 1, dtype=dtype)
    mask = 0b1010010110100110 & ((1 << lanes) - 1)
    out = np.full(lanes, -1, dtype=dtype)
    getattr(check, function)(mask, at(memory), at(out))
    assert out.tolist() == [memory[j] if mask >> j & 1 else 0 for j in range(lanes)]


@pytest.mark.parametrize("function, dtype, lanes", STORES)
def test_masked_store_leaves_the_other_lanes_memory(check, function, dtype, lanes):
    memory = np.full(lanes, 7, dtype=dtype)
    a = -np.arange(1, lanes + 1, dtype=dtype)
    mask = 0b1010010110100110 & ((1 << lanes) - 1)
    getattr(check, function)(at(memory), mask, at(a))
    assert memory.tolist() == [a[j] if mask >> j & 1 else 7 for j in range(lanes)]


# In the child: the access of the page's last `present` lanes, by a mask of those lanes, from
# the vector's first lane on; then a check of what it read or wrote.
PAGE_END = """
import ctypes, os, sys
import numpy as np
check = ctypes.CDLL(sys.argv[1])
check.guarded_page.restype = ctypes.c_void_p
function, kind, dtype, lanes, present = sys.argv[2], sys.argv[3], np.dtype(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
page = check.guarded_page()
assert page, "no guarded page"
tail_at = page + os.sysconf("SC_PAGESIZE") - present * dtype.itemsize
tail = np.frombuffer((ctypes.c_char * (present * dtype.itemsize)).from_address(tail_at), dtype=dtype)
vector = np.arange(1, lanes + 1, dtype=dtype)
mask = (1 << present) - 1
if kind == "load":
    tail[:] = vector[:present]
    getattr(check, function)(mask, ctypes.c_void_p(tail_at), ctypes.c_void_p(vector.ctypes.data))
    assert vector.tolist() == list(range(1, present + 1)) + [0] * (lanes - present), vector
else:
    getattr(check, function)(ctypes.c_void_p(tail_at), mask, ctypes.c_void_p(vector.ctypes.data))
    assert tail.tolist() == list(range(1, present + 1)), tail
print("ok")
"""


@pytest.mark.parametrize("function, dtype, lanes, kind",
                         [(*load, "load") for load in LOADS] + [(*store, "store") for store in STORES])
@pytest.mark.parametrize("present", [1, 3])
def test_masked_access_at_a_page_end_stays_in_the_page(library, function, dtype, lanes, kind, present):
    result = subprocess.run([sys.executable, "-c", PAGE_END, str(library), function, kind, dtype, str(lanes),
                             str(present)], capture_output=True, text=True, timeout=60, env=CLEAN_ENV)
    assert result.returncode == 0 and result.stdout.strip() == "ok", (result.returncode, result.stderr[-2000:])


def test_stream_si512_off_its_alignment_faults(library):
    """As the instruction does, rather than store what the hardware would not."""
    child = ("import ctypes, sys; import numpy as np; check = ctypes.CDLL(sys.argv[1]); "
             "to = np.zeros(24, dtype=np.int64); a = np.zeros(8, dtype=np.int64); "
             "at = to.ctypes.data + (-to.ctypes.data % 64) + 8; "
             "check.stream_si512(ctypes.c_void_p(at), ctypes.c_void_p(a.ctypes.data))")
    result = subprocess.run([sys.executable, "-c", child, str(library)], capture_output=True, timeout=60,
                            env=CLEAN_ENV)
    assert result.returncode < 0
