// SPDX-License-Identifier: MIT
// The conversions, which convert their records a block at a time straight
// from the bytes, against the same conversions done one record at a time
// through the one-record reader and the IAEA record routines: the same
// data bytes, header text, messages and particle members after, bit for
// bit, for MODE0 and MODE2, both byte orders, IAEA records with and without
// z, weight and extras, with and without a transform and a selection, on
// files with NaN records, history marks, backward particles, directions
// longer than 1, charged particles below the rest energy, every LATCH
// combination, more records than one block, trailing bytes, and data that
// end within a record; and splits, whose parts hold the records the one-record
// rule gives them.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "marovex/convert.h"
#include "marovex/egsclass.h"
#include "marovex/iaeaHeader.h"
#include "marovex/iaeaRecord.h"
#include "marovex/operations.h"
#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

const float nan_value = std::numeric_limits<float>::quiet_NaN();

// More records than one 1 MiB block holds in either format.
const long long record_count = 90000;

const float positions[] = {-2.0f, 2.0f, -1.5f, -0.5f, 0.0f, -0.0f, 0.5f, 1.25f, 7.0f, -30.0f};
const float cosines[] = {0.0f, 0.6f, -0.8f, 0.8f, 0.1f, -0.3f, 0.75f};   // 0.8, 0.8: longer than 1
const float weights[] = {0.25f, 1.0f, -0.5f, 2.0f, -0.0f, 0.3f, -1.0f};  // negative: backward
// Stored E: negative marks a new history; 0.3 and 0.5 are charged totals below the rest energy.
const float energies[] = {0.3f, 4.0f, -0.5f, -2.511f, 1.7f, 0.0f, -0.0f, 0.6f, -6.0f, 0.511f};
const uint32_t charge_bits[] = {0, positron_bit, electron_bit, electron_bit | positron_bit};
const uint32_t low_bits[] = {0, 5, 0x1FFFFFFFu};

// Record i: the pools cycled at different strides; some records hold a NaN.
egs_record record_at(long long i) {
  auto pick = [i](const auto& pool, long long stride) {
    const size_t size = sizeof(pool) / sizeof(pool[0]);
    return pool[static_cast<size_t>((i * stride + i / 11) % static_cast<long long>(size))];
  };
  egs_record r;
  r.x = pick(positions, 1);
  r.y = pick(positions, 3);
  r.u = pick(cosines, 1);
  r.v = pick(cosines, 5);
  r.weight = pick(weights, 3);
  r.energy = pick(energies, 7);
  r.latch = pick(charge_bits, 1) | pick(low_bits, 2) | (i % 3 == 0 ? npass_bit : 0u);
  r.zlast = 0.25f * static_cast<float>(i % 13);
  float* fields[] = {&r.x, &r.y, &r.u, &r.v, &r.weight, &r.energy};
  if (i % 97 == 3) *fields[(i / 97) % 6] = nan_value;
  if (i % 89 == 4) *fields[(i / 89) % 6] = -nan_value;
  return r;
}

// A transform and a selection that each change what is written.
phsp_transform moved() {
  phsp_transform t;
  t.rotate_degrees = 30;
  t.dx = 1;
  t.dy = -0.5f;
  t.dz = 2;
  t.reflect_x = true;
  return t;
}
particle_selection selected() {
  particle_selection s;
  s.types = (1u << 1) | (1u << 3);  // photons and positrons
  s.region = true;
  s.region_xmin = -1.5f, s.region_xmax = 3, s.region_ymin = -2, s.region_ymax = 1;
  return s;
}

struct conversion_case {
  const char* what;
  bool transform, selection;
};
const conversion_case conversion_cases[] = {
    {"as stored", false, false},
    {"moved", true, false},
    {"moved and selected", true, true},
};

