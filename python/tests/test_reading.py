# SPDX-License-Identifier: MIT
"""Chunks of numpy arrays against the C++ reader, on files of both formats:
every column of every particle, bit for bit, in chunks of several sizes;
the header; reading on, rewinding and the end of the records; chunks that
stay whole while later ones are read."""

import warnings

import numpy as np
import pytest

import marovex
from conftest import concatenated, make_sample, reference_columns, same_bits
from phsp_files import (ELECTRON_BIT, POSITRON_BIT, egs_bytes, iaea_with_extras, varied_egs,
                        write_big_endian_iaea, write_file)

FILES = {
    "EGS sample": lambda: make_sample(3000)[0],
    "IAEA sample": lambda: make_sample(3000)[1],
    "EGS every LATCH, NaN records": lambda: write_file("varied.egsphsp1", egs_bytes(varied_egs(5000))),
    "EGS MODE2": lambda: write_file("mode2.egsphsp1", egs_bytes(varied_egs(3000), mode2=True)),
    "EGS big-endian": lambda: write_file("big.egsphsp2", egs_bytes(varied_egs(3000), big_endian=True)),
    "IAEA big-endian": lambda: write_big_endian_iaea("big", 3000),
    "IAEA z, constant weight, extras": lambda: iaea_with_extras("extras", 3000),
}


@pytest.mark.parametrize("chunk", [1, 7, 1000, 100000])
@pytest.mark.parametrize("case", FILES)
def test_every_column_is_the_cpp_readers(case, chunk):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", marovex.MarovexWarning)
        name = FILES[case]()
        expected = reference_columns(name)
        with marovex.open(name) as source:
            got = concatenated(source.chunks(chunk))
    assert set(got) == set(expected)
    assert len(got["x"]) > 0
    for key, values in expected.items():
        assert same_bits(got[key], values), key


@pytest.mark.parametrize("case", ["EGS sample", "IAEA big-endian", "IAEA z, constant weight, extras"])
def test_threads_read_what_one_thread_reads(case):
    """Chunks large enough for several threads, with a tail the threads leave."""
    builders = {
        "EGS sample": lambda: make_sample(100003)[0],
        "IAEA big-endian": lambda: write_big_endian_iaea("big", 100003),
        "IAEA z, constant weight, extras": lambda: iaea_with_extras("extras", 100003),
    }
    name = builders[case]()
    with marovex.open(name, threads=1) as source:
        one = concatenated(source.chunks(65536))
    for threads in (2, 5):
        with marovex.open(name, threads=threads) as source:
            assert source.threads == threads
            got = concatenated(source.chunks(65536))
        for key, values in one.items():
            assert same_bits(got[key], values), (threads, key)


def test_egs_columns_follow_the_records():
    """The EGS conventions, from the bytes by numpy alone: |E| and the history
    mark, the kinetic energy, charge and type from the LATCH, |WT| and w's sign,
    the LATCH as stored; the NaN records left out."""
    records = varied_egs(4000)
    write_file("varied.egsphsp1", egs_bytes(records))
    with marovex.open("varied.egsphsp1") as source:
        got = concatenated(source.chunks(999))
    kept = ~np.isnan(records["y"])
    f32 = {k: np.asarray(v, np.float32)[kept] for k, v in records.items() if k != "latch"}
    latch = records["latch"][kept]
    charge = np.where(latch & ELECTRON_BIT, -1, np.where(latch & POSITRON_BIT, 1, 0))
    energy = np.abs(f32["energy"])
    rest = np.float32(marovex.electron_rest_energy)
    assert np.array_equal(got["charge"], charge)
    assert np.array_equal(got["type"], np.choose(charge + 1, [2, 1, 3]))
    assert np.array_equal(got["latch"], latch)
    assert np.array_equal(got["energy"], energy)
    assert np.array_equal(got["kinetic_energy"],
                          np.where(charge != 0, np.maximum(energy - rest, 0), energy))
    assert np.array_equal(got["new_history"], f32["energy"] < 0)
    assert np.array_equal(got["weight"], np.abs(f32["weight"]))
    assert np.array_equal(np.signbit(got["w"]), f32["weight"] < 0)
    assert np.array_equal(got["x"], f32["x"])
    assert not got["z"].any() and not got["zlast"].any()


