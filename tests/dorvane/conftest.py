
import numpy as np
import pytest


@pytest.fixture
def dorvane(level):
    return level.dorvane


@pytest.fixture
def rng():
    return np.random.default_rng(1215)
