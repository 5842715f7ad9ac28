// SPDX-License-Identifier: MIT
#include "marovex/iaeaRecord.h"

#include <cmath>
#include <cstdlib>

#include "common/byteio.h"
#include "iaea/record_variables.h"

namespace {

constexpr size_t value_size = 4;
// Energy, six optional variables and the extra floats.
constexpr int most_floats = 1 + 6 + iaea_max_extra;

// The slot and byte arrays below are sized for iaea_max_extra, so reading, writing and encoding
// check the counts before they fill them.
bool extra_counts_fit(const iaea_record_type& record) {
  return record.n_extra_float >= 0 && record.n_extra_float <= iaea_max_extra &&
         record.n_extra_long >= 0 && record.n_extra_long <= iaea_max_extra;
}

bool report_extra_counts(const iaea_record_type& record, const char* operation) {
  if (extra_counts_fit(record)) return true;
  fprintf(stderr, "\n ERROR: %s: extra counts %d (FLOAT) and %d (LONG) must lie in 0..%d\n",
          operation, record.n_extra_float, record.n_extra_long, iaea_max_extra);
  return false;
}

// The float fields of a record in file order: the energy, each stored
// variable, then the extra floats. Returns how many slots were filled.
int float_fields(iaea_record_type& record, float* slots[most_floats]) {
  int n = 0;
  slots[n++] = &record.energy;
  record_variable variables[record_variable_count];
  record_variables(record, variables);
  for (int k = 0; k < record_variable_count; ++k) {
    if (k != record_w_index && *variables[k].flag > 0) slots[n++] = variables[k].value;
  }
  for (int i = 0; i < record.n_extra_float; ++i) slots[n++] = &record.extra_float[i];
  return n;
}

// A 4-byte value in the record's byte order.
float load_float(const iaea_record_type& record, const unsigned char* p) {
  return record.swap_bytes ? marovex_io::load_f32_swapped(p) : marovex_io::load_f32(p);
}
int32_t load_long(const iaea_record_type& record, const unsigned char* p) {
  return record.swap_bytes ? marovex_io::load_i32_swapped(p) : marovex_io::load_i32(p);
}
void store_float(const iaea_record_type& record, unsigned char* p, float value) {
  if (record.swap_bytes) {
    marovex_io::store_f32_swapped(p, value);
  } else {
    marovex_io::store_f32(p, value);
  }
}
void store_long(const iaea_record_type& record, unsigned char* p, int32_t value) {
  if (record.swap_bytes) {
    marovex_io::store_u32_swapped(p, static_cast<uint32_t>(value));
  } else {
    marovex_io::store_i32(p, value);
  }
}

// w from u and v; directions longer than 1 are scaled back onto the unit
// sphere and lie in the x-y plane.
void derive_w(iaea_record_type& record, float sign) {
  // u = 0.6 and v = 0 give s = 0.36, and w becomes 0.8 with the given sign. u = 1.2 and v = 0 give
  // s = 1.44, so u is divided by 1.2 to 1 and w is 0.
  float s = record.u * record.u + record.v * record.v;
  if (s <= 1.0f) {
    float rest = static_cast<float>(1.0 - static_cast<double>(s));
    record.w = static_cast<float>(sign * std::sqrt(static_cast<double>(rest)));
  } else {
    float r = static_cast<float>(std::sqrt(static_cast<double>(s)));
    record.u /= r;
    record.v /= r;
    record.w = 0.0f;
  }
}

}  // namespace

int iaea_record_type::initialize() {
  if (phsp_file == nullptr) {
    fprintf(stderr, "\n ERROR: Failed to open Phase Space file \n");
    return -1;
  }
  // Starts with every variable stored and one extra value of each kind, a record of 1 + 4 * 9 = 37
  // bytes. Another layout has to be set after this call.
  ix = iy = iz = iu = iv = iw = iweight = 1;
  n_extra_float = 1;
  n_extra_long = 1;
  return 0;
}

