// SPDX-License-Identifier: MIT
// Files as real Monte Carlo codes write them: EGS MODE2 records with ZLAST,
// mode texts that are neither MODE0 nor MODE2, counts that disagree with the
// file size (and counts past 2^31 - 1, on a sparse file), EGS and IAEA data in
// the other byte order, IAEA headers whose PARTICLES or CHECKSUM disagree with
// the data, and history marks that survive a rewrite byte for byte.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "marovex/egsclass.h"
#include "marovex/matrix.h"
#include "marovex/merge.h"
#include "marovex/reader.h"
#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

// Three particles that use every part of a record: a history mark (negative
// E, also -0), every LATCH charge combination, NPASS, low LATCH bits, ZLAST.
std::vector<egs_record> marked_records() {
  // Fields run latch, energy, x, y, u, v, weight, zlast. The last record is the only one without a
  // charge bit, which is why headers for these four count 1 photon. Its weight of 0 also checks
  // that a wide weight window keeps it.
  return {
      {npass_bit | electron_bit | 5, -6.0f, 1.5f, -2.5f, 0.6f, 0.0f, 0.5f, 12.5f},
      {positron_bit, 1.25f, -0.5f, 0.5f, 0.0f, -0.8f, 1.0f, -3.0f},
      {electron_bit | positron_bit | 0x7F, -0.0f, 0.25f, 0.75f, 0.1f, 0.2f, 0.25f, 0.0f},
      {0, 2.0f, 9.0f, -9.0f, -0.3f, 0.4f, 0.0f, 7.0f},
  };
}

}  // namespace

class RealEgsFiles : public TempDirTest {};

// The rows show two separate rules. The fifth character gives the mode, 0 for '0' and 2 for the
// others here, while 32-byte records need the exact text MODE2. So MODE1 and mode2 come out as
// mode 2 with 28-byte records.
TEST_F(RealEgsFiles, ModeTextChoosesTheModeAndTheRecordLength) {
  const std::string warning =
      "WARNING: beam.egsphsp1 does not begin with MODE0 or MODE2; it is probably not an EGS "
      "phase space\n";
  struct row {
    const char* text;
    int mode;
    int record_length;
    std::string err;
  } rows[] = {
      {"MODE0", 0, 28, ""},      {"MODE2", 2, 32, ""},      {"MODE1", 2, 28, warning},
      {"mode2", 2, 28, warning}, {"EGS_0", 0, 28, warning},
  };
  for (const row& r : rows) {
    // Two records of the file's length after a header record of that length.
    Bytes bytes;
    // The header is put together by hand because egs_header can write just "MODE" and a digit, not
    // texts such as mode2 or EGS_0. The five characters and five numbers take 25 bytes, as in
    // append.
    bytes.text(r.text).i32(2).i32(1).f32(6).f32(0.5f).f32(100).zeros(r.record_length - 25);
    for (int k = 1; k <= 2; ++k) {
      bytes.u32(0).f32(static_cast<float>(k)).f32(0.5f * k).f32(0).f32(0).f32(0).f32(1);
      if (r.record_length == 32) bytes.f32(10.0f * k);  // ZLAST
    }
    write_file("beam.egsphsp1", bytes);
    Captured c;
    auto source = open_source("beam.egsphsp1", &c);
    SCOPED_TRACE(r.text);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(source->mode, r.mode);
    EXPECT_EQ(source->total_particles, 2);
    EXPECT_EQ(source->particle->egs_record_length, r.record_length);
    // Reading starts right behind the header, which is one record long.
    EXPECT_EQ(source->particle->read_offset, r.record_length);
    phspparticle& p = *source->particle;
    for (int k = 1; k <= 2; ++k) {
      // The number passed, 6 and then 7, does not select the record: successive calls must return
      // the first and second records of the file.
      capture([&] { EXPECT_EQ(p.refresh_phspparticle(source->egs_file, 5 + k, "EGS"), 0); });
      EXPECT_EQ(p.energy, static_cast<float>(k));
      EXPECT_EQ(p.x, 0.5f * k);
      // A 28-byte record has no ZLAST, so the particle must report 0 and not the bytes that
      // follow.
      EXPECT_EQ(p.zlast, r.record_length == 32 ? 10.0f * k : 0.0f);
    }
    Captured printed = capture([&] { source->print_phspheader(); });
    EXPECT_NE(printed.out.find("Mode                         " + std::to_string(r.mode) + "\n"),
              std::string::npos);
  }
}

