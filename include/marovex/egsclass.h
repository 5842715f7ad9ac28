// SPDX-License-Identifier: MIT
#ifndef MAROVEX_EGSCLASS_H
#define MAROVEX_EGSCLASS_H

// Phase-space access: a source opened by file name (an EGS mode-0 file, or an
// IAEA header with its data file beside it), the particle through which its
// records are read and written, the cut-and-score pass, the EGS rewrite, the
// IAEA merge and the IAEA header export.
//
// Failures are reported through state, not exceptions (a name without a
// phase-space suffix is the one exception, phsp_name_error): a source that
// cannot be opened, or whose header is short or unusable, prints a message
// naming the file, leaves every member zero, keeps no file open and sets
// `source_status` to -1; its passes read nothing. Every pass and save sets
// `pass_status`.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "marovex/export.h"
#include "marovex/matrix.h"

struct particle_chunk;
class beam_analysis;
class histogram;
class pass_rewrite;
class pass_conversion;

// The format texts of phspheader::phsp_type, and the suffixes of the two
// files of an IAEA phase space.
inline constexpr char egs_format_text[] = "EGS";
inline constexpr char iaea_format_text[] = "IAEA";
inline constexpr char iaea_header_suffix[] = ".IAEAheader";
inline constexpr char iaea_data_suffix[] = ".IAEAphsp";
// The suffixes of EGS phase-space files (the digit is the scoring plane).
inline constexpr const char* egs_suffixes[] = {".egsphsp1", ".egsphsp2", ".egsphsp3"};

// Largest number of extra floats, and of extra longs, a source's records may
// carry; a header asking for more is refused when the source is opened.
constexpr int max_extra_values = 64;

// Bytes of one EGS mode-0 record, and of the header record before them;
// MODE2 records (and their header record) add ZLAST.
constexpr int egs_record_bytes = 28;
constexpr int egs_mode2_record_bytes = 32;

// What a read attempt found; refresh_phspparticle folds the last two into 1.
enum phsp_read_result { phsp_read_ok = 0, phsp_read_skipped = 1, phsp_read_ended = 2 };

// The electron rest energy in MeV: EGS files store the total energy of an
// electron or positron, its kinetic energy plus this.
constexpr float electron_rest_energy = 0.511f;

// One particle of either format, with the same meaning whatever the format:
// - `energy` is the magnitude of the stored E: the total energy of an EGS
//   electron or positron, the kinetic energy of an EGS photon and of every
//   IAEA particle; `kinetic_energy` is the kinetic energy in both formats
//   (an EGS charged particle stored below the rest energy gets 0);
// - `new_history` is 1 for the first particle of a primary history (a
//   negative stored E in both formats);
// - `weight` is the weight (EGS: |WT|) and w carries the direction along z
//   with its sign (EGS: the sign of WT; IAEA: the sign of the type code);
// - values an IAEA file does not store take the header's record constants;
// - `charge` is the particle's: -1 electron, 0 photon, +1 positron, and for
//   IAEA type codes 0 neutron, +1 proton (0 for a code that names no particle).
// The writers store these back: E negative for a new history, WT or the
// type code negative for a w with its sign bit set.
class MAROVEX_API phspparticle {
 public:
  long long record = 0;  // EGS: the record number passed to the last read
  unsigned int latch = 0;
  float charge = 0;
  float energy = 0;
  float kinetic_energy = 0;
  float x = 0, y = 0, z = 0;
  float u = 0, v = 0, w = 0;
  float weight = 0;
  int npass = 0;
  signed char iaea_type = 0;
  long long read_offset = 0;  // EGS: byte offset of the next record
  float zlast = 0;            // MODE2: z of the last interaction; 0 for mode-0 records
  // 1 when the stored E was negative: the first particle of a primary history
  int new_history = 0;
  // EGS: bytes per record of the file's mode (28, or 32 for MODE2, which adds
  // ZLAST); the particle records of the file start after one such record.
  int egs_record_length = 28;
  // Both formats: 1 when the data file was written in the other byte order;
  // its records are converted on read. A rewrite writes the machine's order;
  // IAEA records written back (a merge) keep the source's order.
  int swapped = 0;
  std::vector<float> extra_floats;
  std::vector<int32_t> extra_longs;
  int x_stored = 0, y_stored = 0, z_stored = 0, u_stored = 0, v_stored = 0, w_stored = 0;
  int weight_stored = 0;
  int extra_floats_stored = 0, extra_longs_stored = 0;

