# SPDX-License-Identifier: MIT
"""Iterating over a large phase space keeps the memory of a chunk or two:
the peak resident size of a fresh interpreter hardly grows from its first
chunk to its last, while keeping every chunk grows it by the whole file's
columns (which shows the measure sees them)."""

import os
import subprocess
import sys

import pytest

from conftest import make_sample

RECORDS = 2_000_000
CHUNK = 65536
COLUMN_BYTES = 50  # per particle: eleven floats, the LATCH, the type and the mark

MEASURE = r"""
import contextlib, io, resource, sys
import marovex

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

name, size, keep = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "keep"
with contextlib.redirect_stdout(io.StringIO()):
    source = marovex.open(name)
chunks = source.chunks(size)
first = next(chunks)
start = peak()
kept, total = [first], len(first["x"])
for chunk in chunks:
    total += len(chunk["x"])
    if keep:
        kept.append(chunk)
print(total, peak() - start)
"""


def growth(name, keep):
    done = subprocess.run([sys.executable, "-c", MEASURE, name, str(CHUNK), keep],
                          check=True, stdout=subprocess.PIPE, text=True, env=os.environ)
    total, grown = (int(v) for v in done.stdout.split())
    assert total == RECORDS
    return grown


@pytest.mark.parametrize("kind", ["EGS", "IAEA"])
def test_iterating_keeps_memory_to_a_chunk(kind):
    egs, iaea = make_sample(RECORDS, "large")
    name = egs if kind == "EGS" else iaea
    chunk_bytes = CHUNK * COLUMN_BYTES
    assert growth(name, "drop") < 4 * chunk_bytes
    assert growth(name, "keep") > RECORDS * COLUMN_BYTES * 0.8
