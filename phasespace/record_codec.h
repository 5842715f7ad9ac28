// SPDX-License-Identifier: MIT
#ifndef MAROVEX_RECORD_CODEC_H
#define MAROVEX_RECORD_CODEC_H

// Internal (not installed): one record of either format to and from a
// particle, through the particle rules; and the byte order of whole blocks
// of records, which is brought to the machine's once, in place, before
// anything reads their values.

#include <cstddef>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "common/byteio.h"
#include "marovex/egsclass.h"
#include "phasespace/particle_rules.h"
#include "phasespace/record_format.h"

namespace marovex_codec {

using marovex_format::iaea_layout;

// Reverses the bytes of every 4-byte value of `count` records: EGS records
// are 4-byte values throughout; IAEA records follow their type byte with them.
void swap_egs_records(unsigned char* records, size_t count, size_t length);
void swap_iaea_records(unsigned char* records, size_t count, const iaea_layout& layout);
// The two as a block reader's transform: `context` is the record length
// (a size_t) or the layout.
void swap_egs_block(unsigned char* records, size_t count, const void* length);
void swap_iaea_block(unsigned char* records, size_t count, const void* layout);

// The four 4-byte values from byte `at` of four consecutive records of
// `length` bytes, transposed into lanes: out[i] holds value i of each
// record; and lanes stored back so.
inline void load_four(const unsigned char* records, size_t length, int at,
                      marovex_lanes::floats<4> out[4]) {
#if defined(__SSE2__)
  __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(records + at));
  __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(records + length + at));
  __m128 c = _mm_loadu_ps(reinterpret_cast<const float*>(records + 2 * length + at));
  __m128 d = _mm_loadu_ps(reinterpret_cast<const float*>(records + 3 * length + at));
  _MM_TRANSPOSE4_PS(a, b, c, d);
  out[0] = (marovex_lanes::floats<4>)a;
  out[1] = (marovex_lanes::floats<4>)b;
  out[2] = (marovex_lanes::floats<4>)c;
  out[3] = (marovex_lanes::floats<4>)d;
#else
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) out[i][k] = marovex_io::load_f32(records + k * length + at + 4 * i);
  }
#endif
}
inline void store_four(unsigned char* records, size_t length, int at,
                       const marovex_lanes::floats<4> values[4]) {
#if defined(__SSE2__)
  __m128 a = (__m128)values[0], b = (__m128)values[1], c = (__m128)values[2];
  __m128 d = (__m128)values[3];
  _MM_TRANSPOSE4_PS(a, b, c, d);
  _mm_storeu_ps(reinterpret_cast<float*>(records + at), a);
  _mm_storeu_ps(reinterpret_cast<float*>(records + length + at), b);
  _mm_storeu_ps(reinterpret_cast<float*>(records + 2 * length + at), c);
  _mm_storeu_ps(reinterpret_cast<float*>(records + 3 * length + at), d);
#else
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k)
      marovex_io::store_f32(records + k * length + at + 4 * i, values[i][k]);
  }
#endif
}

// The stored values of one EGS record in the machine's order (ZLAST 0 for
// a mode-0 record).
inline void load_egs(const unsigned char* bytes, bool mode2, marovex_rules::egs_stored<1>& s) {
  using namespace marovex_format;
  using marovex_io::load_f32;
  s.word[0] = marovex_io::load_u32(bytes + egs_latch_at);
  s.energy[0] = load_f32(bytes + egs_energy_at);
  s.x[0] = load_f32(bytes + egs_x_at);
  s.y[0] = load_f32(bytes + egs_y_at);
  s.u[0] = load_f32(bytes + egs_u_at);
  s.v[0] = load_f32(bytes + egs_v_at);
  s.weight[0] = load_f32(bytes + egs_weight_at);
  s.zlast[0] = mode2 ? load_f32(bytes + egs_zlast_at) : 0.0f;
}

// Decodes EGS record `record_number` (machine order) into every member of
// the particle a read sets, printing what the reader prints (the debug lines
// of records 1 to 5 unless told not to, the message of a value that is not
// a number unless told not to). Returns
// phsp_read_ok, or phsp_read_skipped for a record that is not a particle.
phsp_read_result decode_egs(phspparticle& p, const unsigned char* bytes, long long record_number,
                            bool show_first_records = true, bool show_problems = true);

// Decodes an IAEA record (machine order); values the layout does not store
// keep what the particle held.
void decode_iaea(phspparticle& p, const unsigned char* bytes, const iaea_layout& layout);

// The values of an EGS record as stored: the LATCH word with its charge and
// NPASS bits, E signed for a new history.
struct egs_values {
  uint32_t word;
  float energy, x, y, u, v, weight, zlast;
};
inline void store_egs(unsigned char* bytes, const egs_values& f, bool mode2) {
  using namespace marovex_format;
  using marovex_io::store_f32;
  marovex_io::store_u32(bytes + egs_latch_at, f.word);
  store_f32(bytes + egs_energy_at, f.energy);
  store_f32(bytes + egs_x_at, f.x);
  store_f32(bytes + egs_y_at, f.y);
  store_f32(bytes + egs_u_at, f.u);
  store_f32(bytes + egs_v_at, f.v);
  store_f32(bytes + egs_weight_at, f.weight);
  if (mode2) store_f32(bytes + egs_zlast_at, f.zlast);
}

