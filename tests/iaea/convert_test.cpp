// EGS phase spaces converted to IAEA: every value's convention, read back by
// both IAEA readers (the record routines and the phase-space source), MODE2's
// ZLAST, a big-endian source, records left out, and outputs refused or not written.
#include "marovex/convert.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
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