  // The data file is not kept; for "EGS" the reading starts at byte 28.
  phspparticle(FILE* file, std::string phsp_type);
  ~phspparticle();

  // Reads the next record of `file` ("EGS" or "IAEA"). Returns 0 when the
  // members hold a particle to use, 1 when the record was rejected or could
  // not be read (with a message). Any other format text reads nothing, 0.
  int refresh_phspparticle(FILE* file, long long record_number, std::string phsp_type);

  // As refresh_phspparticle, but tells a rejected record (skip it, read on)
  // from a read that failed because the data ended (stop reading).
  phsp_read_result read_phspparticle(FILE* file, long long record_number,
                                     const std::string& phsp_type);

  // 1 when x, y, u, v, weight and energy are all numbers; otherwise prints the
  // first failing field's message with `record_number` and returns 0.
  int phsp_integrity(int record_number);

  // Writes the particle as one record at the file's position ("EGS": record
  // number 1 first seeks to byte 28). Sets the stream's error flag on failure.
  void write_phspparticle(FILE* file, long long record_number, std::string phsp_type);

  // The EGS record layout, in one place. decode_egs_record takes the
  // `egs_record_length` bytes of record `record_number` (in the file's byte
  // order) and does everything a read does after the read itself (magnitude
  // of E and the history mark, integrity test, w, LATCH, debug lines); it
  // returns phsp_read_ok or phsp_read_skipped and never moves `read_offset`.
  // encode_egs_record fills `egs_record_length` bytes from the members, in the
  // machine's order, E negative again for the first particle of a history.
  phsp_read_result decode_egs_record(const unsigned char* bytes, long long record_number);
  void encode_egs_record(unsigned char* bytes) const;

  // The IAEA record layout as the record-contents members describe it.
  // iaea_record_bytes is its length (0 when the extra counts are beyond
  // max_extra_values); decode/encode work on that many bytes.
  int iaea_record_bytes() const;
  void decode_iaea_record(const unsigned char* bytes);
  void encode_iaea_record(unsigned char* bytes) const;

  // w from u and v: sqrt(1 - u^2 - v^2), or u and v normalised and w = 0.
  void derive_w();
};

// Weight, energy and position statistics gathered while IAEA records are
// appended; kinds are indexed 0 photons, 1 electrons, 2 positrons, 3 neutrons,
// 4 protons. Nothing is set until initialise().
class MAROVEX_API headerstats {
 public:
  float weight_sum[5];
  float weight_min[5];
  float weight_max[5];
  float energy_sum[5];
  float energy_min[5];
  float energy_max[5];
  float x_lowest, x_highest;
  float y_lowest, y_highest;
  float z_lowest, z_highest;
  int total;
  int kind_count[5];

  headerstats();
  ~headerstats();
  // Minimums to 32000, everything else to 0.
  void initialise();
};

// Counts of one pass, handed to the per-record step.
// What the cuts of one pass did. Every record read is counted once: refused
// by the selection, else by the weight window, else by the energy window,
// else for a score of 0 (weight or energy 0 in a weighted or energy mode),
// else accepted; of the accepted, those outside the x-y window are not on
// the grid.
struct MAROVEX_API pass_counts {
  long long accepted = 0;
  long long photons = 0;
  long long done = 0;  // records read successfully so far
  long long refused_by_selection = 0;
  long long refused_by_weight = 0;
  long long refused_by_energy = 0;
  long long scored_zero = 0;
  long long off_grid = 0;
  double accepted_weight = 0;  // the sum of the accepted particles' weights
  // Accepted particles a rewrite into EGS has no record for: an IAEA
  // source's neutrons, protons and particles of other type codes.
  long long left_out = 0;
  // The pass writes the rewrite's records itself, in blocks, rather than
  // score_particle writing each one.
  bool output_buffered = false;
};

