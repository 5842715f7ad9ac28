#ifndef MAROVEX_RECORD_LAYOUT_H
#define MAROVEX_RECORD_LAYOUT_H

// Internal (not installed): what the pass and the reader both know of a
// record: the EGS fields and LATCH bits and how they are stored, the charge
// of an IAEA type code, and w from u and v.

#include <cmath>
#include <cstdint>

#include "common/byteio.h"

namespace marovex_layout {

// LATCH bits of the EGS record.
const uint32_t latch_multiple_crossing = 1u << 31;
const uint32_t latch_electron = 1u << 30;
const uint32_t latch_positron = 1u << 29;

// The EGS record: offsets of its seven fields.
enum egs_record_offset {
  egs_latch_at = 0,
  egs_energy_at = 4,
  egs_x_at = 8,
  egs_y_at = 12,
  egs_u_at = 16,
  egs_v_at = 20,
  egs_weight_at = 24,
  egs_zlast_at = 28  // MODE2 only
};

// The IAEA record: the type byte, then the energy, then the stored values
// (x first, where it is stored).
const int iaea_energy_at = 1;
const int iaea_x_at = 5;

// The charge of an IAEA particle type (its sign marks a history); neutrons
// and protons have no charge here and keep the one held before. A table
// rather than a switch: the pass calls this for every record, whose types
// come in no order a branch predictor could follow.
constexpr float charge_of_kind[4] = {0.0f, 0.0f, -1.0f, 1.0f};  // photon 1, electron 2, positron 3
inline float charge_of_type(signed char type, float held) {
  const unsigned kind = static_cast<unsigned>(type < 0 ? -static_cast<int>(type) : type);
  return kind - 1u < 3u ? charge_of_kind[kind & 3u] : held;
}

// w from u and v; a direction longer than 1 is normalised (w 0).
inline void direction_w(float& u, float& v, float& w) {
  float s = u * u + v * v;
  if (s <= 1.0f) {
    w = std::sqrt(1.0f - s);
    return;
  }
  float root = std::sqrt(s);
  u /= root;
  v /= root;
  w = 0.0f;
}

// An EGS record's values as stored: the LATCH word with the charge and NPASS
// bits, the energy signed for a new history.
struct egs_fields {
  uint32_t word;
  float energy, x, y, u, v, weight, zlast;
};

inline uint32_t stored_latch(uint32_t latch, float charge, int npass) {
  uint32_t word = latch;
  if (charge == -1) {
    word |= latch_electron;
  } else if (charge == 0) {
    word &= ~(latch_electron | latch_positron);
  } else {
    word &= ~latch_electron;
    word |= latch_positron;
  }
  if (npass != 0) {
    word |= latch_multiple_crossing;
  } else {
    word &= ~latch_multiple_crossing;
  }
  return word;
}

inline float energy_as_stored(float energy, int new_history) {
  return new_history != 0 ? -std::fabs(energy) : energy;
}

__attribute__((always_inline)) inline void store_egs(unsigned char* bytes, const egs_fields& f,
                                                     bool mode2) {
  marovex_io::store_u32(bytes + egs_latch_at, f.word);
  marovex_io::store_f32(bytes + egs_energy_at, f.energy);
  marovex_io::store_f32(bytes + egs_x_at, f.x);
  marovex_io::store_f32(bytes + egs_y_at, f.y);
  marovex_io::store_f32(bytes + egs_u_at, f.u);
  marovex_io::store_f32(bytes + egs_v_at, f.v);
  marovex_io::store_f32(bytes + egs_weight_at, f.weight);
  if (mode2) marovex_io::store_f32(bytes + egs_zlast_at, f.zlast);
}

}  // namespace marovex_layout

#endif
