// SPDX-License-Identifier: MIT
// EGS phase spaces converted to IAEA: every value's convention, read back by
// both IAEA readers (the record routines and the phase-space source), MODE2's
// ZLAST, a big-endian source, records left out, and outputs refused or not written.
#include "marovex/convert.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "marovex/egsclass.h"
#include "marovex/iaeaHeader.h"
#include "marovex/iaeaRecord.h"
#include "test_support.h"

using namespace testsupport;

namespace {

const uint32_t crossed_more_than_once = 1u << 31;
const uint32_t electron_bit = 1u << 30;
const uint32_t positron_bit = 1u << 29;

// One EGS record as stored, and what its IAEA record must hold.
struct Particle {
  uint32_t latch;
  float stored_energy, x, y, u, v, stored_weight, zlast;
  // expected
  int type_code;  // signed: the sign of w
  float kinetic_energy;
  int new_history;
  float w;
};

const float not_a_number = std::numeric_limits<float>::quiet_NaN();

const std::vector<Particle> particles = {
    // A photon starting a history.
    {0, -1.25f, 1.0f, -2.0f, 0.6f, 0.0f, 0.5f, 10.5f, 1, 1.25f, 1, 0.8f},
    // An electron going backwards (negative WT), other LATCH bits kept.
    {electron_bit | 7u, 2.511f, -3.0f, 4.0f, 0.0f, 0.6f, -2.0f, 20.5f, -2, 2.0f, 0, -0.8f},
    // A positron that crossed the plane twice, starting a history.
    {crossed_more_than_once | positron_bit | 5u, -1.011f, 0.5f, 0.0f, 0.0f, 0.0f, 1.0f, 30.5f, 3,
     0.5f, 1, 1.0f},
    // Both charge bits: an electron; below the rest energy, so kinetic energy 0.
    {electron_bit | positron_bit, 0.3f, 0.0f, 0.0f, 0.0f, 0.0f, 0.25f, 40.5f, 2, 0.0f, 0, 1.0f},
};

// The EGS files converted: MODE0 (28-byte records) or MODE2 (32 bytes, with
// ZLAST), in the machine's byte order or the other one.
struct EgsLayout {
  const char* what;
  bool mode2;
  bool big_endian;
};
const EgsLayout layouts[] = {
    {"MODE0", false, false}, {"MODE2", true, false}, {"MODE0 big-endian", false, true}};

// An EGS file of `records` with 1000 incident particles (or `incident`),
// built byte by byte.
void write_egs(const std::string& name, const EgsLayout& layout,
               const std::vector<Particle>& records, float incident = 1000.0f) {
  Bytes b;
  auto u32 = [&](uint32_t v) { layout.big_endian ? b.u32be(v) : b.u32(v); };
  auto f32 = [&](float v) { layout.big_endian ? b.f32be(v) : b.f32(v); };
  b.text(layout.mode2 ? "MODE2" : "MODE0");
  u32(static_cast<uint32_t>(records.size()));
  u32(1);
  f32(2.511f);
  f32(0.3f);
  f32(incident);
  b.zeros(layout.mode2 ? 7 : 3);
  for (const Particle& p : records) {
    u32(p.latch);
    for (float v : {p.stored_energy, p.x, p.y, p.u, p.v, p.stored_weight}) f32(v);
    if (layout.mode2) f32(p.zlast);
  }
  write_file(name, b);
}

class EgsToIaea : public TempDirTest {
 protected:
  // Opens `name` as a source and converts it; returns the result, the
  // conversion's output in `printed`.
  int convert(const std::string& name, const std::string& base, float z,
              Captured* printed = nullptr) {
    int result = -2;
    Captured c = capture([&] {
      phspheader source(name);
      result = convert_egs_to_iaea(source, base, z);
    });
    if (printed != nullptr) *printed = c;
    return result;
  }
};

}  // namespace

