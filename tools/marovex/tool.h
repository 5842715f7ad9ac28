// SPDX-License-Identifier: MIT
#ifndef MAROVEX_TOOL_H
#define MAROVEX_TOOL_H

// The whole marovex run, for its main and for the programs that drive the
// tool in-process (the whole-run fuzz target, the tests' build with pause
// points). Returns the exit status: 0 success, 1 a failure, 2 a usage error.
int run_marovex(int argc, const char* const* argv);

#endif