TEST_F(RealEgsFiles, ARewriteKeepsEveryRecordByteForByte) {
  for (int record_length : {28, 32}) {
    SCOPED_TRACE(record_length);
    std::vector<egs_record> records = marked_records();
    // A header as BEAMnrc writes it: EKMAX the largest kinetic energy (of the
    // electron of 6 MeV total), EKMINE the smallest of a charged particle (the
    // one of 0 MeV total holds none).
    egs_header header{'0', 4, 1, 6.0f - 0.511f, 0.0f, 4.0f, record_length};
    write_egs("beam.egsphsp1", records, header);
    auto source = open_source("beam.egsphsp1");
    // The first 0 asks for all records, and the windows are wide enough to keep the four
    // particles, including the ones with weight 0 and energy 0. If one were cut, the files could
    // not match.
    ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, -1e30f, 1e30f, 0, 1e30f), 0);
    // The result is carried out of the lambda because ASSERT_EQ inside it would leave just the
    // lambda and let the test go on.
    int result = -1;
    capture([&] { result = source->write_EGSphsp("out.egsphsp1"); });
    ASSERT_EQ(result, 0);
    std::vector<uint8_t> in = read_bytes("beam.egsphsp1");
    std::vector<uint8_t> out = read_bytes("out.egsphsp1");
    ASSERT_EQ(out.size(), in.size());
    // Records are compared first, from the end of the header on; the header has its own check
    // below.
    EXPECT_TRUE(std::equal(in.begin() + record_length, in.end(), out.begin() + record_length));
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5), record_length == 32 ? "MODE2" : "MODE0");
    // The rewrite's own header: the counts and energies of what it wrote, NINC kept.
    std::vector<uint8_t> expected_header = in;
    // The input header already holds the values the rewrite has to work out, so the two must agree
    // to the last padding byte. The largest kinetic energy is 6 - 0.511 = 5.489, above the
    // photon's 2 and the positron's 0.739.
    expected_header.resize(record_length);
    EXPECT_TRUE(std::equal(expected_header.begin(), expected_header.end(), out.begin()));
  }
}

TEST_F(RealEgsFiles, ReadingMarksTheFirstParticleOfAHistory) {
  write_egs("beam.egsphsp1", marked_records());
  auto source = open_source("beam.egsphsp1");
  phspparticle& p = *source->particle;
  // The expected marks follow the sign bits of the stored energies -6, 1.25, -0 and 2.
  struct row {
    float energy;
    int new_history;
  } rows[] = {{6.0f, 1}, {1.25f, 0}, {0.0f, 1}, {2.0f, 0}};
  for (const row& r : rows) {
    capture([&] { EXPECT_EQ(p.refresh_phspparticle(source->egs_file, 9, "EGS"), 0); });
    EXPECT_EQ(p.energy, r.energy);
    // -0.0f equals 0.0f in the comparison above, so the third record needs this check to show that
    // its sign was removed.
    EXPECT_FALSE(std::signbit(p.energy));
    EXPECT_EQ(p.new_history, r.new_history) << r.energy;
  }
}

