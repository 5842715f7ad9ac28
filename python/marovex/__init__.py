# SPDX-License-Identifier: MIT
"""Monte Carlo phase-space files in Python, read into numpy arrays.

marovex reads and writes the EGS (BEAMnrc) phase-space format (``.egsphsp1``,
``.egsphsp2``, ``.egsphsp3``; MODE0 and MODE2) and the IAEA format of report
IAEA(NDS)-0484 (``NAME.IAEAheader`` beside ``NAME.IAEAphsp``), through the
marovex C++ library::

    import marovex

    with marovex.open("beam.egsphsp1") as source:
        print(source.format, len(source), source.header["incident_particles"])
        for chunk in source.chunks(100_000):
            photons = chunk["charge"] == 0
            print(chunk["kinetic_energy"][photons].mean())
        fluence = source.score(mode=1, x=(-20, 20, 0.5), y=(-20, 20, 0.5))
        print(fluence.grid.shape, fluence.counts["accepted"])

A chunk is a dict of numpy arrays, one value per particle, decoded by the
library's block reader with the conventions of the ``marovex`` tool:

=================  =========  ===============================================
key                dtype      meaning
=================  =========  ===============================================
x, y, z            float32    position (cm); z of EGS particles is 0, IAEA
                              values a file does not store are its header's
                              record constants
u, v, w            float32    direction cosines; w carries the sign of the
                              direction along z (EGS: the sign of WT; IAEA:
                              the sign of the type code)
energy             float32    |E| as stored: the total energy of EGS
                              electrons and positrons, the kinetic energy of
                              EGS photons and of every IAEA particle
kinetic_energy     float32    the kinetic energy, in both formats (MeV)
weight             float32    the statistical weight (EGS: |WT|)
charge             float32    the particle's charge: -1 electrons, 0 photons
                              and neutrons, +1 positrons and protons
type               int8       IAEA type code without its sign (1 photon,
                              2 electron, 3 positron, 4 neutron, 5 proton);
                              for EGS the code of the charge
latch              uint32     EGS: the LATCH word as stored (charge and
                              multiple-crossing bits included); IAEA: 0
new_history        bool       True for the first particle of a primary
                              history (a negative stored E)
zlast              float32    EGS MODE2: ZLAST; IAEA: the extra float of type
                              ZLAST where the file has one; else 0
extra_floats       float32    IAEA extra floats, shape (n, count)
extra_longs        int32      IAEA extra longs, shape (n, count)
=================  =========  ===============================================

The arrays of a chunk share the columns the library decoded into: nothing is
copied, and the columns are used again for a later chunk once no array of
this one is left.

Everything the library prints reaches Python: its standard output goes to
``sys.stdout`` (the line it prints as it opens a file, the two lines a pass
prints for each of the first five EGS records, its messages about records it
skips); what it says on standard error becomes the message of a
:class:`marovex.Error` when a call fails, and :class:`MarovexWarning` warnings
(one a line) when the call still succeeded. Arguments that cannot be right
raise ValueError or TypeError. Use the package from one thread at a time.

Checking and combining phase spaces come to this package with the library
functions that do them.
"""

import collections as _collections
import math as _math
import numbers as _numbers
import os as _os

import numpy as _np

from . import _marovex
from ._marovex import Error, MarovexWarning

__all__ = [
    "CHUNK_SIZE",
    "Error",
    "MOST_THREADS",
    "MarovexWarning",
    "Score",
    "Source",
    "convert",
    "default_threads",
    "electron_rest_energy",
    "merge",
    "open",
    "write_egs",
    "write_iaea",
]

__version__ = _marovex.version

#: The electron rest energy (MeV) that EGS total energies hold beside the
#: kinetic energy of electrons and positrons.
electron_rest_energy = _marovex.electron_rest_energy

#: Particles per chunk when no size is given: few enough that a chunk's
#: columns (about 3 MiB) stay in the processor's cache while a loop works on
#: them, enough that the cost of each chunk is small (the fastest size that
#: bench/python_read_bench.py measured).
CHUNK_SIZE = 65536

#: The most threads a source reads and scores with (the tool's ``-j`` limit).
MOST_THREADS = 256

_IAEA_HEADER = ".IAEAheader"
_IAEA_DATA = ".IAEAphsp"


def default_threads():
    """The threads a source reads with unless told: 4, or as many processors
    as this process may run on where that is fewer (more than 4 add little;
    see bench/python_read_bench.py)."""
    try:
        processors = len(_os.sched_getaffinity(0))
    except (AttributeError, OSError):
        processors = _os.cpu_count() or 1
    return max(1, min(4, processors))


