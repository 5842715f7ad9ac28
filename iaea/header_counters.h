// SPDX-License-Identifier: MIT
#ifndef MAROVEX_HEADER_COUNTERS_H
#define MAROVEX_HEADER_COUNTERS_H

// Internal (not installed): what one record adds to the counters of an IAEA
// header, inline, so that a writer that encodes its records in blocks adds
// them in record order with the same single-precision steps as
// iaea_header_type::update_counters, which calls it.

#include <cmath>
#include <cstdint>

#include "marovex/iaeaHeader.h"

namespace marovex_iaea_counters {

// The count of each type index (0 photons .. 4 protons).
inline int64_t& type_count(iaea_header_type& h, int j) {
  int64_t* const counts[iaea_type_count] = {&h.photons, &h.electrons, &h.positrons, &h.neutrons,
                                            &h.protons};
  return *counts[j];
}

inline void widen(float& highest, float& lowest, float value) {
  if (value > highest) highest = value;
  if (value < lowest) lowest = value;
}

// A record of type code `particle` (1 to 5 counted by type; any other only
// in the total and the ranges), energy ±|E|, weight and position.
inline void count_record(iaea_header_type& h, int particle, float energy, float weight, float x,
                         float y, float z) {
  widen(h.max_x, h.min_x, x);
  widen(h.max_y, h.min_y, y);
  widen(h.max_z, h.min_z, z);
  ++h.particles;
  if (particle < 1 || particle > iaea_type_count) return;
  const int j = particle - 1;
  const float magnitude = std::fabs(energy);
  ++type_count(h, j);
  h.sum_weight[j] += weight;
  h.sum_energy[j] =
      static_cast<float>(static_cast<double>(h.sum_energy[j]) +
                         static_cast<double>(weight) * static_cast<double>(magnitude));
  if (weight > h.max_weight[j]) h.max_weight[j] = weight;
  if (weight < h.min_weight[j]) h.min_weight[j] = weight;
  if (magnitude > h.max_energy[j]) h.max_energy[j] = magnitude;
  if (magnitude < h.min_energy[j]) h.min_energy[j] = magnitude;
}

}  // namespace marovex_iaea_counters

#endif