// The documented selection by type (1 to 5) and region.
bool takes(const particle_selection& s, int kind, const phspparticle& p) {
  if (s.types != 0 && (kind < 1 || kind > 5 || ((s.types >> kind) & 1u) == 0)) return false;
  return !s.region || (p.x >= s.region_xmin && p.x <= s.region_xmax && p.y >= s.region_ymin &&
                       p.y <= s.region_ymax);
}

// The stored LATCH word of an EGS particle: its charge and NPASS bits set.
uint32_t stored_latch(const phspparticle& p) {
  uint32_t word = p.latch;
  if (p.charge == -1) {
    word |= electron_bit;
  } else if (p.charge == 0) {
    word &= ~(electron_bit | positron_bit);
  } else {
    word = (word & ~electron_bit) | positron_bit;
  }
  return p.npass != 0 ? word | npass_bit : word & ~npass_bit;
}

// A NaN that a transform's arithmetic made (a direction that is not a
// number, rotated) has no defined sign or payload: with `any_nan`, every NaN
// counts as one, in the particle and in the records.
bool any_nan = false;

// Every member of the particle a caller sees, folded into one number.
uint64_t members_of(const phspparticle& p) {
  uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](const void* value, size_t size) { fold_value(hash, value, size, any_nan); };
  for (float value :
       {p.x, p.y, p.z, p.u, p.v, p.w, p.weight, p.energy, p.kinetic_energy, p.charge, p.zlast}) {
    mix(&value, sizeof value);
  }
  for (long long value :
       {p.record, p.read_offset, static_cast<long long>(p.latch), static_cast<long long>(p.npass),
        static_cast<long long>(p.new_history), static_cast<long long>(p.iaea_type)}) {
    mix(&value, sizeof value);
  }
  for (float value : p.extra_floats) mix(&value, sizeof value);
  for (int32_t value : p.extra_longs) mix(&value, sizeof value);
  return hash;
}

// What a conversion leaves: its result, messages, files and the source's particle.
struct outcome {
  int status = -2;
  std::string out, err;
  std::vector<uint8_t> data;
  std::string header;
  uint64_t particle = 0;
};

// Long texts told apart by their first difference.
void expect_same_text(const std::string& blocks, const std::string& one, const char* what) {
  if (blocks == one) return;
  size_t at = 0;
  while (at < blocks.size() && at < one.size() && blocks[at] == one[at]) ++at;
  const size_t from = at > 80 ? at - 80 : 0;
  ADD_FAILURE() << what << " differ at byte " << at << ":\n"
                << blocks.substr(from, 160) << "\nagainst\n"
                << one.substr(from, 160);
}

void expect_same(const outcome& blocks, const outcome& one) {
  EXPECT_EQ(blocks.status, one.status);
  expect_same_text(blocks.out, one.out, "the standard outputs");
  expect_same_text(blocks.err, one.err, "the standard errors");
  EXPECT_EQ(blocks.data.size(), one.data.size());
  // Records equal 4 bytes at a time (IAEA records from byte 1 of each are
  // not aligned so, but a NaN's 4 bytes are then rarely equal by chance).
  for (size_t at = 0; at < blocks.data.size() && at < one.data.size(); ++at) {
    if (blocks.data[at] == one.data[at]) continue;
    float a = 0, b = 0;
    const size_t word = at / 4 * 4;
    if (word + 4 <= blocks.data.size() && word + 4 <= one.data.size()) {
      memcpy(&a, blocks.data.data() + word, 4);
      memcpy(&b, one.data.data() + word, 4);
    }
    if (any_nan && std::isnan(a) && std::isnan(b)) continue;
    ADD_FAILURE() << "the data differ from byte " << at;
    break;
  }
  expect_same_text(blocks.header, one.header, "the headers");
  EXPECT_EQ(blocks.particle, one.particle) << "the particle after differs";
}

std::unique_ptr<phspheader> source_of(const std::string& name, const conversion_case& k) {
  any_nan = k.transform;
  std::unique_ptr<phspheader> h = open_source(name);
  if (k.transform) h->transform = moved();
  if (k.selection) h->selection = selected();
  return h;
}

