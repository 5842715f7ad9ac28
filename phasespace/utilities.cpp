#include "marovex/utilities.h"

#include <cstdio>
#include <string>

#include "phasespace/particle_rules.h"

namespace {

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

}  // namespace

float compare(float value, float low, float high) {
  using marovex_lanes::floats;
  return marovex_rules::in_window<1>(floats<1>{value}, floats<1>{low}, floats<1>{high})[0];
}

float evaluate_event(int plot_mode, float weight, float energy, float wmin, float wmax, float emin,
                     float emax) {
  if (plot_mode < 0 || plot_mode > 3) {
    fputs(mode_error_message, stdout);
    return 0.0f;
  }
  using marovex_lanes::all;
  marovex_rules::pass_cuts<1> cuts{};
  cuts.wmin = all<1>(wmin);
  cuts.wmax = all<1>(wmax);
  cuts.emin = all<1>(emin);
  cuts.emax = all<1>(emax);
  return marovex_rules::mode_score<1>(plot_mode, all<1>(weight), all<1>(energy), cuts)[0];
}

void print_help() {
  for (const char* line : help_lines) {
    printf("%s\n", line);
    fflush(stdout);
  }
}
