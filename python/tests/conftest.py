# SPDX-License-Identifier: MIT
"""Shared fixtures: every test in its own new working directory, the sample
generator, the marovex tool and the C++ reader's columns."""

import os
import subprocess
import tempfile

import numpy as np
import pytest

SAMPLE = os.environ["MAROVEX_SAMPLE"]
TOOL = os.environ["MAROVEX_TOOL"]
REFERENCE = os.environ["MAROVEX_REFERENCE"]

# What the C++ reader writes for each column, and its dtype.
COLUMN_TYPES = {
    "x": np.float32,
    "y": np.float32,
    "z": np.float32,
    "u": np.float32,
    "v": np.float32,
    "w": np.float32,
    "energy": np.float32,
    "kinetic_energy": np.float32,
    "weight": np.float32,
    "zlast": np.float32,
    "charge": np.float32,
    "type": np.int8,
    "latch": np.uint32,
    "new_history": np.bool_,
    "extra_floats": np.float32,
    "extra_longs": np.int32,
}


@pytest.fixture(autouse=True)
def workdir():
    """A new temporary working directory, removed after the test."""
    previous = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="marovex-python-") as directory:
        os.chdir(directory)
        try:
            yield directory
        finally:
            os.chdir(previous)


def make_sample(count, base="sample"):
    """The deterministic sample: BASE.egsphsp1, BASE.IAEAheader, BASE.IAEAphsp."""
    subprocess.run([SAMPLE, "-n", str(count), base], check=True, stdout=subprocess.DEVNULL)
    return base + ".egsphsp1", base + ".IAEAheader"


@pytest.fixture
def sample():
    return make_sample(5000)


def run_tool(*arguments):
    return subprocess.run(
        [TOOL, *arguments], check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def reference_columns(path, chunk=1000):
    """Every column of every particle as the C++ reader (read_particles) gives it."""
    directory = tempfile.mkdtemp(prefix="reference-", dir=".")
    subprocess.run([REFERENCE, path, directory, str(chunk)], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(directory, "counts.txt")) as counts:
        total, extra_floats, extra_longs = (int(v) for v in counts.read().split())
    columns = {}
    for name, dtype in COLUMN_TYPES.items():
        values = np.fromfile(os.path.join(directory, name + ".bin"), dtype=dtype)
        if name == "extra_floats":
            values = values.reshape(total, extra_floats)
        elif name == "extra_longs":
            values = values.reshape(total, extra_longs)
        columns[name] = values
    return columns


def concatenated(chunks):
    """One chunk of all the chunks given."""
    chunks = list(chunks)
    return {key: np.concatenate([c[key] for c in chunks]) for key in chunks[0]}


def same_bits(a, b):
    """Equal arrays, value for value and bit for bit (-0.0 is not 0.0)."""
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    return a.tobytes() == b.tobytes()
