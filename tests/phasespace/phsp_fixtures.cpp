// SPDX-License-Identifier: MIT
#include "phsp_fixtures.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace phspfix {

using testsupport::Bytes;

namespace {

// Builds EGS and IAEA phase-space files in a byte buffer and writes the finished buffer to disk in
// one call. The append overloads add one header or one record; write_egs and write_iaea_data run
// them over a list. Multi-byte numbers go through word and real, so a single big_endian flag turns
// the whole file round. The layout given for a record must be the one its header was written with.
// The remaining helpers compose IAEA header texts, open sources quietly, hash values and apply a
// transform to one particle.
Bytes& word(Bytes& bytes, uint32_t v, bool big_endian) {
  return big_endian ? bytes.u32be(v) : bytes.u32(v);
}
Bytes& real(Bytes& bytes, float v, bool big_endian) {
  return big_endian ? bytes.f32be(v) : bytes.f32(v);
}

}  // namespace

// The mode text takes 5 bytes and the five numbers 20, so the zeros fill bytes 25 up to the record
// length: 3 of them for 28, 7 for 32. The header is then as long as one record, and record i (from
// 1) starts at i * record_length.
Bytes& append(Bytes& bytes, const egs_header& header) {
  const bool be = header.big_endian;
  bytes.text("MODE");
  bytes.u8(static_cast<uint8_t>(header.record_length == 32 ? '2' : header.mode_digit));
  word(bytes, static_cast<uint32_t>(header.total), be);
  word(bytes, static_cast<uint32_t>(header.photons), be);
  real(bytes, header.max_energy, be);
  real(bytes, header.min_energy, be);
  real(bytes, header.incident, be);
  return bytes.zeros(header.record_length - 25);
}

// The default layout gives a 28-byte record without ZLAST.
Bytes& append(Bytes& bytes, const egs_record& r) { return append(bytes, r, egs_header()); }

Bytes& append(Bytes& bytes, const egs_record& r, const egs_header& layout) {
  const bool be = layout.big_endian;
  word(bytes, r.latch, be);
  // The order is the file's field order. LATCH and these six floats make 28 bytes; ZLAST brings
  // them to 32.
  for (float value : {r.energy, r.x, r.y, r.u, r.v, r.weight}) real(bytes, value, be);
  if (layout.record_length == 32) real(bytes, r.zlast, be);
  return bytes;
}

// The header is taken by value so that the count can be filled in without changing the caller's
// copy. A total of 0 means "count them", so a file that really claims 0 particles has to be built
// with append.
void write_egs(const std::string& path, const std::vector<egs_record>& records, egs_header header) {
  if (header.total == 0) header.total = static_cast<int32_t>(records.size());
  Bytes bytes;
  append(bytes, header);
  for (const egs_record& r : records) append(bytes, r, header);
  testsupport::write_file(path, bytes);
}

// The w flag is left out because w takes no bytes in a record. With the six other values stored
// and no extras this gives 1 + 4 * 7 = 29; without z and weight it gives 21.
int iaea_contents::record_length() const {
  int stored = (x == 1) + (y == 1) + (z == 1) + (u == 1) + (v == 1) + (weight == 1);
  return 1 + 4 * (1 + stored + extra_floats + extra_longs);
}

// The flags tested here must match those counted in record_length, or the header would state a
// wrong length.
Bytes& append(Bytes& bytes, const iaea_record& r, const iaea_contents& c) {
  const bool be = c.big_endian;
  bytes.i8(r.type);
  real(bytes, r.energy, be);
  if (c.x == 1) real(bytes, r.x, be);
  if (c.y == 1) real(bytes, r.y, be);
  if (c.z == 1) real(bytes, r.z, be);
  if (c.u == 1) real(bytes, r.u, be);
  if (c.v == 1) real(bytes, r.v, be);
  if (c.weight == 1) real(bytes, r.weight, be);
  // at() throws when a record carries fewer extras than the contents promise, instead of reading
  // past its end.
  for (int i = 0; i < c.extra_floats; ++i) real(bytes, r.extra_floats.at(i), be);
  for (int i = 0; i < c.extra_longs; ++i)
    word(bytes, static_cast<uint32_t>(r.extra_longs.at(i)), be);
  return bytes;
}

void write_iaea_data(const std::string& path, const std::vector<iaea_record>& records,
                     const iaea_contents& contents) {
  Bytes bytes;
  for (const iaea_record& r : records) append(bytes, r, contents);
  testsupport::write_file(path, bytes);
}