// The rows cover a count that is right, too large, zero and negative. The last has 27 trailing
// bytes, one short of a record, and so must read as empty.
TEST_F(RealEgsFiles, ACountThatDisagreesWithTheFileSizeIsWarnedAboutAndTheSizeWins) {
  struct row {
    int32_t header_count;
    int records;
    int trailing_bytes;
    long long read;
    std::string err;
  } rows[] = {
      {10, 10, 0, 10, ""},
      {10, 10, 5, 10, ""},  // a partial record at the end is not counted
      {1000, 10, 0, 10,
       "WARNING: the header of beam.egsphsp1 counts 1000 particles but the file size gives 10 "
       "records; reading 10\n"},
      {0, 3, 0, 3,
       "WARNING: the header of beam.egsphsp1 counts 0 particles but the file size gives 3 "
       "records; reading 3\n"},
      {-5, 0, 27, 0,
       "WARNING: the header of beam.egsphsp1 counts -5 particles but the file size gives 0 "
       "records; reading 0\n"},
  };
  for (const row& r : rows) {
    Bytes bytes;
    // The header is appended directly because write_egs would replace a total of 0 with the number
    // of records, and the fourth row needs the 0 to reach the file.
    append(bytes, egs_header{'0', r.header_count, 0, 6, 0.5f, 10});
    for (int i = 0; i < r.records; ++i) append(bytes, egs_record{});
    bytes.zeros(r.trailing_bytes);
    write_file("beam.egsphsp1", bytes);
    Captured c;
    auto source = open_source("beam.egsphsp1", &c);
    EXPECT_EQ(c.err, r.err) << r.header_count;
    EXPECT_EQ(source->total_particles, r.read) << r.header_count;
    ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
    // A request for 0 records means the whole file, so the number to read must follow the file
    // size and not the header.
    EXPECT_EQ(source->nread, r.read);
  }
}

TEST_F(RealEgsFiles, CountsPastTheLargest32BitNumberComeFromTheFileSize) {
  // This is 2147483658, more than the header's 32-bit count can express, so the header gets an
  // arbitrary 5. The file's apparent size is about 60 GB.
  const long long records = (1LL << 31) + 10;
  Bytes bytes;
  append(bytes, egs_header{'0', 5, 0, 6, 0.5f, 10});
  append(bytes, egs_record{electron_bit, 3.0f, 0.5f, 0.5f, 0, 0, 0.5f});
  write_file("big.egsphsp1", bytes);
  // The rest of the file is a hole: zero records that take no disk space.
  ASSERT_EQ(truncate("big.egsphsp1", 28 + records * 28), 0);
  Captured c;
  auto source = open_source("big.egsphsp1", &c);
  EXPECT_EQ(c.err,
            "WARNING: the header of big.egsphsp1 counts 5 particles but the file size gives "
            "2147483658 records; reading 2147483658\n");
  EXPECT_EQ(source->total_particles, records);
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  EXPECT_EQ(source->nread, records);
  // The pass is limited to 3 records so that the test does not read through the hole.
  ASSERT_EQ(source->set_cuts(3, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  source->start_viewers = false;
  capture([&] { source->load_particles(1, 0); });
  EXPECT_EQ(source->pass_status, 0);
  // The two records after the particle are zeros; with weight 0 they add nothing to any cell.
  EXPECT_EQ(source->grid->cells[9][10], 0.5f);  // the one particle of weight 0.5
  // The offset moves by the records of the pass and no further: the 28-byte header and 3 records
  // give 112.
  EXPECT_EQ(source->particle->read_offset, 28 + 3 * 28);
}

TEST_F(RealEgsFiles, AFileInTheOtherByteOrderIsReadSwappedWithANote) {
  std::vector<egs_record> records = marked_records();
  for (int record_length : {28, 32}) {
    SCOPED_TRACE(record_length);
    // The energies 6 and 0.25 are not what the records would give. That shows they were read from
    // the swapped header, and makes the rewrite's own values differ from them.
    write_egs("beam.egsphsp1", records,
              egs_header{'0', 4, 1, 6.0f, 0.25f, 1e6f, record_length, true});
    Captured c;
    auto source = open_source("beam.egsphsp1", &c);
    EXPECT_EQ(c.err,
              "NOTE: beam.egsphsp1 was written in the other byte order; reading it "
              "byte-swapped\n");
    EXPECT_EQ(source->data_byte_order, 4321);
    EXPECT_EQ(source->particle->swapped, 1);
    EXPECT_EQ(source->total_particles, 4);
    EXPECT_EQ(source->photon_particles, 1);
    EXPECT_EQ(source->max_energy, 6.0f);
    EXPECT_EQ(source->min_energy, 0.25f);
    EXPECT_EQ(source->incident_particles, 1e6f);
    phspparticle& p = *source->particle;
    // The first record is decoded in full: -6 becomes energy 6 with a history mark, and the LATCH
    // word splits into charge -1, NPASS 1 and the low bits 5.
    capture([&] { EXPECT_EQ(p.refresh_phspparticle(source->egs_file, 7, "EGS"), 0); });
    EXPECT_EQ(p.energy, 6.0f);
    EXPECT_EQ(p.new_history, 1);
    EXPECT_EQ(p.x, 1.5f);
    EXPECT_EQ(p.y, -2.5f);
    EXPECT_EQ(p.weight, 0.5f);
    EXPECT_EQ(p.charge, -1);
    EXPECT_EQ(p.npass, 1);
    EXPECT_EQ(p.latch, 5u);
    EXPECT_EQ(p.zlast, record_length == 32 ? 12.5f : 0.0f);
    // A rewrite writes the machine's order: the same file as one written so.
    ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, -1e30f, 1e30f, 0, 1e30f), 0);
    capture([&] { EXPECT_EQ(source->write_EGSphsp("out.egsphsp1"), 0); });
    // The comparison file has the energies worked out from the records, 5.489 and 0, in place of
    // the source's 6 and 0.25, and keeps the source's 1e6 incident particles.
    write_egs("native.egsphsp1", records,
              egs_header{'0', 4, 1, 6.0f - 0.511f, 0.0f, 1e6f, record_length});
    EXPECT_TRUE(read_bytes("out.egsphsp1") == read_bytes("native.egsphsp1"));
  }
}