// ---------------------------------------------------------------- EGS to IAEA

struct egs_layout {
  const char* what;
  int record_length;
  bool big_endian;
  int trailing_bytes;
};
const egs_layout egs_layouts[] = {
    {"MODE0", 28, false, 0},
    {"MODE2", 32, false, 0},
    {"MODE0, other byte order", 28, true, 0},
    {"MODE2, other byte order, trailing bytes", 32, true, 9},
};

void write_egs_source(const egs_layout& layout, long long count) {
  std::vector<egs_record> records;
  for (long long i = 0; i < count; ++i) records.push_back(record_at(i));
  egs_header header{'0', 0, 7, 6.5f, 0.5f, 1.5e6f, layout.record_length, layout.big_endian};
  Bytes bytes;
  header.total = static_cast<int32_t>(count);
  append(bytes, header);
  for (const egs_record& r : records) append(bytes, r, header);
  bytes.zeros(static_cast<size_t>(layout.trailing_bytes));
  write_file("beam.egsphsp1", bytes);
}

outcome egs_to_iaea_by_blocks(const conversion_case& k) {
  outcome o;
  std::unique_ptr<phspheader> h = source_of("beam.egsphsp1", k);
  Captured c = capture([&] { o.status = convert_egs_to_iaea(*h, "blocks", 2.5f); });
  o.out = c.out, o.err = c.err;
  o.data = read_bytes("blocks.IAEAphsp");
  o.header = read_file("blocks.IAEAheader");
  o.particle = members_of(*h->particle);
  return o;
}

// The conversion one record at a time: each record through the one-record
// reader, moved and selected, then through the IAEA record routines
// (update_counters, write_particle) and the header's writer.
outcome egs_to_iaea_one_at_a_time(const conversion_case& k) {
  outcome o;
  std::unique_ptr<phspheader> h = source_of("beam.egsphsp1", k);
  phspparticle& p = *h->particle;
  const bool mode2 = p.egs_record_length == 32;
  FILE* data = fopen("one.IAEAphsp", "wb");
  iaea_record_type r{};
  r.phsp_file = data;
  r.ix = r.iy = r.iu = r.iv = r.iw = r.iweight = 1;
  r.iz = 0;
  r.z = k.transform ? 2.5f + moved().dz : 2.5f;
  r.n_extra_float = mode2 ? 1 : 0;
  r.n_extra_long = 1;
  std::unique_ptr<iaea_header_type> header(new iaea_header_type());
  header->initialize_counters();
  EXPECT_EQ(header->set_record_contents(&r), 0);
  header->extra_long_types[0] = 2;
  if (mode2) header->extra_float_types[0] = 3;
  Captured c = capture([&] {
    long long below_rest_energy = 0;
    for (long long n = 1; n <= h->total_particles; ++n) {
      const phsp_read_result read = p.read_phspparticle(h->egs_file, n, "EGS");
      if (read == phsp_read_ended) break;
      if (read != phsp_read_ok) continue;
      if (k.transform) move(p, moved());
      const int kind = p.charge == 0 ? 1 : p.charge < 0 ? 2 : 3;
      if (k.selection && !takes(selected(), kind, p)) continue;
      if (kind != 1 && p.energy < 0.511f) ++below_rest_energy;
      r.particle = static_cast<int16_t>(kind);
      r.energy = p.kinetic_energy;
      r.new_history = p.new_history != 0 ? 1 : 0;
      r.x = p.x, r.y = p.y, r.u = p.u, r.v = p.v, r.w = p.w, r.weight = p.weight;
      r.extra_float[0] = p.zlast;
      r.extra_long[0] = static_cast<int32_t>(stored_latch(p));
      header->update_counters(&r);
      EXPECT_EQ(r.write_particle(), 0);
    }
    if (below_rest_energy > 0) {
      fprintf(stderr,
              "WARNING: beam.egsphsp1 holds %lld charged particle(s) whose total energy lies "
              "below the electron rest energy; their kinetic energy is written as 0\n",
              below_rest_energy);
    }
    fclose(data);
    header->file_type = 0;
    header->orig_histories = 1500000;
    snprintf(header->title, iaea_text_capacity, "IAEA phase space converted from EGS file %s",
             "beam.egsphsp1");
    header->header_file = fopen("one.IAEAheader", "w");
    header->write_header();
    fclose(header->header_file);
  });
  o.status = 0;
  o.out = c.out, o.err = c.err;
  o.data = read_bytes("one.IAEAphsp");
  o.header = read_file("one.IAEAheader");
  o.particle = members_of(p);
  return o;
}

