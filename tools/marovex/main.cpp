// SPDX-License-Identifier: MIT
// marovex: prints a phase space's header, scores its particles on an x-y grid
// with weight and energy cuts, saves and shows (or renders) the grid and the
// histograms asked for, and rewrites, exports, converts, merges, combines,
// splits, thins and moves phase spaces; or checks them (-check) for the
// places where they disagree with themselves.
// Exit status: 0 success (for -check: every file sound), 1 a failure (or
// anything found), 2 a usage error.

#include "tool.h"

int main(int argc, char** argv) { return run_marovex(argc, argv); }
