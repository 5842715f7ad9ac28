// SPDX-License-Identifier: MIT
// An outside program built against the installed library. It writes a small
// EGS phase space, opens it by name, reads its particles one at a time and in
// columns, and catches the library's exception for a name without a
// phase-space suffix by its own type: each call crosses into the shared
// library, so each name it uses must be exported. Exit status 0 when every
// step gave what was written; 1, naming the step, otherwise.
#include <marovex/marovex.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

const char* const file_name = "consumer.egsphsp1";

int failed(const char* step) {
  fprintf(stderr, "consumer: %s\n", step);
  return 1;
}

bool near(float a, float b) { return std::fabs(a - b) < 1e-5f; }

// A photon, then an electron (EGS stores its total energy).
bool write_two_particles() {
  egs_writer writer;
  if (writer.open(file_name) != 0) return false;
  phspparticle p(nullptr, egs_format_text);
  p.charge = 0, p.energy = 2.5f, p.x = 1.5f, p.y = -0.5f, p.u = 0.6f, p.w = 0.8f;
  p.weight = 0.25f;
  if (writer.write(p) != 0) return false;
  p.charge = -1, p.energy = 1.0f + electron_rest_energy, p.x = -3.0f, p.weight = 1.0f;
  if (writer.write(p) != 0) return false;
  return writer.finish(1000.0f) == 0;
}

}  // namespace

int main() {
  printf("marovex %s\n", MAROVEX_VERSION);
  if (!write_two_particles()) return failed("the phase space was not written");

  phspheader source(file_name);
  if (source.source_status != 0 || source.record_count() != 2)
    return failed("the phase space did not open with its 2 records");
  phspparticle& p = *source.particle;
  if (p.read_phspparticle(source.egs_file, 1, source.phsp_type) != phsp_read_ok)
    return failed("its first particle was not read");
  if (p.x != 1.5f || p.y != -0.5f || p.kinetic_energy != 2.5f || p.weight != 0.25f || p.charge != 0)
    return failed("its first particle is not the photon written");

  particle_columns columns;
  if (source.rewind_source() != 0 || read_particles(source, 10, columns) != 2)
    return failed("its particles were not read in columns");
  if (columns.charge[1] != -1 || columns.x[1] != -3.0f || !near(columns.kinetic_energy[1], 1.0f))
    return failed("its second particle is not the electron written");

  try {
    phspheader refused("consumer.txt");
    return failed("a name without a phase-space suffix was opened");
  } catch (const phsp_name_error& e) {
    if (std::string(e.what()).find("consumer.txt") == std::string::npos)
      return failed("the refusal does not name the file");
  }
  printf("consumer: read back what it wrote\n");
  return 0;
}
