// SPDX-License-Identifier: MIT
#include "marovex/utilities.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "phasespace/particle_rules.h"

namespace {

// Carries its own newline because evaluate_event prints it with fputs, which adds none.
const char* const mode_error_message = "Error in matrix load\n";

// The help text, one entry per line; each line is printed with a newline.
const char* const help_lines[] = {
    "",
    "**********************************************************************",
    "*                            MAROVEX HELP                            *",
    "**********************************************************************",
    "",
    "Command line sintax",
    "===================",
    "",
    "marovex [option]",
    "",
    "Input options",
    "=============",
    "",
    "-file",
    "          -file [filename]",
    "-n",
    "          -n [number of events to be considered]",
    "",
    "          default values: all events in phsp",
    "",
    "Output options",
    "==============",
    "",
    "-x",
    "          -x [x minimum value] [x maximum value] [x grid spacing]",
    "",
    "          default values  -10.00 10.00 1",
    "-y",
    "          -y [y minimum value] [y maximum value] [y grid spacing]",
    "",
    "          default values  -10.00 10.00 1",
    "-plot",
    "          -plot [plot mode]",
    "",
    "          -plot 0   Number of particles",
    "          -plot 1   Weighted number of particles",
    "          -plot 2   Energy",
    "          -plot 3   Weighted energy",
    "",
    "          default value   0",
    "-w",
    "          -w [minimum weight value]  [maximum weight value]",
    "",
    "          default values  0.00 1.00",
    "-e",
    "          -e [minimum energy value]  [maximum energy value]",
    "",
    "          default values  0.0 100.0",
    "-color",
    "          -color [colormap file name]",
    "",
    "          default value   newmap",
    "",
    "Histogram options",
    "=================",
    "",
    "-whist",
    "          enables a weight histogram",
    "          -whist [minimum weight value]  [maximum weight value] [histogram binsize]",
    "",
    "          default values  0.0 1.0 0.1",
    "-ehist",
    "          enables an energy histogram",
    "          -ehist [minimum energy value]  [maximum energy value] [histogram binsize]",
    "",
    "          default values  0.0 1.0 0.1",
    "",
    "Other options",
    "=============",
    "",
    "-rewrite",
    "          rewrite the phase space applying the selected cuts",
    "",
    "-help",
    "          display help menu",
    "",
};

// The options the tool gained after the reference above, one row each.
struct added_option {
  // Printed as a line of its own without indentation. It must not be null, since print_line makes
  // a std::string of it.
  const char* name;
  const char* usage;  // nullptr: the option takes no argument
  // Every row needs this text: print_added_option joins it to the indent without a null test,
  // unlike the usage and the default value.
  const char* effect;
  // Holds the value alone; the words "default value" are put before it when it is printed.
  const char* default_value;  // nullptr: none
};

const char* const added_options_heading = "More options";

// Rows are printed in the order they stand here, and the loop in print_help takes its length from
// the array, so a new row needs no count changed. Neighbouring literals without a comma between
// them join into one string, as in the effect of -type; a comma lost between two fields would
// therefore merge them and shift the rest of the row.
const added_option added_options[] = {
    {"-png", "-png [image file name]",
     "renders the grid as a PNG image (histograms: [name]_WHIST.png, [name]_EHIST.png), no viewer",
     nullptr},
    {"-noplot", nullptr, "saves the grid and histogram files; starts no viewer", nullptr},
    {"-matrix", "-matrix [grid file name]",
     "names the grid file (for a source in a directory that cannot be written)",
     "[base name]MATRIX beside the source"},
    {"-j", "-j [number of threads]",
     "scores with that many threads (sums in double precision, the same for any number above 1)",
     "1"},
    {"-o", "-o [output file name]", "names the phase space written by -rewrite",
     "[base name]_cut.egsphsp1"},
    {"-iaeaheader", "-iaeaheader [header file name]",
     "writes an IAEA header describing the phase space", nullptr},
    {"-toiaea", "-toiaea [output base name]",
     "converts an EGS phase space into [base].IAEAheader and [base].IAEAphsp", nullptr},
    {"-z", "-z [z position in cm]", "z of the records written by -toiaea", "0"},
    {"-toegs", "-toegs [output file name]",
     "converts an IAEA phase space into an EGS file (total energies, LATCH and ZLAST kept)",
     nullptr},
    {"-merge", "-merge [output base name] [IAEA header] ...",
     "concatenates IAEA phase spaces into [base].IAEAheader and [base].IAEAphsp", nullptr},
    {"-check", "-check [phase-space file] ...",
     "reports where each file disagrees with itself or its format (exit status 1 when one does)",
     nullptr},
    {"-json", nullptr, "prints the report of -check as JSON", nullptr},
    {"-fixheader", "-fixheader [output name]",
     "writes the file of -check with a header saying what its data hold", nullptr},
    {"-combine", "-combine [output file] [EGS file] ...",
     "concatenates EGS phase spaces of one mode into one, counts and NINC added", nullptr},
    {"-split", "-split [number of parts] [output base name]",
     "splits the phase space into [base]_1 ... at new histories, NINC shared by the histories",
     nullptr},
    {"-sample", "-sample [N]",
     "thins -rewrite, -toiaea, -toegs and -split to one primary history in N", nullptr},
    {"-seed", "-seed [seed]", "draws the history -sample keeps of every N at random",
     "the first of every N"},
    {"-translate", "-translate [dx] [dy] [dz]", "moves every particle read by dx, dy and dz",
     "dz 0"},
    {"-rotate", "-rotate [angle]", "rotates every particle read about the beam axis", nullptr},
    {"-reflect", "-reflect [x or y]", "reflects every particle read: x and u, or y and v, negated",
     nullptr},
    {"-type", "-type [particle type][,particle type]...",
     "selects photon, electron, positron, charged, neutron, proton or all; each name is analysed "
     "apart",
     nullptr},
    {"-latch", "-latch [any|all|none] [LATCH bit numbers 0 to 31, comma separated]",
     "selects the particles with any, all or none of these LATCH bits set", nullptr},
    {"-r", "-r [minimum radius] [maximum radius]", "selects the particles within these radii",
     nullptr},
    {"-region", "-region [x minimum] [x maximum] [y minimum] [y maximum]",
     "selects the particles within this x-y region (also for -rewrite and the conversions)",
     nullptr},
    {"-fluence", nullptr,
     "scores the grid ([base]MATRIX_FLUENCE) and the distributions per cm^2 per incident "
     "particle",
     nullptr},
    {"-cosine", nullptr, "particle fluence: each particle weighted by 1/|w|, |w| at least cos 85",
     nullptr},
    {"-histories", "-histories [number of incident particles]",
     "the incident particles (NINC, ORIG_HISTORIES) when the file gives none or another", nullptr},
    {"-errors", nullptr, "writes the errors of the grid's cells, history by history", nullptr},
    {"-spectrum", "-spectrum [minimum energy] [maximum energy] [bins] [log]",
     "energy spectrum: counts and fluence per MeV ([base]_spectrum.txt)", nullptr},
    {"-efluence", "-efluence [minimum energy] [maximum energy] [bins] [log]",
     "energy fluence spectrum ([base]_efluence.txt)", nullptr},
    {"-meanenergy", "-meanenergy [minimum radius] [maximum radius] [bins]",
     "mean energy against the radius ([base]_meanenergy.txt)", nullptr},
    {"-radial", "-radial [minimum radius] [maximum radius] [bins]",
     "fluence in annuli ([base]_radial.txt)", nullptr},
    {"-xprofile", "-xprofile [x minimum] [x maximum] [bins] [strip width]",
     "fluence along x in the strip |y| <= width / 2 ([base]_xprofile.txt)", "strip width 1"},
    {"-yprofile", "-yprofile [y minimum] [y maximum] [bins] [strip width]",
     "fluence along y in the strip |x| <= width / 2 ([base]_yprofile.txt)", "strip width 1"},
    {"-angular", "-angular [minimum angle] [maximum angle] [bins]",
     "per steradian and per degree of the polar angle from w ([base]_angular.txt)", nullptr},
    {"-zlast", "-zlast [minimum ZLAST] [maximum ZLAST] [bins]",
     "ZLAST distribution: EGS MODE2, IAEA with a ZLAST extra ([base]_zlast.txt)", nullptr},
    {"-weights", "-weights [minimum weight] [maximum weight] [bins]",
     "weight distribution in logarithmic bins ([base]_weights.txt)", nullptr},
    {"-csv", nullptr, "also writes each distribution as CSV ([base]_[name].csv)", nullptr},
    {"-log", nullptr, "draws the distributions' images of -png on log axes", nullptr},
    {"--version", nullptr, "displays the version", nullptr},
    {"--help, -h", nullptr, "same as -help", nullptr},
};

const char* const units_heading = "Units";
// These lines are stored without leading blanks, as print_help puts the indent before each. The
// reference text in help_lines, by contrast, carries its own blanks.
const char* const units_lines[] = {
    "positions, grid spacings, -z and -translate in cm; weights have no unit",
    "-e and -ehist are kinetic energies in MeV for every format",
    "-rotate in degrees, counterclockwise seen from +z",
    "reflections come first, then the rotation, then the translation",
    "-r, -region and the distributions' radii, x, y and ZLAST in cm",
    "-spectrum and -efluence in MeV (kinetic), -angular in degrees"};

// Ten blanks, as every indented line of the reference text begins.
const std::string indent(10, ' ');

void print_line(const std::string& line) {
  // The text is passed as an argument and not as the format, so a percent sign in a help line
  // would be printed as it is.
  printf("%s\n", line.c_str());
  // Flushing after each line sends it out at once even when stdout is a pipe or a file, where the
  // C library would otherwise hold back a whole buffer.
  fflush(stdout);
}

// A heading underlined by as many equals signs, and an empty line.
void print_heading(const char* heading) {
  print_line(heading);
  // strlen counts bytes, so the underline matches the heading only while headings are plain ASCII:
  // "Units" gets five equals signs, "More options" twelve.
  print_line(std::string(strlen(heading), '='));
  print_line("");
}

// Lays a row out as the reference text does. For -noplot, with neither usage nor default, that is
// the name, the effect and an empty line; for -z it is the name, the usage, the effect, an empty
// line, the default value 0 and an empty line.
void print_added_option(const added_option& option) {
  print_line(option.name);
  if (option.usage != nullptr) print_line(indent + option.usage);
  print_line(indent + option.effect);
  if (option.default_value != nullptr) {
    // Sets the default apart from the effect, as the entries of the reference text do.
    print_line("");
    print_line(indent + "default value   " + option.default_value);
  }
  // Printed for every row, so entries stay apart from each other and the last one from the heading
  // that follows.
  print_line("");
}

}  // namespace

