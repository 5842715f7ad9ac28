// SPDX-License-Identifier: MIT
#ifndef MAROVEX_TOOL_OPTIONS_H
#define MAROVEX_TOOL_OPTIONS_H

// The marovex command line: every option of the help text with its
// arguments and defaults, and the tool's own additions.

#include <marovex/analysis.h>
#include <marovex/egsclass.h>

#include <string>
#include <vector>

struct histogram_request {
  bool wanted = false;
  float minimum = 0.0f;
  float maximum = 1.0f;
  float binsize = 0.1f;
};

// The particle selection, the beam analyses and how they are written.
struct analysis_options {
  particle_selection selection;       // -type (its types), -latch, -r, -region
  std::vector<unsigned> type_groups;  // -type: one group per name, each analysed apart
  bool every_type = false;            // -type all
  bool fluence = false;               // -fluence
  bool cosine = false;                // -cosine
  bool errors = false;                // -errors
  double histories = 0;               // -histories; 0 when not given
  std::vector<distribution_request> distributions;  // -spectrum, -radial, ...
  bool csv = false;                                 // -csv
  bool log_axes = false;                            // -log
  // An analysis pass is asked for.
  bool wanted() const { return fluence || errors || !distributions.empty(); }
};

struct tool_options {
  std::string file;  // -file
  int events = 0;    // -n; 0 means all
  int threads = 1;   // -j: threads the pass scores with
  float xmin = -10, xmax = 10, dx = 1;
  float ymin = -10, ymax = 10, dy = 1;
  int plot_mode = 0;
  float wmin = 0, wmax = 1;
  float emin = 0, emax = 100;  // kinetic energy (MeV)
  bool weight_window_given = false, energy_window_given = false;
  std::string colormap = "newmap";
  std::string matrix;  // -matrix: the grid file; empty: the base name + "MATRIX", beside the source
  histogram_request weight_histogram;  // -whist
  histogram_request energy_histogram;  // -ehist
  bool rewrite = false;
  std::string output;      // -o; empty: the base name followed by "_cut.egsphsp1"
  std::string png;         // -png
  bool noplot = false;     // -noplot
  std::string iaeaheader;  // -iaeaheader
  std::string toiaea;      // -toiaea: output base name of the IAEA conversion
  std::string toegs;       // -toegs: output file of the EGS conversion
  float z = 0;             // -z: the converted records' z (cm)
  bool z_given = false;
  std::string merge_output;  // -merge OUT IN...
  std::vector<std::string> merge_inputs;
  analysis_options analyses;
  bool help = false;
  bool version = false;

  // The doctor: -check FILE..., its report as JSON, and a corrected header.
  std::vector<std::string> check_files;
  bool json = false;
  std::string fixheader;  // -fixheader OUT
  // -combine OUT IN...
  std::string combine_output;
  std::vector<std::string> combine_inputs;
  int split_parts = 0;  // -split N OUT
  std::string split_output;
  int sample_every = 0;  // -sample N: one primary history in N; 0 none
  bool seed_given = false;
  unsigned long long seed = 0;  // -seed S
  // -translate DX DY [DZ], -rotate DEG, -reflect x|y
  phsp_transform transform;
  bool transform_given = false;
};

// Reads argv[1..argc-1] into `options`. Returns an empty text on success, or
// the problem (one line, without the "see marovex -help" ending).
std::string parse_options(int argc, const char* const* argv, tool_options& options);

#endif
