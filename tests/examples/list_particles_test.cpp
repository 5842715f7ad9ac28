// SPDX-License-Identifier: MIT
// The list_particles example: the same particles listed from an EGS file and
// from an IAEA pair, a generated sample read whole in both formats, and the
// inputs it cannot list.
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "phsp_fixtures.h"
#include "test_support.h"

using namespace testsupport;

namespace {

const std::string example = MAROVEX_LIST_PARTICLES;
const std::string sample_tool = MAROVEX_SAMPLE_TOOL;
const std::string heading = "      x/cm       y/cm     Ek/MeV       weight  charge";

// True for a particle line: five numbers and nothing else.
bool is_particle_line(const std::string& line) {
  std::istringstream fields(line);
  double value;
  int numbers = 0;
  while (fields >> value) ++numbers;
  return numbers == 5 && fields.eof();
}

// The example's particle lines after its heading; the library's own lines on
// the same output (debug lines of the first EGS records, messages) are left out.
std::vector<std::string> listed_rows(const std::string& out) {
  std::vector<std::string> rows;
  std::istringstream lines(out);
  std::string line;
  bool listing = false;
  while (std::getline(lines, line)) {
    if (line == heading) listing = true;
    if (listing && is_particle_line(line)) rows.push_back(line);
  }
  return rows;
}

class ListParticles : public TempDirTest {};

TEST_F(ListParticles, ListsTheSameParticlesFromEitherFormat) {
  // The same particles: EGS holds the total energy of the charged ones, and
  // w's sign in WT where IAEA has it in the type code.
  std::vector<phspfix::egs_record> egs(3);
  egs[0].x = 1.5f, egs[0].y = -2.25f, egs[0].energy = -6.0f;  // first of a history
  egs[1].latch = phspfix::electron_bit, egs[1].x = -10, egs[1].energy = 0.75f + 0.511f;
  egs[1].weight = 0.5f;
  egs[2].latch = phspfix::positron_bit | phspfix::npass_bit, egs[2].y = 30;
  egs[2].energy = 2.0f + 0.511f, egs[2].weight = -0.125f;
  phspfix::write_egs("beam.egsphsp1", egs);

  std::vector<phspfix::iaea_record> iaea(3);
  iaea[0].x = 1.5f, iaea[0].y = -2.25f, iaea[0].energy = -6.0f;  // first of a history
  iaea[1].type = 2, iaea[1].x = -10, iaea[1].energy = 0.75f, iaea[1].weight = 0.5f;
  iaea[2].type = -3, iaea[2].y = 30, iaea[2].energy = 2.0f, iaea[2].weight = 0.125f;
  phspfix::iaea_header_values header;
  header.particles = 3;
  write_text("beam.IAEAheader", phspfix::iaea_header_text(header));
  phspfix::write_iaea_data("beam.IAEAphsp", iaea, header.contents);

  const std::vector<std::string> expected = {
      "    1.5000    -2.2500     6.0000            1       0",
      "  -10.0000     0.0000     0.7500          0.5      -1",
      "    0.0000    30.0000     2.0000        0.125       1",
  };
  for (const char* name : {"beam.egsphsp1", "beam.IAEAheader"}) {
    RunResult r = run({example, name});
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    EXPECT_NE(r.out.find(std::string(name) + ": 3 particles\n" + heading + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(listed_rows(r.out), expected) << name;
  }
}

TEST_F(ListParticles, ReadsAGeneratedSampleWholeInBothFormats) {
  ASSERT_EQ(run({sample_tool, "-n", "1000", "sample"}).status, 0);
  RunResult both = run({example, "sample.egsphsp1", "sample.IAEAheader"});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.err, "");
  std::vector<std::string> egs = listed_rows(run({example, "sample.egsphsp1"}).out);
  std::vector<std::string> iaea = listed_rows(run({example, "sample.IAEAheader"}).out);
  EXPECT_EQ(egs.size(), 1000u);
  EXPECT_EQ(egs, iaea);
}

TEST_F(ListParticles, InputsItCannotListGiveAMessageAndAFailure) {
  std::vector<phspfix::egs_record> egs(3);
  egs[1].y = std::numeric_limits<float>::quiet_NaN();
  phspfix::write_egs("holey.egsphsp1", egs);
  phspfix::iaea_header_values header;
  header.particles = 3;  // but only two records follow
  write_text("short.IAEAheader", phspfix::iaea_header_text(header));
  phspfix::write_iaea_data("short.IAEAphsp", std::vector<phspfix::iaea_record>(2), header.contents);
  const std::string suffixes = "(.egsphsp1, .egsphsp2, .egsphsp3 or .IAEAheader)\n";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
    size_t rows;
  };
  const Row rows[] = {
      {{}, 2, "usage: list_particles PHASE_SPACE...\n", 0},
      {{"beam.txt"}, 1, "list_particles: beam.txt is not a phase-space file name " + suffixes, 0},
      {{"notes.dat"}, 1, "list_particles: notes.dat is not a phase-space file name " + suffixes, 0},
      {{"missing.egsphsp1"}, 1, "ERROR: cannot open the phase space file missing.egsphsp1\n", 0},
      // The data file's size gives the count, the header's is named beside it.
      {{"short.IAEAheader"},
       0,
       "WARNING: the header of short.IAEAheader counts 3 particles but short.IAEAphsp holds 2 "
       "records; reading 2\n",
       2},
      // The record that is not a number is left out (the library names it);
      // the others are listed.
      {{"holey.egsphsp1"}, 0, "", 2},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = row.args;
    argv.insert(argv.begin(), example);
    RunResult r = run(argv);
    std::string label = row.args.empty() ? "(no file)" : row.args[0];
    EXPECT_EQ(r.status, row.status) << label;
    if (row.err.empty()) {
      EXPECT_EQ(r.err, "") << label;
    } else {
      EXPECT_NE(r.err.find(row.err), std::string::npos) << label << ": " << r.err;
    }
    EXPECT_EQ(listed_rows(r.out).size(), row.rows) << label << "\n" << r.out;
  }
}

}  // namespace
