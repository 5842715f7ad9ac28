// SPDX-License-Identifier: MIT
#ifndef MAROVEX_ANALYSIS_H
#define MAROVEX_ANALYSIS_H

// Beam analyses scored during the pass over a phase space: the selection in
// words, bins, sums history by history with their standard errors, the 1-D
// distributions physicists ask of a beam (spectra, fluence and mean energy
// against position, angular, ZLAST and weight distributions) with their
// normalisations, and the errors (or the fluence) of the grid's cells.
//
// A beam_analysis is a consumer of phspheader::on_chunk: it is set up from
// the source once its cuts are set, handed every chunk of the pass, and
// closed after it; then table_of gives each distribution's values and errors
// (marovex/analysis_output.h writes them). Every analysis sees the particles
// the pass accepted (its selection, weight and energy windows, and a score
// that is not 0), moved by the source's transform, with kinetic energies.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "marovex/egsclass.h"
#include "marovex/reader.h"

// ---- Particle types and the selection in words

// One type name of a selection: bit k of `bits` for IAEA type code k (as
// particle_selection::types); "all" has no bits (every type).
struct MAROVEX_API particle_type_name {
  const char* name;    // singular, as the tool takes it: "photon"
  const char* plural;  // as outputs write it: "photons"
  unsigned bits;
};
extern MAROVEX_API const particle_type_name particle_type_names[7];

// The type bits of a name of particle_type_names. Returns true and sets
// `bits`, or false for any other name.
MAROVEX_API bool particle_types_named(const std::string& name, unsigned& bits);

// Type bits in words ("photons", "charged particles", "photons and
// electrons", "all particles" for 0), and as a file-name tag ("photons",
// "charged", "photons_electrons", "all").
MAROVEX_API std::string particle_types_text(unsigned bits);
MAROVEX_API std::string particle_types_tag(unsigned bits);

// The selection in words, its parts joined by "; " (e.g. "photons; LATCH
// any of bits 1, 3 set; radius 0 to 5 cm"), or "all particles".
MAROVEX_API std::string selection_text(const particle_selection& selection);

// The area (cm^2) of the x-y plane the selection's radius window and region
// leave (their overlap when both are set), or 0 when it has neither (the
// whole plane).
MAROVEX_API double selection_area(const particle_selection& selection);

// The area (cm^2) where the annulus rmin <= r <= rmax meets the rectangle
// [xmin, xmax] x [ymin, ymax] (exact, piece by piece).
MAROVEX_API double annulus_rectangle_area(double rmin, double rmax, double xmin, double xmax,
                                          double ymin, double ymax);

// Whether the source's particles carry ZLAST (an EGS MODE2 file, an IAEA
// file with a ZLAST extra float) and a LATCH word (every EGS file, an IAEA
// file with a LATCH extra long).
MAROVEX_API bool source_has_zlast(const phspheader& source);
MAROVEX_API bool source_has_latch(const phspheader& source);

// ---- Bins

// `count` bins from `low` to `high`, of equal width or (logarithmic) of
// equal ratio. Index `count` of an analysis's sums holds what lies below
// `low`, index count + 1 what lies at or above `high`.
struct MAROVEX_API binning {
  double low = 0, high = 1;
  int count = 1;
  bool logarithmic = false;
  std::vector<double> edges;  // count + 1 of them, the last `high` itself
  // -infinity, the edges, +infinity: a bin index from -1 to count is
  // settled against padded[index + 1] and padded[index + 2] without a branch.
  std::vector<double> padded;
  double scale = 1;  // bins per unit (per unit of log2 for logarithmic bins)

  static constexpr int max_count = 1000000;
  static constexpr int nan_bin = -2;

  // The bin holding `value`, `count` for a value below `low` (the
  // underflow index), count + 1 at or above `high` (the overflow index),
  // nan_bin for a NaN. Linear bins: floor((value - low) * scale), so a
  // value within a rounding of an edge may fall on either side of it;
  // logarithmic bins: low edge <= value < high edge, exactly.
  int bin_of(double value) const;
  // The same for `value` given a guess of its bin (within a bin or two of
  // it; any guess gives the right bin, a good one gives it fast) and the
  // padded edges to settle against (`padded`, or edges of another
  // variable that grows with this one).
  int settle(double value, double guess, const double* padded_edges) const;
  double width(int i) const { return edges[i + 1] - edges[i]; }
};

// Sets up the bins. Returns null, or the reason the bins cannot be made
// (the bins are then unusable).
MAROVEX_API const char* make_bins(binning& bins, double low, double high, int count,
                                  bool logarithmic);

// ---- Sums history by history

