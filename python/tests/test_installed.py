# SPDX-License-Identifier: MIT
"""The package as `cmake --install` leaves it: in the prefix's site-packages,
its module finding the installed library from its own place; installed
into ~/.local it imports with no PYTHONPATH at all (the user's site)."""

import os
import subprocess
import sys
import tempfile

from conftest import make_sample

CHECK = r"""
import contextlib, io, os, sys
import marovex
assert marovex.__file__.startswith(sys.argv[1]), marovex.__file__
with contextlib.redirect_stdout(io.StringIO()):
    with marovex.open("sample.egsphsp1") as source:
        chunk = source.read(1000)
        grid = source.score().grid
print(marovex.__version__, len(chunk["x"]), int(grid.sum()))
"""


def test_the_installed_package_imports_and_reads():
    make_sample(1000)
    with tempfile.TemporaryDirectory(prefix="marovex-home-") as home:
        prefix = os.path.join(home, ".local")
        subprocess.run([os.environ["MAROVEX_CMAKE"], "--install", os.environ["MAROVEX_BINARY_DIR"],
                        "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        package = os.path.join(prefix, os.environ["MAROVEX_PYTHON_SITE"], "marovex")
        assert sorted(f.split(".")[0] for f in os.listdir(package)) == ["__init__", "_marovex"]
        environment = {"PATH": os.environ["PATH"], "HOME": home, "PYTHONDONTWRITEBYTECODE": "1"}
        done = subprocess.run([sys.executable, "-c", CHECK, package], env=environment,
                              check=True, stdout=subprocess.PIPE, text=True)
    version, read, scored = done.stdout.split()
    assert (read, int(scored) > 0) == ("1000", True)
    assert version == subprocess.run([os.environ["MAROVEX_TOOL"], "--version"], check=True,
                                     stdout=subprocess.PIPE, text=True).stdout.split()[1]
