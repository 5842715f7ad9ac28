// SPDX-License-Identifier: MIT
// The file operations on byte-built files: EGS files combined (and refused
// where they cannot be), phase spaces split on history boundaries with their
// incident counts shared, split parts combined or merged back into the
// original records, sources thinned to one history in N for the writers,
// and transforms undone by their inverse within float rounding.
#include "marovex/operations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "marovex/check.h"
#include "marovex/convert.h"
#include "marovex/merge.h"
#include "marovex/reader.h"
#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

// An EGS file as its bytes say: the header's values and the records.
struct egs_file {
  std::string mode;
  int32_t total = 0, photons = 0;
  float max_energy = 0, min_energy = 0, incident = 0;
  std::vector<std::vector<uint8_t>> records;
};

float float_at(const uint8_t* p) {
  float v;
  memcpy(&v, p, 4);
  return v;
}
int32_t int_at(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

egs_file read_egs(const std::string& name) {
  egs_file f;
  std::vector<uint8_t> b = read_bytes(name);
  if (b.size() < 28) return f;
  f.mode.assign(b.begin(), b.begin() + 5);
  const size_t length = f.mode == "MODE2" ? 32 : 28;
  f.total = int_at(&b[5]), f.photons = int_at(&b[9]);
  f.max_energy = float_at(&b[13]), f.min_energy = float_at(&b[17]), f.incident = float_at(&b[21]);
  for (size_t at = length; at + length <= b.size(); at += length) {
    f.records.emplace_back(b.begin() + at, b.begin() + at + length);
  }
  return f;
}

std::vector<std::vector<uint8_t>> record_bytes(const std::vector<egs_record>& records,
                                               const egs_header& layout = egs_header()) {
  std::vector<std::vector<uint8_t>> out;
  for (const egs_record& r : records) {
    Bytes b;
    append(b, r, layout);
    out.push_back(b.data());
  }
  return out;
}

// Histories of the sizes given (the first record of each marked by a
// negative E), record k of the whole file told apart by its x = k.
std::vector<egs_record> histories(const std::vector<int>& sizes) {
  std::vector<egs_record> records;
  for (size_t h = 0; h < sizes.size(); ++h) {
    for (int i = 0; i < sizes[h]; ++i) {
      egs_record r;
      const float k = static_cast<float>(records.size());
      r.latch = i % 3 == 1 ? electron_bit : 0;
      const float e = static_cast<float>(records.size() % 50);
      r.energy = (i == 0 ? -1.0f : 1.0f) * (r.latch != 0 ? 1.511f + e : 0.5f + e);
      r.x = k, r.y = static_cast<float>(h), r.u = 0.1f, r.v = -0.2f;
      r.weight = i % 2 == 0 ? 1.0f : -0.5f;
      records.push_back(r);
    }
  }
  return records;
}

egs_header ninc(float incident) {
  egs_header h;
  h.incident = incident;
  return h;
}

std::unique_ptr<phspheader> quiet_source(const std::string& name) { return open_source(name); }

int quietly(const std::function<int()>& operation, Captured* output = nullptr) {
  int status = 0;
  Captured c = capture([&] { status = operation(); });
  if (output != nullptr) *output = c;
  return status;
}

// Rewrites every record of a source (its transform applied) as an EGS file.
int rewrite_all(phspheader& source, const std::string& output) {
  source.start_viewers = false;
  if (source.set_cuts(0, -1000, 1000, -1000, 1000, 1000, 1000, 0, 1000, 0, 1000) != 0) return -1;
  source.pass_energy = energy_kinetic;
  return source.write_EGSphsp(output);
}

}  // namespace

class Combine : public TempDirTest {};

