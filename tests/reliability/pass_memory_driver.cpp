// SPDX-License-Identifier: MIT
// A pass over one phase-space source, for measuring its heap under valgrind:
// open, a plotting pass with the default cuts (grid saved, no viewers), then
// for an EGS source a rewrite of every particle.
//   pass_memory_driver SOURCE [REWRITE_OUTPUT]
// Exit status 0 when every step succeeded.
#include <cstdio>
#include <string>

#include "marovex/egsclass.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: pass_memory_driver SOURCE [REWRITE_OUTPUT]\n");
    return 2;
  }
  phspheader source(argv[1]);
  if (source.source_status != 0) return 1;
  source.start_viewers = false;
  source.load_limits(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100);
  if (source.pass_status != 0) return 1;
  if (argc > 2 && source.write_EGSphsp(argv[2]) != 0) return 1;
  return 0;
}
