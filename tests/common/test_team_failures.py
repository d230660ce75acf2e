"""A failure recorded in any loop of a region whose threads meet at barriers ends the call with
that failure's exception, at every team size: the frame's Team and barrier team are driven by a
test-only module (team_check.cpp, built here from the frame's headers) whose loop k throws. The
calls run in a child pinned to two CPUs, where threads outnumber cores and a thread slow to
leave a barrier is common, each case under a time limit."""
import os
import subprocess
import sys
import sysconfig

import pytest

from conftest import CLEAN_ENV

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "..", "src")
LOOPS = 20
THREADS = (1, 2, 3, 4, 8)
# Fail in the first loop, the second, one in the middle, the last, or never.
FAIL_AT = (0, 1, 7, LOOPS - 1, LOOPS)
REPEATS = 20
LIMIT = 120  # seconds for all the cases of one form; they take about one

# The child's idle threads sleep at the runtime's barriers: with more threads than CPUs,
# spinning ones would stretch every barrier to a scheduler slice.
CHILD_ENV = dict(CLEAN_ENV, OMP_WAIT_POLICY="passive")

CHILD = """
import importlib.util, os, sys
spec = importlib.util.spec_from_file_location("team_check", sys.argv[1])
team_check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(team_check)
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2]))
function, word, flag = getattr(team_check, sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
for threads in {threads}:
    for fail_at in {fail_at}:
        for repeat in range({repeats}):
            print(f"threads={{threads}} fail_at={{fail_at}} repeat={{repeat}}", flush=True)
            try:
                function(threads, {loops}, fail_at, flag)
                outcome = None
            except RuntimeError as error:
                outcome = str(error)
            expected = f"{{word}} {{fail_at}}" if fail_at < {loops} else None
            if outcome != expected:
                print(f"wrong: {{outcome!r}}, expected {{expected!r}}", flush=True)
                sys.exit(1)
print("finished", flush=True)
""".format(threads=THREADS, fail_at=FAIL_AT, repeats=REPEATS, loops=LOOPS)


@pytest.fixture(scope="module")
def module(tmp_path_factory):
    path = tmp_path_factory.mktemp("team_check") / ("team_check" + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = os.environ.get("CXX", "c++")
    subprocess.run([compiler, "-std=c++20", "-O2", "-fopenmp", "-fPIC", "-shared", "-I", SOURCES,
                    "-I", sysconfig.get_paths()["include"], os.path.join(HERE, "team_check.cpp"), "-o", str(path)],
                   check=True, env=CLEAN_ENV)
    return path


@pytest.mark.parametrize("function, word, flag", [
    ("team_loops", "loop", 0),       # an item of a team's loop fails
    ("team_loops", "loop", 1),       # the calling thread's loop fails, as a Ctrl-C does
    ("barrier_blocks", "block", 0),  # an item of a barrier team's block fails
    ("barrier_blocks", "block", 1),  # the same with work between arriving and waiting
], ids=["team item", "team calling", "barrier item", "barrier split"])
def test_failure_in_any_loop_ends_the_call(module, function, word, flag):
    try:
        result = subprocess.run([sys.executable, "-c", CHILD, str(module), function, word, str(flag)],
                                capture_output=True, text=True, timeout=LIMIT, env=CHILD_ENV)
    except subprocess.TimeoutExpired as hung:
        output = hung.stdout.decode() if isinstance(hung.stdout, bytes) else (hung.stdout or "")
        last = output.strip().splitlines()[-1:] or ["start-up"]
        pytest.fail(f"{function} hung at {last[0]}")
    lines = result.stdout.strip().splitlines()
    assert result.returncode == 0 and lines[-1:] == ["finished"], "\n".join(lines[-2:]) + result.stderr[-2000:]