// The counterpart of the swapped case: without it, a reader that printed the note for each file
// would still pass.
TEST_F(RealEgsFiles, AFileInTheMachinesOrderHasNoNote) {
  write_egs("beam.egsphsp1", marked_records());
  Captured c;
  auto source = open_source("beam.egsphsp1", &c);
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(source->data_byte_order, 1234);
  EXPECT_EQ(source->particle->swapped, 0);
}

class RealIaeaFiles : public TempDirTest {};

namespace {

// The records hold a backward photon, an electron and a positron, with weights 0.5, 1 and 0.25.
// They carry one extra float and one extra long apiece, so contents used with them may ask for at
// most one of each.
std::vector<iaea_record> three_iaea_records() {
  return {{-1, 1.5f, 0.5f, -0.5f, 2.0f, 0.6f, 0.0f, 0.5f, {4.5f}, {7}},
          {2, 3.0f, 1.0f, 1.0f, 2.0f, 0.0f, 0.8f, 1.0f, {-1.0f}, {-9}},
          {3, 0.75f, -1.0f, 0.25f, 2.0f, 0.0f, 0.0f, 0.25f, {0.0f}, {1 << 20}}};
}

}  // namespace

TEST_F(RealIaeaFiles, HeaderCountsThatDisagreeWithTheDataAreWarnedAbout) {
  iaea_contents contents{1, 1, 1, 1, 1, 1, 1, 1, 1};
  // A record with the six values and two extras has 1 + 4 * 9 = 37 bytes, so the data file has
  // 111.
  const long long size = 3LL * contents.record_length();
  // The count and the checksum are checked independently. When both are wrong, both warnings
  // appear, the count's first.
  struct row {
    long long particles;
    long long checksum;
    std::string err;
  } rows[] = {
      {3, size, ""},
      {1000, size,
       "WARNING: the header of beam.IAEAheader counts 1000 particles but beam.IAEAphsp holds 3 "
       "records; reading 3\n"},
      {3, 0,
       "WARNING: the CHECKSUM 0 of beam.IAEAheader is not the size of beam.IAEAphsp, " +
           std::to_string(size) + " bytes\n"},
      {2, 12345,
       "WARNING: the header of beam.IAEAheader counts 2 particles but beam.IAEAphsp holds 3 "
       "records; reading 3\n"
       "WARNING: the CHECKSUM 12345 of beam.IAEAheader is not the size of beam.IAEAphsp, " +
           std::to_string(size) + " bytes\n"},
  };
  for (const row& r : rows) {
    write_iaea_data("beam.IAEAphsp", three_iaea_records(), contents);
    iaea_header_values v;
    v.contents = contents;
    v.particles = r.particles;
    v.checksum = r.checksum;
    write_text("beam.IAEAheader", iaea_header_text(v));
    Captured c;
    auto source = open_source("beam.IAEAheader", &c);
    EXPECT_EQ(c.err, r.err) << r.particles << " " << r.checksum;
    EXPECT_EQ(source->particles, 3);  // the records the data file holds, as for EGS
  }
}