TEST_F(EgsToIaea, ConvertedRecordsReadBackThroughTheRecordRoutines) {
  for (const EgsLayout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    const bool mode2 = layout.mode2;
    write_egs("beam.egsphsp1", layout, particles);
    Captured printed;
    ASSERT_EQ(convert("beam.egsphsp1", "out", 2.5f, &printed), 0) << printed.err;
    const std::string opening =
        layout.big_endian
            ? "NOTE: beam.egsphsp1 was written in the other byte order; reading it byte-swapped\n"
            : "";
    EXPECT_EQ(
        printed.err,
        opening +
            "WARNING: beam.egsphsp1 holds 1 charged particle(s) whose total energy lies below "
            "the electron rest energy; their kinetic energy is written as 0\n");

    std::unique_ptr<iaea_header_type> header(new iaea_header_type());
    header->header_file = fopen("out.IAEAheader", "r");
    ASSERT_NE(header->header_file, nullptr);
    int read = -2;
    capture([&] { read = header->read_header(); });
    fclose(header->header_file);
    ASSERT_EQ(read, 0);
    EXPECT_EQ(header->particles, 4);
    EXPECT_EQ(header->photons, 1);
    EXPECT_EQ(header->electrons, 2);
    EXPECT_EQ(header->positrons, 1);
    EXPECT_EQ(header->orig_histories, 1000);
    EXPECT_EQ(header->byte_order, 1234);  // written in the machine's order, whatever the source's
    EXPECT_STREQ(header->title, "IAEA phase space converted from EGS file beam.egsphsp1 \n\n");
    EXPECT_EQ(header->record_constant[2], 2.5f);

    iaea_record_type r{};
    r.phsp_file = fopen("out.IAEAphsp", "rb");
    ASSERT_NE(r.phsp_file, nullptr);
    ASSERT_EQ(header->get_record_contents(&r), 0);
    const int length = mode2 ? 33 : 29;  // type, E, x, y, u, v, weight, LATCH [, ZLAST]
    EXPECT_EQ(header->record_length, length);
    EXPECT_EQ(header->checksum, 4 * length);
    EXPECT_EQ(r.n_extra_float, mode2 ? 1 : 0);
    EXPECT_EQ(r.n_extra_long, 1);
    for (const Particle& p : particles) {
      SCOPED_TRACE(p.type_code);
      ASSERT_EQ(r.read_particle(), length);
      EXPECT_EQ(r.particle, std::abs(p.type_code));
      EXPECT_FLOAT_EQ(r.energy, p.kinetic_energy);
      EXPECT_EQ(r.new_history, p.new_history);
      EXPECT_EQ(r.x, p.x);
      EXPECT_EQ(r.y, p.y);
      EXPECT_EQ(r.z, 2.5f);
      EXPECT_EQ(r.u, p.u);
      EXPECT_EQ(r.v, p.v);
      EXPECT_FLOAT_EQ(r.w, p.w);
      EXPECT_EQ(r.weight, std::fabs(p.stored_weight));
      EXPECT_EQ(static_cast<uint32_t>(r.extra_long[0]), p.latch);
      if (mode2) {
        EXPECT_EQ(r.extra_float[0], p.zlast);
      }
    }
    int after = 0;
    capture([&] { after = r.read_particle(); });
    EXPECT_EQ(after, -1);  // nothing more
    fclose(r.phsp_file);
  }
}

TEST_F(EgsToIaea, OriginalHistoriesFromTheIncidentCount) {
  const struct {
    float incident;
    const char* histories;
  } rows[] = {{1000.0f, "1000"},    {2.6f, "3"},     {-5.0f, "0"},
              {std::nanf(""), "0"}, {INFINITY, "0"}, {1e30f, "9223372036854775807"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.incident);
    write_egs("beam.egsphsp1", layouts[0], particles, row.incident);
    ASSERT_EQ(convert("beam.egsphsp1", "out", 0.0f), 0);
    EXPECT_NE(read_file("out.IAEAheader")
                  .find(std::string("$ORIG_HISTORIES:\n") + row.histories + "\n\n"),
              std::string::npos);
  }
}

