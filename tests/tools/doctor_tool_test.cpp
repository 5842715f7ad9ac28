// SPDX-License-Identifier: MIT
// The marovex tool's doctor and file operations end to end: golden usage
// errors of their options, -check with its text and JSON reports and exit
// statuses, -fixheader, -combine, -split, -sample with -seed, and the
// transforms undone by their inverse through -rewrite.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "phsp_fixtures.h"
#include "test_support.h"

using namespace testsupport;
using namespace phspfix;

namespace {

// The macro must expand to the path of the tool, since marovex() below puts this string first in
// the argument list as the program to run.
const std::string tool = MAROVEX_TOOL;

// Histories of the sizes given; record k has x = k and y = its history.
std::vector<egs_record> histories(const std::vector<int>& sizes) {
  std::vector<egs_record> records;
  for (size_t h = 0; h < sizes.size(); ++h) {
    for (int i = 0; i < sizes[h]; ++i) {
      egs_record r;
      // Records 1, 4, 7 and so on of a history are electrons and the others photons. histories({2,
      // 1}) therefore gives photon, electron, photon, the 2 photons and 1 electron of the golden
      // reports.
      r.latch = i % 3 == 1 ? electron_bit : 0;
      // A negative energy marks the record that starts a history. The electrons' 2.011 is their
      // total energy: 1.5 MeV kinetic plus 0.511 MeV of rest energy.
      r.energy = (i == 0 ? -1.0f : 1.0f) * (r.latch != 0 ? 2.011f : 0.75f);
      // size() is read before the push_back below, so x is the record's index in the whole file.
      // The sampling and transform tests tell from x and y which particle they are looking at.
      r.x = static_cast<float>(records.size()), r.y = static_cast<float>(h);
      r.u = 0.25f, r.v = -0.5f, r.weight = i % 2 == 0 ? 1.0f : -0.5f;
      records.push_back(r);
    }
  }
  return records;
}

void write_beam(const std::string& name, const std::vector<egs_record>& records, float incident) {
  egs_header h;
  h.incident = incident;
  for (const egs_record& r : records) h.photons += (r.latch & (electron_bit | positron_bit)) == 0;
  // Both bounds are the electrons' kinetic energy, 2.011 - 0.511 = 1.5. The photons' 0.75 lies
  // below the minimum and -check still calls such a file sound. A beam needs a history of two or
  // more records, and so an electron, for the maximum to hold.
  h.max_energy = 1.5f, h.min_energy = 1.5f;
  write_egs(name, records, h);
}

// Copied with memcpy because fields may lie at unaligned offsets, such as the incident count at
// byte 21. The bytes are taken in the machine's own order, and the caller must keep at + 4 within
// the size of b.
float float_at(const std::vector<uint8_t>& b, size_t at) {
  float v;
  memcpy(&v, &b[at], 4);
  return v;
}

// Drops the 28-byte header of a MODE0 file, so that two files can be compared by their records
// while their headers differ. A shorter file comes back whole, as begin() + 28 would lie past its
// end.
std::vector<uint8_t> records_of(const std::string& name) {
  std::vector<uint8_t> b = read_bytes(name);
  return b.size() < 28 ? b : std::vector<uint8_t>(b.begin() + 28, b.end());
}

class ToolOperations : public TempDirTest {
 protected:
  // The arguments are taken by value, so putting the program in front changes a copy and leaves a
  // table's row as it was for the messages of a failing test.
  RunResult marovex(std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    return run(args);
  }
};

}  // namespace