def _threads(threads):
    threads = _whole(threads, "threads")
    if not 1 <= threads <= MOST_THREADS:
        raise ValueError(f"threads must be 1 to {MOST_THREADS}, not {threads}")
    return threads


def _path(name):
    """A file name as bytes for the library, from str, bytes or a path."""
    return _os.fsencode(_os.fspath(name))


def _iaea_base(name):
    """An IAEA output named by its base, its header or its data file."""
    text = _os.fsdecode(_os.fspath(name))
    for suffix in (_IAEA_HEADER, _IAEA_DATA):
        if text.endswith(suffix):
            return text[: -len(suffix)]
    return text


def _whole(value, what):
    if isinstance(value, bool) or not isinstance(value, _numbers.Integral):
        raise TypeError(f"{what} must be a whole number, not {value!r}")
    return int(value)


_FLOAT32_MAX = float(_np.finfo(_np.float32).max)


def _numbers_of(values, count, what):
    """`count` numbers that the library's single-precision cuts can hold."""
    try:
        numbers = [float(v) for v in values]
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be {count} numbers, not {values!r}") from None
    if len(numbers) != count or not all(abs(v) <= _FLOAT32_MAX for v in numbers):
        raise ValueError(f"{what} must be {count} finite numbers, not {values!r}")
    return numbers


def _axis(values, what):
    low, high, spacing = _numbers_of(values, 3, what + " (minimum, maximum, spacing)")
    if not low < high:
        raise ValueError(f"{what}: the minimum must be below the maximum")
    if not spacing > 0:
        raise ValueError(f"{what}: the grid spacing must be greater than 0")
    return low, high, spacing


def _window(values, what):
    low, high = _numbers_of(values, 2, what + " (minimum, maximum)")
    if low > high:
        raise ValueError(f"{what}: the minimum must not be above the maximum")
    return low, high


#: What :meth:`Source.score` returns: the grid (rows along y, the first row at
#: the top of the window, as in the tool's grid file), the counts of the pass,
#: and the x and y positions of the columns and rows (the grid file's ``# x``
#: and ``# y`` lists: each column's left edge, each row's top edge).
Score = _collections.namedtuple("Score", ["grid", "counts", "x", "y"])


