# SPDX-License-Identifier: MIT
"""The writers, conversions and merge: round trips through the package that
give the files back byte for byte, the EGS energy rule, the outputs of the
library's own conversions and of the tool's merge, and outputs that replace
earlier files only once complete."""

import os
import warnings

import numpy as np
import pytest

import marovex
from conftest import concatenated, make_sample, run_tool, same_bits
from phsp_files import egs_bytes, iaea_with_extras, varied_egs, write_file


def read_all(name):
    with marovex.open(name) as source:
        return source.header, concatenated(source.chunks(777))


def file_bytes(name):
    with open(name, "rb") as f:
        return f.read()


def quietly(action):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", marovex.MarovexWarning)
        return action()


def test_egs_chunks_write_back_to_the_same_bytes(sample):
    header, particles = read_all(sample[0])
    counts = marovex.write_egs("again.egsphsp1", particles, header)
    assert file_bytes("again.egsphsp1") == file_bytes(sample[0])
    assert counts == {
        "records": 5000,
        "photons": header["photon_particles"],
        "max_kinetic_energy": header["max_energy"],
        "min_charged_kinetic_energy": header["min_energy"],
    }


def test_mode2_chunks_write_back_to_the_same_bytes():
    """Every LATCH combination, history marks, w of both signs and ZLAST."""
    write_file("varied.egsphsp1", egs_bytes(varied_egs(3000), mode2=True))
    header, particles = read_all("varied.egsphsp1")
    assert header["record_length"] == 32
    marovex.write_egs("first.egsphsp1", particles, header)  # MODE2, as the header is
    header, particles = read_all("first.egsphsp1")
    marovex.write_egs("second.egsphsp1", particles, header)
    assert file_bytes("second.egsphsp1") == file_bytes("first.egsphsp1")
    assert file_bytes("first.egsphsp1")[:5] == b"MODE2"
    again = read_all("second.egsphsp1")[1]
    for key in particles:
        assert same_bits(again[key], particles[key]), key


def test_egs_energy_is_the_total_energy_of_the_kinetic(sample):
    """Changed kinetic energies are written as total energies; the stored
    energy is used only where it is the total energy of the kinetic."""
    header, particles = read_all(sample[0])
    changed = dict(particles, kinetic_energy=particles["kinetic_energy"] + np.float32(0.25))
    del changed["energy"]
    marovex.write_egs("shifted.egsphsp1", changed, header)
    again = read_all("shifted.egsphsp1")[1]
    charged = particles["charge"] != 0
    rest = np.float32(marovex.electron_rest_energy)
    assert np.array_equal(again["energy"][charged], changed["kinetic_energy"][charged] + rest)
    assert np.array_equal(again["energy"][~charged], changed["kinetic_energy"][~charged])
    assert np.allclose(again["kinetic_energy"], changed["kinetic_energy"], atol=1e-6)


def test_iaea_chunks_write_back_to_the_same_records(sample):
    for name, base in ((sample[1], "again"), (quietly(lambda: iaea_with_extras("extras", 2000)), "extras2")):
        header, particles = read_all(name)
        counts = marovex.write_iaea(base, particles, header)
        assert file_bytes(base + ".IAEAphsp") == file_bytes(name.replace("IAEAheader", "IAEAphsp"))
        again_header, again = read_all(base + ".IAEAheader")
        for key in particles:
            assert same_bits(again[key], particles[key]), key
        for key in ("record_length", "record_constants", "extra_float_types", "extra_long_types",
                    "orig_histories", "particles", "photons", "electrons", "positrons", "x_stored",
                    "z_stored", "weight_stored", "extra_floats_stored", "extra_longs_stored"):
            assert again_header[key] == header[key], key
        assert counts["records"] == len(particles["x"])
        assert counts["photons"] == header["photons"]


def test_a_changed_constant_is_stored(sample):
    header, particles = read_all(sample[1])
    moved = dict(particles, z=particles["z"] + np.where(particles["charge"] == 0, 0, 1).astype(np.float32))
    marovex.write_iaea("moved", moved, header)
    again_header, again = read_all("moved.IAEAheader")
    assert again_header["z_stored"] == 1 and np.array_equal(again["z"], moved["z"])
    marovex.write_iaea("constant", dict(particles, z=42.5), header)
    again_header, again = read_all("constant.IAEAheader")
    assert again_header["z_stored"] == 0 and np.all(again["z"] == 42.5)


def test_egs_particles_written_as_iaea(sample):
    header, particles = read_all(sample[0])
    marovex.write_iaea("from_egs.IAEAheader", dict(particles, z=100.0), header)
    iaea_header, again = read_all("from_egs.IAEAheader")
    assert iaea_header["orig_histories"] == header["incident_particles"]
    assert iaea_header["title"].strip() == "sample.egsphsp1"  # the EGS header's title
    for key in ("x", "y", "u", "v", "w", "weight", "kinetic_energy", "charge", "type", "new_history"):
        assert same_bits(again[key], particles[key]), key


