// SPDX-License-Identifier: MIT
#ifndef MAROVEX_UTILITIES_H
#define MAROVEX_UTILITIES_H

#include "marovex/export.h"

// The cut tests of a pass and the plotter's help text.

// 1 when low <= value <= high, else 0 (a not-a-number anywhere gives 0).
MAROVEX_API float compare(float value, float low, float high);

// The score of a particle in `plot_mode` (0 number, 1 weighted number,
// 2 energy, 3 weighted energy); 0 when the weight or the energy lies outside
// its closed window. Another mode prints "Error in matrix load" and scores 0.
MAROVEX_API float evaluate_event(int plot_mode, float weight, float energy, float wmin, float wmax,
                                 float emin, float emax);

// Writes the marovex option reference to standard output.
MAROVEX_API void print_help();

#endif