TEST_F(RealIaeaFiles, DataInTheOtherByteOrderAreConvertedOnRead) {
  for (int byte_order : {1234, 4321}) {
    SCOPED_TRACE(byte_order);
    // The flag that reverses the data and the byte order named in the header are separate
    // settings, and nothing in the fixtures ties them together, so a test has to set both alike.
    iaea_contents contents{1, 1, 1, 1, 1, 1, 1, 1, 1, byte_order == 4321};
    std::vector<iaea_record> records = three_iaea_records();
    write_iaea_data("beam.IAEAphsp", records, contents);
    iaea_header_values v;
    v.contents = contents;
    v.byte_order = byte_order;
    v.particles = 3;
    v.checksum = 3LL * contents.record_length();
    write_text("beam.IAEAheader", iaea_header_text(v));
    Captured c;
    auto source = open_source("beam.IAEAheader", &c);
    // Count and checksum match the data here, so any message would be about the byte order, and
    // for IAEA data there is none because the header names the order.
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(source->byte_order, byte_order);
    EXPECT_EQ(source->data_byte_order, byte_order);
    EXPECT_EQ(source->particle->swapped, byte_order == 4321 ? 1 : 0);
    phspparticle& p = *source->particle;
    for (const iaea_record& r : records) {
      // The same number 1 is passed each time, yet the records come in file order.
      EXPECT_EQ(p.refresh_phspparticle(source->iaea_file, 1, "IAEA"), 0);
      // The type keeps its sign, so the backward photon must read as -1.
      EXPECT_EQ(p.iaea_type, r.type);
      EXPECT_EQ(p.energy, r.energy);
      EXPECT_EQ(p.x, r.x);
      EXPECT_EQ(p.y, r.y);
      EXPECT_EQ(p.z, r.z);
      EXPECT_EQ(p.u, r.u);
      EXPECT_EQ(p.weight, r.weight);
      EXPECT_EQ(p.extra_floats, r.extra_floats);
      // 1 << 20 and -9 read differently when their bytes are reversed, so a long left unconverted
      // would show.
      EXPECT_EQ(p.extra_longs, r.extra_longs);
    }
  }
}

// The appended bytes must equal the source file although the statistics need the numbers in the
// machine's order. Both are checked: the raw file first, then two sums.
TEST_F(RealIaeaFiles, AMergeKeepsTheSourcesByteOrder) {
  iaea_contents contents{1, 1, 1, 1, 1, 1, 1, 1, 1, true};
  write_iaea_data("beam.IAEAphsp", three_iaea_records(), contents);
  iaea_header_values v;
  v.contents = contents;
  v.byte_order = 4321;
  v.particles = 3;
  v.checksum = 3LL * contents.record_length();
  write_text("beam.IAEAheader", iaea_header_text(v));
  auto source = open_source("beam.IAEAheader");
  headerstats stats;
  // The statistics are set up before the append, which adds to them.
  stats.initialise();
  FILE* out = fopen("merged.IAEAphsp", "wb");
  capture([&] { source->get_and_append(out, &stats); });
  // Closing flushes the buffered bytes; the file is read back below and would otherwise look
  // short.
  fclose(out);
  EXPECT_EQ(source->pass_status, 0);
  EXPECT_EQ(read_file("merged.IAEAphsp"), read_file("beam.IAEAphsp"));
  // The statistics are indexed by type less 1, so 1 is the electron of weight 1 and 2 the positron
  // of 0.75.
  EXPECT_EQ(stats.weight_sum[1], 1.0f);  // the statistics see the converted values
  EXPECT_EQ(stats.energy_max[2], 0.75f);
}

