import numpy as np
import pytest

SENTINEL = 0xDEADBEEF
THREADS = (0, 1, 2, 3, 8)


@pytest.fixture
def tessaly(level):
    return level.tessaly


def filled(shape, dtype, value=SENTINEL):
    """An output pre-filled with a value the call must overwrite (or leave, where it says so)."""
    return np.full(shape, value, dtype)
