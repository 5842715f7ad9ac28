// SPDX-License-Identifier: MIT
#ifndef MAROVEX_HELD_VALUES_H
#define MAROVEX_HELD_VALUES_H

// Internal (not installed): what a particle holds for the variables its
// records do not store (IAEA: the record constants; EGS: z). A transform
// moves the particle after each read, so they are put back before the next.

#include "marovex/egsclass.h"
#include "phasespace/iaea_keywords.h"
#include "phasespace/record_format.h"

namespace marovex_pass {

struct held_values {
  float x, y, z, u, v, weight;
  explicit held_values(const phspparticle& p)
      : x(p.x), y(p.y), z(p.z), u(p.u), v(p.v), weight(p.weight) {}
  void restore(phspparticle& p) const {
    p.x = x, p.y = y, p.z = z, p.u = u, p.v = v, p.weight = weight;
  }
};

// The values as the source gives them, not as an earlier pass's transform
// left them in its particle: an IAEA source's from its header's record
// constants, an EGS source's z 0, as a particle starts; the values the
// records store are the particle's.
inline held_values source_held_values(const phspheader& h) {
  held_values held(*h.particle);
  if (h.phsp_type == egs_format_text) {
    held.z = 0;
    return held;
  }
  const marovex_format::iaea_layout l = marovex_format::iaea_layout_of(*h.particle);
  float* const values[] = {&held.x, &held.y, &held.z, &held.u, &held.v, &held.weight};
  const int at[] = {l.x_at, l.y_at, l.z_at, l.u_at, l.v_at, l.weight_at};
  const int constant_of[] = {0, 1, 2, 3, 4, 6};  // the header's order has w fifth
  for (int k = 0; k < 6; ++k) {
    if (at[k] >= 0) continue;
    *values[k] = marovex_keywords::unstored_value(h.record_constants[constant_of[k]], k == 5);
  }
  return held;
}

}  // namespace marovex_pass

#endif