TEST_F(Combine, ConcatenatesTheRecordsWithTheirCountsAndEnergies) {
  const std::vector<egs_record> beam = histories({2, 3, 1, 4});
  const std::vector<egs_record> a(beam.begin(), beam.begin() + 5), b(beam.begin() + 5, beam.end());
  write_egs("a.egsphsp1", a, ninc(40));
  write_egs("b.egsphsp1", b, ninc(2.5f));
  egs_header big = ninc(1);
  big.big_endian = true;
  write_egs("c.egsphsp1", {beam[0]}, big);  // of the other byte order
  ASSERT_EQ(quietly([] {
              return combine_egs_files("all.egsphsp1", {"a.egsphsp1", "b.egsphsp1", "c.egsphsp1"});
            }),
            0);
  egs_file all = read_egs("all.egsphsp1");
  std::vector<std::vector<uint8_t>> expected = record_bytes(beam);
  expected.push_back(record_bytes({beam[0]})[0]);
  EXPECT_EQ(all.mode, "MODE0");
  EXPECT_EQ(all.records, expected);
  EXPECT_EQ(all.total, 11);
  EXPECT_EQ(all.photons, 8);
  EXPECT_EQ(all.incident, 43.5f);
  EXPECT_FLOAT_EQ(all.max_energy, 9.5f);  // the last photon
  EXPECT_FLOAT_EQ(all.min_energy, 2.0f);  // the first electron, 2.511 MeV in all
  const check_report r = check_phase_space("all.egsphsp1");
  EXPECT_TRUE(r.sound()) << (r.findings.empty() ? r.error : r.findings[0].message);

  // MODE2 files give a MODE2 file, ZLAST kept.
  egs_header mode2 = ninc(3);
  mode2.record_length = 32;
  std::vector<egs_record> deep = histories({2});
  deep[0].zlast = 7.5f, deep[1].zlast = -1;
  write_egs("d.egsphsp2", deep, mode2);
  write_egs("e.egsphsp2", deep, mode2);
  ASSERT_EQ(quietly([] {
              return combine_egs_files("de.egsphsp2", {"d.egsphsp2", "e.egsphsp2"});
            }),
            0);
  egs_file de = read_egs("de.egsphsp2");
  EXPECT_EQ(de.mode, "MODE2");
  const std::vector<std::vector<uint8_t>> once = record_bytes(deep, mode2);
  std::vector<std::vector<uint8_t>> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(de.records, twice);
  EXPECT_EQ(de.incident, 6.0f);
}

TEST_F(Combine, RefusesWhatCannotBeCombinedNamingTheFile) {
  write_egs("a.egsphsp1", histories({2}), ninc(5));
  egs_header mode2 = ninc(5);
  mode2.record_length = 32;
  write_egs("m.egsphsp2", histories({2}), mode2);
  write_egs("nan.egsphsp1", histories({2}), ninc(std::nanf("")));
  write_egs("huge.egsphsp1", histories({1}), ninc(3e38f));
  write_text("beam.IAEAheader", iaea_header_text(iaea_header_values()));
  write_iaea_data("beam.IAEAphsp", {}, iaea_contents());
  // More records than an EGS header counts: a sparse file of 2^31 - 1 records.
  write_egs("vast.egsphsp1", {}, ninc(1));
  ASSERT_EQ(truncate("vast.egsphsp1", 28 + 28LL * 2147483647), 0);
  const std::vector<uint8_t> before = read_bytes("a.egsphsp1");
  struct Row {
    std::vector<std::string> inputs;
    const char* output;
    const char* err;
  };
  const Row rows[] = {
      {{"a.egsphsp1", "m.egsphsp2"},
       "out.egsphsp1",
       "combine: m.egsphsp2 differs from a.egsphsp1 in its mode (MODE2 against MODE0)\n"},
      {{"a.egsphsp1", "a.egsphsp1"},
       "./a.egsphsp1",
       "combine: refusing to overwrite the input a.egsphsp1\n"},
      {{"a.egsphsp1", "beam.IAEAheader"},
       "out.egsphsp1",
       "combine: beam.IAEAheader is not an EGS phase space (.egsphsp1, .egsphsp2 or .egsphsp3)\n"},
      {{"a.egsphsp1", "nan.egsphsp1"},
       "out.egsphsp1",
       "combine: the NINC of nan.egsphsp1 is nan, not a count of incident particles to add\n"},
      {{"huge.egsphsp1", "huge.egsphsp1"},
       "out.egsphsp1",
       "combine: the NINC add up to more than an EGS header holds (3.40282e+38) with "
       "huge.egsphsp1\n"},
      {{"vast.egsphsp1", "a.egsphsp1"},
       "out.egsphsp1",
       "combine: the records add up to more than 2147483647 with a.egsphsp1, more than an EGS "
       "header counts\n"},
  };
  for (const Row& row : rows) {
    Captured c;
    EXPECT_EQ(quietly([&] { return combine_egs_files(row.output, row.inputs); }, &c), -1);
    const size_t warning = c.err.rfind("combine: ");
    EXPECT_EQ(warning == std::string::npos ? c.err : c.err.substr(warning), row.err);
    EXPECT_FALSE(file_exists("out.egsphsp1"));
    EXPECT_EQ(read_bytes("a.egsphsp1"), before);
  }
}