class Source:
    """A phase space opened for reading (see :func:`open`)."""

    def __init__(self, path, threads=None):
        self._core = _marovex.Source(_path(path))
        self.name = _os.fsdecode(_os.fspath(path))
        self.threads = default_threads() if threads is None else threads

    @property
    def threads(self):
        """The threads that read a chunk (1 to 256, :data:`MOST_THREADS`; by
        default :func:`default_threads`).

        Above 1, a chunk of at least 32768 particles of a regular file is
        read and decoded by that many threads, each a share of its records:
        the arrays are the same for every number. The threads are kept
        between chunks (they look for the next one for about 0.2 ms before
        they sleep). :meth:`score` has threads of its own."""
        return self._core.threads

    @threads.setter
    def threads(self, threads):
        self._core.threads = _threads(threads)

    @property
    def format(self):
        """``"EGS"`` or ``"IAEA"``."""
        return self._core.format

    @property
    def byte_order(self):
        """The byte order of the data as read, 1234 (little-endian) or 4321.

        Data of the other order than the machine's are converted on read."""
        return self._core.byte_order

    @property
    def header(self):
        """The header as a dict (a new one each time).

        EGS: ``mode`` (0, or 2 for any mode text but MODE0),
        ``total_particles`` (the file size's count where the header
        disagrees), ``photon_particles``, ``max_energy`` (EKMAX),
        ``min_energy`` (EKMINE), ``incident_particles`` (NINC), ``title``
        (the file name) and ``record_length`` (28, or 32 for MODE2).

        IAEA: ``iaea_index``, ``title``, ``file_type``, ``checksum``, the
        record contents ``x_stored`` ... ``weight_stored``,
        ``extra_floats_stored``, ``extra_longs_stored``,
        ``extra_float_types``, ``extra_long_types``, ``record_constant`` (the
        first constant given), ``record_constants`` (x, y, z, u, v, w,
        weight; 32000 where the value is stored), ``record_length``,
        ``byte_order``, ``orig_histories``, ``particles`` (the data file's
        count), ``photons``, ``electrons``, ``positrons``,
        ``photon_cutoff``, ``particle_cutoff``, ``photon_emin``,
        ``photon_emax``, ``electron_emin`` and ``electron_emax``.

        Counts are Python ints."""
        return self._core.header

    @property
    def closed(self):
        """True once :meth:`close` has been called."""
        return self._core.closed

    def __len__(self):
        """The number of particle records."""
        return self._core.records()

    def read(self, n=CHUNK_SIZE):
        """The next (at most) ``n`` particles as a chunk: a dict of arrays.

        Reading goes on from where the last read ended; at the end of the
        records the arrays are empty. EGS records that are not particles (a
        value not a number) are skipped with the library's message. Raises
        :class:`Error` when the data end before the records the header
        counts."""
        return self._core.read(_whole(n, "n"))

    def chunks(self, size=CHUNK_SIZE):
        """Every particle, from the first record, in chunks of ``size``."""
        size = _whole(size, "size")
        if size < 1:
            raise ValueError("size must be 1 or more particles")
        self._core.rewind()
        while True:
            chunk = self._core.read(size)
            if len(chunk["x"]) == 0:
                return
            yield chunk

    def __iter__(self):
        return self.chunks()

    def rewind(self):
        """Brings the reading back to the first record."""
        self._core.rewind()

    def score(
        self, mode=0, x=(-10, 10, 1), y=(-10, 10, 1), weight=(0, 1), energy=(0, 100), n=0, threads=1
    ):
        """Scores the particles on an x-y grid, as the marovex tool does.

        ``mode``: 0 number, 1 weighted number, 2 energy, 3 weighted energy.
        ``x``, ``y``: (minimum, maximum, spacing) in cm. ``weight``,
        ``energy``: closed windows (minimum, maximum) of the weight and the
        kinetic energy (MeV). ``n``: the first n records, 0 for all.
        ``threads``: as the tool's ``-j``, the same grid for every number
        above 1, differing from one thread's by rounding only. The defaults
        are the tool's.

        The pass runs from the first record and leaves the reading position
        where it was; it writes no file. Returns a :class:`Score`: ``grid``
        is equal to the grid file the tool writes for the same options
        (float32, rows along y from the top of the window), ``counts`` the
        pass's counts (``done`` records read, ``accepted``, ``photons``,
        ``refused_by_weight``, ``refused_by_energy``, ``scored_zero``,
        ``off_grid`` and ``accepted_weight``)."""
        mode = _whole(mode, "mode")
        if not 0 <= mode <= 3:
            raise ValueError(f"mode {mode} is not a plot mode (0, 1, 2 or 3)")
        xmin, xmax, dx = _axis(x, "x")
        ymin, ymax, dy = _axis(y, "y")
        wmin, wmax = _window(weight, "weight")
        emin, emax = _window(energy, "energy")
        n = _whole(n, "n")
        grid, counts = self._core.score(
            mode, n, xmin, xmax, dx, ymin, ymax, dy, wmin, wmax, emin, emax, _threads(threads)
        )
        f32 = _np.float32
        columns = _np.arange(grid.shape[1], dtype=f32) * f32(dx) + f32(xmin)
        rows = _np.arange(grid.shape[0], dtype=f32) * f32(-dy) + f32(ymax)
        return Score(grid, counts, columns, rows)

    def close(self):
        """Closes the files; the arrays already read stay usable."""
        self._core.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __repr__(self):
        if self.closed:
            return f"<marovex.Source {self.name!r} closed>"
        return f"<marovex.Source {self.name!r} {self.format}, {len(self)} records>"


def open(path, threads=None):
    """Opens a phase space: an EGS file (``.egsphsp1/2/3``) or an IAEA
    header (``.IAEAheader``, with its ``.IAEAphsp`` beside it), to be read
    with ``threads`` threads (see :attr:`Source.threads`; by default
    :func:`default_threads`).

    Returns a :class:`Source`. Raises :class:`Error` with the library's
    message for a name without a phase-space suffix, a file that cannot be
    opened, or a header that cannot be used."""
    return Source(path, threads)


# ---------------------------------------------------------------- writers


def _array(arrays, key, dtype, kinds, required=True):
    if key not in arrays:
        if required:
            raise ValueError(f"the arrays give no {key}")
        return None
    values = _np.asarray(arrays[key])
    if values.dtype.kind not in kinds:
        raise TypeError(f"{key} must hold numbers of kind {kinds!r}, not {values.dtype}")
    if dtype is _np.int64 and values.dtype.kind == "u" and values.size and values.max() > 2**62:
        raise ValueError(f"{key} holds values out of range")
    if dtype is _np.uint32 and values.size and (values.min() < 0 or values.max() > 0xFFFFFFFF):
        raise ValueError(f"{key} holds values outside 0 to 2**32 - 1")
    return _np.ascontiguousarray(values, dtype=dtype)