// The sums of a set of bins over primary histories: a value added to a bin
// goes into the bin's open sum for its history; when a particle of a later
// history reaches the bin, the open sum is closed into `sum` and its square
// into `sum2`. This is the usual last-history trick: memory stays O(bins)
// however many histories there are. History numbers are those of the pass
// (particle_chunk::history): they never decrease.
class MAROVEX_API history_tally {
 public:
  struct bin {
    double open = 0;
    long long history = -1;  // of the open sum
    double sum = 0, sum2 = 0;
  };
  std::vector<bin> bins;

  explicit history_tally(size_t count = 0) : bins(count) {}

  void add(size_t index, long long history, double value) {
    bin& b = bins[index];
    // closed = open when the history is a later one, else 0: by its bits,
    // since a branch here would be mispredicted every few particles.
    const uint64_t keep = b.history != history ? ~uint64_t{0} : 0;
    uint64_t bits;
    memcpy(&bits, &b.open, sizeof bits);
    bits &= keep;
    double closed;
    memcpy(&closed, &bits, sizeof closed);
    b.sum += closed;
    b.sum2 += closed * closed;
    b.open = b.open - closed + value;
    b.history = history;
  }
  // A part of a threaded pass's analysis (beam_analysis::make_part) holds,
  // per bin, what the history in progress where its chunk starts (history
  // 0 of the chunk) added, apart from the histories that begin in the
  // chunk: that history's other parts lie in earlier chunks, so its square
  // can only be taken once they are added. Empty in any other tally.
  std::vector<double> head;

  // Closes every open sum (after the pass; once more changes nothing).
  void close();
  // Adds `part`, the part of the chunk that follows what this tally holds,
  // its history numbers counted from `histories_before`: the head joins the
  // open sum of that history, then the part's closed and open sums follow.
  // Leaves `part` empty, ready for another chunk. The sums are those of
  // adding the particles one by one, but for rounding.
  void merge(history_tally& part, long long histories_before);
  // After close(): the sum over all histories, and its standard error over
  // `histories` histories, sqrt(N / (N - 1) * (sum2 - sum^2 / N)); 0 for
  // fewer than 2 histories.
  double total(size_t index) const { return bins[index].sum; }
  double total_error(size_t index, double histories) const;
};

// Two sums a and b history by history, with the sum of their product per
// history, for a ratio sum(a) / sum(b) and its standard error.
class MAROVEX_API ratio_tally {
 public:
  struct bin {
    double open_a = 0, open_b = 0;
    long long history = -1;
    double a = 0, b = 0, aa = 0, bb = 0, ab = 0;
  };
  std::vector<bin> bins;

  // A part's sums of its chunk's first history, as history_tally::head.
  std::vector<double> head_a, head_b;

  explicit ratio_tally(size_t count = 0) : bins(count) {}

  void add(size_t index, long long history, double a, double b) {
    bin& s = bins[index];
    const bool later = s.history != history;
    const double ca = later ? s.open_a : 0.0, cb = later ? s.open_b : 0.0;
    s.a += ca, s.b += cb, s.aa += ca * ca, s.bb += cb * cb, s.ab += ca * cb;
    s.open_a = (later ? 0.0 : s.open_a) + a;
    s.open_b = (later ? 0.0 : s.open_b) + b;
    s.history = history;
  }
  void close();
  // As history_tally::merge.
  void merge(ratio_tally& part, long long histories_before);
  // After close(): sum(a) / sum(b) (0 when sum(b) is 0), and its standard
  // error over `histories` histories by the delta method,
  // sqrt(N / (N - 1) * (aa - 2 R ab + R^2 bb)) / |sum(b)|.
  double ratio(size_t index) const;
  double ratio_error(size_t index, double histories) const;
};

// ---- The distributions

enum distribution_kind {
  spectrum_distribution,        // energy spectrum: counts and fluence per MeV
  energy_fluence_distribution,  // energy fluence spectrum
  mean_energy_distribution,     // mean energy against the radius
  radial_fluence_distribution,  // fluence in annuli
  x_fluence_distribution,       // fluence along x in a strip across y
  y_fluence_distribution,       // fluence along y in a strip across x
  angular_distribution,         // against the polar angle, from w
  zlast_distribution,           // against ZLAST
  weight_distribution           // against the weight, logarithmic bins
};

// What each kind is, once: the tool's option is "-" followed by `name`.
struct MAROVEX_API distribution_kind_info {
  distribution_kind kind;
  const char* name;      // "spectrum"
  const char* title;     // "energy spectrum"
  const char* variable;  // what is binned: "E", "r", "x", "y", "theta", "ZLAST", "weight"
  const char* unit;      // of the variable: "MeV", "cm", "degrees", "" (none)
  bool log_allowed;      // logarithmic bins may be asked for
  bool log_only;         // the bins are always logarithmic
  bool strip;            // takes the width of a strip across the profile
};
extern MAROVEX_API const distribution_kind_info distribution_kinds[9];
MAROVEX_API const distribution_kind_info& kind_info(distribution_kind kind);
// The kind named `name` (without "-"), or null.
MAROVEX_API const distribution_kind_info* kind_named(const std::string& name);