class Split : public TempDirTest {};

TEST_F(Split, EndsEachPartAtAHistoryAndSharesTheIncidentCount) {
  const std::vector<int> sizes = {3, 1, 4, 1, 5, 9, 2, 6};  // 31 records, 8 histories
  const std::vector<egs_record> beam = histories(sizes);
  write_egs("beam.egsphsp1", beam, ninc(80));
  auto source = quiet_source("beam.egsphsp1");
  ASSERT_EQ(quietly([&] { return split_phase_space(*source, 3, "part"); }), 0);
  EXPECT_EQ(list_dir("."), (std::vector<std::string>{"beam.egsphsp1", "part_1.egsphsp1",
                                                     "part_2.egsphsp1", "part_3.egsphsp1"}));
  // Shares of 11, 21 and 31 records end at the next history: 14, 9 and 8
  // records holding 5, 1 and 2 histories, so NINC 50, 10 and 20.
  const struct {
    size_t first, count;
    float incident;
  } parts[] = {{0, 14, 50}, {14, 9, 10}, {23, 8, 20}};
  const std::vector<std::vector<uint8_t>> all = record_bytes(beam);
  for (int k = 0; k < 3; ++k) {
    const std::string name = "part_" + std::to_string(k + 1) + ".egsphsp1";
    egs_file part = read_egs(name);
    EXPECT_EQ(part.records,
              std::vector<std::vector<uint8_t>>(all.begin() + parts[k].first,
                                                all.begin() + parts[k].first + parts[k].count))
        << name;
    EXPECT_EQ(part.total, static_cast<int32_t>(parts[k].count)) << name;
    EXPECT_EQ(part.incident, parts[k].incident) << name;
    const check_report r = check_phase_space(name);
    EXPECT_TRUE(r.sound()) << name << ": "
                           << (r.findings.empty() ? r.error : r.findings[0].message);
  }
  // Combined, the parts are the original file.
  ASSERT_EQ(quietly([] {
              return combine_egs_files("again.egsphsp1",
                                       {"part_1.egsphsp1", "part_2.egsphsp1", "part_3.egsphsp1"});
            }),
            0);
  egs_file again = read_egs("again.egsphsp1"), original = read_egs("beam.egsphsp1");
  EXPECT_EQ(again.records, original.records);
  EXPECT_EQ(again.incident, 80.0f);
}

TEST_F(Split, PartsBeyondTheHistoriesAreEmptyAndRecordsShareWithoutMarks) {
  write_egs("two.egsphsp1", histories({3, 2}), ninc(10));
  auto two = quiet_source("two.egsphsp1");
  ASSERT_EQ(quietly([&] { return split_phase_space(*two, 4, "p"); }), 0);
  const int counts[] = {3, 2, 0, 0};
  const float incident[] = {5, 5, 0, 0};
  for (int k = 0; k < 4; ++k) {
    egs_file part = read_egs("p_" + std::to_string(k + 1) + ".egsphsp1");
    EXPECT_EQ(part.records.size(), static_cast<size_t>(counts[k])) << k;
    EXPECT_EQ(part.incident, incident[k]) << k;
  }
  // A file without history marks: split by records, NINC by records.
  std::vector<egs_record> plain = histories({6});
  plain[0].energy = -plain[0].energy;
  write_egs("plain.egsphsp1", plain, ninc(12));
  auto unmarked = quiet_source("plain.egsphsp1");
  ASSERT_EQ(quietly([&] { return split_phase_space(*unmarked, 2, "u"); }), 0);
  EXPECT_EQ(read_egs("u_1.egsphsp1").records.size(), 6u);  // no history starts after the first
  EXPECT_EQ(read_egs("u_1.egsphsp1").incident, 12.0f);
  EXPECT_EQ(read_egs("u_2.egsphsp1").records.size(), 0u);
  EXPECT_EQ(read_egs("u_2.egsphsp1").incident, 0.0f);

  // Twelve parts are numbered 01 to 12.
  EXPECT_EQ(split_part_name(*two, "run/x", 3, 12), "run/x_03.egsphsp1");
  EXPECT_EQ(split_part_name(*two, "x", 12, 12), "x_12.egsphsp1");
  // A part may not be the source.
  write_egs("s_1.egsphsp1", histories({1}), ninc(1));
  auto named = quiet_source("s_1.egsphsp1");
  Captured c;
  EXPECT_EQ(quietly([&] { return split_phase_space(*named, 1, "s"); }, &c), -1);
  EXPECT_EQ(c.err, "ERROR: refusing to overwrite the phase space being read: s_1.egsphsp1\n");
}