class ConvertedBlocks : public TempDirTest {};

TEST_F(ConvertedBlocks, EgsToIaeaMatchesTheOneRecordPathInEveryLayout) {
  for (const egs_layout& layout : egs_layouts) {
    write_egs_source(layout, record_count);
    for (const conversion_case& k : conversion_cases) {
      SCOPED_TRACE(std::string(layout.what) + ", " + k.what);
      const outcome one = egs_to_iaea_one_at_a_time(k);
      ASSERT_GT(one.data.size(), k.selection ? 0u : 1u << 20);  // more than one block written
      expect_same(egs_to_iaea_by_blocks(k), one);
    }
  }
}

TEST_F(ConvertedBlocks, EgsToIaeaEndingOnARecordThatIsNoParticle) {
  // Record 97 * 9 + 3 holds a NaN: the particle keeps w, the charge and NPASS of the one before.
  write_egs_source(egs_layouts[0], 97 * 9 + 4);
  for (const conversion_case& k : conversion_cases) {
    SCOPED_TRACE(k.what);
    expect_same(egs_to_iaea_by_blocks(k), egs_to_iaea_one_at_a_time(k));
  }
}

TEST_F(ConvertedBlocks, EgsFileEndingWithinARecord) {
  // The header counts 90000 records; the file holds 88999 and 27 bytes of one more.
  write_egs_source(egs_layouts[0], record_count);
  std::vector<uint8_t> bytes = read_bytes("beam.egsphsp1");
  bytes.resize(bytes.size() - 28 * 1000 - 1);
  write_file("beam.egsphsp1", bytes);
  for (const conversion_case& k : conversion_cases) {
    SCOPED_TRACE(k.what);
    expect_same(egs_to_iaea_by_blocks(k), egs_to_iaea_one_at_a_time(k));
  }
}

// ---------------------------------------------------------------- IAEA to EGS

struct iaea_layout_case {
  const char* what;
  iaea_contents contents;
  int byte_order;
  bool egs_extras;  // the extra float is ZLAST (type 3), the extra long the LATCH (type 2)
};
const iaea_layout_case iaea_layouts[] = {
    {"x, y, z, u, v, weight, ZLAST and LATCH", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 1234, true},
    {"without z, generic extras", {1, 1, 0, 1, 1, 1, 1, 2, 1}, 1234, false},
    {"without z and extras", {1, 1, 0, 1, 1, 1, 1, 0, 0}, 1234, false},
    {"constant weight", {1, 1, 1, 1, 1, 1, 0, 1, 1}, 1234, true},
    {"other byte order, ZLAST and LATCH", {1, 1, 1, 1, 1, 1, 1, 1, 1, true}, 4321, true},
    {"constant u and v (one record at a time)", {1, 1, 1, 0, 0, 1, 1, 0, 0}, 1234, false},
};

