import pytest


@pytest.fixture
def filvor(level):
    return level.filvor