TEST_F(Split, IaeaPartsMergeBackIntoTheOriginalRecords) {
  std::vector<iaea_record> records;
  const std::vector<int> sizes = {2, 3, 1, 2, 4};
  for (size_t h = 0; h < sizes.size(); ++h) {
    for (int i = 0; i < sizes[h]; ++i) {
      iaea_record r;
      r.type = static_cast<int8_t>(i % 3 == 1 ? 2 : (i == 2 ? -1 : 1));
      r.energy = (i == 0 ? -1.0f : 1.0f) * (0.5f + static_cast<float>(records.size()));
      r.x = static_cast<float>(records.size()), r.y = static_cast<float>(h), r.u = 0.3f;
      r.v = 0.1f, r.weight = 0.5f;
      records.push_back(r);
    }
  }
  iaea_contents contents;
  contents.z = 0, contents.big_endian = true;
  iaea_header_values v;
  v.contents = contents;
  v.byte_order = 4321;
  v.orig_histories = 1001;
  v.particles = 12;
  v.record_constant = 55;
  write_text("beam.IAEAheader", iaea_header_text(v));
  write_iaea_data("beam.IAEAphsp", records, contents);
  auto source = quiet_source("beam.IAEAheader");
  ASSERT_EQ(quietly([&] { return split_phase_space(*source, 2, "half"); }), 0);
  // Shares of 6 and 12 records: 6 (3 histories) and 6 (2 histories);
  // 1001 histories shared 3 : 2, rounded.
  const struct {
    const char* name;
    long long records;
    const char* histories;
  } parts[] = {{"half_1.IAEAheader", 6, "$ORIG_HISTORIES:\n601\n"},
               {"half_2.IAEAheader", 6, "$ORIG_HISTORIES:\n400\n"}};
  for (const auto& part : parts) {
    const check_report r = check_phase_space(part.name);
    EXPECT_TRUE(r.sound()) << part.name << ": "
                           << (r.findings.empty() ? r.error : r.findings[0].message);
    EXPECT_EQ(r.records, part.records) << part.name;
    EXPECT_EQ(r.byte_order, 4321) << part.name;
    const std::string header = read_file(part.name);
    EXPECT_NE(header.find(part.histories), std::string::npos) << header;
    EXPECT_NE(header.find("$RECORD_CONSTANT:\n   55.0000     // Constant Z\n"), std::string::npos)
        << header;
  }
  ASSERT_EQ(quietly([] {
              return merge_iaea_sources("whole", {"half_1.IAEAheader", "half_2.IAEAheader"});
            }),
            0);
  EXPECT_EQ(read_bytes("whole.IAEAphsp"), read_bytes("beam.IAEAphsp"));
  EXPECT_NE(read_file("whole.IAEAheader").find("$ORIG_HISTORIES:\n1001\n"), std::string::npos);

  // Moved, the constant z moves with the records; a rotation of records
  // that store x but keep y constant cannot be written.
  source->transform.dz = -5;
  source->transform.dx = 2;
  ASSERT_EQ(quietly([&] { return split_phase_space(*source, 1, "moved"); }), 0);
  EXPECT_NE(read_file("moved_1.IAEAheader").find("   50.0000     // Constant Z\n"),
            std::string::npos);
  auto moved = quiet_source("moved_1.IAEAheader");
  particle_columns columns;
  ASSERT_EQ(quietly([&] { return static_cast<int>(read_particles(*moved, 100, columns)); }), 12);
  for (size_t k = 0; k < columns.size(); ++k) {
    EXPECT_EQ(columns.x[k], records[k].x + 2) << k;
    EXPECT_EQ(columns.z[k], 50.0f) << k;
  }
  iaea_contents flat_y;
  flat_y.y = 0;
  iaea_header_values w;
  w.contents = flat_y;
  write_text("flat.IAEAheader", iaea_header_text(w));
  write_iaea_data("flat.IAEAphsp", records, flat_y);
  auto flat = quiet_source("flat.IAEAheader");
  flat->transform.rotate_degrees = 90;
  Captured c;
  EXPECT_EQ(quietly([&] { return split_phase_space(*flat, 2, "turned"); }, &c), -1);
  EXPECT_EQ(c.err,
            "ERROR: a rotation would give the constant Y of flat.IAEAheader's records different "
            "values; the records store X but not Y\n");
  EXPECT_FALSE(file_exists("turned_1.IAEAheader"));
}

