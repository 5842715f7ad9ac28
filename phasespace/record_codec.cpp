// SPDX-License-Identifier: MIT
#include "phasespace/record_codec.h"

#include <cstdio>
#include <iostream>

namespace marovex_format {

// Offsets are handed out by a running position that starts after the type byte and the energy.
// Storing all but z, with no extra floats and one extra long, puts x at 5, y at 9, u at 13, v at
// 17 and weight at 21; both extra blocks then start at 25 and the length is 29, while z_at stays
// -1.
iaea_layout make_iaea_layout(const bool stored[iaea_variables], int extra_floats, int extra_longs) {
  iaea_layout layout;
  // Returning the untouched layout leaves its length at 0, so words() is 0 too; callers can tell a
  // refused layout by that.
  if (extra_floats > max_extra_values || extra_longs > max_extra_values) return layout;
  int at = layout.energy_at + 4;
  // The order must match the iaea_variable enum, because k indexes both this table and `stored`,
  // and it also fixes the byte order within the record.
  int* offsets[iaea_variables] = {&layout.x_at, &layout.y_at, &layout.z_at,
                                  &layout.u_at, &layout.v_at, &layout.weight_at};
  for (int k = 0; k < iaea_variables; ++k) {
    if (!stored[k]) continue;
    *offsets[k] = at;
    at += 4;
  }
  layout.extra_floats = extra_floats > 0 ? extra_floats : 0;
  layout.extra_floats_at = at;
  at += 4 * layout.extra_floats;
  layout.extra_longs = extra_longs > 0 ? extra_longs : 0;
  layout.extra_longs_at = at;
  at += 4 * layout.extra_longs;
  layout.length = at;
  return layout;
}

iaea_layout iaea_layout_of(const phspparticle& p) {
  // Listed in iaea_variable order, since make_iaea_layout reads the flags by position.
  const bool stored[iaea_variables] = {p.x_stored == 1, p.y_stored == 1, p.z_stored == 1,
                                       p.u_stored == 1, p.v_stored == 1, p.weight_stored == 1};
  return make_iaea_layout(stored, p.extra_floats_stored, p.extra_longs_stored);
}

}  // namespace marovex_format

