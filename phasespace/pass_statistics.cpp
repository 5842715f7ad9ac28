// SPDX-License-Identifier: MIT
#include "marovex/pass_statistics.h"

#include "marovex/reader.h"
#include "phasespace/merge_parts.h"

bool pass_reads_all_statistics(const phspheader& source) {
  return source.source_status == 0 && source.nread == source.record_count() &&
         source.transform.is_identity();
}

void gather_chunk_statistics(const phspheader& source, const particle_chunk& chunk,
                             headerstats& stats) {
  const particle_columns& p = *chunk.particles;
  // EGS kinds by charge, energies kinetic, no z; IAEA kinds by the type
  // code, energies as stored (kinetic), z as read.
  if (source.phsp_type == egs_format_text) {
    for (size_t i = 0; i < chunk.size; ++i)
      marovex_merge::gather(stats, p.type[i], p.kinetic_energy[i], p.weight[i], p.x[i], p.y[i], 0);
    return;
  }
  for (size_t i = 0; i < chunk.size; ++i)
    marovex_merge::gather(stats, p.type[i], p.energy[i], p.weight[i], p.x[i], p.y[i], p.z[i]);
}