def test_iaea_columns_follow_the_records():
    """IAEA: unstored values are the header's constants, w's sign the type
    code's, the kinetic energy |E|, ZLAST from the extra float of its type."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", marovex.MarovexWarning)
        name = iaea_with_extras("extras", 700)
    with marovex.open(name) as source:
        header = source.header
        chunk = source.read(1000)
    i = np.arange(700)
    assert header["weight_stored"] == 0 and header["record_constants"][6] == 0.5
    assert header["extra_float_types"] == [3, 0] and header["extra_long_types"] == [1, 0]
    assert np.all(chunk["weight"] == 0.5)
    assert np.array_equal(chunk["type"], np.array([1, 2, 3, 4, 5, 1, 2])[i % 7])
    charged = chunk["type"] <= 3  # (neutrons and protons are told by their type)
    assert np.array_equal(chunk["charge"][charged], np.array([0, -1, 1, 0, 0, 0, -1])[i % 7][charged])
    assert np.array_equal(np.signbit(chunk["w"]), i % 3 == 0)
    assert np.array_equal(chunk["kinetic_energy"], np.float32(0.1 + 0.01 * (i % 500)))
    assert np.array_equal(chunk["energy"], chunk["kinetic_energy"])
    assert np.array_equal(chunk["new_history"], i % 4 == 0)
    assert np.array_equal(chunk["zlast"], np.float32(0.25 * (i % 40)))
    assert np.array_equal(chunk["extra_floats"][:, 1], np.float32(-0.5 * i))
    assert np.array_equal(chunk["extra_longs"], np.stack([i, 7 * (i % 13)], axis=1))
    assert not chunk["latch"].any()


def test_headers_of_both_formats(sample):
    egs, iaea = sample
    with marovex.open(egs) as source:
        h = source.header
        assert (source.format, len(source), source.byte_order) == ("EGS", 5000, 1234)
        chunk = source.read(5000)
    assert h["mode"] == 0 and h["record_length"] == 28 and h["title"] == egs
    assert h["total_particles"] == 5000
    assert h["photon_particles"] == np.count_nonzero(chunk["charge"] == 0)
    assert h["max_energy"] == chunk["kinetic_energy"].max()
    assert h["min_energy"] == chunk["kinetic_energy"][chunk["charge"] != 0].min()
    assert h["incident_particles"] == 50 * np.count_nonzero(chunk["new_history"])
    with marovex.open(iaea) as source:
        h = source.header
        assert (source.format, len(source), source.byte_order) == ("IAEA", 5000, 1234)
    assert h["particles"] == 5000 and h["orig_histories"] == 50 * np.count_nonzero(chunk["new_history"])
    assert h["photons"] + h["electrons"] + h["positrons"] == 5000
    assert h["record_length"] == 29 and h["checksum"] == 29 * 5000
    assert (h["x_stored"], h["z_stored"], h["extra_longs_stored"]) == (1, 0, 1)
    assert h["record_constants"][2] == 100.0 and h["extra_long_types"] == [2]
    for key in ("particles", "photons", "orig_histories", "checksum", "record_length"):
        assert type(h[key]) is int, key


def test_reading_goes_on_rewinds_and_ends(sample):
    with marovex.open(sample[0]) as source:
        whole = source.read(10**9)
        first, second = source.read(10), source.read(10)
        assert len(whole["x"]) == 5000 and len(first["x"]) == 0 and len(second["x"]) == 0
        source.rewind()
        parts = [source.read(n) for n in (1, 2000, 3000, 5)]
        assert [len(p["x"]) for p in parts] == [1, 2000, 2999, 0]
        source.read(17)
        again = concatenated(source.chunks(1234))  # from the first record, whatever was read
        for key in whole:
            assert same_bits(concatenated(parts[:3])[key], whole[key]), key
            assert same_bits(again[key], whole[key]), key
        assert [len(c["x"]) for c in source] == [5000]


def test_chunks_stay_whole_while_others_are_read(sample):
    """A chunk's arrays hold their values while later chunks are read into
    columns used again, and after the source is closed."""
    with marovex.open(sample[0]) as source:
        whole = source.read(5000)
        source.rewind()
        a = source.read(1000)
        kept_x = a["x"][10:20]  # a view keeps the columns too
        b = source.read(1000)
        del a
        c = source.read(1000)  # may take the columns a had
        d = source.read(1000)
    assert np.array_equal(kept_x, whole["x"][10:20])
    assert np.array_equal(b["x"], whole["x"][1000:2000])
    assert np.array_equal(c["kinetic_energy"], whole["kinetic_energy"][2000:3000])
    assert np.array_equal(d["charge"], whole["charge"][3000:4000])
    b["x"][0] = 123.0  # the arrays are the caller's to change
    assert b["x"][0] == 123.0


def test_the_library_output_reaches_python(sample, capsys):
    with marovex.open(sample[0]) as source:
        source.score()
    out = capsys.readouterr().out
    assert out.startswith(f"Opening phase space contained in     {sample[0]} of type EGS\n")
    assert "\n# 1 Q " in out and "\n# 5 Q " in out and "# 6 Q" not in out