// A distribution asked for: its kind and bins (and a profile's strip).
struct MAROVEX_API distribution_request {
  distribution_kind kind = spectrum_distribution;
  double low = 0, high = 1;
  int count = 1;
  bool logarithmic = false;
  // x and y profiles: only particles with |y| (|x|) <= strip_width / 2 count.
  double strip_width = 1;  // cm
};

// "" when the request can be scored, else why not (one line, naming the
// option, e.g. "-angular: the angles must lie within 0 to 180 degrees").
MAROVEX_API std::string request_problem(const distribution_request& request);

// How particles are scored and normalised, as the tool's options ask.
struct MAROVEX_API analysis_scoring {
  // The pass's plot mode: 1 and 3 weight each particle with its weight
  // (else each counts once); 2 and 3 score the kinetic energy on the grid
  // and in the spatial distributions (else the number of particles).
  int plot_mode = 0;
  // Per incident particle (the fluence): values divided by the incident
  // count the records read stand for.
  bool per_incident = false;
  // Particle ("actual") fluence: each particle of the grid and of every
  // per-cm^2 quantity weighted by 1/|w|, |w| floored at cosine_floor;
  // otherwise the planar fluence.
  bool cosine = false;
};
constexpr double cosine_floor_degrees = 85;
constexpr double cosine_floor = 0.087155742747658166;  // cos 85 degrees

// The incident particles (primary histories) that normalise the analyses.
struct MAROVEX_API incident_count {
  double file = 0;   // the source's NINC (EGS) or ORIG_HISTORIES (IAEA); 0 without one
  double given = 0;  // the caller's count (the tool's -histories); 0 when not given
  // The count the records read stand for: the given count, else the
  // file's, times the share of the records read when a pass reads fewer
  // than all (as a rewrite's NINC); 0 when unknown.
  double used = 0;
  std::string from;  // where it comes from, in words: "NINC", "ORIG_HISTORIES" or the caller's
  long long records_read = 0, records = 0;  // the share, when used is scaled by it
};
// The count for `source` after its cuts (set_cuts: nread is known), with
// `given` (0 for none) named `given_name` in words.
MAROVEX_API incident_count incident_of(const phspheader& source, double given,
                                       const std::string& given_name);

// One distribution: its request, the types it takes and its sums. The sums
// hold count + 3 bins: the underflow and the overflow after the bins, then
// a slot that takes what has no bin (a NaN, a particle off a profile's
// strip) and is never reported.
class MAROVEX_API distribution {
 public:
  distribution_request request;
  unsigned types = 0;  // the particle types taken, 0 every type the selection takes
  binning bins;
  // spectrum: the particles, and (particle fluence only) the particles
  //   weighted by 1/|w|; energy fluence: the energy; radial and profiles:
  //   the score; angular, ZLAST: the particles; weights: each particle once.
  history_tally first, second;
  ratio_tally energies;  // mean energy: the energies over the particles
  // angular: the edges as tan(theta / 2), padded as binning::padded, which
  // settle a particle's bin exactly from u, v and w.
  std::vector<double> angle_keys;
};

class MAROVEX_API beam_analysis {
 public:
  analysis_scoring scoring;
  incident_count incident;
  std::vector<distribution> distributions;
  // The errors (and, per incident particle or with the cosine weighting,
  // the values) of the grid's cells, row by row, as the pass places its
  // particles; the cells are those of the source's grid, followed by one
  // slot for the particles off it.
  history_tally cells;
  int rows = 0, columns = 0;
  float xmin = 0, ymin = 0, dx = 1, dy = 1, ny = 0;
  double scoring_area = 0;  // of the selection (selection_area); 0: none
  std::string source_name;  // as the caller names the source
  // The histories the pass met: the highest history number, and whether
  // particles came before the first history mark (a history of their own).
  long long last_history = 0;
  bool unmarked_start = false;
  long long particles_seen = 0;

  // Sets the analysis up for `source`, whose cuts are set (set_cuts), with
  // one distribution per request and type group (`type_groups` empty or
  // {0}: one for every type the selection takes). Returns "" or the
  // problem (no cuts set, a request that cannot be scored, ZLAST asked of
  // a source without it, per incident particle without an incident count).
  // The grid's sums take 32 bytes a cell, a distribution's 32 (mean
  // energy: 64) bytes a bin and type group. `scoring` and `incident` are set
  // before.
  std::string prepare(const phspheader& source, const std::string& name,
                      const std::vector<distribution_request>& requests,
                      const std::vector<unsigned>& type_groups);

  // Scores the accepted particles of one chunk of the pass.
  void consume(const particle_chunk& chunk);