_FLOATS = "fiu"
_WHOLES = "iu"


def _histories(header, primary, other):
    for key in (primary, other):
        if key in header:
            value = header[key]
            if isinstance(value, bool) or not isinstance(value, _numbers.Real):
                raise TypeError(f"header[{key!r}] must be a number, not {value!r}")
            return value
    raise ValueError(
        f"the header gives no {primary} (or {other}): the number of primary histories, "
        "which doses are normalised by"
    )


def _kinds(arrays):
    """The type codes where the arrays give them, else the charges."""
    if "type" in arrays:
        return _array(arrays, "type", _np.int64, _WHOLES), None
    if "charge" in arrays:
        return None, _array(arrays, "charge", _np.float32, _FLOATS)
    raise ValueError("the arrays give neither type nor charge")


def write_egs(path, arrays, header, mode2=None):
    """Writes particles as an EGS phase-space file, through the library's
    EGS writer: the file replaces an earlier one only once it is complete.

    ``arrays`` maps the keys of a chunk to equally long arrays: ``x``,
    ``y``, ``u``, ``v``, ``weight``, ``kinetic_energy`` and ``type`` (1, 2
    or 3) or else ``charge`` (0, -1, +1) are needed; ``energy``, ``w`` (its
    sign becomes WT's), ``new_history``, ``latch`` (the LATCH word; its
    charge bits follow the particle's kind) and ``zlast`` are taken where
    given. E is the total energy: ``energy`` where that is the total energy
    of ``kinetic_energy`` (as in chunks read from an EGS file, which are so
    written back unchanged), else the kinetic energy plus the electron rest
    energy for electrons and positrons. ``header`` gives NINC as
    ``incident_particles`` (or ``orig_histories``). ``mode2``: write MODE2
    records with ZLAST; by default when ``header`` is that of a MODE2 file.

    Returns what the header of the file says: ``records``, ``photons``,
    ``max_kinetic_energy`` (EKMAX) and ``min_charged_kinetic_energy``
    (EKMINE)."""
    incident = float(_histories(header, "incident_particles", "orig_histories"))
    if mode2 is None:
        mode2 = header.get("record_length") == 32 and "total_particles" in header
    type_codes, charges = _kinds(arrays)
    return _marovex.write_egs(
        _path(path),
        incident,
        bool(mode2),
        *(_array(arrays, key, _np.float32, _FLOATS) for key in ("x", "y", "u", "v", "weight")),
        _array(arrays, "kinetic_energy", _np.float32, _FLOATS),
        charges,
        type_codes,
        _array(arrays, "energy", _np.float32, _FLOATS, required=False),
        _array(arrays, "w", _np.float32, _FLOATS, required=False),
        _flags(arrays, "new_history"),
        _array(arrays, "latch", _np.uint32, _WHOLES, required=False),
        _array(arrays, "zlast", _np.float32, _FLOATS, required=False),
    )


def _flags(arrays, key):
    if key not in arrays:
        return None
    values = _np.asarray(arrays[key])
    if values.dtype.kind not in "biu":
        raise TypeError(f"{key} must hold booleans, not {values.dtype}")
    return _np.ascontiguousarray(values != 0)


_IAEA_VALUES = ("x", "y", "z", "u", "v", "weight")
_IAEA_CONSTANT_INDEX = {"x": 0, "y": 1, "z": 2, "u": 3, "v": 4, "weight": 6}


def _iaea_value(arrays, header, key):
    """An array to store, or the header's constant (a number)."""
    if key not in arrays:
        raise ValueError(f"the arrays give no {key}: an array, or a number for a constant")
    given = arrays[key]
    if _np.ndim(given) == 0:
        value = float(given)
        if not _math.isfinite(value):
            raise ValueError(f"the constant {key} must be a finite number")
        return value
    values = _array(arrays, key, _np.float32, _FLOATS)
    # A value the header keeps as a constant stays one while the particles
    # all still hold it.
    constants = header.get("record_constants")
    if header.get(key + "_stored") == 0 and constants is not None:
        constant = _np.float32(constants[_IAEA_CONSTANT_INDEX[key]])
        if _np.all(values == constant):
            return float(constant)
    return values


def _extra_types(header, key, count):
    types = list(header.get(key) or [])[:count]
    return [_whole(t, key) for t in types]


