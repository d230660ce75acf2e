"""A level that this CPU cannot run fails its import with ImportError naming what is missing,
and the interpreter lives: imported by name, loaded from its file by path, or mapped alone.

That no instruction of a level runs before its check is a property of the built objects, which
a CPU with every feature would hide: the objects are inspected too. Loading a shared object runs
its `.init_array`, which must hold the toolchain's entry alone, and the exported entry
`PyInit_<name>`, with every function it calls up to the level's own start-up, must use no
instruction beyond the baseline x86-64."""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import AVX512_FLAGS, CPU_FLAGS, LEVELS, MODULES, _installed

# The features each level lets the compiler use, as /proc/cpuinfo names them.
V2 = {"cx16", "lahf_lm", "popcnt", "pni", "ssse3", "sse4_1", "sse4_2"}
V3 = V2 | {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"}
V4 = V3 | AVX512_FLAGS
# The emulated build of the wider level (VELTO_V4_EMULATED) is compiled for x86-64-v3.
REQUIRED = {"x86_64_v2": V2, "x86_64_v4": V3 if os.environ.get("VELTO_V4_EMULATED") else V4}
# The names of the error message where /proc/cpuinfo has others.
MESSAGE_NAMES = {"lahf_lm": "lahf", "pni": "sse3", "abm": "lzcnt"}


def _shared_object(level, module):
    return importlib.util.find_spec(f"velto.{level}.{module}").origin


# Imports each module by name and from its file by path, and maps each file alone; reports the
# outcome of each. The child must end normally: a level that ran its code first would end it
# with SIGILL.
CHILD = r"""
import ctypes, importlib.util, json, sys
level, modules, paths = sys.argv[1], sys.argv[2].split(","), sys.argv[3].split(",")
report = {}
for module, path in zip(modules, paths):
    outcome = {}
    try:
        importlib.import_module(f"velto.{level}.{module}")
        outcome["by_name"] = None
    except ImportError as error:
        outcome["by_name"] = str(error)
    spec = importlib.util.spec_from_file_location(f"velto.{level}.{module}", path)
    try:
        spec.loader.create_module(spec)
        outcome["by_path"] = None
    except ImportError as error:
        outcome["by_path"] = str(error)
    ctypes.CDLL(path)
    report[module] = outcome
print(json.dumps(report))
"""


# The case's name says which of the two this machine runs: every module imports, or none.
@pytest.mark.parametrize("level", LEVELS,
                         ids=lambda level: f"{level}-{'imports' if REQUIRED[level] <= CPU_FLAGS else 'refused'}")
def test_import_follows_what_this_cpu_runs(level):
    if not _installed(level):
        pytest.skip(f"{level} is not built here")
    missing = REQUIRED[level] - CPU_FLAGS
    paths = [_shared_object(level, module) for module in MODULES]
    child = subprocess.run([sys.executable, "-c", CHILD, level, ",".join(MODULES), ",".join(paths)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"the child ended with status {child.returncode}: {child.stderr}"
    report = json.loads(child.stdout)
    for module in MODULES:
        errors = report[module]
        if not missing:
            assert errors == {"by_name": None, "by_path": None}, module
            continue
        for error in errors.values():
            assert error is not None, f"{level}.{module} imported on a CPU lacking {sorted(missing)}"
            head, lacks, instead = re.fullmatch(r"(\S+): this CPU lacks (.+); (.+)", error).groups()
            assert head == f"velto.{level}.{module}"
            assert set(lacks.split(", ")) == {MESSAGE_NAMES.get(flag, flag) for flag in missing}
            expected = f"import velto.x86_64_v2.{module}" if not V2 - CPU_FLAGS else "velto needs an x86-64-v2 CPU"
            assert instead == expected


# Instructions beyond the baseline x86-64 (whose vector instructions are SSE and SSE2): those
# that use the wider registers or the VEX and EVEX encodings, those of SSE3 to SSE4.2, and the
# integer ones of BMI, ABM, MOVBE, POPCNT and ADX.
BEYOND_BASELINE = re.compile(
    r"%[yz]mm\d|%k[0-7]\b|\tv[a-z]"
    r"|\t(pshufb|palignr|pabs[bwd]|phadd|phsub|pmaddubsw|pmulhrsw|psign|movddup|movs[hl]dup|hadd|hsub|addsub"
    r"|lddqu|fisttp|pmin[su][bwd]|pmax[su][bwd]|pmulld|pmuldq|ptest|pinsr[bdq]|pextr[bdq]|pblend|blendv?p"
    r"|round[sp][sd]|pmov[sz]x|dpp|pcmpeqq|pcmpgtq|packusdw|insertps|extractps|pcmp[ei]str|phminposuw|mpsadbw"
    r"|movntdqa|crc32|andn|bextr|blsi|blsmsk|blsr|bzhi|pdep|pext|rorx|sarx|shlx|shrx|mulx|lzcnt|tzcnt|movbe"
    r"|popcnt|adcx|adox)\b")
# A direct call or jump, with a prefix or without (addr32 call, bnd jmp).
CALL = re.compile(r"\t(?:[a-z0-9]+ )?(?:call|jmp)\s+[0-9a-f]+ <([^>+]+)>")


def _disassembly(path):
    """{function: its lines} for the functions of a shared object's .text."""
    functions, current = {}, None
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-j", ".text", path],
                             capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        header = re.fullmatch(r"[0-9a-f]+ <(.+)>:", line)
        if header:
            current = functions.setdefault(header.group(1), [])
        elif current is not None and line.strip():
            current.append(line)
    return functions


def _init_array_entries(path):
    """The function names that a shared object's .init_array points at."""
    sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True).stdout
    found = re.search(r"\.init_array\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", sections)
    if not found:
        return []
    start, size = int(found.group(1), 16), int(found.group(2), 16)
    relocations = subprocess.run(["readelf", "-r", "-W", path], capture_output=True, text=True, check=True).stdout
    targets = {int(m.group(1), 16): int(m.group(2), 16)
               for m in re.finditer(r"^([0-9a-f]+)\s+\S+\s+R_X86_64_RELATIVE\s+([0-9a-f]+)", relocations, re.M)}
    symbols = subprocess.run(["nm", path], capture_output=True, text=True, check=True).stdout
    names = {int(m.group(1), 16): m.group(2) for m in re.finditer(r"^([0-9a-f]+) [tT] (\S+)$", symbols, re.M)}
    return [names.get(targets.get(start + offset), "an unnamed function") for offset in range(0, size, 8)]


objects = pytest.mark.skipif(not (shutil.which("objdump") and shutil.which("readelf")),
                             reason="binutils is not installed")


@objects
@pytest.mark.no_sanitizer  # the sanitizers register constructors of their own in every object
@pytest.mark.parametrize("level", LEVELS)
def test_loading_runs_no_code_of_the_level(level):
    if not _installed(level):
        pytest.skip(f"{level} is not built here")
    for module in MODULES:
        path = _shared_object(level, module)
        assert _init_array_entries(path) == ["frame_dummy"], f"{level}.{module} runs code of its own at load"
        assert "R_X86_64_IRELATIVE" not in subprocess.run(["readelf", "-r", "-W", path], capture_output=True,
                                                          text=True).stdout, f"{level}.{module} resolves an ifunc"


@objects
@pytest.mark.parametrize("level", LEVELS)
def test_the_exported_entry_is_baseline_code(level):
    if not _installed(level):
        pytest.skip(f"{level} is not built here")
    for module in MODULES:
        functions = _disassembly(_shared_object(level, module))
        if "velto_level_init" not in functions:
            pytest.skip("the shared objects are stripped of their local symbols")
        seen, pending, enters_the_level = set(), [f"PyInit_{module}"], False
        while pending:
            name = pending.pop()
            enters_the_level |= name == "velto_level_init"
            if name in seen or name == "velto_level_init":
                continue
            seen.add(name)
            for line in functions[name]:
                assert not BEYOND_BASELINE.search(line), f"{level}.{module}: {name} runs {line.strip()}"
                call = CALL.search(line)
                if call and call.group(1) in functions:
                    pending.append(call.group(1))
        assert enters_the_level, f"{level}.{module}: PyInit_{module} never calls velto_level_init"
