import numpy as np
import pytest


@pytest.fixture
def tarvel(level):
    return level.tarvel


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)
