// SPDX-License-Identifier: MIT
#ifndef MAROVEX_PARTICLE_RULES_H
#define MAROVEX_PARTICLE_RULES_H

// Internal (not installed): the rules that turn the stored values of a
// record into a particle, and that turn a particle into a score on the grid,
// each written once over lanes (lanes.h) and used by the record-at-a-time
// reader, the general step of a pass and the group kernels alike.

#include <climits>
#include <cmath>

#include "phasespace/lanes.h"
#include "phasespace/record_format.h"

namespace marovex_rules {

using namespace marovex_lanes;

// w from u and v: sqrt(1 - u^2 - v^2) where u^2 + v^2 <= 1; otherwise (a
// longer direction, or one that is not a number) u and v are divided by the
// length and w is 0. Where `backward` is set, w is negative (its sign bit is
// set also when it is 0, so that the writers keep the direction).
template <int L>
MAROVEX_LANES_INLINE void direction(floats<L>& u, floats<L>& v, const ints<L>& backward,
                                    floats<L>& w) {
  const floats<L> s = u * u + v * v;
  const ints<L> unit = s <= 1.0f;
  floats<L> rest = 1.0f - s, root;
  square_root<L>(unit ? rest : s, root);
  w = float_of<L>(bits_of<L>(unit ? root : all<L>(0.0f)) | ((words<L>)backward & 0x80000000u));
  u = unit ? u : u / root;
  v = unit ? v : v / root;
}

// The kinetic energy of a particle whose total energy `energy` holds the
// rest energy where `charged` is set; never below 0.
template <int L>
MAROVEX_LANES_INLINE floats<L> kinetic(const floats<L>& energy, const ints<L>& charged) {
  const floats<L> less_rest = energy - electron_rest_energy;
  return charged ? (less_rest > 0.0f ? less_rest : all<L>(0.0f)) : energy;
}

// The stored values of an EGS record, the LATCH word as its bits.
template <int L>
struct egs_stored {
  words<L> word;
  floats<L> energy, x, y, u, v, weight, zlast;
};

// A record whose position, direction, weight or energy is not a number is
// not a particle: the pass reports it and skips it.
template <int L>
MAROVEX_LANES_INLINE ints<L> egs_readable(const egs_stored<L>& s) {
  return (is_nan<L>(s.x) | is_nan<L>(s.y) | is_nan<L>(s.u) | is_nan<L>(s.v) | is_nan<L>(s.weight) |
          is_nan<L>(s.energy)) == 0;
}

// The magnitude of the stored E; its sign marks the first particle of a history.
template <int L>
MAROVEX_LANES_INLINE floats<L> egs_energy(const egs_stored<L>& s) {
  return magnitude<L>(s.energy);
}
template <int L>
MAROVEX_LANES_INLINE ints<L> egs_new_history(const egs_stored<L>& s) {
  return sign_set<L>(s.energy);
}

// Photons carry neither charge bit.
template <int L>
MAROVEX_LANES_INLINE ints<L> egs_photon(const egs_stored<L>& s) {
  return (ints<L>)(s.word & marovex_format::latch_charge_bits) == 0;
}

// |WT| is the weight; the sign of WT is the sign of w.
template <int L>
MAROVEX_LANES_INLINE floats<L> egs_weight(const egs_stored<L>& s) {
  return magnitude<L>(s.weight);
}
template <int L>
MAROVEX_LANES_INLINE ints<L> egs_backward(const egs_stored<L>& s) {
  return sign_set<L>(s.weight);
}

// The kinetic energy: the stored magnitude less the rest energy for an
// electron or positron.
template <int L>
MAROVEX_LANES_INLINE floats<L> egs_kinetic(const egs_stored<L>& s) {
  return kinetic<L>(egs_energy<L>(s), ~egs_photon<L>(s));
}

// IAEA: the magnitude of E is the kinetic energy, its sign marks the first
// particle of a new history; the type code's sign is w's.
template <int L>
MAROVEX_LANES_INLINE floats<L> iaea_energy(const floats<L>& stored) {
  return magnitude<L>(stored);
}
template <int L>
MAROVEX_LANES_INLINE ints<L> iaea_new_history(const floats<L>& stored) {
  return sign_set<L>(stored);
}
template <int L>
MAROVEX_LANES_INLINE ints<L> iaea_backward(const ints<L>& type) {
  return type < 0;
}

// The LATCH word decoded: bit 31 is NPASS; bit 30 gives charge -1, else bit
// 29 charge +1 (left set when bit 30 is set too); the bits that gave the
// charge and NPASS are taken out of what remains.
template <int L>
struct egs_latch_fields {
  words<L> latch;
  floats<L> charge;
  ints<L> npass;
};
template <int L>
MAROVEX_LANES_INLINE void egs_decode_latch(const words<L>& word, egs_latch_fields<L>& out) {
  using namespace marovex_format;
  const ints<L> electron = (ints<L>)(word & latch_electron) != 0;
  const ints<L> positron = ~electron & ((ints<L>)(word & latch_positron) != 0);
  out.npass = ((ints<L>)(word & latch_multiple_crossing) != 0) & 1;
  out.charge = electron ? all<L>(-1.0f) : positron ? all<L>(1.0f) : all<L>(0.0f);
  const words<L> taken = latch_multiple_crossing | ((words<L>)electron & latch_electron) |
                         ((words<L>)positron & latch_positron);
  out.latch = word & ~taken;
}

// The charge of the particle an IAEA type code names (its sign marks w's
// direction): photon 1 and neutron 4 0, electron 2 -1, positron 3 and
// proton 5 +1; a code that names no particle 0. Each record's own, so that
// no record's charge depends on the record before it.
template <int L>
MAROVEX_LANES_INLINE floats<L> charge_of_type(const ints<L>& type) {
  const ints<L> kind = type < 0 ? -type : type;
  const auto positive = (kind == 3) | (kind == 5);
  return kind == 2 ? all<L>(-1.0f) : (positive ? all<L>(1.0f) : all<L>(0.0f));
}
inline float charge_of_type(int type) { return charge_of_type<1>(ints<1>{type})[0]; }

// A transform as the lanes take it: cos and sin in single precision.
struct frame_move {
  bool active = false, reflect_x = false, reflect_y = false, rotates = false;
  float cos_a = 1, sin_a = 0, dx = 0, dy = 0, dz = 0;
};
inline frame_move frame_move_of(const phsp_transform& t) {
  frame_move m;
  m.active = !t.is_identity();
  m.reflect_x = t.reflect_x;
  m.reflect_y = t.reflect_y;
  m.rotates = t.rotate_degrees != 0;
  const double radians = t.rotate_degrees * 3.14159265358979323846 / 180.0;
  m.cos_a = static_cast<float>(std::cos(radians));
  m.sin_a = static_cast<float>(std::sin(radians));
  m.dx = t.dx, m.dy = t.dy, m.dz = t.dz;
  return m;
}

// Moves positions and directions into the transform's frame: reflections,
// then the rotation about z, then the translation (z by the caller, where
// the particle has one).
template <int L>
MAROVEX_LANES_INLINE void move_positions(const frame_move& m, floats<L>& x, floats<L>& y) {
  if (m.reflect_x) x = -x;
  if (m.reflect_y) y = -y;
  if (m.rotates) {
    const floats<L> rx = x * m.cos_a - y * m.sin_a;
    y = x * m.sin_a + y * m.cos_a;
    x = rx;
  }
  if (m.dx != 0) x = x + m.dx;  // adding 0 would turn -0 into +0
  if (m.dy != 0) y = y + m.dy;
}
template <int L>
MAROVEX_LANES_INLINE void move_directions(const frame_move& m, floats<L>& u, floats<L>& v) {
  if (m.reflect_x) u = -u;
  if (m.reflect_y) v = -v;
  if (m.rotates) {
    const floats<L> ru = u * m.cos_a - v * m.sin_a;
    v = u * m.sin_a + v * m.cos_a;
    u = ru;
  }
}
inline void move_particle(const frame_move& m, phspparticle& p) {
  floats<1> x = {p.x}, y = {p.y}, u = {p.u}, v = {p.v};
  move_positions<1>(m, x, y);
  move_directions<1>(m, u, v);
  p.x = x[0], p.y = y[0], p.u = u[0], p.v = v[0];
  if (m.dz != 0) p.z = p.z + m.dz;
}

// A selection as the lanes take it.
struct selection_test {
  bool active = false;
  unsigned types = 0;
  int latch_mode = 0;
  uint32_t latch_bits = 0;
  bool radius = false, region = false;
  float rmin2 = 0, rmax2 = 0, xmin = 0, xmax = 0, ymin = 0, ymax = 0;
};
inline selection_test selection_test_of(const particle_selection& s) {
  selection_test t;
  t.active = !s.takes_all();
  t.types = s.types;
  t.latch_mode = s.latch_mode;
  t.latch_bits = s.latch_bits;
  t.radius = s.radius_window;
  t.rmin2 = s.rmin * s.rmin, t.rmax2 = s.rmax * s.rmax;
  t.region = s.region;
  t.xmin = s.region_xmin, t.xmax = s.region_xmax, t.ymin = s.region_ymin, t.ymax = s.region_ymax;
  return t;
}

// Which particles of type `kind` (1 to 5; EGS: of the charge), LATCH word
// `latch` and position x, y the selection takes.
template <int L>
MAROVEX_LANES_INLINE ints<L> selected(const selection_test& t, const ints<L>& kind,
                                      const words<L>& latch, const floats<L>& x,
                                      const floats<L>& y) {
  ints<L> take = all_ints<L>(-1);
  if (t.types != 0) {
    const ints<L> known = (kind >= 1) & (kind <= 5);
    const ints<L> bit = (ints<L>)((words<L>{} + t.types) >> (words<L>)(known ? kind : 0)) & 1;
    take &= known & (bit != 0);
  }
  const words<L> bits = latch & t.latch_bits;
  if (t.latch_mode == particle_selection::latch_any) take &= (ints<L>)bits != 0;
  if (t.latch_mode == particle_selection::latch_all) take &= (ints<L>)(bits == t.latch_bits);
  if (t.latch_mode == particle_selection::latch_none) take &= (ints<L>)bits == 0;
  if (t.radius) {
    const floats<L> r2 = x * x + y * y;
    take &= (r2 >= t.rmin2) & (r2 <= t.rmax2);
  }
  if (t.region) take &= (x >= t.xmin) & (x <= t.xmax) & (y >= t.ymin) & (y <= t.ymax);
  return take;
}

// The type of an EGS particle: 1 photon, 2 electron, 3 positron.
template <int L>
MAROVEX_LANES_INLINE ints<L> egs_kind(const egs_stored<L>& s) {
  const ints<L> electron = (ints<L>)(s.word & marovex_format::latch_electron) != 0;
  const ints<L> positron = (ints<L>)(s.word & marovex_format::latch_positron) != 0;
  return electron ? all_ints<L>(2) : positron ? all_ints<L>(3) : all_ints<L>(1);
}

// What a pass scores a particle with, held in every lane.
template <int L>
struct pass_cuts {
  floats<L> wmin, wmax, emin, emax;
  floats<L> xmin, ymin, dx, dy, ny;
  ints<L> rows, columns;
};
template <int L>
MAROVEX_LANES_INLINE void broadcast_cuts(const phspheader& h, int rows, int columns,
                                         pass_cuts<L>& c) {
  c = {all<L>(h.wmin), all<L>(h.wmax),    all<L>(h.emin),      all<L>(h.emax),
       all<L>(h.xmin), all<L>(h.ymin),    all<L>(h.dx),        all<L>(h.dy),
       all<L>(h.ny),   all_ints<L>(rows), all_ints<L>(columns)};
}

// Closed windows: low <= value <= high (a not-a-number anywhere is outside).
template <int L>
MAROVEX_LANES_INLINE ints<L> inside(const floats<L>& value, const floats<L>& low,
                                    const floats<L>& high) {
  return (value >= low) & (value <= high);
}
template <int L>
MAROVEX_LANES_INLINE floats<L> in_window(const floats<L>& value, const floats<L>& low,
                                         const floats<L>& high) {
  return inside<L>(value, low, high) ? all<L>(1.0f) : all<L>(0.0f);
}

// The weight and energy windows of a pass, and the score they give in plot
// mode 0 to 3 (number, weighted number, energy, weighted energy): 0 outside
// a window. Mode 1's product is exact in single precision, as in the double
// precision it is specified in, for it multiplies by 0 or 1.
template <int L>
struct windows {
  ints<L> weight, energy;
};
template <int L>
MAROVEX_LANES_INLINE void window_masks(const floats<L>& weight, const floats<L>& energy,
                                       const pass_cuts<L>& c, windows<L>& in) {
  in.weight = inside<L>(weight, c.wmin, c.wmax);
  in.energy = inside<L>(energy, c.emin, c.emax);
}
template <int L>
MAROVEX_LANES_INLINE floats<L> mode_score(int plot_mode, const floats<L>& weight,
                                          const floats<L>& energy, const windows<L>& in) {
  const floats<L> both = (in.weight & in.energy) ? all<L>(1.0f) : all<L>(0.0f);
  switch (plot_mode) {
    case 0:
      return both;
    case 1:
      return weight * both;
    case 2:
      return energy * both;
    default:
      return energy * weight * both;
  }
}
template <int L>
MAROVEX_LANES_INLINE floats<L> mode_score(int plot_mode, const floats<L>& weight,
                                          const floats<L>& energy, const pass_cuts<L>& c) {
  windows<L> in;
  window_masks<L>(weight, energy, c, in);
  return mode_score<L>(plot_mode, weight, energy, in);
}

// A score accepts its particle unless it is 0 or not a number.
template <int L>
MAROVEX_LANES_INLINE ints<L> accepts(const floats<L>& score) {
  return (score != 0.0f) & (score == score);
}

// The cell of a position: rows count down from ymax, columns up from xmin,
// each index floored from single-precision quotients (truncation is the
// floor for the non-negative values kept). `inside` marks positions on the
// grid; elsewhere row and column are 0.
template <int L>
struct grid_cell {
  ints<L> row, column, inside;
};
template <int L>
MAROVEX_LANES_INLINE void cell_of(const floats<L>& x, const floats<L>& y, const pass_cuts<L>& c,
                                  grid_cell<L>& cell) {
  const floats<L> row = c.ny - (y - c.ymin) / c.dy;
  const floats<L> column = (x - c.xmin) / c.dx;
  const float int_limit = static_cast<float>(INT_MAX);
  const ints<L> castable =
      (row >= 0.0f) & (row < int_limit) & (column >= 0.0f) & (column < int_limit);
  cell.row = truncated<L>(castable ? row : all<L>(0.0f));
  cell.column = truncated<L>(castable ? column : all<L>(0.0f));
  cell.inside = castable & (cell.row < c.rows) & (cell.column < c.columns);
}

}  // namespace marovex_rules

#endif