void write_iaea_source(const iaea_layout_case& layout, long long count, long long counted) {
  const int8_t types[] = {1, -2, 3, -1, 2, 4, -5, 0, 7, -3};
  Bytes bytes;
  for (long long i = 0; i < count; ++i) {
    const egs_record e = record_at(i);
    iaea_record r;
    r.type = types[i % 10];
    r.energy = e.energy;
    r.x = e.x, r.y = e.y, r.z = e.zlast, r.u = e.u, r.v = e.v, r.weight = e.weight;
    r.extra_floats.assign(static_cast<size_t>(layout.contents.extra_floats), e.zlast + 1);
    r.extra_longs.assign(static_cast<size_t>(layout.contents.extra_longs),
                         static_cast<int32_t>(e.latch));
    append(bytes, r, layout.contents);
  }
  write_file("beam.IAEAphsp", bytes);
  iaea_header_values v;
  v.contents = layout.contents;
  v.byte_order = layout.byte_order;
  v.particles = counted;
  v.checksum = static_cast<long long>(bytes.size());
  std::string text = iaea_header_text(v);
  if (layout.egs_extras) {
    const std::string longs = "// Extra longs stored ?\n";
    text.insert(text.find(longs) + longs.size(), "    3     // ZLAST\n    2     // LATCH\n");
  }
  write_text("beam.IAEAheader", text);
}

outcome iaea_to_egs_by_blocks(const conversion_case& k) {
  outcome o;
  std::unique_ptr<phspheader> h = source_of("beam.IAEAheader", k);
  Captured c = capture([&] { o.status = convert_iaea_to_egs(*h, "blocks.egsphsp1"); });
  o.out = c.out, o.err = c.err;
  o.data = read_bytes("blocks.egsphsp1");
  if (!o.data.empty()) o.data.erase(o.data.begin(), o.data.begin() + (o.data[4] == '2' ? 32 : 28));
  o.particle = members_of(*h->particle);
  return o;
}

// The conversion one record at a time: each record through the one-record
// reader, moved and selected, then written by the documented rules (E the
// total energy, WT with w's sign, the LATCH of the extra long of type 2 or
// the charge bits of the type, ZLAST of the extra float of type 3).
outcome iaea_to_egs_one_at_a_time(const conversion_case& k, bool egs_extras) {
  outcome o;
  std::unique_ptr<phspheader> h = source_of("beam.IAEAheader", k);
  phspparticle& p = *h->particle;
  const phspparticle held = p;
  Bytes records;
  egs_header layout;
  layout.record_length = egs_extras ? 32 : 28;
  long long left_out = 0;
  Captured c = capture([&] {
    for (long long n = 1; n <= h->particles; ++n) {
      if (k.transform) p.x = held.x, p.y = held.y, p.z = held.z, p.u = held.u, p.v = held.v;
      if (p.read_phspparticle(h->iaea_file, 1, "IAEA") != phsp_read_ok) break;
      if (k.transform) move(p, moved());
      const int kind = std::abs(static_cast<int>(p.iaea_type));
      if (k.selection && !takes(selected(), kind, p)) continue;
      if (kind < 1 || kind > 3) {
        ++left_out;
        continue;
      }
      egs_record r;
      const uint32_t charge_of_kind[] = {0, 0, electron_bit, positron_bit};
      r.latch = egs_extras ? static_cast<uint32_t>(p.extra_longs[0]) : charge_of_kind[kind];
      const float total = kind == 1 ? p.kinetic_energy : p.kinetic_energy + 0.511f;
      r.energy = p.new_history != 0 ? -std::fabs(total) : total;
      r.x = p.x, r.y = p.y, r.u = p.u, r.v = p.v;
      r.weight = std::copysign(p.weight, p.w);
      r.zlast = egs_extras ? p.extra_floats[0] : 0;
      append(records, r, layout);
    }
    if (left_out > 0) {
      fprintf(stderr,
              "WARNING: %lld particle(s) of beam.IAEAheader are neutrons, protons or of other "
              "types, which EGS files cannot carry; they are left out of blocks.egsphsp1\n",
              left_out);
    }
  });
  o.status = 0;
  o.out = c.out, o.err = c.err;
  o.data = records.data();
  o.particle = members_of(p);
  return o;
}