// A move of the particles into another frame, applied to every particle a
// pass, rewrite or conversion reads, before the cuts and the grid: first
// the reflections (x -> -x with u -> -u; y -> -y with v -> -v), then the
// rotation by `rotate_degrees` about the beam axis (counterclockwise seen
// from +z: x' = x cos a - y sin a, y' = x sin a + y cos a, and the same for
// u and v), then the translation. w is unchanged. In single precision, so
// a transform and its inverse give a particle back within float rounding.
struct MAROVEX_API phsp_transform {
  bool reflect_x = false, reflect_y = false;
  double rotate_degrees = 0;
  float dx = 0, dy = 0, dz = 0;  // cm
  bool is_identity() const {
    return !reflect_x && !reflect_y && rotate_degrees == 0 && dx == 0 && dy == 0 && dz == 0;
  }
};

// Which particles a pass, rewrite or conversion takes, besides the weight
// and energy windows. The default takes every particle.
struct MAROVEX_API particle_selection {
  // The particle types taken: bit k for IAEA type code k (1 photon, 2
  // electron, 3 positron, 4 neutron, 5 proton; an EGS particle's type
  // follows its charge); 0 takes every type.
  unsigned types = 0;
  // A test of the LATCH word (EGS: as stored, charge and multiple-crossing
  // bits included; IAEA: the extra long of type 2 where the file has one,
  // else 0): any of `latch_bits` set, all of them set, or none of them set.
  enum latch_test { latch_untested = 0, latch_any = 1, latch_all = 2, latch_none = 3 };
  latch_test latch_mode = latch_untested;
  uint32_t latch_bits = 0;
  // A closed window on the radius sqrt(x^2 + y^2) (cm), tested on r^2.
  bool radius_window = false;
  float rmin = 0, rmax = 0;
  // A closed x-y window (cm).
  bool region = false;
  float region_xmin = 0, region_xmax = 0, region_ymin = 0, region_ymax = 0;

  bool takes_all() const {
    return types == 0 && latch_mode == latch_untested && !radius_window && !region;
  }
};

// Which energy a pass cuts and scores with: the magnitude of E as stored
// (the total energy of EGS electrons and positrons), or the kinetic energy.
enum phsp_energy { energy_as_stored = 0, energy_kinetic = 1 };

// Thrown for a file name that ends in none of the phase-space suffixes
// (".egsphsp1", ".egsphsp2", ".egsphsp3", ".IAEAheader"), a name too short for
// any of them included; what() names the file and the suffixes accepted.
// Callers catching std::invalid_argument or std::exception catch it too.
class MAROVEX_API phsp_name_error : public std::invalid_argument {
 public:
  explicit phsp_name_error(const std::string& file_name);
  ~phsp_name_error() override;
};

class MAROVEX_API phspheader {
 public:
  std::string phsp_type;  // "EGS" or "IAEA"
  std::string base_name;  // the name without its format suffix
  int mode = 0;  // EGS: 0, or 2 for any mode text but "MODE0" (32-byte records only for "MODE2")
  // EGS: the counts are 64-bit (files past 2^31 - 1 records exist); the
  // particle count is the file size's when the header disagrees with it.
  long long total_particles = 0;
  long long photon_particles = 0;
  float max_energy = 0;
  float min_energy = 0;
  float incident_particles = 0;
  int iaea_index = 0;
  std::string title;
  std::string file_type;
  long long checksum = 0;
  float record_constant = 0;  // IAEA: the first record constant the header gives
  // IAEA: the constants of x, y, z, u, v, w and weight, each where the
  // records do not store it (an unstored weight without a constant is 1,
  // anything else 0); 32000 where the variable is stored.
  float record_constants[7] = {};
  // IAEA: the type of each extra float (0 generic, 1 XLAST, 2 YLAST, 3
  // ZLAST) and of each extra long (0 generic, 1 incremental history number,
  // 2 EGS LATCH), where RECORD_CONTENTS gives them; empty where it does not.
  std::vector<int> extra_float_types, extra_long_types;
  int record_length = 0;
  int byte_order = 0;  // IAEA: BYTE_ORDER as the header says it
  // IAEA: the primary histories of the simulation, an unsigned 64-bit count.
  unsigned long long orig_histories = 0;
  long long particles = 0;
  long long photons = 0;
  long long electrons = 0;
  long long positrons = 0;
  float photon_cutoff = 0;
  float particle_cutoff = 0;
  float photon_emin = 0, photon_emax = 0;
  float electron_emin = 0, electron_emax = 0;
  float xmin = 0, xmax = 0, ymin = 0, ymax = 0, dx = 0, dy = 0;
  float wmin = 0, wmax = 0, emin = 0, emax = 0;
  float ny = 0, nx = 0;
  long long nread = 0;
  FILE* egs_file = nullptr;
  FILE* iaea_file = nullptr;
  FILE* out_file = nullptr;
  matrix* grid = nullptr;
  phspparticle* particle = nullptr;

