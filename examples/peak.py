"""The process's peak resident memory, resetting it so that it covers one step, and handing
freed memory back to the system between steps."""

from __future__ import annotations

import ctypes
import resource


def release():
    """Returns the memory freed inside the C allocator's heaps to the system. glibc keeps it
    for reuse, so that after threads' temporaries (the generator's blocks, the subsets' parts)
    the resident size would stay at their high-water mark for the rest of the run."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def reset():
    """Starts a new high-water mark at the present resident size (Linux; elsewhere a no-op)."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        pass


def megabytes():
    """The peak resident memory since the start or the last reset. VmHWM, as ru_maxrss would
    keep a parent's peak across a spawn's exec."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
