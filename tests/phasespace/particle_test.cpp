// SPDX-License-Identifier: MIT
// The particle record: EGS LATCH and charge decoding, w, the integrity test,
// the debug lines, the end of the data, the writer, and IAEA records.
#include <cmath>
#include <limits>

#include "marovex/egsclass.h"
#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

const float nan_value = std::numeric_limits<float>::quiet_NaN();

// An open data file and its particle; the file closes with the object.
struct reader {
  // Members are built in declaration order: file is open before particle takes it, and the type
  // handed to particle is the parameter, since the member of that name is built last.
  explicit reader(const std::string& path, const std::string& type = "EGS")
      : file(fopen(path.c_str(), "rb")), particle(file, type), type(type) {}
  // A failed fopen leaves file null, and fclose must not be given a null pointer.
  ~reader() {
    if (file) fclose(file);
  }
  // Returns 0 for a usable record, 1 for one skipped or for the end of the data. The number does
  // not select the record: a two-record file is read below as numbers 7 and 8.
  int read(long long number) { return particle.refresh_phspparticle(file, number, type); }
  FILE* file;
  phspparticle particle;
  std::string type;
};

// Joins four bytes, lowest first, whatever the host's byte order: CD AB 00 00 gives 0x0000ABCD.
// The top byte is cast before the shift because it would otherwise be promoted to a signed int,
// which a value of 0x80 or more would overflow. The caller must make sure that offset + 3 lies
// inside the vector.
uint32_t latch_at(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace

class EgsRecord : public TempDirTest {};

// Decoding moves the npass bit and one charge bit out of the latch into members. The electron bit
// takes precedence: with both bits set the charge is -1 and the positron bit stays in the latch.
// The writer must therefore leave that bit alone when the charge is -1, or the third row would not
// come back as stored.
TEST_F(EgsRecord, DecodesTheLatchAndWritesItBack) {
  struct row {
    // Serves twice: as the word put into the input file and as the word expected in the output.
    uint32_t stored;
    float charge;
    uint32_t latch;
    int npass;
  } rows[] = {
      {npass_bit | electron_bit | 5, -1, 5, 1},
      {positron_bit, 1, 0, 0},
      {electron_bit | positron_bit, -1, positron_bit, 0},
      {0x0000ABCD, 0, 0x0000ABCD, 0},
      {npass_bit, 0, 0, 1},
  };
  std::vector<egs_record> records;
  for (const row& r : rows) records.push_back(egs_record{r.stored, 1, 0, 0, 0, 0, 1});
  write_egs("in.egsphsp1", records);

  reader in("in.egsphsp1");
  FILE* out = fopen("out.egsphsp1", "wb");
  capture([&] {
    for (size_t i = 0; i < records.size(); ++i) {
      // A failed ASSERT returns from the lambda only, so the output file is still closed below.
      ASSERT_EQ(in.read(static_cast<long long>(i + 1)), 0);
      EXPECT_EQ(in.particle.charge, rows[i].charge) << i;
      EXPECT_EQ(in.particle.latch, rows[i].latch) << i;
      EXPECT_EQ(in.particle.npass, rows[i].npass) << i;
      in.particle.write_phspparticle(out, static_cast<long long>(i + 1), "EGS");
    }
  });
  fclose(out);
  std::vector<uint8_t> written = read_bytes("out.egsphsp1");
  ASSERT_EQ(written.size(), 28u + 28u * records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // The latch is the first field of a record, and the header takes up one record length, so
    // record 0 starts at byte 28 and record 1 at 56.
    EXPECT_EQ(latch_at(written, 28 * (i + 1)), rows[i].stored) << i;
  }
}

// Charge and npass overrule stale flag bits in the latch: charge 0 drops both charge bits, charge
// 1 replaces the electron bit with the positron bit, and npass 0 drops the npass bit. The low
// bits, such as 7 and 3, pass through.
TEST_F(EgsRecord, WriterBuildsTheLatchFromChargeAndNpass) {
  struct row {
    float charge;
    uint32_t latch;
    int npass;
    uint32_t written;
  } rows[] = {
      {0, electron_bit | positron_bit | 7, 0, 7},
      {1, electron_bit, 0, positron_bit},
      {-1, 0, 1, npass_bit | electron_bit},
      {0, npass_bit | 3, 0, 3},
  };
  FILE* out = fopen("out.egsphsp1", "wb");
  phspparticle p(out, "EGS");
  long long number = 1;
  for (const row& r : rows) {
    p.charge = r.charge;
    p.latch = r.latch;
    p.npass = r.npass;
    p.write_phspparticle(out, number++, "EGS");
  }
  fclose(out);
  std::vector<uint8_t> written = read_bytes("out.egsphsp1");
  ASSERT_EQ(written.size(), 28u * 5);
  // Writing particles only reserves the header's space and leaves it zero.
  for (size_t i = 0; i < 28; ++i) EXPECT_EQ(written[i], 0) << "header byte " << i;
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(latch_at(written, 28 * (i + 1)), rows[i].written) << i;
}

// The record holds no w, so it comes from u and v: 0.6 and 0 give sqrt(1 - 0.36) = 0.8. When the
// squares add up to more than 1, as 0.64 + 0.64 = 1.28 does, u and v are divided by sqrt(1.28) and
// w becomes 0.
TEST_F(EgsRecord, TakesTheMagnitudeOfEAndDerivesW) {
  struct row {
    float energy, u, v;
    float want_energy, want_u, want_v, want_w;
  } rows[] = {
      {-6.0f, 0, 0, 6.0f, 0, 0, 1},
      {2.0f, 0.6f, 0.8f, 2.0f, 0.6f, 0.8f, 0},
      {2.0f, 0.8f, 0.8f, 2.0f, 0.8f / std::sqrt(1.28f), 0.8f / std::sqrt(1.28f), 0},
      {2.0f, 0.6f, 0, 2.0f, 0.6f, 0, 0.8f},
  };
  std::vector<egs_record> records;
  for (const row& r : rows) records.push_back(egs_record{0, r.energy, 1, 2, r.u, r.v, 0.5f});
  write_egs("in.egsphsp1", records);
  reader in("in.egsphsp1");
  capture([&] {
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(in.read(static_cast<long long>(i + 1)), 0);
      EXPECT_EQ(in.particle.energy, rows[i].want_energy) << i;
      EXPECT_FLOAT_EQ(in.particle.u, rows[i].want_u) << i;
      EXPECT_FLOAT_EQ(in.particle.v, rows[i].want_v) << i;
      EXPECT_FLOAT_EQ(in.particle.w, rows[i].want_w) << i;
      // Also fails on a NaN, which the square root of a slightly negative 1 - u*u - v*v would
      // give.
      EXPECT_GE(in.particle.w, 0) << i;
      if (i == 2) {
        // Checks against 1/sqrt(2) as a written constant, independent of the formula used in the
        // table.
        EXPECT_NEAR(in.particle.u, 0.70710678f, 1e-7);
      }
    }
  });
}

