// SPDX-License-Identifier: MIT
// The marovex tool with its pause points open, built for the tests only: it
// stops where a writer reaches a named moment (common/pause_point.h), so that
// a test can interrupt it there. In the environment:
//   MAROVEX_PAUSE_AT     the moment ("reading", "written", "pair_written", ...)
//   MAROVEX_PAUSE_FILE   the end of the path of the file concerned
//   MAROVEX_PAUSE_COUNT  which time that moment comes for it (default 1)
// At that moment the run writes "paused at MOMENT PATH" on standard error and
// goes on once its standard input ends. Without MAROVEX_PAUSE_AT it runs as
// the tool does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/pause_point.h"
#include "tools/marovex/tool.h"

namespace {

std::string wanted_point, wanted_file;
int wanted_count = 1;

void pause_here(const char* point, const char* path) {
  const std::string name = path;
  if (wanted_point != point || name.size() < wanted_file.size() ||
      name.compare(name.size() - wanted_file.size(), wanted_file.size(), wanted_file) != 0) {
    return;
  }
  if (--wanted_count != 0) return;
  fprintf(stderr, "paused at %s %s\n", point, path);
  fflush(stderr);
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* point = getenv("MAROVEX_PAUSE_AT");
  if (point != nullptr) {
    const char* file = getenv("MAROVEX_PAUSE_FILE");
    const char* count = getenv("MAROVEX_PAUSE_COUNT");
    wanted_point = point;
    wanted_file = file != nullptr ? file : "";
    wanted_count = count != nullptr ? atoi(count) : 1;
    marovex_pause::hook = pause_here;
  }
  return run_marovex(argc, argv);
}