namespace marovex_codec {

using namespace marovex_format;
using namespace marovex_rules;
using marovex_io::load_f32;
using marovex_io::store_f32;

namespace {

// The %d takes an int, so the long long record number has to be cast before it is passed.
const char* const record_problem_message = "Phase space problem on record %d!\n";

// Swaps in place, so a second pass over the same words would undo the first; each block must go
// through here just once.
void swap_words(unsigned char* p, size_t words) {
  for (size_t i = 0; i < words; ++i, p += 4) {
    marovex_io::store_u32(p, marovex_io::load_u32_swapped(p));
  }
}

}  // namespace

void swap_egs_records(unsigned char* records, size_t count, size_t length) {
  // The whole block is one run of words, with no need to step by record: 10 records of 28 bytes
  // are 70 words.
  swap_words(records, count * length / 4);
}

void swap_iaea_records(unsigned char* records, size_t count, const iaea_layout& layout) {
  const size_t length = static_cast<size_t>(layout.length);
  // Each record needs its own start because the type byte breaks the 4-byte rhythm: with a length
  // of 29, the 7 words of record 1 begin at byte 30. A layout of length 0 has no words, so nothing
  // is touched.
  for (size_t i = 0; i < count; ++i) swap_words(records + i * length + 1, layout.words());
}

// `length` must point to a size_t, not an int, as the cast reads it as one without a check.
void swap_egs_block(unsigned char* records, size_t count, const void* length) {
  swap_egs_records(records, count, *static_cast<const size_t*>(length));
}

void swap_iaea_block(unsigned char* records, size_t count, const void* layout) {
  swap_iaea_records(records, count, *static_cast<const iaea_layout*>(layout));
}

void print_record(const phspparticle& p) {
  std::cout << "# " << p.record << " Q " << p.charge << " E " << p.energy << " x " << p.x << " y "
            << p.y << "\n\tu " << p.u << " v " << p.v << " w " << p.w << " W " << p.weight
            << " LATCH " << p.latch << " NPASS " << p.npass << "\n";
}

phsp_read_result decode_egs(phspparticle& p, const unsigned char* bytes, long long record_number,
                            bool show_first_records, bool show_problems) {
  egs_stored<1> s;
  load_egs(bytes, is_mode2_length(p.egs_record_length), s);
  p.record = record_number;
  p.energy = egs_energy<1>(s)[0];
  p.kinetic_energy = egs_kinetic<1>(s)[0];
  p.new_history = egs_new_history<1>(s)[0] != 0 ? 1 : 0;
  p.x = s.x[0];
  p.y = s.y[0];
  p.weight = egs_weight<1>(s)[0];
  p.zlast = s.zlast[0];
  // This test comes before the direction and LATCH steps, so a skipped record leaves w, charge and
  // npass untouched, though record, energy, position and weight are already overwritten.
  if (egs_readable<1>(s)[0] == 0) {
    // The message shows the record as read; what is derived keeps the last particle's.
    p.latch = s.word[0];
    p.u = s.u[0];
    p.v = s.v[0];
    if (show_problems) {
      p.phsp_integrity(static_cast<int>(p.record));
      printf(record_problem_message, static_cast<int>(p.record));
    }
    return phsp_read_skipped;
  }
  // The record holds no w; it is rebuilt from u, v and the backward flag, and u and v are read
  // back after the call along with it.
  floats<1> u = s.u, v = s.v, w;
  direction<1>(u, v, egs_backward<1>(s), w);
  p.u = u[0];
  p.v = v[0];
  p.w = w[0];
  egs_latch_fields<1> latch;
  egs_decode_latch<1>(s.word, latch);
  p.latch = latch.latch[0];
  p.charge = latch.charge[0];
  p.npass = latch.npass[0];
  // Runs last so that the lines show the decoded values; skipped records have returned before
  // this.
  if (show_first_records && p.record <= 5) print_record(p);
  return phsp_read_ok;
}

void decode_iaea(phspparticle& p, const unsigned char* bytes, const iaea_layout& layout) {
  // The signed cast matters: byte 0xFE must become -2, since the sign carries the direction of w.
  p.iaea_type = static_cast<signed char>(bytes[0]);
  p.charge = charge_of_type(p.iaea_type);
  const floats<1> stored_e = {load_f32(bytes + layout.energy_at)};
  p.energy = p.kinetic_energy = iaea_energy<1>(stored_e)[0];
  // Taken from the raw stored value, whose sign marks a new history, rather than from p.energy.
  p.new_history = iaea_new_history<1>(stored_e)[0] != 0 ? 1 : 0;
  auto stored_value = [bytes](int at, float& value) {
    if (at >= 0) value = load_f32(bytes + at);
  };
  // Starting from the particle's own u and v means a component the layout lacks still enters the
  // computation of w with its held value.
  float held_u = p.u, held_v = p.v;
  stored_value(layout.x_at, p.x);
  stored_value(layout.y_at, p.y);
  stored_value(layout.z_at, p.z);
  stored_value(layout.u_at, held_u);
  stored_value(layout.v_at, held_v);
  stored_value(layout.weight_at, p.weight);
  floats<1> u = {held_u}, v = {held_v}, w;
  // Resizing on each record keeps the list sizes equal to the layout's counts, which later index
  // checks rely on.
  p.extra_floats.resize(static_cast<size_t>(layout.extra_floats));
  for (int i = 0; i < layout.extra_floats; ++i) {
    p.extra_floats[i] = load_f32(bytes + layout.extra_floats_at + 4 * i);
  }
  p.extra_longs.resize(static_cast<size_t>(layout.extra_longs));
  for (int i = 0; i < layout.extra_longs; ++i) {
    p.extra_longs[i] = marovex_io::load_i32(bytes + layout.extra_longs_at + 4 * i);
  }
  // A LATCH word kept by the file stays in extra_longs; kind_and_latch and egs_values_of_iaea look
  // for it there.
  p.latch = 0;
  direction<1>(u, v, iaea_backward<1>(ints<1>{p.iaea_type}), w);
  p.u = u[0];
  p.v = v[0];
  p.w = w[0];
  p.npass = 0;
}

// The braces fill egs_values by position, so their order must follow that struct. zlast is always
// passed, but store_egs writes it only for a MODE2 length.
void encode_egs(const phspparticle& p, unsigned char* bytes) {
  store_egs(bytes,
            {stored_latch(p.latch, p.charge, p.npass), stored_energy(p.energy, p.new_history), p.x,
             p.y, p.u, p.v, stored_weight(p.weight, p.w), p.zlast},
            is_mode2_length(p.egs_record_length));
}

iaea_egs_extras egs_extras_of(const phspheader& h) {
  iaea_egs_extras extras;
  // The loop stops at the first match, so a repeated type is ignored: long types {1, 2, 2} give
  // latch 1. Without a match the index stays -1.
  for (size_t i = 0; i < h.extra_long_types.size() && extras.latch < 0; ++i) {
    if (h.extra_long_types[i] == iaea_extra_latch) extras.latch = static_cast<int>(i);
  }
  for (size_t i = 0; i < h.extra_float_types.size() && extras.zlast < 0; ++i) {
    if (h.extra_float_types[i] == iaea_extra_zlast) extras.zlast = static_cast<int>(i);
  }
  return extras;
}

bool egs_values_of_iaea(const phspparticle& p, const iaea_egs_extras& extras, egs_values& f) {
  // The index comes from the header but the list belongs to the particle, so it is checked against
  // the actual size before use.
  const bool has_latch = extras.latch >= 0 && extras.latch < static_cast<int>(p.extra_longs.size());
  const bool has_zlast =
      extras.zlast >= 0 && extras.zlast < static_cast<int>(p.extra_floats.size());
  const uint32_t latch = has_latch ? static_cast<uint32_t>(p.extra_longs[extras.latch]) : 0;
  // A null pointer, not a zero word, signals a missing LATCH: a stored 0 is kept as it is, while
  // null makes the charge bits come from the type.
  return egs_values_of_iaea(p.iaea_type, p.kinetic_energy, p.new_history, p.x, p.y, p.u, p.v, p.w,
                            p.weight, has_latch ? &latch : nullptr,
                            has_zlast ? p.extra_floats[extras.zlast] : 0.0f, f);
}

void kind_and_latch(const phspheader& h, const phspparticle& p, int& kind, uint32_t& latch) {
  if (h.phsp_type == egs_format_text) {
    // Charge 0 gives 1, a negative charge 2 and a positive one 3, so EGS particles never yield
    // kinds 4 or 5.
    kind = p.charge == 0 ? 1 : p.charge < 0 ? 2 : 3;
    latch = stored_latch(p.latch, p.charge, p.npass);
    return;
  }
  kind = p.iaea_type < 0 ? -p.iaea_type : p.iaea_type;
  const int at = egs_extras_of(h).latch;
  latch = at >= 0 && at < static_cast<int>(p.extra_longs.size())
              ? static_cast<uint32_t>(p.extra_longs[at])
              : 0u;
}

bool selection_takes(const phspheader& h, const selection_test& t, const phspparticle& p) {
  // An inactive selection takes every particle without working out its kind or searching the
  // header.
  if (!t.active) return true;
  int kind;
  uint32_t latch;
  kind_and_latch(h, p, kind, latch);
  return selected<1>(t, ints<1>{kind}, words<1>{latch}, floats<1>{p.x}, floats<1>{p.y})[0] != 0;
}

void encode_iaea(const phspparticle& p, unsigned char* bytes, const iaea_layout& layout) {
  // w itself is not stored, so its sign goes into the type: type 2 with w -0.3 is written as -2.
  // The sign bit is tested, so -0.0 counts as negative too.
  bytes[0] = static_cast<unsigned char>(stored_type(p.iaea_type, p.w));
  store_f32(bytes + layout.energy_at, stored_energy(p.energy, p.new_history));
  auto store_value = [bytes](int at, float value) {
    if (at >= 0) store_f32(bytes + at, value);
  };
  store_value(layout.x_at, p.x);
  store_value(layout.y_at, p.y);
  store_value(layout.z_at, p.z);
  store_value(layout.u_at, p.u);
  store_value(layout.v_at, p.v);
  store_value(layout.weight_at, p.weight);
  // Values the lists do not hold (a caller that set a count only) are written as 0.
  for (int i = 0; i < layout.extra_floats; ++i) {
    float value = i < static_cast<int>(p.extra_floats.size()) ? p.extra_floats[i] : 0.0f;
    store_f32(bytes + layout.extra_floats_at + 4 * i, value);
  }
  for (int i = 0; i < layout.extra_longs; ++i) {
    int32_t value = i < static_cast<int>(p.extra_longs.size()) ? p.extra_longs[i] : 0;
    marovex_io::store_i32(bytes + layout.extra_longs_at + 4 * i, value);
  }
}

}  // namespace marovex_codec