TEST_F(EgsRecord, SkipsRecordsWithANotANumberOfEitherSign) {
  struct row {
    // The name expected in the message. The last row has three NaNs but expects only x, so the
    // first one found ends the check.
    const char* field;
    egs_record record;
  };
  const float minus_nan = -nan_value;
  std::vector<row> rows = {
      {"x coord", {0, 1, nan_value, 0, 0, 0, 1}},
      {"y coord", {0, 1, 0, minus_nan, 0, 0, 1}},
      {"u direction", {0, 1, 0, 0, nan_value, 0, 1}},
      {"v direction", {0, 1, 0, 0, 0, minus_nan, 1}},
      {"weight", {0, 1, 0, 0, 0, 0, minus_nan}},
      {"energy", {0, minus_nan, 0, 0, 0, 0, 1}},
      {"x coord", {0, 1, nan_value, minus_nan, 0, 0, nan_value}},
  };
  for (const row& r : rows) {
    // The bad record is number 7; the one after it must be read normally.
    write_egs("in.egsphsp1", {r.record, egs_record{0, 3.0f, 1, 1, 0, 0, 1}});
    reader in("in.egsphsp1");
    int first = 0, second = 0;
    Captured c = capture([&] {
      // Numbers above 5 keep the debug lines out of the captured text, which is compared whole.
      first = in.read(7);
      second = in.read(8);
    });
    EXPECT_EQ(first, 1) << r.field;
    EXPECT_EQ(second, 0) << r.field;
    EXPECT_EQ(in.particle.energy, 3.0f) << r.field;
    EXPECT_EQ(c.out,
              std::string(r.field) + " in record number 7\nPhase space problem on record 7!\n")
        << r.field;
    // The skipped record still moves the offset on: data starts at 28, and two records of 28 bytes
    // lead to 84.
    EXPECT_EQ(in.particle.read_offset, 28 * 3);
  }
}

