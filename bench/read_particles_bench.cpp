// SPDX-License-Identifier: MIT
// marovex-read-particles-bench FILE CHUNK [THREADS]: the seconds one read of
// every particle of FILE takes through read_particles, in chunks of CHUNK
// into columns used again, with THREADS threads (default 1), as a C++
// program reads; the C++ rows of python_read_bench.py. The library's console
// lines go to /dev/null.

#include <fcntl.h>
#include <marovex/marovex.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || atoll(argv[2]) < 1 || (argc == 4 && atoi(argv[3]) < 1)) {
    fprintf(stderr, "usage: marovex-read-particles-bench FILE CHUNK [THREADS]\n");
    return 2;
  }
  FILE* results = fdopen(dup(1), "w");
  int quiet = open("/dev/null", O_WRONLY);
  if (results == nullptr || quiet < 0 || dup2(quiet, 1) < 0) return 1;
  const auto begin = std::chrono::steady_clock::now();
  phspheader source(argv[1]);
  source.pass_threads = argc == 4 ? atoi(argv[3]) : 1;
  particle_columns columns;
  long long total = 0, got;
  while ((got = read_particles(source, atoll(argv[2]), columns)) > 0) total += got;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (got < 0 || source.source_status != 0) return 1;
  fprintf(results, "%lld %.6f\n", total, seconds);
  return fclose(results) == 0 ? 0 : 1;
}
