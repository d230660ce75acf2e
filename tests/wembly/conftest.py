import h5py
import numpy as np
import pytest

from wembly.files import write_file


@pytest.fixture
def wembly(level):
    return level.wembly


@pytest.fixture(scope="module")
def sample_file(tmp_path_factory):
    """Contiguous numbers, gzip chunks and string datasets of every size class."""
    path = str(tmp_path_factory.mktemp("wembly") / "sample.h5")
    rng = np.random.default_rng(7)
    names = [f"cell-{i}" for i in range(12000)]
    datasets = {
        "floats": (rng.standard_normal(50_001).astype(np.float32), {}),
        "ints": (rng.integers(0, 1 << 40, size=(300, 7)), {}),
        "three": (np.array([1, 2, 3], np.uint8), {}),
        "empty": (np.zeros(0, np.float64), {}),
        "chunked": (rng.integers(0, 5, size=(4000, 30)).astype(np.float32),
                    {"chunks": (500, 30), "compression": "gzip"}),
        "cells": (np.array(names, dtype=h5py.string_dtype()), {}),
        "genes": (np.array(["MALAT1", "CD3E", "", "Äpfel-β", "x" * 300], dtype=h5py.string_dtype()), {}),
    }
    write_file(path, datasets)
    return path