def test_conversions_are_the_librarys(sample):
    egs, iaea = sample
    assert marovex.convert(egs, "again", z=100) == "again.IAEAheader"
    assert file_bytes("again.IAEAphsp") == file_bytes("sample.IAEAphsp")
    assert file_bytes("again.IAEAheader") == file_bytes("sample.IAEAheader")
    assert marovex.convert(iaea, "back.egsphsp1") == "back.egsphsp1"
    # The same file through the writer: the LATCH from the extra long that holds it.
    header, particles = read_all(iaea)
    marovex.write_egs("written.egsphsp1", dict(particles, latch=particles["extra_longs"][:, 0]), header)
    assert file_bytes("written.egsphsp1") == file_bytes("back.egsphsp1")
    with pytest.raises(ValueError, match="z gives the z of an EGS source"):
        marovex.convert(iaea, "other.egsphsp1", z=5)


def test_merge_is_the_tools():
    make_sample(1000, "one")
    make_sample(2000, "two")
    run_tool("-merge", "by_tool", "one.IAEAheader", "two.IAEAheader")
    assert marovex.merge("by_package.IAEAheader", ["one.IAEAheader", "two.IAEAheader"]) == (
        "by_package.IAEAheader")
    assert file_bytes("by_package.IAEAphsp") == file_bytes("by_tool.IAEAphsp")
    assert file_bytes("by_package.IAEAheader") == file_bytes("by_tool.IAEAheader")
    header = read_all("by_package.IAEAheader")[0]
    assert header["particles"] == 3000


def test_neutrons_and_protons_stay_out_of_egs_files():
    quietly(lambda: iaea_with_extras("extras", 100))
    header, particles = read_all("extras.IAEAheader")
    with pytest.raises(ValueError, match="particle 3 is of type 4: EGS files carry types 1 to 3"):
        marovex.write_egs("out.egsphsp1", particles, header)
    assert not os.path.exists("out.egsphsp1")
    kept = {k: v[particles["type"] <= 3] for k, v in particles.items()}
    assert marovex.write_egs("out.egsphsp1", kept, header)["records"] == len(kept["x"])


def test_outputs_replace_earlier_files_only_when_complete(sample):
    header, particles = read_all(sample[0])
    write_file("out.egsphsp1", b"earlier")
    bad = dict(particles, charge=particles["charge"].copy())
    del bad["type"]
    bad["charge"][-1] = 0.5
    with pytest.raises(ValueError, match="particle 4999 is of charge 0.5"):
        marovex.write_egs("out.egsphsp1", bad, header)
    with pytest.raises(marovex.Error, match="could not write /dev/full|cannot write /dev/full"):
        marovex.write_egs("/dev/full", particles, header)
    with pytest.raises(marovex.Error, match="ERROR: cannot create a file beside missing/out.egsphsp1"):
        marovex.write_egs("missing/out.egsphsp1", particles, header)
    with pytest.raises(marovex.Error, match="missing/out.IAEA"):
        marovex.write_iaea("missing/out", dict(particles, z=0.0), header)
    assert file_bytes("out.egsphsp1") == b"earlier"
    assert sorted(os.listdir(".")) == ["out.egsphsp1", "sample.IAEAheader", "sample.IAEAphsp",
                                       "sample.egsphsp1"]


ARRAY_PROBLEMS = [
    (lambda p: p.pop("x"), ValueError, "the arrays give no x"),
    (lambda p: p.update(y=p["y"][:-1]), ValueError, "y must be a 1-D array of 5000 values"),
    (lambda p: p.update(u=p["u"].reshape(1000, 5)), ValueError, "u must be a 1-D array"),
    (lambda p: p.update(weight=p["weight"].astype(str)), TypeError, "weight must hold numbers"),
    (lambda p: p.update(type=p["type"].astype(np.float32)), TypeError, "type must hold numbers of kind 'iu'"),
    (lambda p: (p.pop("type"), p.pop("charge")), ValueError, "the arrays give neither type nor charge"),
    (lambda p: p.update(latch=np.full(5000, -1)), ValueError, "latch holds values outside"),
    (lambda p: p.update(new_history=p["x"]), TypeError, "new_history must hold booleans"),
]


@pytest.mark.parametrize("problem", ARRAY_PROBLEMS, ids=lambda p: p[2])
def test_arrays_that_cannot_be_written(sample, problem):
    change, error, message = problem
    header, particles = read_all(sample[0])
    change(particles)
    with pytest.raises(error, match=message):
        marovex.write_egs("out.egsphsp1", particles, header)
    assert not os.path.exists("out.egsphsp1")


def test_headers_that_cannot_be_written(sample):
    header, particles = read_all(sample[0])
    with pytest.raises(ValueError, match="the header gives no incident_particles"):
        marovex.write_egs("out.egsphsp1", particles, {})
    iaea = dict(particles, z=0.0)
    for bad, message in (({"orig_histories": -1}, "0 to 2\\*\\*63 - 1"),
                         ({"orig_histories": 2.5}, "a whole number"),
                         ({"orig_histories": 1, "title": "two\nlines"}, "one line")):
        with pytest.raises(ValueError, match=message):
            marovex.write_iaea("out", iaea, bad)
    with pytest.raises(ValueError, match="the arrays give no z: an array, or a number"):
        marovex.write_iaea("out", {k: v for k, v in iaea.items() if k != "z"}, {"orig_histories": 1})
    extras = dict(iaea, extra_floats=np.zeros((5000, 4), np.float32))
    with pytest.raises(ValueError, match="at most 3 columns"):
        marovex.write_iaea("out", extras, {"orig_histories": 1})
    assert not [f for f in os.listdir(".") if f.startswith("out") or f.startswith(".out")]
