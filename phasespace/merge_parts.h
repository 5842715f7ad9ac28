// SPDX-License-Identifier: MIT
#ifndef MAROVEX_MERGE_PARTS_H
#define MAROVEX_MERGE_PARTS_H

// Internal (not installed): the record copy and statistics behind
// phspheader::get_and_append, the merge and the statistics pass.

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/byteio.h"
#include "marovex/egsclass.h"

namespace marovex_merge {

const char* const no_append_target_message = "no output file or statistics to append";

// Adds one particle to the statistics of a header: its IAEA type code (the
// sign is w's), |E|, weight and position. Inline: the merge and the split
// add every record they copy.
inline void gather(headerstats& stats, int type_code, float energy, float weight, float x, float y,
                   float z) {
  if (x > stats.x_highest) stats.x_highest = x;
  if (x < stats.x_lowest) stats.x_lowest = x;
  if (y > stats.y_highest) stats.y_highest = y;
  if (y < stats.y_lowest) stats.y_lowest = y;
  if (z > stats.z_highest) stats.z_highest = z;
  if (z < stats.z_lowest) stats.z_lowest = z;
  stats.total += 1;
  // The sign of the code is the sign of w; the magnitude is the kind.
  const int kind = std::abs(type_code) - 1;
  if (kind < 0 || kind > 4) return;
  const float magnitude = std::fabs(energy);
  stats.kind_count[kind] += 1;
  stats.weight_sum[kind] += weight;
  stats.energy_sum[kind] = static_cast<float>(static_cast<double>(stats.energy_sum[kind]) +
                                              static_cast<double>(weight) * magnitude);
  if (weight > stats.weight_max[kind]) stats.weight_max[kind] = weight;
  if (weight < stats.weight_min[kind]) stats.weight_min[kind] = weight;
  if (magnitude > stats.energy_max[kind]) stats.energy_max[kind] = magnitude;
  if (magnitude < stats.energy_min[kind]) stats.energy_min[kind] = magnitude;
}

void gather(headerstats& stats, const phspparticle& p);

// Reads every record of an IAEA source (`particles` of them), appends each
// to `out` unless it is null, in the byte order `out_byte_order` (1234 or
// 4321; 0 the source's own), and gathers `stats`. An EGS source does nothing.
// Returns 0, or -1 with a message.
int append(phspheader& h, FILE* out, headerstats* stats, int out_byte_order = 0);

}  // namespace marovex_merge

#endif