int iaea_record_type::read_particle() {
  if (!report_extra_counts(*this, "read_particle")) return -1;
  unsigned char type_byte;
  if (!marovex_io::read_exact(phsp_file, &type_byte, 1)) {
    fprintf(stderr, "\n ERROR: read_particle: Failed to read particle type\n");
    return -1;
  }
  // The sign of the type byte is the sign of w: 0xFE is -2, which gives particle 2 with w not
  // above 0.
  int type = static_cast<signed char>(type_byte);
  float sign = type < 0 ? -1.0f : 1.0f;
  particle = static_cast<int16_t>(type < 0 ? -type : type);

  float* slots[most_floats];
  int n_floats = float_fields(*this, slots);
  unsigned char bytes[most_floats * value_size];
  if (!marovex_io::read_exact(phsp_file, bytes, n_floats * value_size)) {
    fprintf(stderr, "\n ERROR: read_particle: Failed to read FLOATs \n");
    fprintf(stderr, "size %d \n", n_floats);
    return -1;
  }
  for (int i = 0; i < n_floats; ++i) *slots[i] = load_float(*this, bytes + value_size * i);
  // The sign of the stored energy carries new_history: -6.0 gives new_history 1 and energy 6.0.
  new_history = energy < 0.0f ? 1 : 0;
  energy = std::fabs(energy);
  // Has to follow the loading of the floats, because it works on the u and v of this particle.
  derive_w(*this, sign);

  if (n_extra_long > 0) {
    // The buffer is used again for the longs. It is large enough, as n_extra_long is at most
    // iaea_max_extra and most_floats exceeds that by 7.
    if (!marovex_io::read_exact(phsp_file, bytes, n_extra_long * value_size)) {
      fprintf(stderr, "\n ERROR: read_particle: Failed to read LONGS\n");
      return -1;
    }
    for (int i = 0; i < n_extra_long; ++i) {
      extra_long[i] = load_long(*this, bytes + value_size * i);
    }
  }
  return static_cast<int>(1 + value_size * (n_floats + n_extra_long));
}

namespace {

// The record's bytes with `stored_energy` as E: the type byte, then
// `n_floats` floats, then the extra longs. Returns the record's length.
int encode_fields(const iaea_record_type& record, float stored_energy, unsigned char* out,
                  int& n_floats) {
  int type = static_cast<signed char>(record.particle & 0xFF);
  if (record.w < 0.0f) type = -type;
  out[0] = static_cast<unsigned char>(type);
  float* slots[most_floats];
  n_floats = float_fields(const_cast<iaea_record_type&>(record), slots);  // read, not written
  unsigned char* at = out + 1;
  // The energy is stored apart from the loop because its sign may differ from that of the member,
  // so the loop starts at slot 1.
  store_float(record, at, stored_energy);
  for (int i = 1; i < n_floats; ++i) store_float(record, at + value_size * i, *slots[i]);
  at += value_size * n_floats;
  for (int i = 0; i < record.n_extra_long; ++i) {
    store_long(record, at + value_size * i, record.extra_long[i]);
  }
  return static_cast<int>(1 + value_size * (n_floats + record.n_extra_long));
}

}  // namespace

int iaea_record_type::write_particle() {
  if (!report_extra_counts(*this, "write_particle")) return -1;
  const float stored_energy = new_history > 0 ? -energy : energy;
  unsigned char bytes[1 + (most_floats + iaea_max_extra) * value_size];
  int n_floats = 0;
  encode_fields(*this, stored_energy, bytes, n_floats);
  if (!marovex_io::write_exact(phsp_file, bytes, 1)) {
    fprintf(stderr, "\n ERROR: write_particle: Failed to write particle type\n");
    return -1;
  }
  // From here on the member has the sign that goes to the file, so after a write the energy of a
  // record with new_history set can be negative.
  energy = stored_energy;
  if (!marovex_io::write_exact(phsp_file, bytes + 1, n_floats * value_size)) {
    fprintf(stderr, "\n ERROR: write_particle: Failed to write FLOAT phsp data\n");
    return -1;
  }
  if (n_extra_long > 0 && !marovex_io::write_exact(phsp_file, bytes + 1 + n_floats * value_size,
                                                   n_extra_long * value_size)) {
    fprintf(stderr, "\n ERROR: write_particle: Failed to write LONG phsp data\n");
    return -1;
  }
  return 0;
}

// bytes must have room for the whole record, whose length is returned, or -1 for bad extra counts.
// Unlike write_particle it leaves energy unchanged and does no file access.
int iaea_record_type::encode_particle(unsigned char* bytes) const {
  if (!report_extra_counts(*this, "encode_particle")) return -1;
  int n_floats = 0;
  return encode_fields(*this, new_history > 0 ? -energy : energy, bytes, n_floats);
}