// Uses the window test of the particle rules with a single lane, so a lone value goes through the
// same template as a group of values and no second version of the rule has to be kept in step with
// it.
float compare(float value, float low, float high) {
  using marovex_lanes::floats;
  // Each argument is wrapped in a one-lane vector; index 0 takes the only lane of the result back
  // out as a plain float.
  return marovex_rules::in_window<1>(floats<1>{value}, floats<1>{low}, floats<1>{high})[0];
}

// Scores one particle by putting its weight, its energy and the four window bounds into one-lane
// values and handing them to mode_score. The window test is left to that function, so a change to
// the scoring rule belongs there and not here.
float evaluate_event(int plot_mode, float weight, float energy, float wmin, float wmax, float emin,
                     float emax) {
  // The mode is checked before anything is scored: 0 to 3 pass, while -1 or 4 prints the message
  // and returns 0. The message goes to stdout, so it appears among the normal output and not on
  // stderr.
  if (plot_mode < 0 || plot_mode > 3) {
    fputs(mode_error_message, stdout);
    return 0.0f;
  }
  using marovex_lanes::all;
  // The empty braces initialise the whole struct, so a member other than the four bounds set below
  // does not reach mode_score with an indeterminate value.
  marovex_rules::pass_cuts<1> cuts{};
  cuts.wmin = all<1>(wmin);
  cuts.wmax = all<1>(wmax);
  cuts.emin = all<1>(emin);
  cuts.emax = all<1>(emax);
  // The width 1 here must agree with that of the cuts and of both arguments, as all of them are
  // templates on the number of lanes.
  return marovex_rules::mode_score<1>(plot_mode, all<1>(weight), all<1>(energy), cuts)[0];
}

// Needs the namespace-scope string `indent` to be constructed already, so it must not be called
// from the static initialiser of another source file, whose order relative to this one is not
// fixed.
void print_help() {
  // These entries go out unchanged. The last of them is empty, which leaves a blank line before
  // the next heading.
  for (const char* line : help_lines) print_line(line);
  print_heading(added_options_heading);
  for (const added_option& option : added_options) print_added_option(option);
  print_heading(units_heading);
  // The unit lines bring no blank lines of their own, so the empty line after the loop is what
  // closes the help text.
  for (const char* line : units_lines) print_line(indent + line);
  print_line("");
}
