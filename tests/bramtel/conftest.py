import pytest
from threadpoolctl import threadpool_limits


@pytest.fixture
def bramtel(level):
    return level.bramtel.bramtel


@pytest.fixture
def one_blas_thread():
    """BLAS at one thread, for results compared bit for bit with another BLAS call."""
    with threadpool_limits(1):
        yield
