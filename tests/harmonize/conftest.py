import pytest

from .embedding import Embedding


@pytest.fixture(scope="module")
def embedding():
    return Embedding()