  // Threads: a pass with phspheader::analysis set and pass_threads N >= 2
  // scores each chunk of records in the thread that reads it, into a part
  // of the analysis made by make_part (the same setup, empty sums, its
  // history numbers counted from the chunk's first record), and adds the
  // parts here with merge, on the calling thread in chunk order. A history
  // that crosses a chunk's edge is added up before it is squared, so the
  // errors stay history by history. The chunks do not depend on N, so every
  // N >= 2 gives the same sums bit for bit; they differ from one thread's
  // (every particle added in record order, as with N = 1, the default, or
  // with the analysis fed from on_chunk) by rounding only: the same values
  // summed in another grouping, a relative difference near 1e-15. A part
  // takes about the analysis's memory (8 bytes a bin more); the pass holds
  // two a thread, fewer threads where they would pass 1 GiB with its grids.

  // Makes `part` an empty part of this analysis. Returns false where memory
  // is short (`part` is then unusable).
  bool make_part(beam_analysis& part) const;
  // Adds `part`, which has consumed the chunk following the chunks this
  // analysis has, after `histories_before` history marks; leaves it empty.
  void merge(beam_analysis& part, long long histories_before);

  // Closes the sums after the pass.
  void close();

  // The histories the pass met, by their marks (0 when the particles had
  // no history mark).
  long long histories_marked() const;
  // The histories the errors are over: the incident count, else the marks
  // counted; 0 when errors cannot be given (no history marks, fewer than 2).
  double error_histories() const;
  bool has_errors() const { return error_histories() > 0; }
  // What the values are divided by: the incident count per incident
  // particle, else 1.
  double normaliser() const;

 private:
  friend void consume_with_avx2(beam_analysis& analysis, const particle_chunk& chunk);
  void consume_chunk(const particle_chunk& chunk);
  // The fastest instructions this processor has (the source's pass_kernels
  // 0), else portable ones; the results are the same.
  bool fastest_ = true;
  // The type groups (0: every type, the grid's), the accepted particles of
  // each in the chunk, and each distribution's group.
  std::vector<unsigned> group_types_;
  std::vector<std::vector<unsigned>> group_particles_;
  std::vector<size_t> group_of_;
  // Of each particle of the chunk: what it counts with (its weight, or 1),
  // that over |w| for the particle fluence, the grid's score likewise; and
  // a distribution's slots, values, radii (or angle keys) and bin guesses.
  std::vector<double> counted_, fluence_, spatial_;
  const double* counted_at_ = nullptr;  // counted_, or ones_ where every factor is 1
  const double* fluence_at_ = nullptr;
  const double* spatial_at_ = nullptr;
  std::vector<int> slots_;
  std::vector<double> values_, radii_, ones_;
  std::vector<double> guesses_;
  void score_grid(const particle_chunk& chunk, const std::vector<unsigned>& particles);
  void score(distribution& d, const particle_chunk& chunk, const std::vector<unsigned>& particles);
};

// ---- Results

// One column of a distribution's table: per bin a value and its error.
struct MAROVEX_API table_column {
  std::string name;  // "count", "fluence", ...
  std::string unit;  // "1/(MeV cm^2) per incident particle", ...
  std::vector<double> value, error;
};

// A distribution as its files write it: the bins' edges, the columns, and
// what lay outside the bins (in the first column's quantity before any
// division by a bin's width or area, per incident particle when the
// values are).
struct MAROVEX_API distribution_table {
  std::string title;           // "energy spectrum" (with its types when it has a group)
  std::string variable, unit;  // of the edges
  std::vector<double> low, high;
  bool logarithmic = false;  // of the bins
  std::vector<table_column> columns;
  std::string outside_quantity;  // what underflow and overflow count
  double underflow = 0, underflow_error = 0, overflow = 0, overflow_error = 0;
  bool errors = false;  // the columns carry errors
};
MAROVEX_API distribution_table table_of(const beam_analysis& analysis, const distribution& d);

// The grid's cells as the analysis scored them: per incident particle and
// per cm^2 of the cell (with the cosine weighting when asked) into `values`
// when the scoring asks for either, and their standard errors into
// `errors` when the analysis has them; each may be null. Both grids must
// have the analysis's rows and columns. Returns 0, or -1 when a grid does
// not fit.
MAROVEX_API int grid_results(const beam_analysis& analysis, matrix* values, matrix* errors);

// Words for the outputs: what a score adds up ("weighted number of
// particles", "energy (MeV)"), and the normalisation.
MAROVEX_API std::string score_text(const analysis_scoring& scoring, bool energy);
MAROVEX_API std::string normalisation_text(const beam_analysis& analysis);
MAROVEX_API std::string histories_text(const beam_analysis& analysis);
MAROVEX_API std::string fluence_kind_text(const analysis_scoring& scoring);

#endif
