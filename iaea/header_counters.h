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

// The counters of a header held apart from it (its texts are large), so that
// a block of records is counted in values the compiler keeps beside the
// code rather than in the header, which every store of a record's bytes
// may overwrite as far as it knows.
struct record_counters {
  float min_x, max_x, min_y, max_y, min_z, max_z;
  int64_t particles;
  int64_t count[iaea_type_count];
  float sum_energy[iaea_type_count], sum_weight[iaea_type_count];
  float max_energy[iaea_type_count], min_energy[iaea_type_count];
  float max_weight[iaea_type_count], min_weight[iaea_type_count];
};

// The count of each type index (0 photons .. 4 protons).
inline int64_t& type_count(iaea_header_type& h, int j) {
  int64_t* const counts[iaea_type_count] = {&h.photons, &h.electrons, &h.positrons, &h.neutrons,
                                            &h.protons};
  return *counts[j];
}
inline int64_t& type_count(record_counters& c, int j) { return c.count[j]; }

// Copies the counters between a header and the values held apart, `to` from `from`.
template <class To, class From>
inline void copy_counters(To& to, From& from) {
  to.min_x = from.min_x, to.max_x = from.max_x, to.min_y = from.min_y, to.max_y = from.max_y;
  to.min_z = from.min_z, to.max_z = from.max_z;
  to.particles = from.particles;
  for (int j = 0; j < iaea_type_count; ++j) {
    type_count(to, j) = type_count(from, j);
    to.sum_energy[j] = from.sum_energy[j], to.sum_weight[j] = from.sum_weight[j];
    to.max_energy[j] = from.max_energy[j], to.min_energy[j] = from.min_energy[j];
    to.max_weight[j] = from.max_weight[j], to.min_weight[j] = from.min_weight[j];
  }
}

inline void widen(float& highest, float& lowest, float value) {
  if (value > highest) highest = value;
  if (value < lowest) lowest = value;
}

// A record of type code `particle` (1 to 5 counted by type; any other only
// in the total and the ranges), energy ±|E|, weight and position, added to
// a header's counters or to counters held apart.
template <class Counters>
inline void count_record(Counters& h, int particle, float energy, float weight, float x, float y,
                         float z) {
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