class Sample : public TempDirTest {};

TEST_F(Sample, KeepsOneHistoryInNWithAllItsParticles) {
  const std::vector<int> sizes = {2, 1, 3, 1, 2, 2, 1, 4};  // 8 histories
  const std::vector<egs_record> beam = histories(sizes);
  write_egs("beam.egsphsp1", beam, ninc(90));
  const std::vector<std::vector<uint8_t>> all = record_bytes(beam);
  std::vector<size_t> first = {0};
  for (int size : sizes) first.push_back(first.back() + size);
  auto kept = [&](const std::vector<int>& chosen) {
    std::vector<std::vector<uint8_t>> out;
    for (int h : chosen) out.insert(out.end(), all.begin() + first[h], all.begin() + first[h + 1]);
    return out;
  };

  // The first history of every three: 0, 3 and 6.
  auto source = quiet_source("beam.egsphsp1");
  history_sample one_in_three;
  one_in_three.every = 3;
  ASSERT_EQ(quietly([&] { return sample_histories(*source, one_in_three); }), 0);
  EXPECT_EQ(source->record_count(), 4);
  // Every reader of the source from now on reads the histories kept: a
  // pass, the conversion and the rewrite, one after the other.
  ASSERT_EQ(source->set_cuts(0, -100, 100, -100, 100, 1, 1, 0, 10, 0, 100), 0);
  source->start_viewers = false;
  quietly([&] {
    source->load_particles(0, 0);
    return source->pass_status;
  });
  EXPECT_EQ(source->last_pass.done, 4);
  ASSERT_EQ(quietly([&] { return convert_egs_to_iaea(*source, "thin", 0); }), 0);
  ASSERT_EQ(quietly([&] { return rewrite_all(*source, "thin.egsphsp1"); }), 0);
  egs_file thin = read_egs("thin.egsphsp1");
  EXPECT_EQ(thin.records, kept({0, 3, 6}));
  EXPECT_EQ(thin.incident, 30.0f);
  EXPECT_NE(read_file("thin.IAEAheader").find("$ORIG_HISTORIES:\n30\n\n$PARTICLES:\n4\n"),
            std::string::npos)
      << read_file("thin.IAEAheader");
  auto back = quiet_source("thin.IAEAheader");
  ASSERT_EQ(quietly([&] { return convert_iaea_to_egs(*back, "back.egsphsp1"); }), 0);
  EXPECT_EQ(read_egs("back.egsphsp1").records.size(), 4u);

  // A random choice: one history of every block of three, the same for the same seed.
  std::vector<std::vector<uint8_t>> drawn[3];
  for (int round = 0; round < 3; ++round) {
    auto random_source = quiet_source("beam.egsphsp1");
    history_sample draw = one_in_three;
    draw.random = true;
    draw.seed = round < 2 ? 17 : 18;
    ASSERT_EQ(quietly([&] { return sample_histories(*random_source, draw); }), 0);
    ASSERT_EQ(quietly([&] { return rewrite_all(*random_source, "drawn.egsphsp1"); }), 0);
    drawn[round] = read_egs("drawn.egsphsp1").records;
    // Whole histories, one from each of the blocks 0-2 and 3-5, and from
    // 6-7 where the one drawn of three is there.
    std::vector<int> chosen;
    for (const auto& record : drawn[round]) {
      const int h = static_cast<int>(float_at(&record[12]));
      if (chosen.empty() || chosen.back() != h) chosen.push_back(h);
    }
    ASSERT_GE(chosen.size(), 2u) << round;
    ASSERT_LE(chosen.size(), 3u) << round;
    for (size_t block = 0; block < chosen.size(); ++block) {
      EXPECT_EQ(chosen[block] / 3, static_cast<int>(block)) << round;
    }
    EXPECT_EQ(drawn[round], kept(chosen)) << round;
  }
  EXPECT_EQ(drawn[0], drawn[1]);

  // One in one keeps everything.
  auto whole = quiet_source("beam.egsphsp1");
  ASSERT_EQ(quietly([&] { return sample_histories(*whole, history_sample()); }), 0);
  ASSERT_EQ(quietly([&] { return rewrite_all(*whole, "whole.egsphsp1"); }), 0);
  EXPECT_EQ(read_egs("whole.egsphsp1").records, all);
  Captured c;
  history_sample none;
  none.every = 0;
  auto again = quiet_source("beam.egsphsp1");
  EXPECT_EQ(quietly([&] { return sample_histories(*again, none); }, &c), -1);
  EXPECT_EQ(c.err, "ERROR: no number of histories (1 or more) to sample one in of beam.egsphsp1\n");
}

