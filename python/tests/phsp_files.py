# SPDX-License-Identifier: MIT
"""Phase-space files for the tests, built byte by byte with numpy or written
through the package."""

import numpy as np

import marovex

ELECTRON_BIT = 1 << 30
POSITRON_BIT = 1 << 29
CROSSED_BIT = 1 << 31


def egs_bytes(records, big_endian=False, mode2=False):
    """An EGS file built byte by byte: a header record, then the records."""
    order = ">" if big_endian else "<"
    fields = [("latch", "u4"), ("energy", "f4"), ("x", "f4"), ("y", "f4"), ("u", "f4")]
    fields += [("v", "f4"), ("weight", "f4")] + ([("zlast", "f4")] if mode2 else [])
    dtype = np.dtype([(name, order + kind) for name, kind in fields])
    data = np.zeros(len(records["x"]), dtype=dtype)
    for name, _ in fields:
        data[name] = records[name]
    length = dtype.itemsize
    head = np.zeros(1, dtype=np.dtype([("mode", "S5"), ("total", order + "i4"),
                                       ("photons", order + "i4"), ("ekmax", order + "f4"),
                                       ("ekmin", order + "f4"), ("ninc", order + "f4")]))
    head["mode"] = b"MODE2" if mode2 else b"MODE0"
    head["total"] = len(data)
    head["ninc"] = 1000.0
    return head.tobytes() + bytes(length - head.itemsize) + data.tobytes()


def varied_egs(n, mode2=False):
    """Every LATCH combination, history marks, w of both signs, a direction
    longer than 1 and records that are not particles (NaN)."""
    i = np.arange(n)
    charges = np.array([0, POSITRON_BIT, ELECTRON_BIT, ELECTRON_BIT | POSITRON_BIT], np.uint32)
    records = {
        "latch": charges[i % 4] | (i % 11).astype(np.uint32) | np.where(i % 3 == 0, CROSSED_BIT, 0).astype(np.uint32),
        "energy": np.where(i % 5 == 0, -1, 1) * (0.05 + 0.01 * (i % 700)),
        "x": -20 + 0.013 * (i % 3000),
        "y": 15 - 0.007 * (i % 4000),
        "u": 0.1 * (i % 9) - 0.4,
        "v": 0.05 * (i % 13) - 0.3,
        "weight": np.where(i % 7 == 0, -1, 1) * (0.25 + 0.25 * (i % 4)),
        "zlast": 0.5 * (i % 17),
    }
    records["u"][i % 101 == 7] = 0.9
    records["v"][i % 101 == 7] = 0.9
    records["y"][i % 997 == 500] = np.nan
    return records


def write_big_endian_iaea(base, n):
    """An IAEA phase space of byte order 4321 storing x, y, z, u, v and the
    weight, with every type code and both signs."""
    i = np.arange(n)
    dtype = np.dtype([("type", "i1"), ("energy", ">f4"), ("x", ">f4"), ("y", ">f4"),
                      ("z", ">f4"), ("u", ">f4"), ("v", ">f4"), ("weight", ">f4")])
    data = np.zeros(n, dtype=dtype)
    data["type"] = np.array([1, -2, 3, -1, 2, 4, -5, 1, -3])[i % 9]
    data["energy"] = np.where(i % 5 == 0, -1, 1) * (0.05 + 0.01 * (i % 700))
    data["x"], data["y"], data["z"] = -20 + 0.013 * i, 15 - 0.007 * i, 0.5 * (i % 17)
    data["u"], data["v"] = 0.1 * (i % 9) - 0.4, 0.05 * (i % 13) - 0.3
    data["weight"] = 0.25 + 0.25 * (i % 4)
    data.tofile(base + ".IAEAphsp")
    header = (
        "$IAEA_INDEX:\n0\n\n$TITLE:\nbig-endian test\n\n$FILE_TYPE:\n0\n\n"
        f"$CHECKSUM:\n{n * dtype.itemsize}\n\n"
        "$RECORD_CONTENTS:\n1\n1\n1\n1\n1\n1\n1\n0\n0\n\n$RECORD_CONSTANT:\n\n"
        f"$RECORD_LENGTH:\n{dtype.itemsize}\n\n$BYTE_ORDER:\n4321\n\n"
        f"$ORIG_HISTORIES:\n{n}\n\n$PARTICLES:\n{n}\n\n$PHOTONS:\n0\n\n$ELECTRONS:\n0\n\n"
        "$POSITRONS:\n0\n\n$GLOBAL_PHOTON_ENERGY_CUTOFF:\n0.01\n$GLOBAL_PARTICLE_ENERGY_CUTOFF:\n0.7\n"
    )
    with open(base + ".IAEAheader", "w") as f:
        f.write(header)
    return base + ".IAEAheader"


def iaea_with_extras(base, n):
    """An IAEA phase space written by the package: z stored, the weight a
    constant, two extra floats (ZLAST and a generic one) and two extra longs,
    neutrons and protons, w of both signs."""
    i = np.arange(n)
    marovex.write_iaea(
        base,
        {
            "type": np.array([1, 2, 3, 4, 5, 1, 2])[i % 7],
            "kinetic_energy": 0.1 + 0.01 * (i % 500),
            "new_history": i % 4 == 0,
            "x": 0.01 * i - 5, "y": 3 - 0.02 * (i % 300), "z": 90 + 0.1 * (i % 50),
            "u": 0.1 * (i % 9) - 0.4, "v": 0.05 * (i % 13) - 0.3,
            "w": np.where(i % 3 == 0, -1.0, 1.0),
            "weight": 0.5,
            "extra_floats": np.stack([0.25 * (i % 40), -0.5 * i], axis=1),
            "extra_longs": np.stack([i, 7 * (i % 13)], axis=1),
        },
        {"orig_histories": 12345, "extra_float_types": [3, 0], "extra_long_types": [1, 0]},
    )
    return base + ".IAEAheader"


def write_file(name, data):
    with open(name, "wb") as f:
        f.write(data)
    return name


