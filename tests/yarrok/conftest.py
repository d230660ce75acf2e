import pytest


@pytest.fixture
def yarrok(level):
    return level.yarrok
