# SPDX-License-Identifier: MIT
"""source.score() against the marovex tool: the grid equal to the tool's grid
file cell for cell as the file writes it, the position lists, the counts of
its cut summary; the reading position kept; no file written."""

import os
import re

import numpy as np
import pytest

import marovex
from conftest import concatenated, make_sample, run_tool, same_bits

# (format, mode, x, y, weight window, kinetic energy window, first n records)
CASES = [
    ("EGS", 0, (-10, 10, 1), (-10, 10, 1), (0, 1), (0, 100), 0),
    ("EGS", 1, (-20, 20, 0.5), (-15, 15, 0.25), (0.4, 1), (0, 100), 0),
    ("EGS", 2, (-10, 10, 1), (-10, 10, 1), (0, 1), (0.5, 4), 0),
    ("EGS", 3, (-7.3, 8.1, 0.37), (-6, 6.5, 0.3), (0, 1), (0.2, 6), 3000),
    ("EGS", 1, (-10, 10, 1), (-10, 10, 1), (5, 6), (0, 100), 0),
    ("IAEA", 0, (-10, 10, 1), (-10, 10, 1), (0, 1), (0, 100), 0),
    ("IAEA", 1, (-20, 20, 0.5), (-15, 15, 0.25), (0.4, 1), (0, 100), 0),
    ("IAEA", 2, (-10, 10, 1), (-10, 10, 1), (0, 1), (0.5, 4), 0),
    ("IAEA", 3, (-7.3, 8.1, 0.37), (-6, 6.5, 0.3), (0, 1), (0.2, 6), 3000),
]

SUMMARY = re.compile(
    r"Cuts: (\d+) records read, (\d+) accepted \(weights (\S+)\), (\d+) refused by the weight "
    r"window, (\d+) by the energy window(?:, (\d+) scored 0)?; (\d+) accepted lie outside"
)


def read_grid_file(name):
    """The cells, x list and y list of a grid file, as the texts it holds."""
    rows, lists, current = [], {"x": [], "y": []}, None
    with open(name) as f:
        for line in f:
            if line in ("# x\n", "# y\n"):
                current = line[2]
            elif line.startswith("#"):
                if current is not None:
                    lists[current].append(line[2:].strip())
            else:
                rows.append(line.split())
    return rows, lists["x"], lists["y"]


def texts(values):
    return ["%f" % float(v) for v in values]


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c[0]}-mode{c[1]}-{c[2]}-{c[4]}-{c[5]}")
def test_grid_is_the_tools_grid_file(sample, case):
    kind, mode, x, y, weight, energy, n = case
    name = sample[0] if kind == "EGS" else sample[1]
    arguments = ["-file", name, "-noplot", "-plot", str(mode), "-n", str(n)]
    for option, values in (("-x", x), ("-y", y), ("-w", weight), ("-e", energy)):
        arguments += [option, *(str(v) for v in values)]
    tool = run_tool(*arguments)
    rows, x_list, y_list = read_grid_file("sampleMATRIX")
    os.remove("sampleMATRIX")
    os.remove("colors")
    files = sorted(os.listdir("."))

    with marovex.open(name) as source:
        result = source.score(mode=mode, x=x, y=y, weight=weight, energy=energy, n=n)
    assert sorted(os.listdir(".")) == files  # no grid or colour file written
    grid = result.grid
    assert grid.dtype == np.float32 and grid.shape == (len(rows), len(rows[0]))
    assert [texts(row) for row in grid] == rows
    assert texts(result.x) == x_list and texts(result.y) == y_list

    done, accepted, weights, by_weight, by_energy, zero, off = SUMMARY.search(tool.stdout).groups()
    c = result.counts
    assert (c["done"], c["accepted"], c["refused_by_weight"], c["refused_by_energy"]) == (
        int(done), int(accepted), int(by_weight), int(by_energy))
    assert (c["scored_zero"], c["off_grid"]) == (int(zero or 0), int(off))
    assert "%.6g" % c["accepted_weight"] == weights
    assert c["done"] == (n or 5000)
    assert grid.sum(dtype=np.float64) > 0 or c["accepted"] == 0


def test_threads_score_as_the_tools_threads():
    egs, _ = make_sample(200000, "large")
    arguments = ["-file", egs, "-noplot", "-plot", "3", "-j", "3"]
    run_tool(*arguments)
    rows, _, _ = read_grid_file("largeMATRIX")
    with marovex.open(egs) as source:
        grid = source.score(mode=3, threads=3).grid
        assert np.array_equal(source.score(mode=3, threads=7).grid, grid)  # the same for any number
        assert np.allclose(source.score(mode=3).grid, grid, rtol=1e-5)
    assert [texts(row) for row in grid] == rows


def test_score_keeps_the_reading_position(sample):
    for name in sample:
        with marovex.open(name) as source:
            whole = source.read(5000)
            source.rewind()
            before = source.read(100)
            first = source.score(mode=3)
            after = source.read(100)
            second = source.score(mode=3)
            rest = source.read(10**6)
        assert same_bits(np.concatenate([before["x"], after["x"], rest["x"]]), whole["x"])
        assert same_bits(after["charge"], whole["charge"][100:200])
        assert same_bits(first.grid, second.grid) and first.counts == second.counts
        assert first.grid is not second.grid


def test_grids_outlive_their_source(sample):
    with marovex.open(sample[0]) as source:
        fine = source.score(mode=0, x=(-10, 10, 0.5), y=(-10, 10, 0.5))
        coarse = source.score(mode=0)
    assert fine.grid.shape == (40, 40) and coarse.grid.shape == (20, 20)
    # Each cell of the coarse grid is the four fine cells it covers.
    summed = fine.grid.reshape(20, 2, 20, 2).sum(axis=(1, 3))
    assert np.array_equal(summed, coarse.grid)
    assert coarse.grid.sum() + coarse.counts["off_grid"] == coarse.counts["accepted"]
