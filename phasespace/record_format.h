// SPDX-License-Identifier: MIT
#ifndef MAROVEX_RECORD_FORMAT_H
#define MAROVEX_RECORD_FORMAT_H

// Internal (not installed): where every value lies in the records and header
// records of both formats. The readers, the writers, the group kernels and
// the tests' descriptions of the formats all take their offsets from here.

#include <cstdint>

#include "marovex/egsclass.h"

namespace marovex_format {

// LATCH bits of the EGS record.
constexpr uint32_t latch_multiple_crossing = 1u << 31;
constexpr uint32_t latch_electron = 1u << 30;
constexpr uint32_t latch_positron = 1u << 29;
constexpr uint32_t latch_charge_bits = latch_electron | latch_positron;

// The EGS particle record: offsets of its fields (ZLAST in MODE2 only).
enum egs_record_offset {
  egs_latch_at = 0,
  egs_energy_at = 4,
  egs_x_at = 8,
  egs_y_at = 12,
  egs_u_at = 16,
  egs_v_at = 20,
  egs_weight_at = 24,
  egs_zlast_at = 28
};

// The EGS header record: the mode text, then two counts and three floats.
constexpr char egs_mode0_text[] = "MODE0";
constexpr char egs_mode2_text[] = "MODE2";
constexpr int egs_mode_text_length = 5;
enum egs_header_offset {
  egs_mode_digit_at = 4,
  egs_total_at = 5,
  egs_photons_at = 9,
  egs_max_energy_at = 13,
  egs_min_energy_at = 17,
  egs_incident_at = 21,
  egs_header_values_end = 25
};

inline bool is_mode2_length(int record_length) { return record_length == egs_mode2_record_bytes; }

// Where the values of an IAEA record lie, computed once from which values
// the records store: the type byte, the energy, each stored value of x, y,
// z, u, v and weight in that order (w is never stored), then the extra
// floats and the extra longs, four bytes each. An offset of -1 marks a value
// not stored.
struct iaea_layout {
  int length = 0;  // bytes of a record; 0 when the extra counts are out of range
  int energy_at = 1;
  int x_at = -1, y_at = -1, z_at = -1, u_at = -1, v_at = -1, weight_at = -1;
  int extra_floats_at = 0, extra_floats = 0;
  int extra_longs_at = 0, extra_longs = 0;
  // The 4-byte values of a record (all but the type byte), from byte 1 on.
  int words() const { return length > 0 ? (length - 1) / 4 : 0; }
};

// The types of the extra values of IAEA records (RECORD_CONTENTS gives one
// line per extra float and per extra long).
enum iaea_extra_float_type {
  iaea_extra_generic = 0,
  iaea_extra_xlast = 1,
  iaea_extra_ylast = 2,
  iaea_extra_zlast = 3
};
enum iaea_extra_long_type { iaea_extra_history_number = 1, iaea_extra_latch = 2 };

// The IAEA variables that may be stored, in record order.
enum iaea_variable { iaea_x, iaea_y, iaea_z, iaea_u, iaea_v, iaea_weight, iaea_variables };

// The layout of records that store the variables marked in `stored` and
// carry the extra counts given (negative counts are none; more than
// max_extra_values of either gives a layout of length 0).
iaea_layout make_iaea_layout(const bool stored[iaea_variables], int extra_floats, int extra_longs);

// The layout a particle's record-contents members describe: a value is
// stored when its flag is exactly 1 (a 2 counts as absent).
iaea_layout iaea_layout_of(const phspparticle& p);

// The largest IAEA record a particle may describe.
constexpr int max_iaea_record_bytes = 1 + 4 * (1 + iaea_variables + 2 * max_extra_values);

}  // namespace marovex_format

#endif