TEST_F(EgsToIaea, ConvertedRecordsReadBackAsAPhaseSpaceSource) {
  for (const EgsLayout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    const bool mode2 = layout.mode2;
    write_egs("beam.egsphsp2", layout, particles);
    ASSERT_EQ(convert("beam.egsphsp2", "out", 0.0f), 0);
    capture([&] {
      phspheader source("out.IAEAheader");
      ASSERT_EQ(source.source_status, 0);
      EXPECT_EQ(source.particles, 4);
      phspparticle& q = *source.particle;
      for (const Particle& p : particles) {
        SCOPED_TRACE(p.type_code);
        ASSERT_EQ(q.refresh_phspparticle(source.iaea_file, 1, "IAEA"), 0);
        EXPECT_EQ(q.iaea_type, p.type_code);
        // The kinetic energy, its history mark, and w's sign, as in the EGS file.
        EXPECT_FLOAT_EQ(q.energy, p.kinetic_energy);
        EXPECT_FLOAT_EQ(q.kinetic_energy, p.kinetic_energy);
        EXPECT_EQ(q.new_history, p.new_history ? 1 : 0);
        EXPECT_EQ(std::signbit(q.w), std::signbit(p.stored_weight));
        // Within float rounding the total energy comes back with the rest energy.
        if (p.kinetic_energy > 0 && q.charge != 0) {
          EXPECT_NEAR(std::fabs(q.energy) + electron_rest_energy, std::fabs(p.stored_energy),
                      1e-6f);
        }
        EXPECT_EQ(q.x, p.x);
        EXPECT_EQ(q.y, p.y);
        EXPECT_EQ(q.weight, std::fabs(p.stored_weight));
        EXPECT_EQ(q.extra_longs, std::vector<int32_t>{static_cast<int32_t>(p.latch)});
        EXPECT_EQ(q.extra_floats, mode2 ? std::vector<float>{p.zlast} : std::vector<float>{});
      }
    });
  }
}

TEST_F(EgsToIaea, RecordsTheReaderRejectsAreLeftOut) {
  std::vector<Particle> records = {particles[0], particles[1]};
  records[0].y = not_a_number;
  write_egs("beam.egsphsp1", layouts[0], records);
  Captured printed;
  ASSERT_EQ(convert("beam.egsphsp1", "out", 0.0f, &printed), 0);
  EXPECT_NE(printed.out.find("y coord in record number 1\nPhase space problem on record 1!\n"),
            std::string::npos)
      << printed.out;
  EXPECT_EQ(read_bytes("out.IAEAphsp").size(), 29u);
  EXPECT_NE(read_file("out.IAEAheader").find("$PARTICLES:\n1\n\n$ELECTRONS:\n1\n\n"),
            std::string::npos);
}

