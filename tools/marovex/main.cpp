// marovex: prints a phase space's header, scores its particles on an x-y grid
// with weight and energy cuts, saves and shows (or renders) the grid and the
// histograms asked for, and rewrites, exports, converts or merges phase spaces.
// Exit status: 0 success, 1 a failure, 2 a usage error.

#include "tool.h"

int main(int argc, char** argv) { return run_marovex(argc, argv); }