// Sources of both byte orders merge into the first one's order: the second's
// records arrive reversed, and the header says the order they are in.
TEST_F(RealIaeaFiles, AMergeOfBothByteOrdersTakesTheFirstOnes) {
  for (bool first_big : {true, false}) {
    SCOPED_TRACE(first_big ? "big-endian first" : "little-endian first");
    const std::vector<iaea_record> records = three_iaea_records();
    // Two records in a different order from the first source's, so that neither a swapped order of
    // sources nor a repeated one could pass.
    const std::vector<iaea_record> more = {records[2], records[0]};
    // Writes a data file and a header that agree in byte order, count and checksum, so that
    // nothing but the order differs between the sources.
    auto write_pair = [](const std::string& base, const std::vector<iaea_record>& rows,
                         bool big) {
      iaea_contents contents{1, 1, 1, 1, 1, 1, 1, 1, 1, big};
      write_iaea_data(base + ".IAEAphsp", rows, contents);
      iaea_header_values v;
      v.contents = contents;
      v.byte_order = big ? 4321 : 1234;
      v.particles = static_cast<long long>(rows.size());
      v.checksum = v.particles * contents.record_length();
      write_text(base + ".IAEAheader", iaea_header_text(v));
    };
    write_pair("first", records, first_big);
    write_pair("second", more, !first_big);
    // This pair is not merged. It holds the second source's records in the first one's order, and
    // its bytes are the second half of the expected result.
    write_pair("second_as_first", more, first_big);  // what the merge must write of it
    Captured c = capture([] {
      EXPECT_EQ(merge_iaea_sources("all", {"first.IAEAheader", "second.IAEAheader"}, "merge"), 0);
    });
    std::string expected = read_file("first.IAEAphsp") + read_file("second_as_first.IAEAphsp");
    EXPECT_EQ(read_file("all.IAEAphsp"), expected) << c.err;
    // The header has to name the order the data ended up in; with the wrong one, the read below
    // would give wrong energies.
    EXPECT_NE(read_file("all.IAEAheader").find(first_big ? "$BYTE_ORDER:\n4321\n"
                                                         : "$BYTE_ORDER:\n1234\n"),
              std::string::npos);
    // Read back, the merge holds the particles of both.
    auto merged = open_source("all.IAEAheader");
    // ASSERT here because the columns mean little if the count is not 3 + 2.
    ASSERT_EQ(merged->particles, 5);
    particle_columns columns;
    capture([&] { EXPECT_EQ(read_particles(*merged, 10, columns), 5); });
    // The first three energies are those of the first source and the last two those of the second,
    // in its own order.
    EXPECT_EQ(columns.energy, (std::vector<float>{1.5f, 3.0f, 0.75f, 0.75f, 1.5f}));
  }
}