TEST_F(EgsToIaea, RefusesWhatItCannotConvertOrWrite) {
  write_egs("beam.egsphsp1", layouts[0], particles);
  write_text("old.IAEAheader", "old header\n");
  ASSERT_EQ(symlink("beam.egsphsp1", "link.IAEAphsp"), 0);
  std::vector<uint8_t> source_bytes = read_bytes("beam.egsphsp1");
  struct Row {
    const char* source;
    const char* base;
    const char* err;
  };
  const Row rows[] = {
      {"beam.egsphsp1", "link",
       "ERROR: refusing to overwrite the phase space being read: link.IAEAphsp\n"},
      {"beam.egsphsp1", "no/such/dir/out",
       "ERROR: cannot create a file beside no/such/dir/out.IAEAphsp: No such file or "
       "directory\n"},
      {"missing.egsphsp1", "old",
       "ERROR: cannot open the phase space file missing.egsphsp1\n"
       "ERROR: no EGS phase space data open to convert in missing\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base);
    Captured printed;
    EXPECT_EQ(convert(row.source, row.base, 0.0f, &printed), -1);
    EXPECT_EQ(printed.err, row.err);
  }
  EXPECT_EQ(read_bytes("beam.egsphsp1"), source_bytes);
  EXPECT_EQ(read_file("old.IAEAheader"), "old header\n");

  // An IAEA source is not converted; nothing is written.
  ASSERT_EQ(convert("beam.egsphsp1", "first", 0.0f), 0);
  Captured printed;
  EXPECT_EQ(convert("first.IAEAheader", "second", 0.0f, &printed), -1);
  EXPECT_EQ(printed.err, "ERROR: only an EGS phase space converts to IAEA, not first.IAEAheader\n");
  EXPECT_FALSE(file_exists("second.IAEAheader"));
  EXPECT_FALSE(file_exists("second.IAEAphsp"));
  for (const std::string& name : list_dir(".")) EXPECT_NE(name[0], '.') << name;
}

namespace {

// Every LATCH combination (charge bits, multiple crossing, region bits),
// history marks and backward particles; charged particles above the rest
// energy (below it, no kinetic energy is left to carry the total back).
std::vector<Particle> round_trip_records() {
  std::vector<Particle> records;
  const uint32_t charges[] = {0, electron_bit, positron_bit, electron_bit | positron_bit};
  const uint32_t regions[] = {0, 5, 0x1FFFFFFFu};
  int i = 0;
  for (uint32_t charge : charges) {
    for (uint32_t region : regions) {
      for (uint32_t crossing : {0u, crossed_more_than_once}) {
        Particle p{};
        p.latch = charge | region | crossing;
        const float total = 0.6f + 0.37f * static_cast<float>(i);
        p.stored_energy = i % 3 == 0 ? -total : total;  // a history mark every third
        p.x = -4.0f + 0.5f * static_cast<float>(i);
        p.y = 3.0f - 0.25f * static_cast<float>(i);
        p.u = 0.1f * static_cast<float>(i % 7) - 0.3f;
        p.v = 0.05f * static_cast<float>(i % 5);
        p.stored_weight = (i % 2 == 0 ? 1.0f : -1.0f) * (0.25f + 0.125f * (i % 4));  // w < 0
        p.zlast = 1.5f * static_cast<float>(i);
        records.push_back(p);
        ++i;
      }
    }
  }
  return records;
}

float value_at(const std::vector<uint8_t>& bytes, size_t at) {
  float v;
  memcpy(&v, bytes.data() + at, 4);
  return v;
}

}  // namespace

TEST_F(EgsToIaea, EgsToIaeaAndBackGivesTheOriginalRecords) {
  const std::vector<Particle> records = round_trip_records();
  for (bool mode2 : {false, true}) {
    SCOPED_TRACE(mode2 ? "MODE2" : "MODE0");
    const EgsLayout layout{"", mode2, false};
    write_egs("beam.egsphsp1", layout, records, 12345.0f);
    ASSERT_EQ(convert("beam.egsphsp1", "mid", 7.5f), 0);
    EXPECT_NE(read_file("mid.IAEAheader").find("    2     // Type of extra long 1\n"),
              std::string::npos);
    int result = -2;
    Captured c = capture([&] {
      phspheader mid("mid.IAEAheader");
      result = convert_iaea_to_egs(mid, "back.egsphsp1");
    });
    ASSERT_EQ(result, 0) << c.err;
    EXPECT_EQ(c.err, "");
    const std::vector<uint8_t> in = read_bytes("beam.egsphsp1");
    const std::vector<uint8_t> out = read_bytes("back.egsphsp1");
    const size_t length = mode2 ? 32 : 28;
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5), mode2 ? "MODE2" : "MODE0");
    EXPECT_EQ(value_at(out, 21), 12345.0f);  // NINC from ORIG_HISTORIES
    for (size_t k = 0; k < records.size(); ++k) {
      SCOPED_TRACE(k);
      const size_t at = length * (k + 1);
      // Every byte but E's: LATCH, positions, directions, WT with its sign, ZLAST.
      EXPECT_TRUE(std::equal(in.begin() + at, in.begin() + at + 4, out.begin() + at));
      EXPECT_TRUE(std::equal(in.begin() + at + 8, in.begin() + at + length, out.begin() + at + 8));
      const float e_in = value_at(in, at + 4), e_out = value_at(out, at + 4);
      EXPECT_EQ(std::signbit(e_out), std::signbit(e_in));  // the history mark
      EXPECT_NEAR(e_out, e_in, 2 * std::fabs(e_in) * std::numeric_limits<float>::epsilon());
    }
  }
}

