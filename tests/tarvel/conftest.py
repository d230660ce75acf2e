import pytest


@pytest.fixture
def tarvel(level):
    return level.tarvel