TEST_F(ConvertedBlocks, IaeaToEgsMatchesTheOneRecordPathInEveryLayout) {
  for (const iaea_layout_case& layout : iaea_layouts) {
    write_iaea_source(layout, record_count, record_count);
    for (const conversion_case& k : conversion_cases) {
      SCOPED_TRACE(std::string(layout.what) + ", " + k.what);
      const outcome one = iaea_to_egs_one_at_a_time(k, layout.egs_extras);
      ASSERT_GT(one.data.size(), k.selection ? 0u : 1u << 20);
      expect_same(iaea_to_egs_by_blocks(k), one);
    }
  }
}

TEST_F(ConvertedBlocks, IaeaDataEndingWithinARecord) {
  for (const iaea_layout_case& layout : {iaea_layouts[0], iaea_layouts[5]}) {
    // The header counts 10 records more than the data hold, of which 9 bytes are there.
    write_iaea_source(layout, record_count, record_count + 10);
    std::vector<uint8_t> bytes = read_bytes("beam.IAEAphsp");
    bytes.resize(bytes.size() + 9, 0);
    write_file("beam.IAEAphsp", bytes);
    for (const conversion_case& k : conversion_cases) {
      SCOPED_TRACE(std::string(layout.what) + ", " + k.what);
      expect_same(iaea_to_egs_by_blocks(k), iaea_to_egs_one_at_a_time(k, layout.egs_extras));
    }
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------- split

// A part as its file holds it: the records (after an EGS header record).
std::vector<std::vector<uint8_t>> part_records(const std::string& data, size_t header,
                                               size_t length) {
  std::vector<uint8_t> bytes = read_bytes(data);
  std::vector<std::vector<uint8_t>> records;
  for (size_t at = header; at + length <= bytes.size(); at += length) {
    records.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
  }
  return records;
}

float float_at(const std::vector<uint8_t>& r, size_t at, bool swapped) {
  uint8_t b[4] = {r[at], r[at + 1], r[at + 2], r[at + 3]};
  if (swapped) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
  float v;
  memcpy(&v, b, 4);
  return v;
}
void put_float(std::vector<uint8_t>& r, size_t at, float v, bool swapped) {
  uint8_t b[4];
  memcpy(b, &v, 4);
  if (swapped) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
  memcpy(&r[at], b, 4);
}

// The parts one record at a time, by the documented rule: part k of n ends
// before the first record marked as a new history at or after record
// ceil(N (k + 1) / n) (the last takes the rest), the record that begins a
// part going to it whatever its own end; each record copied as stored,
// its x, y, u and v (at `x_at` on) moved by the transform when one is set.
std::vector<std::vector<std::vector<uint8_t>>> split_one_at_a_time(
    const std::vector<std::vector<uint8_t>>& records, int parts, int energy_at, int x_at,
    bool swapped, bool transform) {
  std::vector<std::vector<std::vector<uint8_t>>> out(1);
  const long long n = static_cast<long long>(records.size());
  auto end_of = [&](int part) {
    return part + 1 < parts ? (n * (part + 1) + parts - 1) / parts : n + 1;
  };
  long long end = end_of(0);
  for (long long i = 0; i < n; ++i) {
    std::vector<uint8_t> r = records[static_cast<size_t>(i)];
    const bool mark = std::signbit(float_at(r, static_cast<size_t>(energy_at), swapped));
    if (i >= end && mark) {
      out.emplace_back();
      end = end_of(static_cast<int>(out.size()) - 1);
    }
    if (transform) {
      phspparticle p(nullptr, "EGS");
      const size_t at = static_cast<size_t>(x_at);
      p.x = float_at(r, at, swapped), p.y = float_at(r, at + 4, swapped);
      p.u = float_at(r, at + 8, swapped), p.v = float_at(r, at + 12, swapped);
      phsp_transform t = moved();
      t.dz = 0;
      move(p, t);
      put_float(r, at, p.x, swapped), put_float(r, at + 4, p.y, swapped);
      put_float(r, at + 8, p.u, swapped), put_float(r, at + 12, p.v, swapped);
    }
    out.back().push_back(r);
  }
  while (static_cast<int>(out.size()) < parts) out.emplace_back();
  return out;
}

// Records without NaN (a NaN moved has no defined bits), of histories of 1 to 7 records.
void write_split_source(long long count, bool big_endian) {
  std::vector<egs_record> records;
  for (long long i = 0; i < count; ++i) {
    egs_record r = record_at(i);
    for (float* v : {&r.x, &r.y, &r.u, &r.v, &r.weight, &r.energy}) {
      if (std::isnan(*v)) *v = 0.125f;
    }
    // Marks on the shares' ends too (records 30000 and 60000 of 90000 in three parts).
    const bool mark = i % 7 == 0 || i % 11 == 0 || i % 1000 == 0;
    r.energy = (mark ? -1.0f : 1.0f) * std::fabs(r.energy);
    records.push_back(r);
  }
  egs_header header;
  header.incident = 1e6f;
  header.big_endian = big_endian;
  write_egs("beam.egsphsp1", records, header);
}

TEST_F(ConvertedBlocks, SplitPartsMatchTheOneRecordRule) {
  for (bool big_endian : {false, true}) {
    write_split_source(record_count, big_endian);
    // Its IAEA form keeps the records in the file's byte order.
    std::unique_ptr<phspheader> egs = open_source("beam.egsphsp1");
    Captured ignored = capture([&] { ASSERT_EQ(convert_egs_to_iaea(*egs, "beam", 0), 0); });
    for (bool transform : {false, true}) {
      SCOPED_TRACE(std::string(big_endian ? "other byte order" : "machine order") +
                   (transform ? ", moved" : ""));
      // EGS parts: records brought to the machine's order.
      std::unique_ptr<phspheader> source = open_source("beam.egsphsp1");
      if (transform) source->transform = moved();
      ignored = capture([&] { ASSERT_EQ(split_phase_space(*source, 3, "egs"), 0); });
      std::vector<std::vector<uint8_t>> records;
      {
        std::vector<uint8_t> bytes = read_bytes("beam.egsphsp1");
        for (size_t at = 28; at + 28 <= bytes.size(); at += 28) {
          std::vector<uint8_t> r(bytes.begin() + at, bytes.begin() + at + 28);
          if (big_endian) {
            for (size_t w = 0; w < 28; w += 4)
              std::swap(r[w], r[w + 3]), std::swap(r[w + 1], r[w + 2]);
          }
          records.push_back(r);
        }
      }
      const auto egs_expected = split_one_at_a_time(records, 3, 4, 8, false, transform);
      for (int k = 0; k < 3; ++k) {
        const std::string name = "egs_" + std::to_string(k + 1) + ".egsphsp1";
        EXPECT_TRUE(part_records(name, 28, 28) == egs_expected[k]) << name;
      }
      // IAEA parts: x, y, u, v after the type and energy; z a constant.
      std::unique_ptr<phspheader> iaea = open_source("beam.IAEAheader");
      if (transform) iaea->transform = moved();
      ignored = capture([&] { ASSERT_EQ(split_phase_space(*iaea, 3, "iaea"), 0); });
      const size_t length = static_cast<size_t>(iaea->particle->iaea_record_bytes());
      const auto iaea_expected =
          split_one_at_a_time(part_records("beam.IAEAphsp", 0, length), 3, 1, 5, false, transform);
      for (int k = 0; k < 3; ++k) {
        const std::string name = "iaea_" + std::to_string(k + 1) + ".IAEAphsp";
        EXPECT_TRUE(part_records(name, 0, length) == iaea_expected[k]) << name;
        EXPECT_GT(iaea_expected[k].size(), 20000u);
      }
    }
  }
}

}  // namespace

// A conversion beside a pass writes only when that pass, a plotting one,
// ran to its end between start and finish; otherwise finish fails with a
// message, the earlier files stay and no temporary file is left. One given
// up before the pass leaves the pass as it is without it.
TEST_F(ConvertedBlocks, AConversionBesideAPassNeedsThatPass) {
  std::vector<egs_record> records;
  for (int i = 0; i < 100; ++i) {
    egs_record r;
    r.x = 0.1f * static_cast<float>(i % 10), r.energy = 1.0f + 0.01f * static_cast<float>(i);
    records.push_back(r);
  }
  write_egs("beam.egsphsp1", records);
  struct row {
    const char* name;
    bool cuts;
    std::function<void(phspheader&)> between;  // start to finish
    int finishes;
    std::string err;  // of the last finish
  };
  const std::string not_written = "ERROR: could not write conv.IAEAphsp\n";
  const row rows[] = {
      {"never started", true, nullptr, 1, "ERROR: a conversion beside a pass was not started\n"},
      {"no pass", true, [](phspheader&) {}, 1, not_written},
      {"a pass that only scores", true, [](phspheader& h) { h.load_particles(0, 2); }, 1,
       not_written},
      {"a rewrite's pass", true, [](phspheader& h) { h.write_EGSphsp("cut.egsphsp1"); }, 1,
       not_written},
      {"finished twice", true, [](phspheader& h) { h.load_particles(0, 0); }, 2, not_written},
      {"no cuts", false, [](phspheader& h) { h.load_particles(0, 0); }, 1, not_written},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_text("conv.IAEAphsp", "earlier");
    write_text("conv.IAEAheader", "earlier");
    auto h = open_source("beam.egsphsp1");
    h->start_viewers = false;
    if (r.cuts) {
      ASSERT_EQ(h->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
    }
    pass_conversion conversion;
    if (r.between) {
      capture([&] { EXPECT_EQ(conversion.start_egs_to_iaea(*h, "conv", 0), 0); });
      EXPECT_EQ(h->conversion_beside, &conversion);
      capture([&] { r.between(*h); });
    }
    Captured last;
    int status = 0;
    for (int k = 0; k < r.finishes; ++k) last = capture([&] { status = conversion.finish(); });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(last.err, r.err);
    EXPECT_EQ(h->conversion_beside, nullptr);
    if (r.finishes == 1) {
      EXPECT_EQ(read_file("conv.IAEAphsp"), "earlier");
      EXPECT_EQ(read_file("conv.IAEAheader"), "earlier");
    }
    for (const std::string& f : list_dir(".")) EXPECT_NE(f[0], '.') << f;
  }
  // Given up before the pass, or refused at its start: the pass writes
  // nothing of it.
  write_text("conv.IAEAphsp", "earlier");
  auto h = open_source("beam.egsphsp1");
  h->start_viewers = false;
  ASSERT_EQ(h->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  {
    pass_conversion conversion;
    capture([&] { ASSERT_EQ(conversion.start_egs_to_iaea(*h, "conv", 0), 0); });
    EXPECT_EQ(h->conversion_beside, &conversion);
  }
  EXPECT_EQ(h->conversion_beside, nullptr);
  pass_conversion refused;
  const Captured other_format =
      capture([&] { EXPECT_EQ(refused.start_iaea_to_egs(*h, "back.egsphsp1"), -1); });
  EXPECT_EQ(other_format.err,
            "ERROR: only an IAEA phase space converts to EGS, not " + h->title + "\n");
  EXPECT_EQ(h->conversion_beside, nullptr);
  capture([&] { h->load_particles(0, 0); });
  EXPECT_EQ(h->pass_status, 0);
  EXPECT_EQ(read_file("conv.IAEAphsp"), "earlier");
  EXPECT_FALSE(file_exists("back.egsphsp1"));
}