def write_iaea(path, arrays, header):
    """Writes particles as an IAEA phase space, ``BASE.IAEAphsp`` and
    ``BASE.IAEAheader`` (``path`` names the base or either file), through
    the library's IAEA writer (the IAEA record and header routines): the
    header's counts and statistics are those of the records, and both files
    replace earlier ones only once both are complete.

    ``arrays`` maps the keys of a chunk to equally long arrays:
    ``kinetic_energy`` and ``type`` (1 to 5) or else ``charge`` are needed;
    each of ``x``, ``y``, ``z``, ``u``, ``v``, ``weight`` is an array stored
    in every record or a number, the header's constant (an array that
    ``header`` keeps as a constant, with every value that constant, stays
    one); ``w`` (its sign becomes the type code's), ``new_history``,
    ``extra_floats`` and ``extra_longs`` (shape (n, count), count 0 to 3)
    are taken where given. ``header`` gives ``orig_histories`` (or
    ``incident_particles``), and where it has them ``title`` (one line; the
    base's name by default), ``extra_float_types`` and ``extra_long_types``.

    Returns the counts of the records written: ``records``, ``photons``,
    ``electrons``, ``positrons``, ``neutrons`` and ``protons``."""
    base = _iaea_base(path)
    histories = _histories(header, "orig_histories", "incident_particles")
    if isinstance(histories, float):
        if not _math.isfinite(histories) or histories != round(histories):
            raise ValueError(f"the original histories must be a whole number, not {histories}")
        histories = int(histories)
    if not 0 <= histories < 2**63:
        raise ValueError(f"the original histories must lie in 0 to 2**63 - 1, not {histories}")
    title = header.get("title", _os.path.basename(base))
    if not isinstance(title, str) or any(c in title for c in "\n\r\0"):
        raise ValueError(f"the title must be one line of text, not {title!r}")
    kinetic = _array(arrays, "kinetic_energy", _np.float32, _FLOATS)
    type_codes, charges = _kinds(arrays)
    values = [_iaea_value(arrays, header, key) for key in _IAEA_VALUES]
    extra_floats = _array(arrays, "extra_floats", _np.float32, _FLOATS, required=False)
    extra_longs = _array(arrays, "extra_longs", _np.int32, _WHOLES, required=False)
    float_count = extra_floats.shape[-1] if extra_floats is not None and extra_floats.ndim else 0
    long_count = extra_longs.shape[-1] if extra_longs is not None and extra_longs.ndim else 0
    return _marovex.write_iaea(
        _path(base),
        title.encode("utf-8", "surrogateescape"),
        histories,
        kinetic,
        *values,
        charges,
        type_codes,
        _array(arrays, "w", _np.float32, _FLOATS, required=False),
        _flags(arrays, "new_history"),
        extra_floats,
        extra_longs,
        _extra_types(header, "extra_float_types", float_count),
        _extra_types(header, "extra_long_types", long_count),
    )


# ---------------------------------------------------------------- conversions


def convert(source, output, z=None):
    """Converts a phase space to the other format, every record of it.

    An EGS ``source`` becomes the IAEA phase space ``output`` (its base, or
    either file's name), its records at the z ``z`` (cm, 0 by default), the
    LATCH kept as an extra long and ZLAST (MODE2) as an extra float. An IAEA
    ``source`` becomes the EGS file ``output``: total energies, LATCH and
    ZLAST from the extra values that hold them; neutrons and protons are left
    out with a warning. The outputs replace earlier ones only once complete.
    Returns the name of the output (for IAEA its header)."""
    iaea_source = _os.fsdecode(_os.fspath(source)).endswith(_IAEA_HEADER)
    if z is not None:
        z = float(z)
        if not _math.isfinite(z):
            raise ValueError("z must be a finite number")
    target = _os.fsdecode(_os.fspath(output)) if iaea_source else _iaea_base(output)
    _marovex.convert(_path(source), _path(target), z)
    return target if iaea_source else target + _IAEA_HEADER


def merge(output, inputs):
    """Concatenates IAEA phase spaces that store the same values per record
    into ``output`` (its base, or either file's name), with a header of the
    merged counts, original histories and statistics. ``inputs`` are the
    IAEA headers. Both outputs replace earlier ones only once complete.
    Returns the name of the output header."""
    if isinstance(inputs, (str, bytes, _os.PathLike)):
        raise TypeError("inputs must be a list of IAEA headers")
    base = _iaea_base(output)
    _marovex.merge(_path(base), [_path(name) for name in inputs])
    return base + _IAEA_HEADER