// Many blocks of records, of the other byte order, and an IAEA source:
// every kept record as the source holds it, in order.
TEST_F(Sample, ThinsLargeFilesOfEitherFormatAcrossBlocks) {
  std::vector<int> sizes;
  for (int h = 0; h < 30000; ++h) sizes.push_back(1 + (h * 7) % 5);
  const std::vector<egs_record> beam = histories(sizes);
  egs_header big = ninc(1e6f);
  big.big_endian = true;
  write_egs("big.egsphsp1", beam, big);
  const std::vector<std::vector<uint8_t>> all = record_bytes(beam);
  std::vector<std::vector<uint8_t>> expected;
  size_t at = 0;
  for (size_t h = 0; h < sizes.size(); ++h) {
    if (h % 7 == 0) expected.insert(expected.end(), all.begin() + at, all.begin() + at + sizes[h]);
    at += sizes[h];
  }
  auto source = quiet_source("big.egsphsp1");
  history_sample seventh;
  seventh.every = 7;
  ASSERT_EQ(quietly([&] { return sample_histories(*source, seventh); }), 0);
  ASSERT_EQ(quietly([&] { return rewrite_all(*source, "thin.egsphsp1"); }), 0);
  egs_file thin = read_egs("thin.egsphsp1");
  EXPECT_EQ(thin.records.size(), expected.size());
  EXPECT_TRUE(thin.records == expected);
  EXPECT_FLOAT_EQ(thin.incident, 1e6f / 7);

  // The IAEA form of the same particles, sampled and converted back to EGS.
  auto full = quiet_source("big.egsphsp1");
  ASSERT_EQ(quietly([&] { return convert_egs_to_iaea(*full, "iaea", 0); }), 0);
  auto iaea = quiet_source("iaea.IAEAheader");
  ASSERT_EQ(quietly([&] { return sample_histories(*iaea, seventh); }), 0);
  ASSERT_EQ(quietly([&] { return convert_iaea_to_egs(*iaea, "from_iaea.egsphsp1"); }), 0);
  egs_file from_iaea = read_egs("from_iaea.egsphsp1");
  ASSERT_EQ(from_iaea.records.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    // x, y, u, v and WT as they were (E within a rounding of the rest energy).
    ASSERT_EQ(std::vector<uint8_t>(from_iaea.records[k].begin() + 8, from_iaea.records[k].end()),
              std::vector<uint8_t>(expected[k].begin() + 8, expected[k].end()))
        << k;
  }
  EXPECT_EQ(from_iaea.incident, 142857.0f);  // ORIG_HISTORIES 1000000 / 7, rounded
}

// Sources large enough for the sample to be read by several threads, each
// a share of the records: the records kept are those of one thread reading
// them all (histories numbered from the first record, each mark starting
// the next), whatever the number of threads, and across the shares' edges.
struct SampleCase {
  const char* what;
  std::vector<int> sizes;  // of the histories, in records
  long long every;
  bool random;
  unsigned long long seed;
  bool iaea;        // sampled as the IAEA conversion of the EGS file
  bool big_endian;  // an EGS file of the other byte order
};

// `count` histories of 1 to 5 records, one of `long_size` records at `long_at`.
std::vector<int> mixed_histories(int count, int long_at = -1, int long_size = 0) {
  std::vector<int> sizes;
  for (int h = 0; h < count; ++h) sizes.push_back(h == long_at ? long_size : 1 + (h * 7) % 5);
  return sizes;
}

// Samples `source` (read with `threads`, 0 for the default) and writes the
// records kept as an EGS file; its records.
std::vector<std::vector<uint8_t>> sampled_records(const std::string& source_name,
                                                  const SampleCase& c, int threads) {
  auto source = quiet_source(source_name);
  if (threads > 0) source->pass_threads = threads;
  history_sample sample;
  sample.every = c.every;
  sample.random = c.random;
  sample.seed = c.seed;
  EXPECT_EQ(quietly([&] { return sample_histories(*source, sample); }), 0);
  const int written = c.iaea
                          ? quietly([&] { return convert_iaea_to_egs(*source, "thin.egsphsp1"); })
                          : quietly([&] { return rewrite_all(*source, "thin.egsphsp1"); });
  EXPECT_EQ(written, 0);
  return read_egs("thin.egsphsp1").records;
}