TEST_F(ToolOperations, UsageErrorsNameTheProblem) {
  // This input exists, so a row that names it fails for its options and not for a missing file.
  // a.egsphsp1 and b.egsphsp1 do not exist, and their row still gets the usage error: the options
  // are judged before the files are opened.
  write_beam("beam.egsphsp1", histories({2}), 1);
  struct Row {
    std::vector<std::string> args;
    const char* err;
  };
  const Row rows[] = {
      {{"-check"}, "marovex: -check needs phase-space files to check; see marovex -help\n"},
      {{"-check", "beam.egsphsp1", "-fixheader"},
       "marovex: -fixheader needs an output name; see marovex -help\n"},
      {{"-json"},
       "marovex: -json prints the report of -check; add -check FILE; see marovex -help\n"},
      {{"-fixheader", "x.egsphsp1"},
       "marovex: -fixheader writes the file of -check anew; add -check FILE; see marovex -help\n"},
      {{"-check", "a.egsphsp1", "b.egsphsp1", "-fixheader", "x.egsphsp1"},
       "marovex: -fixheader writes one file anew; give -check one file; see marovex -help\n"},
      {{"-check", "beam.egsphsp1", "-file", "beam.egsphsp1"},
       "marovex: -check examines its files alone; give no -file, -merge or -combine with it; see "
       "marovex -help\n"},
      {{"-combine", "out.egsphsp1"},
       "marovex: -combine needs an output file and the EGS files to combine; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-split", "0", "p"},
       "marovex: -split: '0' is not a number of parts (a whole number of 1 or more); see marovex "
       "-help\n"},
      {{"-file", "beam.egsphsp1", "-split", "2"},
       "marovex: -split needs a number of parts and an output base name; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-rewrite", "-sample", "1.5"},
       "marovex: -sample: '1.5' is not a number of histories (a whole number of 1 or more); see "
       "marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-sample", "3"},
       "marovex: -sample thins what -rewrite, -toiaea, -toegs or -split write; add one of them; "
       "see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-rewrite", "-seed", "4"},
       "marovex: -seed draws the histories of -sample; add -sample; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-rewrite", "-sample", "2", "-seed", "-4"},
       "marovex: -seed: '-4' is not a seed (a whole number of 0 to 18446744073709551615); see "
       "marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-translate", "1"},
       "marovex: -translate needs 2 or 3 numbers: dx, dy and dz (cm); see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-translate", "1", "up"},
       "marovex: -translate: 'up' is not a number; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-rotate", "left"},
       "marovex: -rotate: 'left' is not a number; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-reflect", "z"},
       "marovex: -reflect: 'z' is not an axis (x or y); see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-rotate", "10", "-iaeaheader", "b.IAEAheader"},
       "marovex: -iaeaheader describes the source as it is stored; give it no -translate, -rotate "
       "or -reflect; see marovex -help\n"},
  };
  for (const Row& row : rows) {
    RunResult r = marovex(row.args);
    EXPECT_EQ(r.status, 2) << row.args[0] << " " << r.err;
    EXPECT_EQ(r.err, row.err);
    // Nothing may reach standard output before the refusal, not even the lines about opening the
    // source.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ToolOperations, ChecksFilesAndSaysSoInItsExitStatus) {
  write_beam("good.egsphsp1", histories({2, 1}), 5);
  std::vector<egs_record> bad = histories({2, 1});
  bad[0].energy = 0.75f;  // the first record starts no history
  // The latches are untouched, so the counts in the header still agree with the records. The
  // missing history mark stays the single disagreement: 1 mark is left instead of 2.
  write_beam("bad.egsphsp1", bad, 5);
  RunResult good = marovex({"-check", "good.egsphsp1"});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out,
            "good.egsphsp1: EGS phase space, 3 records (2 photons, 1 electron, 0 positrons), 2 "
            "history marks, byte order 1234\n"
            "good.egsphsp1: sound, no disagreement found\n");
  EXPECT_EQ(good.err, "");
  // A file that cannot be opened does not stop the run. The two others are reported on standard
  // output, the third is named on standard error, and the status is 1.
  RunResult both = marovex({"-check", "good.egsphsp1", "bad.egsphsp1", "gone.egsphsp1"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out,
            good.out +
                "bad.egsphsp1: EGS phase space, 3 records (2 photons, 1 electron, 0 positrons), 1 "
                "history mark, byte order 1234\n"
                "  the first record does not start a history: its E is 0.75, not negative\n"
                "bad.egsphsp1: 1 disagreement found\n");
  EXPECT_EQ(both.err,
            "gone.egsphsp1: not checked: cannot open gone.egsphsp1 (No such file or directory)\n");

  // The same as JSON on standard output alone, read back by Python.
  RunResult json = marovex({"-check", "good.egsphsp1", "bad.egsphsp1", "-json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  // Python reads the report from a file, and a stray line of text around the JSON would make
  // json.load fail. The test needs python3 on the path.
  write_text("report.json", json.out);
  RunResult parsed = run({"python3", "-c",
                          "import json\n"
                          "for r in json.load(open('report.json')):\n"
                          "  print(r['file'], r['sound'], r['records'], r['history_marks'],\n"
                          "        [(f['check'], f['found']) for f in r['findings']])\n"});
  ASSERT_EQ(parsed.status, 0) << parsed.err << json.out;
  EXPECT_EQ(parsed.out,
            "good.egsphsp1 True 3 2 []\n"
            "bad.egsphsp1 False 3 1 [('first_history', 0.75)]\n");
}

TEST_F(ToolOperations, FixesHeadersOfBothFormats) {
  egs_header wrong;
  // The records written next are 3, of which 2 are photons, so both the total of 40 and the photon
  // count of 1 disagree with them.
  wrong.total = 40, wrong.photons = 1, wrong.incident = 9;
  write_egs("beam.egsphsp1", histories({2, 1}), wrong);
  RunResult r = marovex({"-check", "beam.egsphsp1", "-fixheader", "fixed.egsphsp1"});
  EXPECT_EQ(r.status, 1);  // the file checked still holds what was found
  EXPECT_NE(r.out.find("beam.egsphsp1: 4 disagreements found\n"
                       "Corrected header written to fixed.egsphsp1\n"),
            std::string::npos)
      << r.out;
  // Only the header may change: the records are copied byte for byte, and the new file then passes
  // a check of its own.
  EXPECT_EQ(records_of("fixed.egsphsp1"), records_of("beam.egsphsp1"));
  EXPECT_EQ(marovex({"-check", "fixed.egsphsp1"}).status, 0);

  iaea_header_values v;
  // The header claims 7 particles, 3 of them photons, while the data file below gets 2 records.
  v.particles = 7, v.photons = 3;
  write_text("beam.IAEAheader", iaea_header_text(v));
  std::vector<iaea_record> records(2);
  // As in the EGS files, a negative energy marks the start of a history. Record 1 then belongs to
  // the history that record 0 starts.
  records[0].energy = -1;
  write_iaea_data("beam.IAEAphsp", records, v.contents);
  // For an IAEA file -fixheader takes a base name and writes a header and a data file under it.
  // With -json the closing message goes to standard error.
  r = marovex({"-check", "beam.IAEAheader", "-json", "-fixheader", "fixed"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Corrected header written to fixed.IAEAheader\n");
  EXPECT_EQ(r.out.find("Corrected"), std::string::npos);  // JSON alone on standard output
  RunResult fixed = marovex({"-check", "fixed.IAEAheader"});
  EXPECT_EQ(fixed.status, 0) << fixed.out;
  EXPECT_EQ(read_bytes("fixed.IAEAphsp"), read_bytes("beam.IAEAphsp"));

  // Writing the corrected file over its own source would destroy records still to be read, so the
  // same name is refused with status 1.
  r = marovex({"-check", "beam.egsphsp1", "-fixheader", "beam.egsphsp1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: refusing to overwrite the phase space being read: beam.egsphsp1\n");
}

TEST_F(ToolOperations, SplitsAndCombinesBackIntoTheOriginal) {
  // The 13 records form 6 histories, starting at records 0, 3, 4, 6, 8 and 12. A part may end only
  // where a history starts, so the parts differ in size.
  const std::vector<egs_record> beam = histories({3, 1, 2, 2, 4, 1});
  write_beam("beam.egsphsp1", beam, 60);
  RunResult split = marovex({"-file", "beam.egsphsp1", "-noplot", "-split", "3", "part"});
  ASSERT_EQ(split.status, 0) << split.err;
  EXPECT_NE(split.out.find("Phase space split into part_1.egsphsp1 to part_3.egsphsp1\n"),
            std::string::npos)
      << split.out;
  // Shares of 5, 9 and 13 records end at the histories starting at 6 and 12.
  const size_t counts[] = {6, 6, 1};
  // The incident count of 60 is shared out by histories, not records: the parts hold 3, 2 and 1 of
  // the 6 histories, hence 30, 20 and 10.
  const float incident[] = {30, 20, 10};
  for (int k = 0; k < 3; ++k) {
    const std::string name = "part_" + std::to_string(k + 1) + ".egsphsp1";
    EXPECT_EQ(records_of(name).size(), counts[k] * 28) << name;
    // Byte 21 follows the mode's 5 characters and four 4-byte fields: the two counts and the two
    // energies.
    EXPECT_EQ(float_at(read_bytes(name), 21), incident[k]) << name;
  }
  // The parts are named in their order, which is what puts the records back in the order of the
  // original. The incident counts add up again to 30 + 20 + 10 = 60.
  RunResult combined = marovex(
      {"-combine", "all.egsphsp1", "part_1.egsphsp1", "part_2.egsphsp1", "part_3.egsphsp1"});
  ASSERT_EQ(combined.status, 0) << combined.err;
  EXPECT_NE(combined.out.find("Combined phase space written to all.egsphsp1\n"), std::string::npos);
  EXPECT_EQ(records_of("all.egsphsp1"), records_of("beam.egsphsp1"));
  EXPECT_EQ(float_at(read_bytes("all.egsphsp1"), 21), 60.0f);
  EXPECT_EQ(marovex({"-check", "all.egsphsp1"}).status, 0);

  egs_header mode2;
  // A MODE2 record has 32 bytes against the 28 of MODE0, so the records of the two files cannot
  // follow one another in one file.
  mode2.record_length = 32, mode2.incident = 1;
  write_egs("deep.egsphsp2", histories({1}), mode2);
  RunResult refused = marovex({"-combine", "mixed.egsphsp1", "all.egsphsp1", "deep.egsphsp2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("marovex: -combine: deep.egsphsp2 differs from all.egsphsp1 in its "
                             "mode (MODE2 against MODE0)\n"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(file_exists("mixed.egsphsp1"));

  // IAEA parts merge back.
  ASSERT_EQ(marovex({"-file", "beam.egsphsp1", "-noplot", "-toiaea", "beam", "-z", "80"}).status,
            0);
  // The same round trip for IAEA files, where -merge takes the place of -combine. The data files
  // are compared, not the headers.
  ASSERT_EQ(marovex({"-file", "beam.IAEAheader", "-noplot", "-split", "2", "half"}).status, 0);
  ASSERT_EQ(marovex({"-merge", "whole", "half_1.IAEAheader", "half_2.IAEAheader"}).status, 0);
  EXPECT_EQ(read_bytes("whole.IAEAphsp"), read_bytes("beam.IAEAphsp"));
}

TEST_F(ToolOperations, SamplesOneHistoryInN) {
  // The histories start at records 0, 2, 3, 6, 7, 9, 11, 12 and 16, which gives the record numbers
  // expected below.
  const std::vector<int> sizes = {2, 1, 3, 1, 2, 2, 1, 4, 1};
  write_beam("beam.egsphsp1", histories(sizes), 90);
  RunResult r = marovex(
      {"-file", "beam.egsphsp1", "-noplot", "-rewrite", "-o", "thin.egsphsp1", "-sample", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Writing one primary history in 3: 4 records\n"), std::string::npos)
      << r.out;
  // Histories 0, 3 and 6: records 0 and 1, 6, and 11.
  const std::vector<uint8_t> thin = read_bytes("thin.egsphsp1");
  ASSERT_EQ(thin.size(), 28u * 5) << r.out;
  const float xs[] = {0, 1, 6, 11};
  // Record k begins at 28 * (k + 1), after the header, and x follows the latch and the energy at
  // offset 8. The x values are the original record numbers.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(float_at(thin, 28 * (k + 1) + 8), xs[k]);
  // One history in three is kept, so the incident count falls from 90 to 90 / 3 = 30 and results
  // per incident particle keep their scale.
  EXPECT_EQ(float_at(thin, 21), 30.0f);
  EXPECT_EQ(marovex({"-check", "thin.egsphsp1"}).status, 0);

  // A seed draws one history of every three, the same each time.
  std::vector<uint8_t> drawn[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(marovex({"-file", "beam.egsphsp1", "-noplot", "-rewrite", "-o", "drawn.egsphsp1",
                       "-sample", "3", "-seed", "12345"})
                  .status,
              0);
    // Read before the next round writes the same file name again.
    drawn[k] = read_bytes("drawn.egsphsp1");
  }
  EXPECT_EQ(drawn[0], drawn[1]);
  for (size_t at = 28; at < drawn[0].size(); at += 28) {
    // y is the history; each block of three histories gives at most one.
    const int h = static_cast<int>(float_at(drawn[0], at + 12));
    // Offset 40 is y at 12 in the following record, 28 bytes on. After the last record -1 stands
    // for no successor.
    const int next = at + 28 < drawn[0].size() ? static_cast<int>(float_at(drawn[0], at + 40)) : -1;
    if (next != h && next >= 0) {
      // Records of one history share y and are skipped above. Histories 1 and 5 pass, as 0 < 1,
      // while 3 and 5 would both be of block 1 and fail.
      EXPECT_LT(h / 3, next / 3);
    }
  }
}

// Transforms move what is read; their inverse gives the particles back
// within float rounding.
TEST_F(ToolOperations, TransformsAndTheirInverseGiveTheParticlesBack) {
  const std::vector<egs_record> beam = histories({3, 2});
  write_beam("beam.egsphsp1", beam, 2);
  RunResult there =
      marovex({"-file", "beam.egsphsp1", "-noplot", "-rewrite", "-o", "there.egsphsp1", "-reflect",
               "y", "-rotate", "90", "-translate", "3", "-1", "0"});
  ASSERT_EQ(there.status, 0) << there.err;
  // Reflected in y, then turned by 90 degrees: (x, y) -> (y, x); then moved.
  const std::vector<uint8_t> moved = read_bytes("there.egsphsp1");
  for (size_t k = 0; k < beam.size(); ++k) {
    const size_t at = 28 * (k + 1);
    // Reflecting negates y and the turn maps (x, -y) to (y, x). Record 3, at x = 3 and y = 1, goes
    // to (1, 3) and then by (3, -1) to (4, 2).
    EXPECT_NEAR(float_at(moved, at + 8), beam[k].y + 3, 1e-5) << k;
    EXPECT_NEAR(float_at(moved, at + 12), beam[k].x - 1, 1e-5) << k;
    // Directions are reflected and turned but not translated, so u and v merely change places.
    EXPECT_NEAR(float_at(moved, at + 16), beam[k].v, 1e-6) << k;
    EXPECT_NEAR(float_at(moved, at + 20), beam[k].u, 1e-6) << k;
  }
  // (x, y) -> (y, x) is its own inverse: reflecting and turning again, then
  // moving by (1, -3), gives the particles back.
  RunResult back = marovex({"-file", "there.egsphsp1", "-noplot", "-rewrite", "-o", "back.egsphsp1",
                            "-reflect", "y", "-rotate", "90", "-translate", "1", "-3"});
  ASSERT_EQ(back.status, 0) << back.err;
  const std::vector<uint8_t> again = read_bytes("back.egsphsp1");
  // The sizes must agree before the loop indexes into the bytes.
  ASSERT_EQ(again.size(), moved.size());
  for (size_t k = 0; k < beam.size(); ++k) {
    const size_t at = 28 * (k + 1);
    EXPECT_NEAR(float_at(again, at + 8), beam[k].x, 1e-5) << k;
    EXPECT_NEAR(float_at(again, at + 12), beam[k].y, 1e-5) << k;
    EXPECT_NEAR(float_at(again, at + 16), beam[k].u, 1e-6) << k;
    EXPECT_NEAR(float_at(again, at + 20), beam[k].v, 1e-6) << k;
  }
  // The converted file's constant z moves with dz.
  ASSERT_EQ(marovex({"-file", "beam.egsphsp1", "-noplot", "-toiaea", "up", "-z", "100",
                     "-translate", "0", "0", "-2.5"})
                .status,
            0);
  EXPECT_NE(read_file("up.IAEAheader").find("97.5000     // Constant Z"), std::string::npos);
}
