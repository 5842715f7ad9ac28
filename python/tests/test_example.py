# SPDX-License-Identifier: MIT
"""The matplotlib example draws its fluence map and spectrum headless from a
generated sample of either format."""

import os
import subprocess
import sys

import matplotlib.image
import numpy as np
import pytest

from conftest import make_sample

EXAMPLE = os.path.join(os.environ["MAROVEX_SOURCE_DIR"], "python", "examples", "plot_sample.py")


def drawn(name):
    """The picture's pixels, and how many colours it uses."""
    with open(name, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    pixels = matplotlib.image.imread(name)
    return pixels, len(np.unique(pixels.reshape(-1, pixels.shape[-1]), axis=0))


@pytest.mark.parametrize("kind", ["EGS", "IAEA"])
def test_the_example_plots_a_sample(kind):
    egs, iaea = make_sample(20000)
    name = egs if kind == "EGS" else iaea
    environment = dict(os.environ)
    environment.pop("DISPLAY", None)
    done = subprocess.run([sys.executable, EXAMPLE, name, "plots"], env=environment, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert done.stdout.endswith("Plots written: plots_fluence.png, plots_spectrum.png\n")
    assert "# 1 Q" not in done.stdout and done.stderr == ""
    fluence, fluence_colours = drawn("plots_fluence.png")
    spectrum, spectrum_colours = drawn("plots_spectrum.png")
    assert fluence.shape[:2] == (500, 600) and spectrum.shape[:2] == (400, 600)
    assert fluence_colours > 50 and spectrum_colours > 10  # a map and curves, not a blank page


def test_the_example_reports_a_missing_file():
    done = subprocess.run([sys.executable, EXAMPLE, "none.egsphsp1"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    assert done.returncode == 1
    assert done.stderr == "plot_sample.py: ERROR: cannot open the phase space file none.egsphsp1\n"
    assert not os.listdir(".")
