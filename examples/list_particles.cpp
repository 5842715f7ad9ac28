// SPDX-License-Identifier: MIT
// list_particles: opens each phase space named on its command line (an EGS
// file .egsphsp1/2/3, or an IAEA header .IAEAheader beside its .IAEAphsp) and
// prints one line per particle: x and y (cm), kinetic energy (MeV), weight and
// charge. The library reads both formats into one particle model: the kinetic
// energy whatever the format stores, the weight, and w with its sign.
// It uses the library's public header only; against an installed library:
//
//   c++ -std=c++17 list_particles.cpp $(pkg-config --cflags --libs marovex)
//
// The library prints lines of its own on standard output too: one as it opens
// a file, and two debug lines for each of the first five EGS records.
// Exit status: 0 every file listed, 1 a file that could not be read, 2 no file.

#include <marovex/marovex.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

namespace {

FILE* data_file(const phspheader& source) {
  return source.phsp_type == "EGS" ? source.egs_file : source.iaea_file;
}

void print_particle(const phspparticle& p) {
  printf("%10.4f %10.4f %10.4f %12.6g %7d\n", p.x, p.y, p.kinetic_energy, p.weight,
         static_cast<int>(p.charge));
}

// Lists one phase space; false when it cannot be read to its end.
bool list_particles(const std::string& name) {
  std::unique_ptr<phspheader> source;
  try {
    source = std::make_unique<phspheader>(name);
  } catch (const std::exception&) {
    fprintf(stderr,
            "list_particles: %s is not a phase-space file name (.egsphsp1, .egsphsp2, "
            ".egsphsp3 or .IAEAheader)\n",
            name.c_str());
    return false;
  }
  if (source->source_status != 0) return false;  // the library has said why

  const long long count = source->record_count();
  printf("%s: %lld particles\n", name.c_str(), count);
  printf("%10s %10s %10s %12s %7s\n", "x/cm", "y/cm", "Ek/MeV", "weight", "charge");
  phspparticle& particle = *source->particle;
  for (long long record = 1; record <= count; ++record) {
    phsp_read_result read =
        particle.read_phspparticle(data_file(*source), record, source->phsp_type);
    if (read == phsp_read_ended) {
      fprintf(stderr, "list_particles: %s ends after %lld of its %lld particles\n", name.c_str(),
              record - 1, count);
      return false;
    }
    if (read == phsp_read_ok) print_particle(particle);
    // phsp_read_skipped: a record holding a value that is not a number; the
    // library has named it.
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: list_particles PHASE_SPACE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i)
    if (!list_particles(argv[i])) status = 1;
  return status;
}
