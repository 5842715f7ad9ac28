// SPDX-License-Identifier: MIT
// marovex-python-reference FILE DIRECTORY CHUNK: the C++ reader's columns of
// every particle of the phase space FILE, read with read_particles in chunks
// of CHUNK, written into DIRECTORY as one raw file per column (the machine's
// byte order), NAME.bin for each column and counts.txt with the particle
// count and the extra values per particle. The Python tests compare the
// package's arrays with them. Exit status 0, or 1 after a message.

#include <marovex/marovex.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct column_file {
  const char* name;
  FILE* file;
};

template <typename T>
bool append(FILE* file, const std::vector<T>& values) {
  return values.empty() || fwrite(values.data(), sizeof(T), values.size(), file) == values.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || atoll(argv[3]) < 1) {
    fprintf(stderr, "usage: marovex-python-reference FILE DIRECTORY CHUNK\n");
    return 1;
  }
  const std::string directory = argv[2];
  phspheader source(argv[1]);
  if (source.source_status != 0) return 1;
  const char* const names[] = {
      "x",      "y",     "z",      "u",    "v",     "w",           "energy",       "kinetic_energy",
      "weight", "zlast", "charge", "type", "latch", "new_history", "extra_floats", "extra_longs"};
  std::vector<FILE*> files;
  for (const char* name : names) {
    FILE* file = fopen((directory + "/" + name + ".bin").c_str(), "wb");
    if (file == nullptr) {
      fprintf(stderr, "marovex-python-reference: cannot write into %s\n", directory.c_str());
      return 1;
    }
    files.push_back(file);
  }
  particle_columns c;
  long long total = 0, got;
  int extra_floats = 0, extra_longs = 0;
  bool written = true;
  while ((got = read_particles(source, atoll(argv[3]), c)) > 0) {
    total += got;
    extra_floats = c.extra_float_count;
    extra_longs = c.extra_long_count;
    const std::vector<float>* floats[] = {&c.x,      &c.y,     &c.z,      &c.u,
                                          &c.v,      &c.w,     &c.energy, &c.kinetic_energy,
                                          &c.weight, &c.zlast, &c.charge};
    for (int i = 0; i < 11; ++i) written = append(files[i], *floats[i]) && written;
    written = append(files[11], c.type) && append(files[12], c.latch) &&
              append(files[13], c.new_history) && append(files[14], c.extra_floats) &&
              append(files[15], c.extra_longs) && written;
  }
  for (FILE* file : files) written = fclose(file) == 0 && written;
  FILE* counts = fopen((directory + "/counts.txt").c_str(), "w");
  if (counts == nullptr) return 1;
  fprintf(counts, "%lld %d %d\n", total, extra_floats, extra_longs);
  written = fclose(counts) == 0 && written;
  if (got < 0 || !written) return 1;
  return 0;
}
