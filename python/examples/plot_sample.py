#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Plots the fluence map and the energy spectrum of a phase space.

    python3 plot_sample.py PHASE_SPACE [OUTPUT_BASE]

PHASE_SPACE is an EGS file (.egsphsp1, ...) or an IAEA header (.IAEAheader).
Writes OUTPUT_BASE_fluence.png, the particle fluence per primary history on
a 0.5 cm grid (the library's pass, weighted number of particles), and
OUTPUT_BASE_spectrum.png, the weighted kinetic-energy spectra of photons,
electrons and positrons read chunk by chunk. OUTPUT_BASE defaults to the
phase space's name without its suffix. Draws without a display (Agg).

Try it on the sample: marovex-sample -n 100000 sample, then
python3 plot_sample.py sample.egsphsp1
"""

import contextlib
import io
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402 (after the backend is chosen)
import numpy as np  # noqa: E402

import marovex  # noqa: E402

SPACING = 0.5  # cm
HALF_WIDTH = 15.0  # cm
BINS = 60
KINDS = ((0, "photons"), (-1, "electrons"), (1, "positrons"))


def primary_histories(source):
    header = source.header
    histories = header.get("incident_particles", header.get("orig_histories", 0))
    return histories if histories > 0 else 1


def highest_energy(source):
    header = source.header
    if source.format == "EGS":
        return header["max_energy"]
    return max(header["photon_emax"], header["electron_emax"])


def plot_fluence(source, name, output):
    window = (-HALF_WIDTH, HALF_WIDTH, SPACING)
    # Every weight and energy: the tool's default windows would leave some out.
    # (The library prints the first records of a pass; they are not wanted here.)
    with contextlib.redirect_stdout(io.StringIO()):
        result = source.score(mode=1, x=window, y=window, weight=(0, 1e30), energy=(0, 1e30))
    fluence = result.grid / (SPACING * SPACING) / primary_histories(source)
    extent = [result.x[0], result.x[-1] + SPACING, result.y[-1] - SPACING, result.y[0]]
    figure, axes = plt.subplots(figsize=(6, 5))
    image = axes.imshow(fluence, extent=extent, origin="upper", cmap="viridis")
    figure.colorbar(image, ax=axes, label="particles / cm² per primary history")
    axes.set_xlabel("x (cm)")
    axes.set_ylabel("y (cm)")
    axes.set_title(f"Fluence: {os.path.basename(name)}")
    figure.savefig(output, dpi=100)
    plt.close(figure)


def plot_spectrum(source, name, output):
    edges = np.linspace(0.0, max(highest_energy(source), 1e-3) * 1.0001, BINS + 1)
    counts = {charge: np.zeros(BINS) for charge, _ in KINDS}
    for chunk in source.chunks():
        for charge, _ in KINDS:
            kind = chunk["charge"] == charge
            if charge == 0:
                kind &= chunk["type"] == 1  # (IAEA neutrons and protons are no photons)
            counts[charge] += np.histogram(chunk["kinetic_energy"][kind], bins=edges,
                                           weights=chunk["weight"][kind])[0]
    figure, axes = plt.subplots(figsize=(6, 4))
    for charge, label in KINDS:
        axes.stairs(counts[charge] / primary_histories(source), edges, label=label)
    axes.set_yscale("log")
    axes.set_xlabel("kinetic energy (MeV)")
    axes.set_ylabel("particles per bin per primary history")
    axes.set_title(f"Spectrum: {os.path.basename(name)}")
    axes.legend()
    figure.savefig(output, dpi=100)
    plt.close(figure)


def main(arguments):
    if len(arguments) not in (1, 2):
        print("usage: " + __doc__.splitlines()[2].strip(), file=sys.stderr)
        return 2
    name = arguments[0]
    base = arguments[1] if len(arguments) == 2 else os.path.splitext(name)[0]
    try:
        with marovex.open(name) as source:
            plot_fluence(source, name, base + "_fluence.png")
            plot_spectrum(source, name, base + "_spectrum.png")
    except marovex.Error as error:
        print(f"plot_sample.py: {error}", file=sys.stderr)
        return 1
    print(f"Plots written: {base}_fluence.png, {base}_spectrum.png")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