// A linac vendor's IAEA file: 21-byte records (type, E, x, y, u, v) with z
// and the weight as record constants, "W is stored" 1 without bytes for w,
// and no blank lines between some blocks.
TEST_F(RealIaeaFiles, AVendorFileWithConstantZAndWeightScoresAndRewritesItsWeights) {
  // The text is written out because iaea_header_text gives one record constant and a fixed set of
  // keywords. The two constants stand for the values not stored, z and then the weight. The
  // checksum 84 is 4 records of 21 bytes, so neither count nor size causes a warning.
  write_text("linac.IAEAheader",
             "$IAEA_INDEX:\n1001 // vendor\n$TITLE:\nVendor linac 6X\n$FILE_TYPE:\n0\n"
             "$CHECKSUM:\n84\n$RECORD_CONTENTS:\n1 // X is stored ?\n1 // Y is stored ?\n"
             "0 // Z is stored ?\n1 // U is stored ?\n1 // V is stored ?\n1 // W is stored ?\n"
             "0 // Weight is stored ?\n0 // Extra floats stored ?\n0 // Extra longs stored ?\n"
             "$RECORD_CONSTANT:\n26.7 // Constant Z\n1.0000 // Constant Weight\n"
             "$RECORD_LENGTH:\n21\n$BYTE_ORDER:\n1234\n$ORIG_HISTORIES:\n900\n$PARTICLES:\n4\n");
  Bytes data;
  struct row {
    int8_t type;
    float energy, x, y, u, v;
  } rows[] = {{1, -2.0f, 0.5f, 0.5f, 0.0f, 0.0f},    // a new history
              {1, 1.5f, 0.5f, 0.5f, 0.6f, 0.0f},     // same history
              {-1, -3.0f, -9.5f, 9.5f, 0.0f, 0.6f},  // a new history, going backwards
              {2, 4.0f, 9.5f, -9.5f, 0.0f, 0.0f}};
  for (const row& r : rows) data.i8(r.type).f32(r.energy).f32(r.x).f32(r.y).f32(r.u).f32(r.v);
  write_file("linac.IAEAphsp", data);

  Captured c;
  auto source = open_source("linac.IAEAheader", &c);
  ASSERT_EQ(source->source_status, 0);
  // A missing keyword is noted and taken as 0, and the source stays usable.
  EXPECT_EQ(c.err,
            "NOTE: linac.IAEAheader has no PHOTONS keyword; taking 0\n"
            "NOTE: linac.IAEAheader has no ELECTRONS keyword; taking 0\n"
            "NOTE: linac.IAEAheader has no POSITRONS keyword; taking 0\n"
            "NOTE: linac.IAEAheader has no GLOBAL_PHOTON_ENERGY_CUTOFF keyword; taking 0\n"
            "NOTE: linac.IAEAheader has no GLOBAL_PARTICLE_ENERGY_CUTOFF keyword; taking 0\n");
  EXPECT_EQ(source->particles, 4);
  // The constants are indexed by the order of the contents list, so z is 2 and the weight 6.
  EXPECT_EQ(source->record_constants[2], 26.7f);
  EXPECT_EQ(source->record_constants[6], 1.0f);
  phspparticle& p = *source->particle;
  for (const row& r : rows) {
    ASSERT_EQ(p.refresh_phspparticle(source->iaea_file, 1, "IAEA"), 0);
    EXPECT_EQ(p.z, 26.7f);
    EXPECT_EQ(p.weight, 1.0f);
    EXPECT_EQ(p.energy, std::fabs(r.energy));
    // The history mark comes from the sign of the stored energy, which is then removed.
    EXPECT_EQ(p.new_history, r.energy < 0 ? 1 : 0);
    // The sign of w comes from the type: the third record has type -1 and must point backwards,
    // though its energy sign means something else.
    EXPECT_EQ(std::signbit(p.w), r.type < 0);
  }
  // Weighted scoring keeps every particle of weight 1 (none is refused by
  // the weight window or by an energy of a new history).
  for (int kernels : {0, 2}) {
    // A new source for each kernel choice starts from the first record; the one above has been
    // read to its end.
    auto pass = open_source("linac.IAEAheader");
    pass->pass_kernels = kernels;
    // The weight window runs from 0.5 to 1. The constant weight 1 lies on its upper edge and must
    // be kept, while a weight left at 0 would be refused.
    ASSERT_EQ(pass->set_cuts(0, -10, 10, -10, 10, 1, 1, 0.5f, 1, 0, 100), 0);
    pass->start_viewers = false;
    capture([&] { pass->load_particles(1, 0); });
    EXPECT_EQ(pass->last_pass.accepted, 4) << kernels;
    EXPECT_EQ(pass->last_pass.accepted_weight, 4.0) << kernels;
    // The first two particles share the point (0.5, 0.5), so their cell gets 1 + 1. The other two
    // lie near opposite corners.
    EXPECT_EQ(pass->grid->cells[9][10], 2.0f) << kernels;
  }
  // The rewrite carries the weights and the directions' signs.
  auto rewrite = open_source("linac.IAEAheader");
  ASSERT_EQ(rewrite->set_cuts(0, -10, 10, -10, 10, 1, 1, 0.5f, 1, 0, 100), 0);
  capture([&] { ASSERT_EQ(rewrite->write_EGSphsp("linac.egsphsp1"), 0); });
  const std::vector<uint8_t> out = read_bytes("linac.egsphsp1");
  // A 28-byte header and four 28-byte records.
  ASSERT_EQ(out.size(), 28u * 5);
  // EGS has no signed type, so the third particle's backward direction has to move into the sign
  // of its weight.
  const float weights[] = {1.0f, 1.0f, -1.0f, 1.0f};
  for (int k = 0; k < 4; ++k) {
    float wt;
    // The weight is the last float of a 28-byte record, 24 bytes in. For k = 2 it starts at 84 +
    // 24 = 108. memcpy is used because a byte buffer must not be read through a float pointer.
    memcpy(&wt, out.data() + 28 * (k + 1) + 24, 4);
    EXPECT_EQ(wt, weights[k]) << k;
  }
}