// The values of an IAEA record as stored: the type code with w's sign, E
// signed for a new history, the six variables (those the layout does not
// store are not written), then the extra floats and longs the layout counts.
struct iaea_stored {
  signed char type;
  float energy, x, y, z, u, v, weight;
  const float* extra_floats;
  const int32_t* extra_longs;
};
inline void store_iaea(unsigned char* bytes, const iaea_stored& f, const iaea_layout& layout) {
  using marovex_io::store_f32;
  bytes[0] = static_cast<unsigned char>(f.type);
  store_f32(bytes + layout.energy_at, f.energy);
  if (layout.x_at >= 0) store_f32(bytes + layout.x_at, f.x);
  if (layout.y_at >= 0) store_f32(bytes + layout.y_at, f.y);
  if (layout.z_at >= 0) store_f32(bytes + layout.z_at, f.z);
  if (layout.u_at >= 0) store_f32(bytes + layout.u_at, f.u);
  if (layout.v_at >= 0) store_f32(bytes + layout.v_at, f.v);
  if (layout.weight_at >= 0) store_f32(bytes + layout.weight_at, f.weight);
  for (int i = 0; i < layout.extra_floats; ++i)
    store_f32(bytes + layout.extra_floats_at + 4 * i, f.extra_floats[i]);
  for (int i = 0; i < layout.extra_longs; ++i)
    marovex_io::store_i32(bytes + layout.extra_longs_at + 4 * i, f.extra_longs[i]);
}

// The particle as a record of its EGS length (28, or 32 for MODE2) or of
// the IAEA layout, in the machine's order.
void encode_egs(const phspparticle& p, unsigned char* bytes);
void encode_iaea(const phspparticle& p, unsigned char* bytes, const iaea_layout& layout);

// The stored LATCH word of a particle (its charge and NPASS bits set from
// `charge` and `npass`), and the stored E (negative for a new history).
inline uint32_t stored_latch(uint32_t latch, float charge, int npass) {
  using namespace marovex_format;
  uint32_t word = latch;
  if (charge == -1) {
    word |= latch_electron;
  } else if (charge == 0) {
    word &= ~latch_charge_bits;
  } else {
    word = (word & ~latch_electron) | latch_positron;
  }
  return npass != 0 ? word | latch_multiple_crossing : word & ~latch_multiple_crossing;
}
inline float stored_energy(float energy, int new_history) {
  return new_history != 0 ? -std::fabs(energy) : energy;
}
// The stored WT: |weight| with the sign of w.
inline float stored_weight(float weight, float w) { return std::copysign(weight, w); }
// The stored IAEA type code: the kind with the sign of w.
inline signed char stored_type(signed char type, float w) {
  const int kind = type < 0 ? -static_cast<int>(type) : type;
  return static_cast<signed char>(std::signbit(w) ? -kind : kind);
}

// Where an IAEA file keeps the EGS values of its particles, if it does:
// the index of its extra long of type 2 (the LATCH word) and of its extra
// float of type 3 (ZLAST), or -1.
struct iaea_egs_extras {
  int latch = -1;
  int zlast = -1;
};
iaea_egs_extras egs_extras_of(const phspheader& h);

// The EGS record of an IAEA particle of type code `type`: E the total
// energy (kinetic + the rest energy for an electron or positron), negative
// for a new history; WT the weight with w's sign; the LATCH word as the file
// kept it, else the charge bits of the type; ZLAST as given. False for a
// particle EGS cannot carry (a neutron, a proton, any other code).
inline bool egs_values_of_iaea(int type, float kinetic, int new_history, float x, float y, float u,
                               float v, float w, float weight, const uint32_t* latch, float zlast,
                               egs_values& f) {
  using namespace marovex_format;
  const int kind = type < 0 ? -type : type;
  if (kind < 1 || kind > 3) return false;
  const uint32_t charge_bits[] = {0, 0, latch_electron, latch_positron};
  f.word = latch != nullptr ? *latch : charge_bits[kind];
  f.energy = stored_energy(kind == 1 ? kinetic : kinetic + electron_rest_energy, new_history);
  f.x = x;
  f.y = y;
  f.u = u;
  f.v = v;
  f.weight = stored_weight(weight, w);
  f.zlast = zlast;
  return true;
}

// The same for the particle just read from an IAEA file.
bool egs_values_of_iaea(const phspparticle& p, const iaea_egs_extras& extras, egs_values& f);

// The type (1 to 5) and LATCH word a selection tests, of the particle just
// read from `h`: EGS by its charge and its stored word; IAEA by its type
// code and its extra long of type 2 (0 without one).
void kind_and_latch(const phspheader& h, const phspparticle& p, int& kind, uint32_t& latch);

// Whether the selection takes the particle just read from `h`.
bool selection_takes(const phspheader& h, const marovex_rules::selection_test& t,
                     const phspparticle& p);

// Prints the two debug lines of an early record.
void print_record(const phspparticle& p);

}  // namespace marovex_codec

#endif