// Byte order, counts and checksum are copied as given, not worked out from the data, so a test can
// make them disagree with the record file. The record length is the exception: it follows from the
// contents.
std::string iaea_header_text(const iaea_header_values& v) {
  std::ostringstream t;
  const iaea_contents& c = v.contents;
  t << "$IAEA_INDEX:\n" << v.iaea_index << "   // Test header\n\n";
  t << "$TITLE:\n" << v.title << "\n\n";
  t << "$FILE_TYPE:\n" << v.file_type << "\n\n";
  t << "$CHECKSUM:\n" << v.checksum << " \n\n";
  t << "$RECORD_CONTENTS:\n";
  t << "    " << c.x << "     // X is stored ?\n";
  t << "    " << c.y << "     // Y is stored ?\n";
  t << "    " << c.z << "     // Z is stored ?\n";
  t << "    " << c.u << "     // U is stored ?\n";
  t << "    " << c.v << "     // V is stored ?\n";
  t << "    " << c.w << "     // W is stored ?\n";
  t << "    " << c.weight << "     // Weight is stored ?\n";
  t << "    " << c.extra_floats << "     // Extra floats stored ?\n";
  t << "    " << c.extra_longs << "     // Extra longs stored ?\n\n";
  t << "$RECORD_CONSTANT:\n   " << v.record_constant << "     // Constant Z\n\n";
  t << "$RECORD_LENGTH:\n" << c.record_length() << "\n\n";
  t << "$BYTE_ORDER:\n" << v.byte_order << "\n\n";
  t << "$ORIG_HISTORIES:\n" << v.orig_histories << "\n\n";
  t << "$PARTICLES:\n" << v.particles << "\n\n";
  t << "$PHOTONS:\n" << v.photons << "\n\n";
  t << "$ELECTRONS:\n" << v.electrons << "\n\n";
  t << "$POSITRONS:\n" << v.positrons << "\n\n";
  t << "$TRANSPORT_PARAMETERS:\n\n$MACHINE_TYPE:\n\n$MONTE_CARLO_CODE_VERSION:\n\n";
  t << "$GLOBAL_PHOTON_ENERGY_CUTOFF:\n" << v.photon_cutoff << "\n";
  t << "$GLOBAL_PARTICLE_ENERGY_CUTOFF:\n" << v.particle_cutoff << "\n";
  t << "$COORDINATE_SYSTEM_DESCRIPTION:\n\n//  OPTIONAL INFORMATION\n\n";
  t << "$STATISTICAL_INFORMATION_PARTICLES:\n";
  t << "//    Weight     Wmin    Wmax       <E>       Emin        Emax    Particle\n";
  for (const std::string& row : v.rows) t << row << "\n";
  t << "\n$STATISTICAL_INFORMATION_GEOMETRY:\n -1.000000  1.000000\n -2.000000  2.000000\n";
  return t.str();
}

// The source is built inside the lambda because capture returns the output, not the object; the
// caller owns the result.
std::unique_ptr<phspheader> open_source(const std::string& name, testsupport::Captured* output) {
  std::unique_ptr<phspheader> source;
  testsupport::Captured c = testsupport::capture([&] { source.reset(new phspheader(name)); });
  if (output != nullptr) *output = c;
  return source;
}

// The text must contain the extra longs flag line, since the insertion point is counted from it.
std::string with_zlast_and_latch_types(std::string header_text) {
  const std::string flags_end = "// Extra longs stored ?\n";
  header_text.insert(header_text.find(flags_end) + flags_end.size(),
                     "    3     // Extra float: ZLAST\n    2     // Extra long: LATCH\n");
  return header_text;
}

// Only the size marks a value as a float, so with any_nan a 4-byte integer holding a NaN bit
// pattern is folded as NaN too.
void fold_value(uint64_t& hash, const void* value, size_t size, bool any_nan) {
  static const float nan_value = std::numeric_limits<float>::quiet_NaN();
  float as_float;
  if (any_nan && size == sizeof as_float) {
    memcpy(&as_float, value, size);
    if (std::isnan(as_float)) value = &nan_value;
  }
  // Starting from zero gives the bytes that a shorter value leaves unfilled a fixed content.
  uint64_t bits = 0;
  memcpy(&bits, value, size);
  hash = (hash ^ bits) * 1099511628211ull;
}

// Reflections and rotation turn position and direction alike; the shift moves the position alone.
// The order matters: x = 1 reflected in x and then turned by 90 degrees ends near y = -1, while
// turning first would give y = 1.
void move(phspparticle& p, const phsp_transform& t) {
  if (t.reflect_x) p.x = -p.x, p.u = -p.u;
  if (t.reflect_y) p.y = -p.y, p.v = -p.v;
  if (t.rotate_degrees != 0) {
    const double a = t.rotate_degrees * 3.14159265358979323846 / 180.0;
    const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
    // The new x and u wait in locals because the next line still needs the old ones.
    const float x = p.x * c - p.y * s, u = p.u * c - p.v * s;
    p.y = p.x * s + p.y * c, p.v = p.u * s + p.v * c;
    p.x = x, p.u = u;
  }
  // A zero shift is skipped because adding 0 to -0.0f would give +0.0f and change the bits.
  if (t.dx != 0) p.x += t.dx;
  if (t.dy != 0) p.y += t.dy;
  if (t.dz != 0) p.z += t.dz;
}

}  // namespace phspfix