// The source of a case holding the histories `sizes`: an EGS file, or its
// IAEA conversion; with the records every reader of it gives, as EGS records.
std::string write_sample_source(const SampleCase& c, const std::vector<int>& sizes,
                                const std::string& base,
                                std::vector<std::vector<uint8_t>>& records) {
  const std::vector<egs_record> beam = histories(sizes);
  egs_header header = ninc(1e6f);
  header.big_endian = c.big_endian;
  write_egs(base + ".egsphsp1", beam, header);
  records = record_bytes(beam);
  if (!c.iaea) return base + ".egsphsp1";
  auto egs = quiet_source(base + ".egsphsp1");
  EXPECT_EQ(quietly([&] { return convert_egs_to_iaea(*egs, base, 0); }), 0);
  auto all = quiet_source(base + ".IAEAheader");
  EXPECT_EQ(quietly([&] { return convert_iaea_to_egs(*all, "all.egsphsp1"); }), 0);
  records = read_egs("all.egsphsp1").records;
  return base + ".IAEAheader";
}

// The histories `records` hold, by the y of histories(), after checking that
// they are whole histories of `all`, in order.
std::vector<int> kept_histories(const std::vector<std::vector<uint8_t>>& records,
                                const std::vector<std::vector<uint8_t>>& all,
                                const std::vector<int>& sizes) {
  std::vector<size_t> first = {0};
  for (int size : sizes) first.push_back(first.back() + static_cast<size_t>(size));
  std::vector<int> chosen;
  std::vector<std::vector<uint8_t>> whole;
  for (const auto& record : records) {
    const int h = static_cast<int>(float_at(&record[12]));
    if (!chosen.empty() && chosen.back() == h) continue;
    chosen.push_back(h);
    if (h < 0 || static_cast<size_t>(h) >= sizes.size()) break;
    whole.insert(whole.end(), all.begin() + static_cast<long>(first[h]),
                 all.begin() + static_cast<long>(first[h + 1]));
  }
  EXPECT_TRUE(whole == records) << "the records kept are not whole histories in order";
  return chosen;
}

TEST_F(Sample, ThreadsReadingSharesKeepWhatOneThreadKeeps) {
  // A share holds 1 MiB of records (37449 EGS records); these sources hold
  // more than three, in rounds of 2, 3, 4 and 8 threads.
  const SampleCase cases[] = {
      {"one in one", mixed_histories(30000, 100, 50000), 1, false, 0, false, false},
      {"one in two", mixed_histories(45000), 2, false, 0, false, false},
      {"one in ten, a history longer than a share and a block",
       mixed_histories(30000, 15000, 90000), 10, false, 0, false, false},
      {"one in ten drawn", mixed_histories(30000, 15000, 90000), 10, true, 7, false, false},
      {"one in seven drawn, the other byte order", mixed_histories(45001), 7, true, 3, false, true},
      {"no history marks", {130001}, 3, false, 0, false, false},
      {"no history marks, drawn", {130001}, 10, true, 5, false, false},
      {"IAEA, one in ten", mixed_histories(30000, 15000, 90000), 10, false, 0, true, false},
      {"IAEA, one in four drawn", mixed_histories(45001, 40000, 3000), 4, true, 11, true, false},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<uint8_t>> all;
    const std::string name = write_sample_source(c, c.sizes, "beam", all);
    const std::vector<std::vector<uint8_t>> kept = sampled_records(name, c, 0);
    for (int threads : {2, 3, 8}) {
      EXPECT_TRUE(sampled_records(name, c, threads) == kept) << threads << " threads";
    }
    const std::vector<int> chosen = kept_histories(kept, all, c.sizes);
    const long long histories_in_file = static_cast<long long>(c.sizes.size());
    if (!c.random) {
      std::vector<int> first_of_each;
      for (long long h = 0; h < histories_in_file; h += c.every)
        first_of_each.push_back(static_cast<int>(h));
      EXPECT_EQ(chosen, first_of_each);
      continue;
    }
    // One history of each block of `every`, and the same ones as a source of
    // the first histories only, few enough to be read by one thread.
    for (size_t k = 0; k < chosen.size(); ++k) {
      EXPECT_EQ(chosen[k] / c.every, static_cast<long long>(k)) << chosen[k];
    }
    EXPECT_GE(static_cast<long long>(chosen.size()), histories_in_file / c.every);
    std::vector<int> head;
    size_t records = 0;
    while (head.size() < c.sizes.size() && records + c.sizes[head.size()] < 20000) {
      records += static_cast<size_t>(c.sizes[head.size()]);
      head.push_back(c.sizes[head.size()]);
    }
    if (head.empty()) head.push_back(20000);  // the first records of the first history
    std::vector<std::vector<uint8_t>> head_all;
    const std::string head_name = write_sample_source(c, head, "head", head_all);
    std::vector<int> chosen_in_head;
    for (int h : chosen)
      if (h < static_cast<int>(head.size())) chosen_in_head.push_back(h);
    EXPECT_EQ(kept_histories(sampled_records(head_name, c, 0), head_all, head), chosen_in_head);
  }
}

