# SPDX-License-Identifier: MIT
"""Failures as Python exceptions with the library's own message, warnings as
MarovexWarning, arguments that cannot be right as ValueError or TypeError;
never a crash."""

import os
import warnings

import numpy as np
import pytest

import marovex
from conftest import make_sample
from phsp_files import write_file

IAEA_WITHOUT_CONTENTS = "$IAEA_INDEX:\n0\n$TITLE:\nno contents\n$PARTICLES:\n1\n"


def iaea_pair(header_text, data=b""):
    write_file("bad.IAEAheader", header_text.encode())
    if data is not None:
        write_file("bad.IAEAphsp", data)
    return "bad.IAEAheader"


OPEN_FAILURES = [
    ("missing EGS file", lambda: "nope.egsphsp1",
     "ERROR: cannot open the phase space file nope.egsphsp1"),
    ("unknown suffix", lambda: "beam.egsphsp4",
     "Unknown suffix type of file beam.egsphsp4: a phase-space file name ends in .egsphsp1, "
     ".egsphsp2, .egsphsp3 or .IAEAheader"),
    ("name shorter than a suffix", lambda: "a.b",
     "Unknown suffix type of file a.b: a phase-space file name ends in .egsphsp1, .egsphsp2, "
     ".egsphsp3 or .IAEAheader"),
    ("short EGS header", lambda: write_file("short.egsphsp1", b"MODE0\x01\x00"),
     "ERROR: the phase space header is short in short.egsphsp1"),
    ("missing IAEA header", lambda: "none.IAEAheader",
     "ERROR: cannot read the IAEA header none.IAEAheader"),
    ("IAEA header without contents", lambda: iaea_pair(IAEA_WITHOUT_CONTENTS),
     "the IAEA header has no $RECORD_CONTENTS: block of nine values: bad.IAEAheader"),
    ("missing IAEA data", lambda: (make_sample(10, "pair"), os.remove("pair.IAEAphsp"))
     and "pair.IAEAheader", "ERROR: cannot open the IAEA data file pair.IAEAphsp"),
]


@pytest.mark.parametrize("case", OPEN_FAILURES, ids=lambda c: c[0])
def test_sources_that_cannot_be_opened(case):
    _, make, message = case
    name = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", marovex.MarovexWarning)
        with pytest.raises(marovex.Error) as raised:
            marovex.open(name)
    assert message in str(raised.value)


@pytest.mark.parametrize("name, error", [("", ValueError), ("be\0am.egsphsp1", ValueError),
                                         (42, TypeError)])
def test_names_that_are_not_file_names(name, error):
    write_file("be", b"")  # where a name cut at the NUL would lead
    with pytest.raises(error):
        marovex.open(name)


def test_data_that_end_early(sample):
    with marovex.open(sample[0]) as source:
        with open(sample[0], "r+b") as f:
            f.truncate(28 + 28 * 3000)
        first = source.read(2000)
        with pytest.raises(marovex.Error, match=f"the data of {sample[0]} end after 3000 of the "
                           "5000 records counted"):
            source.read(5000)
    assert len(first["x"]) == 2000


def test_warnings_carry_the_librarys_text(sample, recwarn):
    data = open(sample[0], "rb").read()
    write_file("long.egsphsp1", data + bytes(28))  # one record more than the header counts
    with marovex.open("long.egsphsp1") as source:
        assert len(source) == 5001
    [warning] = [w for w in recwarn.list if w.category is marovex.MarovexWarning]
    assert str(warning.message) == (
        "WARNING: the header of long.egsphsp1 counts 5000 particles but the file size gives "
        "5001 records; reading 5001")
    assert warning.filename == __file__  # it points at the caller
    with warnings.catch_warnings():
        warnings.simplefilter("error", marovex.MarovexWarning)
        with pytest.raises(marovex.MarovexWarning):
            marovex.open("long.egsphsp1")


def test_a_closed_source(sample):
    source = marovex.open(sample[0])
    chunk = source.read(10)
    source.close()
    assert source.closed and "closed" in repr(source)
    for use in (lambda: source.read(10), lambda: source.score(), lambda: len(source),
                lambda: source.header, lambda: source.rewind(), lambda: next(source.chunks())):
        with pytest.raises(ValueError, match="the phase space is closed"):
            use()
    source.close()
    assert chunk["x"].sum() != 0  # read arrays stay


