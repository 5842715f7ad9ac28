// SPDX-License-Identifier: MIT
#ifndef MAROVEX_READER_H
#define MAROVEX_READER_H

// Particles read in chunks into columns: one array a value, decoded by the
// library's block reader with the conventions of phspparticle (kinetic
// energy in both formats, the weight without sign and w with it, the
// history mark, the record constants of IAEA files).

#include <cstdint>
#include <vector>

#include "marovex/egsclass.h"
#include "marovex/export.h"

struct MAROVEX_API particle_columns {
  std::vector<float> x, y, z, u, v, w;
  std::vector<float> energy;          // |E| as stored (EGS: total for electrons and positrons)
  std::vector<float> kinetic_energy;  // both formats
  std::vector<float> weight;
  std::vector<float> zlast;   // EGS MODE2; 0 otherwise
  std::vector<float> charge;  // -1, 0, +1 (IAEA neutrons 0, protons +1)
  // The IAEA type code (1 photon, 2 electron, 3 positron, 4 neutron, 5
  // proton), without its sign; for EGS the code of the charge.
  std::vector<int8_t> type;
  // EGS: the LATCH word as stored (charge and multiple-crossing bits
  // included); IAEA: the extra long of type 2 where the file has one, else 0.
  std::vector<uint32_t> latch;
  std::vector<uint8_t> new_history;  // 1 for the first particle of a history
  // IAEA: the extra values, `extra_float_count` (`extra_long_count`) per
  // particle, particle after particle.
  int extra_float_count = 0, extra_long_count = 0;
  std::vector<float> extra_floats;
  std::vector<int32_t> extra_longs;

  size_t size() const { return x.size(); }
  // Makes room for n particles with the extra values given per particle;
  // columns that held as many already are not cleared.
  void resize(size_t n, int extra_floats_each, int extra_longs_each);
};

// A run of particles a pass has read, in record order, with what its cuts
// decided, handed to phspheader::on_chunk so that analyses are scored in the
// same pass without a call per particle. The particles are as the pass
// scored them (moved by its transform); the columns may be longer than the
// chunk, whose particles are the first `size`.
struct MAROVEX_API particle_chunk {
  const particle_columns* particles;
  const uint8_t* accepted;   // 1 where the selection and the cuts accept the particle
  const long long* history;  // its primary history: the count of history marks up to it
  size_t size;
};

// Reads the next particles of `source` (at most `max_particles`) into `out`,
// replacing what it held, and moves the source's reading position past
// them. EGS records that are not particles (a value not a number) are
// skipped with the reader's message; nothing else is printed. Returns the
// particles read, 0 at the end of the records, or -1 with a message on
// standard error (no source open, data that end before the records counted).
// With source.pass_threads above 1, a chunk of a regular file is read and
// decoded by that many threads, each taking at least 16384 records.
MAROVEX_API long long read_particles(phspheader& source, long long max_particles,
                                     particle_columns& out);

#endif