// A large file cut short after it was opened (written over by another
// program): the threads' count stops where the data end, and the sample is
// refused with the message of one thread's.
TEST_F(Sample, RefusesLargeDataThatEndEarly) {
  const std::vector<egs_record> beam = histories(mixed_histories(45000));
  write_egs("short.egsphsp1", beam, ninc(1e6f));
  auto source = quiet_source("short.egsphsp1");
  ASSERT_EQ(source->record_count(), static_cast<long long>(beam.size()));
  ASSERT_EQ(truncate("short.egsphsp1", 28 * 100000), 0);
  history_sample tenth;
  tenth.every = 10;
  Captured c;
  EXPECT_EQ(quietly([&] { return sample_histories(*source, tenth); }, &c), -1);
  EXPECT_EQ(c.err, "ERROR: the records end early in short.egsphsp1\n");
}

class Transform : public TempDirTest {};

// A transform, then its inverse, give the particles back within float
// rounding, through the operations and through the rewrite.
TEST_F(Transform, AndItsInverseGiveTheParticlesBack) {
  const std::vector<egs_record> beam = histories({3, 2, 4});
  write_egs("beam.egsphsp1", beam, ninc(3));
  const double a = 30 * M_PI / 180;
  const float dx = 1.5f, dy = -2;
  struct Row {
    const char* what;
    phsp_transform forward, inverse;
  };
  phsp_transform turn, turn_back, mirror, shift, shift_back;
  turn.rotate_degrees = 30, turn.dx = dx, turn.dy = dy;
  // x' = R x + d, so x = R^-1 x' - R^-1 d.
  turn_back.rotate_degrees = -30;
  turn_back.dx = static_cast<float>(-(std::cos(a) * dx + std::sin(a) * dy));
  turn_back.dy = static_cast<float>(-(-std::sin(a) * dx + std::cos(a) * dy));
  mirror.reflect_x = mirror.reflect_y = true;
  shift.dx = 100, shift.dy = 0.25f;
  shift_back.dx = -100, shift_back.dy = -0.25f;
  const Row rows[] = {{"rotation and translation", turn, turn_back},
                      {"reflections", mirror, mirror},
                      {"translation", shift, shift_back}};
  for (const Row& row : rows) {
    ASSERT_EQ(quietly([&] {
                return combine_egs_files("there.egsphsp1", {"beam.egsphsp1"}, row.forward);
              }),
              0);
    auto there = quiet_source("there.egsphsp1");
    there->transform = row.inverse;
    ASSERT_EQ(quietly([&] { return rewrite_all(*there, "back.egsphsp1"); }), 0);
    const egs_file moved = read_egs("there.egsphsp1"), back = read_egs("back.egsphsp1");
    ASSERT_EQ(back.records.size(), beam.size()) << row.what;
    bool moved_away = false;
    for (size_t k = 0; k < beam.size(); ++k) {
      const uint8_t* r = back.records[k].data();
      const float original[] = {beam[k].x, beam[k].y, beam[k].u, beam[k].v};
      for (int i = 0; i < 4; ++i) {
        const float value = float_at(r + 8 + 4 * i);
        EXPECT_NEAR(value, original[i], 4e-6 * (1 + std::fabs(original[i])))
            << row.what << " record " << k << " value " << i;
        moved_away = moved_away || float_at(moved.records[k].data() + 8 + 4 * i) != original[i];
      }
      // LATCH, E and WT (w's sign) untouched.
      EXPECT_EQ(std::vector<uint8_t>(r, r + 8),
                std::vector<uint8_t>(moved.records[k].begin(), moved.records[k].begin() + 8));
      EXPECT_EQ(int_at(r + 24), int_at(moved.records[k].data() + 24));
    }
    EXPECT_TRUE(moved_away) << row.what;
  }
}
