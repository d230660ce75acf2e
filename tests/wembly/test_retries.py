"""Retry budgets and portions, through a preloaded pread stand-in in child processes."""

import errno
import os

import pytest

from wembly.children import build_shim, run_child

SIZE = (1 << 25) + 1  # one byte past one portion


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    return build_shim(str(tmp_path_factory.mktemp("shim")))


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("big") / "bytes.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(SIZE))
    return path


def read_bytes(level, shim, path, nbytes, **settings):
    env = {"LD_PRELOAD": shim, **{f"SHIM_{k.upper()}": str(v) for k, v in settings.items()}}
    out, err = run_child(level, f"""
with open({path!r}, "rb") as f:
    expected = f.read({nbytes})
    out = np.zeros({nbytes}, np.uint8)
    try:
        wembly.read_all_datasets(f.fileno(), [out], u64([0]), u64([]), u64([]), u64([]), u64([0, 0]),
                                 u64([]), u64([]), 8, 8, 1)
        print("whole" if out.tobytes() == expected else "damaged")
    except OSError as error:
        print(error)
""", env=env)
    calls = int(err.strip().splitlines()[-1].split()[-1])
    return out, calls


@pytest.mark.no_sanitizer  # the pread shim takes LD_PRELOAD, where the sanitizer's runtime must be
@pytest.mark.parametrize("nbytes, calls", [(1 << 25, 1), (SIZE, 2), (0, 0)])
def test_ranges_are_read_in_portions_of_32_mib(level, shim, big_file, nbytes, calls):
    assert read_bytes(level, shim, big_file, nbytes) == ("whole", calls)


@pytest.mark.no_sanitizer  # the pread shim takes LD_PRELOAD, where the sanitizer's runtime must be
def test_short_reads_continue_at_the_next_offset(level, shim, big_file):
    assert read_bytes(level, shim, big_file, 100_000, max_bytes=4093)[0] == "whole"


BUDGETS = [
    ("interrupted calls retry without limit", errno.EINTR, 500, {}, "whole"),
    ("50 busy retries", errno.EAGAIN, 50, {}, "whole"),
    ("51st busy failure", errno.EAGAIN, 51, {}, "pread() failed: Resource temporarily unavailable"),
    ("busy budget holds across portions", errno.EAGAIN, 51, {"interleave": 1, "max_bytes": 1000},
     "pread() failed: Resource temporarily unavailable"),
    ("6 input/output retries", errno.EIO, 6, {}, "whole"),
    ("7th input/output failure", errno.EIO, 7, {}, "pread() failed: Input/output error"),
    ("other codes fail at once", errno.ENOMEM, 1, {}, "pread() failed: Cannot allocate memory"),
]


@pytest.mark.slow
@pytest.mark.parametrize("case, code, failures, settings, outcome", BUDGETS, ids=[b[0] for b in BUDGETS])
def test_retry_budgets(level, shim, big_file, case, code, failures, settings, outcome):
    result, _ = read_bytes(level, shim, big_file, 100_000, errno=code, failures=failures, **settings)
    assert result == outcome