SCORE_PROBLEMS = [
    (dict(mode=4), ValueError, "mode 4 is not a plot mode"),
    (dict(mode=True), TypeError, "mode must be a whole number"),
    (dict(x=(1, 1, 1)), ValueError, "x: the minimum must be below the maximum"),
    (dict(y=(-1, 1, 0)), ValueError, "y: the grid spacing must be greater than 0"),
    (dict(x=(-1, 1)), ValueError, "x \\(minimum, maximum, spacing\\) must be 3 finite numbers"),
    (dict(x=(-1, np.nan, 1)), ValueError, "must be 3 finite numbers"),
    (dict(weight="ab"), TypeError, "weight \\(minimum, maximum\\) must be 2 numbers"),
    (dict(energy=(5, 1)), ValueError, "energy: the minimum must not be above the maximum"),
    (dict(n=-1), ValueError, "score needs a count of 0"),
    (dict(n=1.5), TypeError, "n must be a whole number"),
    (dict(x=(-1000, 1000, 0.001)), marovex.Error,
     "more than the 16777216 cells a grid may hold: x -1000 to 1000 by 0.001"),
]


@pytest.mark.parametrize("problem", SCORE_PROBLEMS, ids=lambda p: p[2])
def test_scores_that_cannot_be_made(sample, problem):
    arguments, error, message = problem
    with marovex.open(sample[0]) as source:
        with pytest.raises(error, match=message):
            source.score(**arguments)
        assert source.score().counts["done"] == 5000  # the source is still usable


def test_reads_that_cannot_be_made(sample):
    for threads, error in ((0, ValueError), (257, ValueError), (1.5, TypeError)):
        with pytest.raises(error):
            marovex.open(sample[0], threads=threads)
        with marovex.open(sample[0]) as source, pytest.raises(error):
            source.score(threads=threads)
    with marovex.open(sample[0]) as source:
        for n, error in ((0, ValueError), (-5, ValueError), (2.0, TypeError), (None, TypeError)):
            with pytest.raises(error):
                source.read(n)
        with pytest.raises(ValueError):
            next(source.chunks(0))


def test_conversions_and_merges_that_cannot_be_made(sample):
    egs, iaea = sample
    with pytest.raises(marovex.Error, match="refusing to overwrite the phase space being read: "
                       "sample.IAEAphsp"):
        marovex.convert(iaea, "sample.IAEAphsp")
    with pytest.raises(marovex.Error, match="marovex.merge: sample.egsphsp1 is not an IAEA"):
        marovex.merge("all", [iaea, egs])
    with pytest.raises(marovex.Error, match="marovex.merge: refusing to overwrite the input"):
        marovex.merge("sample", [iaea])
    with pytest.raises(ValueError, match="at least one input"):
        marovex.merge("all", [])
    with pytest.raises(TypeError):
        marovex.merge("all", iaea)
    with pytest.raises(marovex.Error, match="cannot open the phase space file none.egsphsp1"):
        marovex.convert("none.egsphsp1", "out")
    assert sorted(os.listdir(".")) == ["sample.IAEAheader", "sample.IAEAphsp", "sample.egsphsp1"]


def test_texts_that_are_not_utf8(sample):
    """Header texts keep their bytes (as surrogates, like file names), and
    messages naming such files are still messages."""
    text = open(sample[1], "rb").read()
    title = b"IAEA phase space converted from EGS file sample.egsphsp1 "
    write_file("latin.IAEAheader", text.replace(title, b"Strahl f\xfcr den Test"))
    os.link("sample.IAEAphsp", "latin.IAEAphsp")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", marovex.MarovexWarning)
        with marovex.open("latin.IAEAheader") as source:
            header, particles = source.header, source.read(10)
    assert header["title"] == "Strahl f\udcfcr den Test"
    marovex.write_iaea("again", particles, header)
    assert b"\nStrahl f\xfcr den Test \n" in open("again.IAEAheader", "rb").read()
    with pytest.raises(marovex.Error, match="cannot open the phase space file n\ufffd.egsphsp1"):
        marovex.open(b"n\xfc.egsphsp1")
