#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""How fast the marovex package reads a phase space into numpy arrays.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/python_read_bench.py \
        [--records N] [--dir DIRECTORY] [--build BUILD_DIRECTORY] [--rounds R]

Writes the deterministic sample of N records (default 10^7: a 280 MB EGS
file and the same particles as a 290 MB IAEA file) with marovex-sample into
DIRECTORY (default the working directory), warms the page cache, then times,
in R rounds (default 5) that each run every row once:

  (a) plain reads of the EGS file: into one reused 1 MiB buffer (readinto,
      the kernel's copy alone), the same with the sum of its 8-byte words
      (every byte brought in, as the C++ benchmark's plain read), and into
      one numpy array (numpy.fromfile of its bytes);
  (b) marovex: every particle in chunks (source.chunks), for several chunk
      sizes, the package's default marked, and with 2, 4 and 8 threads; and
      the same read in a C++ program (read_particles, timed there:
      marovex-read-particles-bench);
  (c) the numpy-only reader a user would write: numpy.fromfile chunk by
      chunk with a structured dtype, then the sign, charge, kinetic-energy,
      weight and w decoding (checked to give marovex's arrays);
  (d) source.score() against the marovex tool's pass (-noplot) on the same
      file, both formats;
  (e) the IAEA file: a plain read and marovex chunks (one and 4 threads).

Prints each row's median time and the median of its ratio to the plain read
of the same round, the figures the package is held to, and the peak resident
memory. The files are removed at the end.
"""

import argparse
import contextlib
import io
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import marovex

EGS_RECORD = np.dtype(
    [
        ("latch", "<u4"),
        ("energy", "<f4"),
        ("x", "<f4"),
        ("y", "<f4"),
        ("u", "<f4"),
        ("v", "<f4"),
        ("weight", "<f4"),
    ]
)
ELECTRON_BIT = np.uint32(1 << 30)
POSITRON_BIT = np.uint32(1 << 29)
REST_ENERGY = np.float32(marovex.electron_rest_energy)


def plain_read(path):
    block = bytearray(1 << 20)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(block):
            pass


def plain_read_summed(path):
    """The plain read of the C++ benchmark: every byte brought in, its
    8-byte words summed (so that the floor is the reading)."""
    block = bytearray(1 << 20)
    words = np.frombuffer(block, dtype=np.uint64)
    total = 0
    with open(path, "rb", buffering=0) as f:
        while True:
            got = f.readinto(block)
            if not got:
                return total
            total += int(words[: got // 8].sum())


def plain_read_numpy(path):
    return np.fromfile(path, dtype=np.uint8).size


def quiet(action):
    """The library's console lines (its opening line, the first records'
    lines) kept off the results."""
    with contextlib.redirect_stdout(io.StringIO()):
        return action()


def marovex_chunks(path, size, threads=1):
    """Every particle of `path` in chunks of `size`, read with `threads` threads."""
    source = quiet(lambda: marovex.open(path, threads=threads))
    n = 0
    for chunk in source.chunks(size):
        n += len(chunk["x"])
    source.close()
    return n


def numpy_chunk(records):
    """An EGS chunk decoded with numpy alone, as the library decodes it."""
    latch = records["latch"]
    stored = records["energy"]
    wt = records["weight"]
    u = records["u"]
    v = records["v"]
    zero, one = np.float32(0), np.float32(1)
    charge = np.where(latch & ELECTRON_BIT, -one, np.where(latch & POSITRON_BIT, one, zero))
    energy = np.abs(stored)
    kinetic = np.where(charge != 0, np.maximum(energy - REST_ENERGY, zero), energy)
    s = u * u + v * v
    w = np.copysign(np.sqrt(np.maximum(one - s, zero)), wt)
    return {
        "x": records["x"],
        "y": records["y"],
        "u": u,
        "v": v,
        "w": w,
        "energy": energy,
        "kinetic_energy": kinetic,
        "weight": np.abs(wt),
        "charge": charge,
        "type": np.where(charge == 0, 1, np.where(charge < 0, 2, 3)).astype(np.int8),
        "latch": latch,
        "new_history": np.signbit(stored),
    }


def numpy_reader(path, size, first_chunk=None):
    with open(path, "rb") as f:
        f.seek(28)
        while True:
            records = np.fromfile(f, dtype=EGS_RECORD, count=size)
            if records.size == 0:
                return
            chunk = numpy_chunk(records)
            if first_chunk is not None:
                first_chunk.update(chunk)
                return


def check_numpy_reader(path):
    """The numpy reader gives marovex's arrays (so the comparison is fair)."""
    theirs = {}
    numpy_reader(path, 100000, theirs)
    source = quiet(lambda: marovex.open(path))
    ours = source.read(100000)
    source.close()
    for key, values in theirs.items():
        if not np.array_equal(values, ours[key]):
            sys.exit(f"the numpy reader's {key} differs from marovex's")


def cpp_reader(program, path, size):
    """The seconds read_particles takes in a C++ program (timed there)."""
    done = subprocess.run([program, path, str(size)], check=True, stdout=subprocess.PIPE, text=True)
    return float(done.stdout.split()[1])


def tool_pass(tool, path, directory):
    """The tool's pass; it writes its colour files into `directory`."""
    subprocess.run([tool, "-file", path, "-noplot"], stdout=subprocess.DEVNULL, check=True,
                   cwd=directory)


def score(path):
    def run():
        with marovex.open(path, threads=1) as source:
            return source.score()

    return quiet(run)


def median(values):
    return sorted(values)[len(values) // 2]


class Row:
    def __init__(self, what, run, floor):
        self.what, self.run, self.floor = what, run, floor
        self.seconds, self.ratios = [], []


def time_rounds(rows, rounds):
    """Every row once a round, so that a ratio compares runs made moments apart."""
    for _ in range(rounds):
        for row in rows:
            begin = time.perf_counter()
            timed = row.run()  # a row that times itself returns its seconds
            took = time.perf_counter() - begin
            row.seconds.append(timed if isinstance(timed, float) else took)
        for row in rows:
            row.ratios.append(row.seconds[-1] / rows[row.floor].seconds[-1])


def make_rows(base, programs, tool_directory):
    """The rows of a round, and the ones the figures compare by name."""
    egs, iaea, iaea_data = base + ".egsphsp1", base + ".IAEAheader", base + ".IAEAphsp"
    named = {
        "readinto": Row("(a) plain read, EGS file, readinto 1 MiB", lambda: plain_read(egs), 0),
        "summed": Row(
            "(a) plain read, EGS file, readinto + word sum", lambda: plain_read_summed(egs), 0
        ),
        "fromfile": Row(
            "(a) plain read, EGS file, numpy.fromfile", lambda: plain_read_numpy(egs), 0
        ),
    }
    rows = list(named.values())
    for size in (4096, 16384, 65536, 262144, 1 << 20):
        mark = " (default)" if size == marovex.CHUNK_SIZE else ""
        row = Row(
            f"(b) marovex chunks of {size}, 1 thread{mark}", lambda s=size: marovex_chunks(egs, s), 0
        )
        rows.append(row)
        if mark:
            named["chunks"] = row
    for threads in (2, 4, 8):
        mark = " (the default here)" if threads == marovex.default_threads() else ""
        named[f"chunks {threads} threads"] = Row(
            f"(b) marovex chunks of {marovex.CHUNK_SIZE}, {threads} threads{mark}",
            lambda t=threads: marovex_chunks(egs, marovex.CHUNK_SIZE, t),
            0,
        )
        rows.append(named[f"chunks {threads} threads"])
    named["cpp"] = Row(
        f"(b) C++ read_particles, chunks of {marovex.CHUNK_SIZE}",
        lambda: cpp_reader(programs["reader"], egs, marovex.CHUNK_SIZE),
        0,
    )
    rows.append(named["cpp"])
    numpy_rows = [
        Row(f"(c) numpy-only reader, chunks of {s}", lambda s=s: numpy_reader(egs, s), 0)
        for s in (65536, 1 << 20)
    ]
    rows += numpy_rows
    named["numpy"] = numpy_rows
    named["tool EGS"] = Row(
        "(d) marovex tool's pass, EGS", lambda: tool_pass(programs["tool"], egs, tool_directory), 0
    )
    named["score EGS"] = Row("(d) source.score(), EGS", lambda: score(egs), 0)
    rows += [named["tool EGS"], named["score EGS"]]
    floor = len(rows)
    named["tool IAEA"] = Row(
        "(d) marovex tool's pass, IAEA",
        lambda: tool_pass(programs["tool"], iaea, tool_directory),
        floor,
    )
    named["score IAEA"] = Row("(d) source.score(), IAEA", lambda: score(iaea), floor)
    rows += [
        Row("(e) plain read, IAEA data, readinto 1 MiB", lambda: plain_read(iaea_data), floor),
        Row(
            "(e) marovex chunks, IAEA, 1 thread",
            lambda: marovex_chunks(iaea, marovex.CHUNK_SIZE),
            floor,
        ),
        Row(
            "(e) marovex chunks, IAEA, 4 threads",
            lambda: marovex_chunks(iaea, marovex.CHUNK_SIZE, 4),
            floor,
        ),
        named["tool IAEA"],
        named["score IAEA"],
    ]
    return rows, named


def report(rows, named, records, rounds):
    print(f"page cache warmed; medians of {rounds} rounds:")
    for row in rows:
        seconds = median(row.seconds)
        print(
            f"{row.what:<46} {seconds:7.3f} s {records / seconds / 1e6:7.1f} Mrecords/s"
            f"  {median(row.ratios):5.2f} x plain read"
        )

    def ratio(a, b):
        return median([x / y for x, y in zip(named[a].seconds, named[b].seconds)])

    named["best numpy"] = min(named["numpy"], key=lambda r: median(r.seconds))
    print("figures (medians of the ratios within a round):")
    for a, b, what in (
        ("chunks", "readinto", "marovex chunks, 1 thread / readinto"),
        ("chunks", "summed", "marovex chunks, 1 thread / readinto + sum"),
        ("chunks", "fromfile", "marovex chunks, 1 thread / numpy.fromfile"),
        ("chunks", "cpp", "marovex chunks, 1 thread / C++ program"),
        ("best numpy", "chunks", "best numpy-only reader / chunks, 1 thread"),
        ("chunks 4 threads", "readinto", "marovex chunks, 4 threads / readinto"),
        ("chunks 4 threads", "summed", "marovex chunks, 4 threads / readinto + sum"),
        ("best numpy", "chunks 4 threads", "best numpy-only reader / chunks, 4 threads"),
        ("score EGS", "tool EGS", "score / the tool's pass, EGS"),
        ("score IAEA", "tool IAEA", "score / the tool's pass, IAEA"),
    ):
        print(f"  {what:<42} {ratio(a, b):5.2f}")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak resident memory of the whole run: {peak:.1f} MiB")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=10**7)
    parser.add_argument("--dir", default=".")
    parser.add_argument("--build", default=os.path.join(here, "..", "build", "default"))
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    programs = {
        "sample": os.path.join(options.build, "tools", "sample", "marovex-sample"),
        "tool": os.path.join(options.build, "tools", "marovex", "marovex"),
        "reader": os.path.join(options.build, "bench", "marovex-read-particles-bench"),
    }
    base = os.path.abspath(os.path.join(options.dir, "python_bench"))
    outputs = [base + suffix for suffix in (".egsphsp1", ".IAEAheader", ".IAEAphsp", "MATRIX")]
    tool_directory = tempfile.mkdtemp(prefix="python_bench_tool-", dir=options.dir)
    try:
        print(f"writing {options.records} records ...", flush=True)
        subprocess.run(
            [programs["sample"], "-n", str(options.records), base],
            stdout=subprocess.DEVNULL,
            check=True,
        )
        plain_read(base + ".egsphsp1")
        plain_read(base + ".IAEAphsp")
        check_numpy_reader(base + ".egsphsp1")
        rows, named = make_rows(base, programs, tool_directory)
        time_rounds(rows, options.rounds)
    finally:
        for name in outputs:
            with contextlib.suppress(FileNotFoundError):
                os.remove(name)
        shutil.rmtree(tool_directory)
    report(rows, named, options.records, options.rounds)


if __name__ == "__main__":
    main()