TEST_F(EgsRecord, InfinitiesPass) {
  const float inf = std::numeric_limits<float>::infinity();
  write_egs("in.egsphsp1", {egs_record{0, inf, -inf, inf, 0, 0, inf}});
  reader in("in.egsphsp1");
  int result = 1;
  Captured c = capture([&] { result = in.read(9); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(c.out, "");
}

TEST_F(EgsRecord, PrintsDebugLinesForTheFirstFiveRecordsOnly) {
  // The electron bit shows up as Q -1 and leaves LATCH 2; w is 0.8 from u = 0.6. The sixth record
  // is read like the others but must print nothing.
  std::vector<egs_record> records(6, egs_record{electron_bit | 2, 1.5f, 0.5f, -2, 0.6f, 0, 0.25f});
  write_egs("in.egsphsp1", records);
  reader in("in.egsphsp1");
  std::string expected;
  for (int i = 1; i <= 5; ++i) {
    expected += "# " + std::to_string(i) +
                " Q -1 E 1.5 x 0.5 y -2\n\tu 0.6 v 0 w 0.8 W 0.25 LATCH 2 NPASS 0\n";
  }
  Captured c = capture([&] {
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(in.read(i), 0);
  });
  EXPECT_EQ(c.out, expected);
}

TEST_F(EgsRecord, ReportsTheEndOfTheDataAndStaysThere) {
  struct row {
    // 27 is one byte short of a whole record, and 1 is the shortest possible remainder.
    size_t extra_bytes;  // a truncated record after the three whole ones
  } rows[] = {{0}, {27}, {1}};
  for (const row& r : rows) {
    Bytes bytes;
    append(bytes, egs_header{'0', 3});
    for (int i = 0; i < 3; ++i) append(bytes, egs_record{});
    bytes.zeros(r.extra_bytes);
    write_file("in.egsphsp1", bytes);
    reader in("in.egsphsp1");
    Captured c = capture([&] {
      for (int i = 1; i <= 3; ++i) ASSERT_EQ(in.read(i + 10), 0);
      EXPECT_EQ(in.read(14), 1);
      EXPECT_EQ(in.read(15), 1);
    });
    const std::string pair = "phsp_rw: unsuccesful fread at record 3\nEnd of file\n";
    // The message gives the count of whole records, 3, not the caller's 14 or 15, and each further
    // attempt repeats it.
    EXPECT_EQ(c.out, pair + pair) << r.extra_bytes;
    // A failed read leaves the offset after the header and three records, at 112.
    EXPECT_EQ(in.particle.read_offset, 28 * 4);
  }
}

TEST_F(EgsRecord, DecodesFromAByteBufferWithoutMovingTheOffset) {
  Bytes bytes;
  append(bytes, egs_record{positron_bit | npass_bit, -2.5f, 1, 2, 0, 0.6f, 0.75f});
  phspparticle p(nullptr, "EGS");
  Captured c =
      capture([&] { EXPECT_EQ(p.decode_egs_record(bytes.data().data(), 40), phsp_read_ok); });
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(p.record, 40);
  // Still the start of the data, just past the header, because decoding from memory consumes
  // nothing from a file.
  EXPECT_EQ(p.read_offset, 28);
  EXPECT_EQ(p.charge, 1);
  EXPECT_EQ(p.npass, 1);
  EXPECT_EQ(p.energy, 2.5f);
  EXPECT_FLOAT_EQ(p.w, 0.8f);
  unsigned char again[28];
  p.energy = -2.5f;  // encode writes the members as they are
  p.encode_egs_record(again);
  EXPECT_EQ(std::vector<uint8_t>(again, again + 28), bytes.data());
}

class IaeaRecord : public TempDirTest {};

TEST_F(IaeaRecord, ReadsTypeCodesAndStoredValues) {
  iaea_contents contents;
  contents.y = 2;  // a 2 counts as absent
  contents.z = 0;
  contents.extra_floats = 2;
  contents.extra_longs = 1;
  struct row {
    int8_t type;
    float charge;
  } rows[] = {{1, 0}, {2, -1}, {4, 0}, {3, 1}, {-4, 0}, {-2, -1}, {5, 1}, {7, 0}};
  std::vector<iaea_record> records;
  for (int i = 0; i < 8; ++i) {
    iaea_record r;
    r.type = rows[i].type;
    r.energy = -1.0f - i;
    r.x = 0.5f * i;
    // A value that would show up in p.y if the writer of the test data or the reader treated y as
    // present.
    r.y = 99;  // not in the record
    r.u = 0.6f;
    r.v = 0;
    r.weight = 0.125f;
    r.extra_floats = {1.5f + i, -2.0f};
    r.extra_longs = {1000 + i};
    records.push_back(r);
  }
  write_iaea_data("beam.IAEAphsp", records, contents);
  reader in("beam.IAEAphsp", "IAEA");
  phspparticle& p = in.particle;
  // No header is read here, so these flags are set by hand and must match contents; otherwise the
  // fields would be taken from the wrong bytes.
  p.x_stored = 1, p.y_stored = 2, p.z_stored = 0, p.u_stored = 1, p.v_stored = 1;
  p.weight_stored = 1, p.extra_floats_stored = 2, p.extra_longs_stored = 1;
  // Absent coordinates must keep what the particle already holds, so these values have to survive
  // all eight reads.
  p.y = 7, p.z = 8;
  Captured c = capture([&] {
    for (int i = 0; i < 8; ++i) {
      // The number stays 1 while the records advance, so IAEA data is read in sequence. Number 1
      // also shows that this format prints no debug lines.
      ASSERT_EQ(in.read(1), 0);
      EXPECT_EQ(p.iaea_type, rows[i].type) << i;
      // Each record's own charge (neutron 0, proton +1, a code of no particle
      // 0), whatever the record before held.
      EXPECT_EQ(p.charge, rows[i].charge) << i;
      // |E| is the kinetic energy; its sign marks a new history.
      EXPECT_EQ(p.energy, 1.0f + i) << i;
      EXPECT_EQ(p.kinetic_energy, 1.0f + i) << i;
      EXPECT_EQ(p.new_history, 1) << i;
      EXPECT_EQ(p.x, 0.5f * i) << i;
      EXPECT_EQ(p.y, 7) << i;
      EXPECT_EQ(p.z, 8) << i;
      EXPECT_FLOAT_EQ(p.w, rows[i].type < 0 ? -0.8f : 0.8f) << i;  // the type's sign is w's
      EXPECT_EQ(p.weight, 0.125f) << i;
      EXPECT_EQ(p.extra_floats, (std::vector<float>{1.5f + i, -2.0f})) << i;
      EXPECT_EQ(p.extra_longs, (std::vector<int32_t>{1000 + i})) << i;
      EXPECT_EQ(p.latch, 0u);
      EXPECT_EQ(p.npass, 0);
    }
  });
  EXPECT_EQ(c.out, "");
}

TEST_F(IaeaRecord, WritesBackWhatItReadAndLeavesOutAbsentValues) {
  iaea_contents contents;
  contents.x = 0;
  contents.extra_longs = 2;
  iaea_record r;
  r.type = -2;
  r.energy = -4.5f;
  r.y = 1, r.z = 2, r.u = 0, r.v = 0.6f, r.weight = 0.5f;
  r.extra_longs = {-7, 8};
  write_iaea_data("in.IAEAphsp", {r, r}, contents);
  reader in("in.IAEAphsp", "IAEA");
  phspparticle& p = in.particle;
  p.x_stored = 0, p.y_stored = 1, p.z_stored = 1, p.u_stored = 1, p.v_stored = 1;
  p.weight_stored = 1, p.extra_floats_stored = 0, p.extra_longs_stored = 2;
  // One type byte plus eight 4-byte values (energy, y, z, u, v, weight and two longs) makes 33
  // bytes.
  EXPECT_EQ(p.iaea_record_bytes(), contents.record_length());
  FILE* out = fopen("out.IAEAphsp", "wb");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(in.read(1), 0);
    p.write_phspparticle(out, 5, "IAEA");
  }
  fclose(out);
  // Reading strips the sign from the energy, so the writer has to put it back for the bytes to
  // match.
  EXPECT_EQ(read_bytes("out.IAEAphsp"), read_bytes("in.IAEAphsp"));
  EXPECT_EQ(read_bytes("out.IAEAphsp").size(), 2u * (1 + 4 * 8));
}

TEST_F(IaeaRecord, ReportsARecordCutShortOnce) {
  iaea_contents contents;
  Bytes bytes;
  append(bytes, iaea_record(), contents);
  append(bytes, iaea_record(), contents);
  // Ten bytes are too few for a third record, which needs at least 29 with these six values
  // stored.
  bytes.zeros(10);
  write_file("in.IAEAphsp", bytes);
  reader in("in.IAEAphsp", "IAEA");
  phspparticle& p = in.particle;
  p.x_stored = p.y_stored = p.z_stored = p.u_stored = p.v_stored = p.weight_stored = 1;
  Captured c = capture([&] {
    EXPECT_EQ(in.read(1), 0);
    EXPECT_EQ(in.read(1), 0);
    EXPECT_EQ(in.read(1), 1);
  });
  EXPECT_EQ(c.out, "phsp_rw: unsuccesful fread at record 2\nEnd of file\n");
}

TEST_F(IaeaRecord, RefusesExtraCountsBeyondTheBound) {
  phspparticle p(nullptr, "IAEA");
  p.extra_floats_stored = max_extra_values;
  p.extra_longs_stored = max_extra_values;
  // The coordinate and weight flags of a new particle are zero, leaving the type byte, the energy
  // and the two full sets of extras.
  EXPECT_EQ(p.iaea_record_bytes(), 1 + 4 * (1 + 2 * max_extra_values));
  p.extra_longs_stored = max_extra_values + 1;
  // A length of 0 means refusal; one value over the bound in either count is enough.
  EXPECT_EQ(p.iaea_record_bytes(), 0);
  write_file("in.IAEAphsp", Bytes().zeros(4096));
  reader in("in.IAEAphsp", "IAEA");
  in.particle.extra_floats_stored = 1000000;
  // A refused layout is reported just like the end of the data, with 0 records read.
  Captured c = capture([&] { EXPECT_EQ(in.read(1), 1); });
  EXPECT_EQ(c.out, "phsp_rw: unsuccesful fread at record 0\nEnd of file\n");
}

// The format text is case-sensitive. An unknown one is not an error: the read returns 0 yet leaves
// the particle untouched, so 0 alone does not prove that a record was decoded.
TEST_F(IaeaRecord, AnUnknownFormatTextReadsAndWritesNothing) {
  write_egs("in.egsphsp1", {egs_record{}});
  reader in("in.egsphsp1", "egs");
  in.particle.energy = 42;
  EXPECT_EQ(in.read(1), 0);
  EXPECT_EQ(in.particle.energy, 42);
  FILE* out = fopen("out", "wb");
  in.particle.write_phspparticle(out, 1, "iaea");
  fclose(out);
  EXPECT_TRUE(read_bytes("out").empty());
}