  // Byte order of the source's data as read, 1234 or 4321, for both formats
  // (EGS files carry no mark: 4321 when only the swapped header fits the file
  // size). Data of the other order are converted on read, so the particle's
  // members always hold the machine's values.
  int data_byte_order = 0;
  // 0 when the source opened and its header was read; -1 otherwise (the
  // message has been printed, the members are zero and nothing is open).
  int source_status = 0;
  // 0 when the last pass, save, rewrite, merge or header export succeeded;
  // -1 when it failed (no source, impossible cuts, a file not written, ...).
  int pass_status = 0;
  // When false, a plotting pass saves the grid and colour files but does not
  // start octave and gnuplot.
  bool start_viewers = true;
  // Where a plotting pass saves the grid: empty for the base name followed
  // by "MATRIX", beside the source.
  std::string grid_file;
  // The energy a pass's windows, energy scores and particle hook's
  // acceptance use. The library reads it as stored unless told otherwise.
  phsp_energy pass_energy = energy_as_stored;
  // The counts of the last pass.
  pass_counts last_pass;
  // Applied to every particle read by a pass, a rewrite or a conversion.
  phsp_transform transform;
  particle_selection selection;
  // Which group kernels a pass scores with: 0 the fastest this processor
  // runs, 1 the portable ones, 2 none (every record takes the one-record
  // step). All give the same results; the choice is for diagnosis.
  int pass_kernels = 0;
  // Threads a pass scores with. 1 (or less): this one, each cell's sum in
  // single precision in record order. More: the records are cut into chunks
  // of a fixed length (by the grid's size, not by the threads), each chunk's
  // grid summed in double precision and the chunks' grids added in chunk
  // order, so every number of threads above 1 gives the same grid, which
  // differs from one thread's by rounding only. Counts and the particles
  // handed to on_chunk are the same for any number (the accepted weight, a
  // sum, differs by rounding from one thread's). A rewrite, a pass with
  // on_particle, and data that are not a regular file use one thread; a
  // pass with a rewrite beside its grid (rewrite_beside) scores the chunks
  // with one thread, so that its grid is still that of several.
  // read_particles decodes a chunk of its data file with as many threads,
  // each a share of the records (the particles are the same for any number).
  int pass_threads = 1;
  // Called with (records done, records wanted) every `progress_interval`
  // records and once when a pass ends; may be empty.
  std::function<void(long long, long long)> progress;
  long long progress_interval = 100000;
  // Called for every particle read by a pass, with whether the cuts accepted
  // it; may be empty. A pass with this hook scores record by record.
  std::function<void(const phspparticle&, bool)> on_particle;
  // Called for every run of particles a pass has read (see particle_chunk in
  // marovex/reader.h), in record order, and not slowing the pass down to one
  // record at a time; may be empty.
  std::function<void(const particle_chunk&)> on_chunk;
  // Histograms a pass fills as it scores, without a hook and at the speed
  // of the pass: the weight of every particle the cuts accept into
  // `weight_histogram`, its kinetic energy into `energy_histogram` (either
  // may be null), counted as histogram::putin_values counts them; the
  // histograms must be filled (fill_histogram) before. Counts are whole
  // numbers, so they are the same for any pass_threads and pass_kernels.
  // score_particle counts its particle too when accepted. The histograms are
  // the caller's; they must outlive the passes that fill them.
  histogram* weight_histogram = nullptr;
  histogram* energy_histogram = nullptr;
  // Scored by a pass with its chunks as on_chunk is (marovex/analysis.h), or
  // null. With pass_threads above 1 its work is shared by the threads: each
  // scores the chunks it reads into a part of the analysis, added to it in
  // chunk order (beam_analysis::make_part has the rule). With one thread
  // it consumes every chunk in record order, as from on_chunk.
  beam_analysis* analysis = nullptr;
  // A rewrite the next plotting pass writes beside its grid, reading the
  // data once (see pass_rewrite in marovex/writers.h); null for none. Set
  // by pass_rewrite::start, cleared when that pass ends.
  pass_rewrite* rewrite_beside = nullptr;
  // A conversion the next plotting pass hands its records to, in record
  // order (see pass_conversion in marovex/convert.h); null for none. Set by
  // pass_conversion's start, cleared when that pass ends.
  pass_conversion* conversion_beside = nullptr;