TEST_F(EgsToIaea, AnIaeaSourceConvertsToEgsLeavingOutWhatEgsCannotCarry) {
  // Records of the IAEA routines: a photon, an electron going backwards, a
  // neutron and a proton (left out), a positron starting a history.
  FILE* data = fopen("beam.IAEAphsp", "wb");
  iaea_record_type r{};
  r.phsp_file = data;
  r.initialize();
  r.n_extra_float = 0;
  r.n_extra_long = 0;
  std::unique_ptr<iaea_header_type> h(new iaea_header_type());
  h->initialize_counters();
  h->set_record_contents(&r);
  struct Row {
    int16_t particle;
    float energy, w;
    int16_t new_history;
  } rows[] = {{1, 2.0f, 0.8f, 0},
              {2, 1.0f, -0.8f, 0},
              {4, 5.0f, 0.8f, 0},
              {5, 9.0f, 0.8f, 1},
              {3, 0.5f, 0.8f, 1}};
  for (const Row& row : rows) {
    r.particle = row.particle;
    r.energy = row.energy;
    r.new_history = row.new_history;
    r.x = 1, r.y = 2, r.z = 3, r.u = 0.6f, r.v = 0, r.w = row.w, r.weight = 0.5f;
    ASSERT_EQ(r.write_particle(), 0);
    h->update_counters(&r);
  }
  fclose(data);
  h->file_type = 0;
  h->orig_histories = 777;
  FILE* text = fopen("beam.IAEAheader", "w");
  h->header_file = text;
  ASSERT_EQ(h->write_header(), 0);
  fclose(text);

  int result = -2;
  Captured c = capture([&] {
    phspheader source("beam.IAEAheader");
    result = convert_iaea_to_egs(source, "out.egsphsp1");
  });
  ASSERT_EQ(result, 0) << c.err;
  EXPECT_EQ(c.err,
            "WARNING: 2 particle(s) of beam.IAEAheader are neutrons, protons or of other types, "
            "which EGS files cannot carry; they are left out of out.egsphsp1\n");
  const std::vector<uint8_t> out = read_bytes("out.egsphsp1");
  ASSERT_EQ(out.size(), 28u * 4);
  int32_t count;
  memcpy(&count, out.data() + 5, 4);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(value_at(out, 13), 2.0f);        // EKMAX: the photon's 2 MeV
  EXPECT_FLOAT_EQ(value_at(out, 17), 0.5f);  // EKMINE: the positron's kinetic energy
  EXPECT_EQ(value_at(out, 21), 777.0f);
  const uint32_t latches[] = {0, electron_bit, positron_bit};
  const float energies[] = {2.0f, 1.0f + 0.511f, -(0.5f + 0.511f)};
  const float weights[] = {0.5f, -0.5f, 0.5f};
  for (int k = 0; k < 3; ++k) {
    const size_t at = 28u * (k + 1);
    uint32_t latch;
    memcpy(&latch, out.data() + at, 4);
    EXPECT_EQ(latch, latches[k]) << k;
    EXPECT_EQ(value_at(out, at + 4), energies[k]) << k;
    EXPECT_EQ(value_at(out, at + 24), weights[k]) << k;
  }
}