  // Opens the source named `file_name` (see the note at the top for
  // failures). A name without a phase-space suffix: the line "!!! FATAL
  // ERROR: Unknown suffix type of file NAME" on standard error, then
  // phsp_name_error; nothing is opened.
  explicit phspheader(std::string file_name);
  ~phspheader();
  phspheader(const phspheader&) = delete;
  phspheader& operator=(const phspheader&) = delete;

  // Sets `phsp_type` and `base_name` from the suffix of `file_name`; for a
  // name without a phase-space suffix, the constructor's line and exception.
  void check_inputfile(std::string file_name);

  // Writes the header values to standard output.
  void print_phspheader();

  // The number of particle records of the source, either format (EGS: the
  // file size's count when the header disagrees; IAEA: the data file's).
  long long record_count() const {
    return phsp_type == egs_format_text ? total_particles : particles;
  }

  // Stores the cuts, creates the grid and runs a mode-0 plotting pass.
  // Impossible cuts: a message, no grid, no pass, `pass_status` -1.
  void load_limits(int n, float xmin, float xmax, float ymin, float ymax, float dx, float dy,
                   float wmin, float wmax, float emin, float emax);

  // As load_limits without the pass, so that any plot mode can be run next
  // with load_particles. Returns 0, or -1 (message, no grid) for cuts that
  // give no finite grid with at least one and at most max_grid_cells cells.
  int set_cuts(int n, float xmin, float xmax, float ymin, float ymax, float dx, float dy,
               float wmin, float wmax, float emin, float emax);
  static constexpr long long max_grid_cells = matrix::max_cells;

  // Brings the source back to its first record (EGS: read_offset 28; IAEA:
  // the data file rewound). Returns 0, or -1 when no data file is open.
  int rewind_source();

  // One pass over `nread` records, scored in `plot_mode`; `rewrite` 1 writes
  // the accepted particles to `out_file`, closes the data file and stores the
  // counts; 0 saves (and unless `start_viewers` is false plots) the grid,
  // and writes the records of `rewrite_beside` when one is set; any
  // other value only scores (nothing is written, the grid stays in `grid`).
  // Data that end before the records the source was opened with fail the
  // pass: a message naming the data file, the records read and the count,
  // and no grid saved. Needs the cuts (set_cuts or load_limits) and an open
  // data file, else a message and nothing is read. Sets `pass_status`.
  void load_particles(int plot_mode, int rewrite);

  // The per-record step of a pass, for the particle just read: cell, score,
  // acceptance, the hook, the rewrite's write and the counts. Returns true
  // when the particle was accepted.
  bool score_particle(int plot_mode, int rewrite, pass_counts& counts);

  // Rewrites the particles that pass the weight and energy cuts as a new EGS
  // file, from the source's first record. Needs the cuts (set_cuts or
  // load_limits). Returns 0, or non-zero with a message (no cuts, output is
  // the source itself, a file not written); the old output then stays.
  int write_EGSphsp(std::string file_name);

  // Appends every record of an IAEA source to `out` and gathers `stats`.
  // An EGS source appends nothing. Sets `pass_status` (-1 for a source that
  // failed to open, a null argument, a short data file or a failed write).
  void get_and_append(FILE* out, headerstats* stats);

  // Writes an IAEA header for this source (for an IAEA source with the rows
  // and extremes of `stats`). Returns 0, or non-zero with a message (a source
  // that failed to open, output is the source itself, no stats for an IAEA
  // source, a file not written).
  int write_IAEAheader(std::string file_name, headerstats* stats);
};

// True when `name` is one of the files of `source` (the EGS file, or the IAEA
// header or data file), also through a link to it: an output of that name
// would destroy the phase space being read.
MAROVEX_API bool is_source_file(const phspheader& source, const std::string& name);

// What phspheader::check_inputfile makes of `file_name` without opening it:
// true, with its format text and base name, for a phase-space name; false
// for a name of neither format.
MAROVEX_API bool phase_space_name(const std::string& file_name, std::string& phsp_type,
                                  std::string& base_name);

#endif
