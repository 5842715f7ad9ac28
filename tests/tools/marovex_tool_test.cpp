// SPDX-License-Identifier: MIT
// The marovex tool end to end, on phase spaces written by the tests: golden
// error cases (arguments -> output, exit status), the effect of every option
// on the grid, histogram, rewrite, header and merge files, the viewers
// through stand-ins and the real gnuplot rendering images; and the sample
// generator.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "marovex/convert.h"
#include "marovex/egsclass.h"
#include "marovex/iaeaHeader.h"
#include "marovex/iaeaRecord.h"
#include "marovex/utilities.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// This must be a path and not a bare name: stderr_on_terminal hands it to execv, which does not
// search PATH.
const std::string tool = MAROVEX_TOOL;
const std::string sample_tool = MAROVEX_SAMPLE_TOOL;

struct particle {
  // latch_for turns this code into the charge bits of an EGS record, while write_iaea stores it as
  // it is.
  int type;      // 1 photon, 2 electron, 3 positron
  float energy;  // kinetic (MeV): the EGS file holds the total energy of a charged particle
  float x, y, weight;
};

// On the default 20 x 20 grid (x and y -10..10 by 1; rows count down from y = 10):
const std::vector<particle> beam = {
    {1, 2.0f, 0.5f, 0.5f, 1.0f},    // row 9, column 10
    {2, 4.0f, -9.5f, 9.5f, 0.5f},   // row 0, column 0
    {3, 1.0f, 9.5f, -9.5f, 0.25f},  // row 19, column 19
    {1, 3.0f, 0.5f, 0.5f, 0.5f},    // row 9, column 10
    {1, 1.0f, 12.0f, 0.0f, 1.0f},   // accepted but off the grid
    {1, 150.0f, 0.5f, 0.5f, 1.0f},  // outside the energy window
    {1, 2.0f, 0.5f, 0.5f, 2.0f},    // outside the weight window
};

// In an EGS record the charge is told by the latch: bit 30 for an electron, bit 29 for a positron,
// neither for a photon.
uint32_t latch_for(int type) { return type == 2 ? 1u << 30 : (type == 3 ? 1u << 29 : 0u); }

// Writes a MODE0 file with a 28-byte header and 28 bytes a record. The energies are written
// positive, so the file has no history marks; write_marked_egs below is the variant with them.
void write_egs(const std::string& name, const std::vector<particle>& particles) {
  int photons = 0;
  for (const particle& p : particles) photons += p.type == 1;
  Bytes b;
  // The energy range is fixed and not taken from the particles. These numbers come back in the
  // printed header that PrintsTheHeaderAndSavesTheGrid compares.
  b.text("MODE0").i32(static_cast<int>(particles.size())).i32(photons).f32(150.0f).f32(0.5f);
  // NINC is 1000, and three zero bytes fill the header up to 5 + 5 * 4 + 3 = 28.
  b.f32(1000.0f).zeros(3);
  for (const particle& p : particles) {
    // The total energy as a code writes it: the nearest float to the sum.
    const float total = p.type == 1 ? p.energy : static_cast<float>(p.energy + 0.511);
    // The order is latch, energy, x, y, u, v, weight. With u and v both 0 the particle flies
    // straight along z.
    b.u32(latch_for(p.type)).f32(total).f32(p.x).f32(p.y).f32(0).f32(0).f32(p.weight);
  }
  write_file(name, b);
}

// Written through the library's IAEA header and record writers.
void write_iaea(const std::string& base, const std::vector<particle>& particles) {
  // capture keeps what the library prints while writing out of the test's own output; its result
  // is dropped here.
  capture([&] {
    FILE* data = fopen((base + ".IAEAphsp").c_str(), "wb");
    iaea_record_type r;
    // Clears the record before the file and the layout are set, so that no field the writer looks
    // at is left undefined.
    memset(&r, 0, sizeof r);
    r.phsp_file = data;
    r.initialize();
    // No extra floats or longs, hence no LATCH word in these files.
    // IaeaSourcesWithoutLatchWordsGetANote depends on that.
    r.n_extra_float = 0;
    r.n_extra_long = 0;
    iaea_header_type* h = new iaea_header_type();
    h->initialize_counters();
    // The header takes over which quantities the records store, so the record's layout has to be
    // settled before this call.
    h->set_record_contents(&r);
    for (const particle& p : particles) {
      r.particle = static_cast<int16_t>(p.type);
      r.energy = p.energy;
      // No particle starts a history, which matches the positive energies of write_egs: neither
      // format carries marks.
      r.new_history = 0;
      // z is stored with each record here, unlike in a converted EGS file, where it is a constant
      // of the header. The merge tests use this difference.
      r.x = p.x, r.y = p.y, r.z = 100, r.u = 0, r.v = 0, r.w = 1, r.weight = p.weight;
      r.write_particle();
      // The counters must see each particle that is written, as the header's numbers of particles
      // come from them.
      h->update_counters(&r);
    }
    fclose(data);
    h->file_type = 0;
    // The same count as NINC in write_egs, so that both sources stand for the same number of
    // histories.
    h->orig_histories = 1000;
    // Every quantity is stored in the records, so none is declared constant.
    for (float& c : h->record_constant) c = iaea_unset;
    snprintf(h->title, iaea_text_capacity, "test beam");
    // The header is written last, when the counters hold the whole data file.
    h->header_file = fopen((base + ".IAEAheader").c_str(), "w");
    h->write_header();
    fclose(h->header_file);
    delete h;
  });
}

// The non-zero cells of a saved grid file, by (row, column), and its size.
struct grid_file {
  int rows = 0, columns = 0;
  // Cells that are 0 are left out, so a test lists the few cells its particles fall in and a stray
  // count elsewhere still makes the maps differ.
  std::map<std::pair<int, int>, float> cells;
};

grid_file read_grid_text(const std::string& grid_text) {
  grid_file g;
  std::istringstream text(grid_text);
  std::string line;
  while (std::getline(text, line)) {
    // Comment lines and empty lines are no rows; counting them would shift the row index of the
    // cells.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream values(line);
    float v;
    int column = 0;
    while (values >> v) {
      if (v != 0) g.cells[{g.rows, column}] = v;
      ++column;
    }
    // The count of the row just read replaces the earlier one, so columns ends up as the length of
    // the last row.
    g.columns = column;
    ++g.rows;
  }
  return g;
}

grid_file read_grid(const std::string& name) { return read_grid_text(read_file(name)); }

using cells = std::map<std::pair<int, int>, float>;

// The tests use bare file names and compare whole directory listings, so they count on TempDirTest
// for a working directory of their own.
class Tool : public TempDirTest {
 protected:
  RunResult marovex(std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    return run(args);
  }
  // Every source format the tool reads, holding the same particles.
  void write_both(const std::vector<particle>& particles) {
    // Both sources are called beam, so their outputs share names as well: beamMATRIX is replaced
    // when a test goes on from one source to the other, and has to be read before that.
    write_egs("beam.egsphsp1", particles);
    write_iaea("beam", particles);
  }
};

const char* const sources[] = {"beam.egsphsp1", "beam.IAEAheader"};

// Keeps DISPLAY as a test wants it and restores it afterwards.
class display_setting {
 public:
  // A null value removes DISPLAY; a string sets it. Programs started during the object's life
  // inherit the result.
  explicit display_setting(const char* value) {
    const char* old = getenv("DISPLAY");
    had_ = old != nullptr;
    // Copied at once, because the pointer from getenv may no longer be valid after setenv or
    // unsetenv.
    if (had_) old_ = old;
    if (value) {
      setenv("DISPLAY", value, 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  // Objects that overlap must be destroyed in the reverse order of their creation, as local
  // variables are. In MatrixNamesTheGridFile the inner one brings back \":0\" and the outer one
  // then the setting from before the test.
  ~display_setting() {
    if (had_) {
      setenv("DISPLAY", old_.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

 private:
  // Tells a variable that was not set from one that was set to an empty string, as the two are
  // restored differently.
  bool had_ = false;
  std::string old_;
};

// Runs a program with its standard error on a new terminal (standard output
// discarded) and returns what it wrote there.
std::string stderr_on_terminal(const std::vector<std::string>& argv) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The other end can be opened only after grantpt and unlockpt. On a failure the text returned
  // matches no expected progress line, so the test fails and shows it.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
  std::string terminal = ptsname(master);
  std::vector<char*> args;
  // The pointers go into the caller's strings, which outlive the call, and execv needs the null
  // pointer after the last one. The list is built before the fork, which leaves little for the
  // child to do.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int slave = open(terminal.c_str(), O_RDWR);
    int null = open("/dev/null", O_WRONLY);
    // Descriptor 2 becomes the terminal and descriptor 1 the null device, so only standard error
    // can reach the parent through the master.
    dup2(slave, 2);
    dup2(null, 1);
    close(master);
    execv(args[0], args.data());
    // Reached only if execv fails. _exit leaves without flushing the output buffers copied from
    // the test process, which would otherwise be printed twice.
    _exit(127);
  }
  std::string text;
  char buffer[4096];
  // The parent does not open the terminal's other end itself. When the child exits, the last user
  // of that end is gone, read returns 0 or an error, and the loop ends.
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  int status = 0;
  // Waiting comes after reading: a child that fills the terminal's buffer would block, and a
  // parent waiting for it first would block too.
  waitpid(pid, &status, 0);
  close(master);
  return text;
}

}  // namespace

TEST_F(Tool, UsageErrorsNameTheProblem) {
  write_egs("beam.egsphsp1", beam);
  write_text("notes.txt", "not a phase space\n");
  // The data file exists, so its row shows that a data file is refused by its suffix and not for
  // being missing.
  write_text("beam.IAEAphsp", "");
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // The grid of 99999992 columns comes from float arithmetic. 100000 divided by the float nearest
  // 0.001 is about 99999995.3, and floats of that size lie 8 apart, so it rounds to 99999992. The
  // limit of 16777216 cells is 2^24.
  const Row table[] = {
      {{}, 2, "marovex: no phase-space file given (-file NAME); see marovex -help\n"},
      {{"-frobnicate"}, 2, "marovex: unknown option '-frobnicate'; see marovex -help\n"},
      {{"-file"}, 2, "marovex: -file needs a phase-space file name; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-x", "1", "2"},
       2,
       "marovex: -x needs 3 numbers: minimum, maximum and grid spacing; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-y", "a", "2", "1"},
       2,
       "marovex: -y: 'a' is not a number; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-x", "2", "1", "1"},
       2,
       "marovex: -x: the minimum must be below the maximum; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-y", "-1", "1", "0"},
       2,
       "marovex: -y: the grid spacing must be greater than 0; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-x", "-1", "1", "nan"},
       2,
       "marovex: -x: 'nan' is not a number; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-w", "1", "0"},
       2,
       "marovex: -w: the minimum must not be above the maximum; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-e", "1"},
       2,
       "marovex: -e needs 2 numbers: minimum and maximum; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-plot", "4"},
       2,
       "marovex: -plot: '4' is not a plot mode (0, 1, 2 or 3); see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-n", "-3"},
       2,
       "marovex: -n: '-3' is not a number of events (a whole number, 0 for all); see marovex "
       "-help\n"},
      {{"-file", "beam.egsphsp1", "-j", "0"},
       2,
       "marovex: -j: '0' is not a number of threads (a whole number from 1 to 256); see marovex "
       "-help\n"},
      {{"-file", "beam.egsphsp1", "-n", "2.5"},
       2,
       "marovex: -n: '2.5' is not a number of events (a whole number, 0 for all); see marovex "
       "-help\n"},
      // An argument is shown on the problem's one line, its control characters escaped.
      {{"-file\nbeam.egsphsp1"},
       2,
       "marovex: unknown option '-file\\nbeam.egsphsp1'; see marovex -help\n"},
      // An analysis is named with its dash; any other first character is no option.
      {{"\rradial", "0", "5", "5"},
       2,
       "marovex: unknown option '\\rradial'; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-n", "1\r\t\x1b[2J\x7f"},
       2,
       "marovex: -n: '1\\r\\t\\x1b[2J\\x7f' is not a number of events (a whole number, 0 for "
       "all); see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-whist", "0", "1"},
       2,
       "marovex: -whist needs 3 numbers (minimum, maximum and bin size) or none; see marovex "
       "-help\n"},
      {{"-file", "beam.egsphsp1", "-ehist", "0", "1", "0"},
       2,
       "marovex: -ehist: the bin size must be greater than 0; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-o", "x.egsphsp1"},
       2,
       "marovex: -o names the output of -rewrite; add -rewrite; see marovex -help\n"},
      {{"-merge", "out"},
       2,
       "marovex: -merge needs an output base name and input headers; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-toiaea"},
       2,
       "marovex: -toiaea needs an output base name; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-toiaea", "out", "-z"},
       2,
       "marovex: -z needs a z position in cm; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-toiaea", "out", "-z", "top"},
       2,
       "marovex: -z: 'top' is not a number; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-z", "5"},
       2,
       "marovex: -z gives the z of the records of -toiaea; add -toiaea; see marovex -help\n"},
      {{"-file", "beam.egsphsp1", "-x", "0", "100000", "0.001"},
       2,
       "ERROR: the cuts give a grid of 99999992 x 20 cells (x by y), more than the 16777216 "
       "cells a grid may hold: x 0 to 100000 by 0.001, y -10 to 10 by 1\n"
       "marovex: the -x and -y windows give no usable grid; see marovex -help\n"},
      {{"-file", "missing.egsphsp1"},
       1,
       "marovex: cannot read missing.egsphsp1: No such file or directory; see marovex -help\n"},
      {{"-file", "notes.txt"},
       2,
       "!!! FATAL ERROR: Unknown suffix type of file notes.txt\n"
       "marovex: notes.txt is not a phase-space file name (.egsphsp1, .egsphsp2, .egsphsp3 or "
       ".IAEAheader); see marovex -help\n"},
      {{"-file", "beam.IAEAphsp"},
       2,
       "!!! FATAL ERROR: Unknown suffix type of file beam.IAEAphsp\n"
       "marovex: beam.IAEAphsp is not a phase-space file name (.egsphsp1, .egsphsp2, .egsphsp3 "
       "or .IAEAheader); see marovex -help\n"},
  };
  for (const Row& row : table) {
    RunResult r = marovex(row.args);
    // Many rows begin with the same arguments, so a failure shows the whole command line.
    std::string shown;
    for (const std::string& a : row.args) shown += a + " ";
    EXPECT_EQ(r.status, row.status) << shown;
    EXPECT_EQ(r.err, row.err) << shown;
    // Standard output is compared for the rows with at most one argument: no argument, an unknown
    // option, -file without a name, and the option with a line break in it.
    if (row.status == 2 && row.args.size() < 2) {
      EXPECT_EQ(r.out, "") << shown;
    }
  }
}

TEST_F(Tool, HelpAndVersion) {
  // The expected text is taken from print_help in this process, so a change to the help needs no
  // change here. The test holds the tool to printing just that text, on standard output, with
  // status 0.
  std::string help = capture([] { print_help(); }).out;
  ASSERT_FALSE(help.empty());
  for (const char* option : {"-help", "--help", "-h"}) {
    RunResult r = marovex({option});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out, help) << option;
    EXPECT_EQ(r.err, "") << option;
  }
  RunResult r = marovex({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "marovex 0.1.0\n");
}

TEST_F(Tool, PrintsTheHeaderAndSavesTheGrid) {
  // A photon and an electron of kinetic energy 4. The electron is listed with its total energy of
  // 4.511 and charge -1, and the weights add up to 1 + 0.5 = 1.5.
  write_egs("beam.egsphsp1", {beam[0], beam[1]});
  RunResult r = marovex({"-file", "beam.egsphsp1", "-noplot"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Opening phase space contained in     beam.egsphsp1 of type EGS\n"
            "EGS FILE\n\n"
            "Mode                         0\n"
            "Total N of particles         2\n"
            "N of photons                 1\n"
            "Minimal energy               0.5\n"
            "Maximal energy               150\n"
            "Particles from org source    1000\n"
            " print_phspheader EGS\n"
            "# 1 Q 0 E 2 x 0.5 y 0.5\n"
            "\tu 0 v 0 w 1 W 1 LATCH 0 NPASS 0\n"
            "# 2 Q -1 E 4.511 x -9.5 y 9.5\n"
            "\tu 0 v 0 w 1 W 0.5 LATCH 0 NPASS 0\n"
            "Cuts: 2 records read, 2 accepted (weights 1.5), 0 refused by the weight window, 0 by "
            "the energy window; 0 accepted lie outside the x-y window\n"
            "Grid written to beamMATRIX\n");
  // The complete listing shows that nothing besides the grid and the two colour files is left
  // behind. The grid's name is the source's without its suffix.
  EXPECT_EQ(list_dir("."),
            (std::vector<std::string>{"beam.egsphsp1", "beamMATRIX", "colors", "newmap"}));
}

TEST_F(Tool, ScoresEachPlotModeOnBothFormats) {
  write_both(beam);
  struct Row {
    const char* mode;
    cells expected;
  };
  // The modes add up 1, the weight, the energy, and the energy times the weight. Cell (9, 10) gets
  // particles 1 and 4: 2 in number, 1 + 0.5 = 1.5, 2 + 3 = 5, and 2 * 1 + 3 * 0.5 = 3.5. The
  // electron adds its kinetic 4, not 4.511.
  const Row table[] = {
      {"0", {{{9, 10}, 2.0f}, {{0, 0}, 1.0f}, {{19, 19}, 1.0f}}},
      {"1", {{{9, 10}, 1.5f}, {{0, 0}, 0.5f}, {{19, 19}, 0.25f}}},
      {"2", {{{9, 10}, 5.0f}, {{0, 0}, 4.0f}, {{19, 19}, 1.0f}}},
      {"3", {{{9, 10}, 3.5f}, {{0, 0}, 2.0f}, {{19, 19}, 0.25f}}},
  };
  for (const char* source : sources) {
    for (const Row& row : table) {
      RunResult r = marovex({"-file", source, "-plot", row.mode, "-noplot"});
      ASSERT_EQ(r.status, 0) << source << " " << r.err;
      grid_file g = read_grid("beamMATRIX");
      EXPECT_EQ(g.rows, 20);
      EXPECT_EQ(g.columns, 20);
      // Comparing the whole map also shows that the last three particles of the beam, off the grid
      // or outside a window, scored nowhere.
      EXPECT_EQ(g.cells, row.expected) << source << " mode " << row.mode;
    }
  }
}

TEST_F(Tool, CutOptionsChooseWhatIsScored) {
  write_both(beam);
  struct Row {
    std::vector<std::string> args;
    int rows, columns;
    cells expected;
  };
  // With -x -1 1 0.5 and -y 0 2 1 the grid has 4 columns and 2 rows. The point (0.5, 0.5) falls in
  // column (0.5 + 1) / 0.5 = 3 and, counted down from y = 2, in row 1. With x up to 13 the
  // particle at (12, 0) lands in column 22, row 10, and with weights up to 5 the particle of
  // weight 2 joins cell (9, 10).
  const Row table[] = {
      {{"-n", "2"}, 20, 20, {{{9, 10}, 1.0f}, {{0, 0}, 1.0f}}},
      {{"-n", "100"}, 20, 20, {{{9, 10}, 2.0f}, {{0, 0}, 1.0f}, {{19, 19}, 1.0f}}},
      {{"-w", "0.4", "0.6"}, 20, 20, {{{9, 10}, 1.0f}, {{0, 0}, 1.0f}}},
      {{"-w", "0", "5"}, 20, 20, {{{9, 10}, 3.0f}, {{0, 0}, 1.0f}, {{19, 19}, 1.0f}}},
      {{"-e", "1.5", "3.5"}, 20, 20, {{{9, 10}, 2.0f}}},
      {{"-x", "-1", "1", "0.5", "-y", "0", "2", "1"}, 2, 4, {{{1, 3}, 2.0f}}},
      {{"-x", "-10", "13", "1"},
       20,
       23,
       {{{9, 10}, 2.0f}, {{0, 0}, 1.0f}, {{19, 19}, 1.0f}, {{10, 22}, 1.0f}}},
  };
  for (const char* source : sources) {
    for (const Row& row : table) {
      std::vector<std::string> args = {"-file", source, "-noplot"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      // The options are appended to the same base command for both sources, so one table of
      // expected cells serves both formats.
      RunResult r = marovex(args);
      ASSERT_EQ(r.status, 0) << source << " " << row.args[0] << " " << r.err;
      grid_file g = read_grid("beamMATRIX");
      EXPECT_EQ(g.rows, row.rows) << source << " " << row.args[0];
      EXPECT_EQ(g.columns, row.columns) << source << " " << row.args[0];
      EXPECT_EQ(g.cells, row.expected) << source << " " << row.args[0];
    }
  }
}

TEST_F(Tool, AskingForMoreRecordsThanTheFileHoldsIsNoted) {
  write_both(beam);
  // Asking for too many records is not an error. The status stays 0 and the tool reads the 7 there
  // are.
  RunResult r = marovex({"-file", "beam.IAEAheader", "-noplot", "-n", "100"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "NOTE: -n 100 is more than the 7 records of beam.IAEAheader; reading 7\n");
}

TEST_F(Tool, HistogramsCountTheAcceptedParticles) {
  write_both(beam);
  for (const char* source : sources) {
    // Without numbers -whist uses bins of 0.1 from 0 up to the one starting at 1. The energy bins
    // given run from 0 in steps of 1, and a last bin starts at the maximum of 5.
    RunResult r =
        marovex({"-file", source, "-noplot", "-whist", "-ehist", "0", "5", "1", "-color", "mine"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The five accepted particles have the weights 1, 0.5, 0.25, 0.5 and 1. The one off the grid
    // is among them: the x-y window limits the grid, not the histograms.
    EXPECT_EQ(read_file("beamWHIST"),
              "0.000000\t0.000000\n0.100000\t0.000000\n0.200000\t1.000000\n0.300000\t0.000000\n"
              "0.400000\t0.000000\n0.500000\t2.000000\n0.600000\t0.000000\n0.700000\t0.000000\n"
              "0.800000\t0.000000\n0.900000\t0.000000\n1.000000\t2.000000\n"
              "# underflow, below 0.000000 (in no bin): 0\n"
              "# overflow, at or above 1.100000 (also in the last bin): 0\n")
        << source;
    EXPECT_EQ(read_file("beamEHIST"),
              "0.000000\t0.000000\n1.000000\t2.000000\n2.000000\t1.000000\n3.000000\t1.000000\n"
              "4.000000\t1.000000\n5.000000\t0.000000\n"
              "# underflow, below 0.000000 (in no bin): 0\n"
              "# overflow, at or above 6.000000 (also in the last bin): 0\n")
        << source;
    // The colour map is written under the name given with -color as well as to the usual file,
    // with the same content.
    EXPECT_EQ(read_file("mine"), read_file("colors"));

    // Energies 3 and 4 lie beyond the bins 0, 1 and 2: counted in the last
    // bin's line as before, and said apart from it.
    r = marovex({"-file", source, "-noplot", "-ehist", "1.5", "2.5", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The bins here are 1.5 to 2.5 and 2.5 to 3.5. Energy 2 falls in the first and 3 in the
    // second. Energy 4 is added to the second, making 2, and counted as the overflow of 1. The two
    // particles of energy 1 are in no bin.
    EXPECT_EQ(read_file("beamEHIST"),
              "1.500000\t1.000000\n2.500000\t2.000000\n"
              "# underflow, below 1.500000 (in no bin): 2\n"
              "# overflow, at or above 3.500000 (also in the last bin): 1\n")
        << source;
    EXPECT_NE(r.out.find("Histogram written to beamEHIST: 2 below 1.5, 1 at or above 3.5 (outside "
                         "the bins)\n"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(Tool, RewritesTheAcceptedParticles) {
  write_both(beam);
  for (const char* source : sources) {
    // Of the accepted particles those of weight 0.5, 0.25 and 0.5 lie within 0 to 0.6. An IAEA
    // source is rewritten as an EGS file too, under the same name.
    RunResult r = marovex({"-file", source, "-noplot", "-rewrite", "-w", "0", "0.6"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Rewritten phase space: beam_cut.egsphsp1\n"), std::string::npos);
    std::vector<uint8_t> cut = read_bytes("beam_cut.egsphsp1");
    ASSERT_EQ(cut.size(), 28u + 3 * 28u) << source;
    EXPECT_EQ(std::string(cut.begin(), cut.begin() + 5), "MODE0");
    // The counts are little-endian integers at bytes 5 and 9, and these small numbers fit in their
    // lowest byte.
    EXPECT_EQ(cut[5], 3);  // particles 2, 3 and 4
    EXPECT_EQ(cut[9], 1);  // one of them a photon

    // The rewritten file is a source of its own: its particles score as before.
    r = marovex({"-file", "beam_cut.egsphsp1", "-noplot"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_grid("beam_cutMATRIX").cells,
              (cells{{{9, 10}, 1.0f}, {{0, 0}, 1.0f}, {{19, 19}, 1.0f}}));
  }
  RunResult named = marovex(
      {"-file", "beam.egsphsp1", "-noplot", "-rewrite", "-o", "heavy.egsphsp1", "-w", "0.9", "1"});
  EXPECT_EQ(named.status, 0) << named.err;
  // The two are particles 1 and 5. Particle 5 lies off the grid and is kept, while the one of 150
  // MeV has weight 1 too but fails the energy window.
  EXPECT_EQ(read_bytes("heavy.egsphsp1").size(), 28u + 2 * 28u);

  std::vector<uint8_t> before = read_bytes("beam.egsphsp1");
  // The leading ./ makes the name differ from that of the input while it is the same file, so a
  // comparison of the two strings would not be enough.
  RunResult own =
      marovex({"-file", "beam.egsphsp1", "-noplot", "-rewrite", "-o", "./beam.egsphsp1"});
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err, "marovex: -o: refusing to overwrite the input ./beam.egsphsp1\n");
  EXPECT_EQ(read_bytes("beam.egsphsp1"), before);
}

// The grid's pass writes the rewrite (the source is read once): the grid
// is the one a run without -rewrite writes, for any -j; the rewritten file
// is what write_EGSphsp writes in a pass of its own; each keeps its cut
// line. In a weighted or energy mode the grid does not accept a weight or
// an energy of 0, which the rewrite, cut by the windows alone, keeps.
TEST_F(Tool, TheGridsPassWritesTheRewriteAsTwoPassesWould) {
  std::vector<particle> with_zeros = beam;
  with_zeros.push_back({1, 0.0f, 0.5f, 0.5f, 1.0f});   // energy 0
  with_zeros.push_back({2, 2.0f, -0.5f, 0.5f, 0.0f});  // weight 0
  write_both(with_zeros);
  for (const char* source : sources) {
    std::unique_ptr<phspheader> h;
    capture([&] { h.reset(new phspheader(source)); });
    // These are the same cuts as the options of the runs below: plot mode 0, x and y from -10 to
    // 10 by 1, weights 0 to 1.5, energies 0 to 100.
    ASSERT_EQ(h->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1.5f, 0, 100), 0);
    // The energy window has to act on kinetic energies, as it does in the tool, or the reference
    // file could hold other particles.
    h->pass_energy = energy_kinetic;
    capture([&] { ASSERT_EQ(h->write_EGSphsp("alone.egsphsp1"), 0); });
    const std::vector<uint8_t> alone = read_bytes("alone.egsphsp1");
    // Of 9 particles the one of 150 MeV and the one of weight 2 are refused. The two with a zero
    // stay.
    ASSERT_EQ(alone.size(), 28u + 7 * 28u);
    for (const char* mode : {"0", "3"}) {
      for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(std::string(source) + ", mode " + mode + ", -j " + threads);
        const std::vector<std::string> cut = {"-file", source,  "-noplot", "-plot", mode,
                                              "-j",    threads, "-w",      "0",     "1.5",
                                              "-e",    "0",     "100"};
        // The run without -rewrite gives the reference for the grid and the printed lines. Its
        // grid is read at once, since the next run writes the same file.
        RunResult grid_only = marovex(cut);
        ASSERT_EQ(grid_only.status, 0) << grid_only.err;
        const std::string grid = read_file("beamMATRIX");
        std::vector<std::string> both = cut;
        both.insert(both.end(), {"-rewrite", "-o", "cut.egsphsp1"});
        RunResult r = marovex(both);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file("beamMATRIX"), grid);
        // Compared inside EXPECT_TRUE, so a failure does not print two whole binary files.
        EXPECT_TRUE(read_bytes("cut.egsphsp1") == alone);
        const std::string rewrite_cuts =
            "Cuts: 9 records read, 7 accepted (weights 4.25), 1 refused by the weight window, 1 by "
            "the energy window; 1 accepted lie outside the x-y window\n";
        // In mode 3 the particles of energy 0 and weight 0 score 0 and are not accepted by the
        // grid: 7 - 2 = 5 remain, and the weights fall from 4.25 to 3.25.
        const std::string grid_cuts =
            std::string(mode) == "0"
                ? rewrite_cuts
                : "Cuts: 9 records read, 5 accepted (weights 3.25), 1 refused by the weight "
                  "window, 1 by the energy window, 2 scored 0; 1 accepted lie outside the x-y "
                  "window\n";
        // Together with the comparison of the first part below, this fixes the whole output: the
        // lines of the run without a rewrite, then the rewrite's two lines and nothing else.
        EXPECT_EQ(r.out.substr(grid_only.out.size()),
                  rewrite_cuts + "Rewritten phase space: cut.egsphsp1\n");
        EXPECT_NE(grid_only.out.find(grid_cuts + "Grid written to beamMATRIX\n"), std::string::npos)
            << grid_only.out;
        EXPECT_EQ(r.out.substr(0, grid_only.out.size()), grid_only.out);
      }
    }
  }
}

// A rewrite that cannot be written fails before the pass: no grid, no
// colour file, nothing of the user's replaced.
TEST_F(Tool, ARewriteThatCannotBeWrittenFailsBeforeAnythingIsWritten) {
  write_both(beam);
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    // An earlier result is put in place so that the test can tell a grid left alone from one
    // written anew.
    write_text("beamMATRIX", "an earlier grid");
    RunResult r = marovex({"-file", source, "-noplot", "-rewrite", "-o", "missing/cut.egsphsp1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "ERROR: cannot create a file beside missing/cut.egsphsp1: No such file or "
              "directory\n");
    EXPECT_EQ(read_file("beamMATRIX"), "an earlier grid");
    EXPECT_FALSE(file_exists("colors"));
    // The cut line is printed after the pass over the records, so its absence shows that the pass
    // did not take place.
    EXPECT_EQ(r.out.find("Cuts:"), std::string::npos) << r.out;
  }
}

// The grid's pass writes the conversion of its source (which is read
// once): the grid and every line before the conversion's are those of a run
// without it, then come the lines the conversion prints and the files it
// writes on its own, for any plot mode, -j, -n and transform.
TEST_F(Tool, TheGridsPassWritesTheConversionAsTwoPassesWould) {
  write_both(beam);
  phsp_transform moved;
  // The same transform as the options -translate 0.5 0 2 -rotate 90 given to the tool below.
  moved.dx = 0.5f, moved.dz = 2, moved.rotate_degrees = 90;
  for (const char* source : sources) {
    const bool egs = std::string(source) == "beam.egsphsp1";
    for (const bool transform : {false, true}) {
      std::unique_ptr<phspheader> h;
      // A new header object for each case, so that the transform set for one does not carry over
      // into the next.
      capture([&] { h.reset(new phspheader(source)); });
      if (transform) h->transform = moved;
      int alone_status = -1;
      const Captured alone_lines = capture([&] {
        // An EGS source gets a z of 3 here, matching -z 3 below; an IAEA source has its own z and
        // takes no such argument.
        alone_status =
            egs ? convert_egs_to_iaea(*h, "alone", 3) : convert_iaea_to_egs(*h, "alone.egsphsp1");
      });
      ASSERT_EQ(alone_status, 0) << alone_lines.err;
      const std::vector<uint8_t> alone = read_bytes(egs ? "alone.IAEAphsp" : "alone.egsphsp1");
      const std::string alone_header = egs ? read_file("alone.IAEAheader") : "";
      for (const char* mode : {"0", "3"}) {
        for (const char* threads : {"1", "3"}) {
          // The converted file is compared with the same reference for both values, so -n 3 limits
          // what the grid reads and not what is converted.
          for (const char* n : {"0", "3"}) {
            SCOPED_TRACE(std::string(source) + ", mode " + mode + ", -j " + threads + ", -n " + n +
                         (transform ? ", moved" : ""));
            std::vector<std::string> cut = {"-file", source,  "-noplot", "-plot", mode,
                                            "-j",    threads, "-n",      n};
            if (transform) cut.insert(cut.end(), {"-translate", "0.5", "0", "2", "-rotate", "90"});
            RunResult grid_only = marovex(cut);
            ASSERT_EQ(grid_only.status, 0) << grid_only.err;
            const std::string grid = read_file("beamMATRIX");
            std::vector<std::string> both = cut;
            if (egs) both.insert(both.end(), {"-toiaea", "conv", "-z", "3"});
            if (!egs) both.insert(both.end(), {"-toegs", "conv.egsphsp1"});
            RunResult r = marovex(both);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file("beamMATRIX"), grid);
            EXPECT_TRUE(read_bytes(egs ? "conv.IAEAphsp" : "conv.egsphsp1") == alone);
            if (egs) {
              std::string header = read_file("conv.IAEAheader");
              EXPECT_EQ(header, alone_header);
            }
            const std::string written =
                egs ? "IAEA phase space written to conv.IAEAheader and conv.IAEAphsp\n"
                    : "EGS phase space written to conv.egsphsp1\n";
            // Output and errors must be the plain joining of the two separate runs, in this order,
            // followed by the line naming the files.
            EXPECT_EQ(r.out, grid_only.out + alone_lines.out + written);
            EXPECT_EQ(r.err, grid_only.err + alone_lines.err);
          }
        }
      }
    }
  }
}

// A conversion that cannot be written fails before the pass: no grid, no
// colour file, nothing of the user's replaced.
TEST_F(Tool, AConversionThatCannotBeWrittenFailsBeforeAnythingIsWritten) {
  write_both(beam);
  // One row for each direction of conversion. The target directory does not exist, and the message
  // names the first file that could not be created.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"-file", "beam.egsphsp1", "-noplot", "-toiaea", "missing/conv"},
       "ERROR: cannot create a file beside missing/conv.IAEAphsp: No such file or directory\n"},
      {{"-file", "beam.IAEAheader", "-noplot", "-toegs", "missing/conv.egsphsp1"},
       "ERROR: cannot create a file beside missing/conv.egsphsp1: No such file or directory\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[1]);
    write_text("beamMATRIX", "an earlier grid");
    RunResult r = marovex(row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(read_file("beamMATRIX"), "an earlier grid");
    EXPECT_FALSE(file_exists("colors"));
    EXPECT_EQ(r.out.find("Cuts:"), std::string::npos) << r.out;
  }
}

TEST_F(Tool, WritesTheIaeaHeaderOfEitherSource) {
  write_both(beam);
  RunResult r = marovex({"-file", "beam.egsphsp1", "-noplot", "-iaeaheader", "egs.IAEAheader"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string egs = read_file("egs.IAEAheader");
  EXPECT_NE(egs.find("$TITLE:\n IAEA phase space from EGS file beam.egsphsp1\n \n"),
            std::string::npos);
  // Counted from the records: electrons and positrons apart.
  EXPECT_NE(egs.find("$PARTICLES:\n7\n\n$PHOTONS:\n5\n\n$ELECTRONS:\n1\n\n$POSITRONS:\n1\n\n"),
            std::string::npos)
      << egs;

  r = marovex({"-file", "beam.IAEAheader", "-noplot", "-iaeaheader", "copy.IAEAheader"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string iaea = read_file("copy.IAEAheader");
  EXPECT_NE(iaea.find("$PARTICLES:\n7\n\n$PHOTONS:\n5\n\n$ELECTRONS:\n1\n\n$POSITRONS:\n1\n\n"),
            std::string::npos)
      << iaea;
  EXPECT_NE(iaea.find(" PHOTONS\n"), std::string::npos) << iaea;
  // The range of x runs from -9.5 to 12: it covers the particle that lies off the default grid.
  EXPECT_NE(iaea.find("$STATISTICAL_INFORMATION_GEOMETRY:\n -9.500000  12.000000\n"),
            std::string::npos)
      << iaea;

  // The source itself is named as the output. Writing it would replace the description of the data
  // just read.
  r = marovex({"-file", "beam.IAEAheader", "-noplot", "-iaeaheader", "beam.IAEAheader"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "marovex: -iaeaheader: refusing to overwrite the input beam.IAEAheader\n");
}

TEST_F(Tool, ConvertsAnEgsSourceToIaea) {
  write_both(beam);
  RunResult r = marovex({"-file", "beam.egsphsp1", "-noplot", "-toiaea", "conv", "-z", "75.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("IAEA phase space written to conv.IAEAheader and conv.IAEAphsp\n"),
            std::string::npos)
      << r.out;
  std::string header = read_file("conv.IAEAheader");
  EXPECT_NE(header.find("$RECORD_CONSTANT:\n    75.5000     // Constant Z\n"), std::string::npos)
      << header;
  EXPECT_NE(header.find("$ORIG_HISTORIES:\n1000\n\n$PARTICLES:\n7\n\n$PHOTONS:\n5\n\n"
                        "$ELECTRONS:\n1\n\n$POSITRONS:\n1\n\n"),
            std::string::npos)
      << header;
  // Type, energy, x, y, u, v, weight and the LATCH for each of the 7 particles.
  EXPECT_EQ(read_bytes("conv.IAEAphsp").size(), 7u * 29u);

  // The converted phase space scores as its source in every plot mode: both
  // cut and score kinetic energies.
  for (const char* mode : {"0", "1", "2", "3"}) {
    ASSERT_EQ(marovex({"-file", "beam.egsphsp1", "-noplot", "-plot", mode}).status, 0);
    cells original = read_grid("beamMATRIX").cells;
    RunResult back = marovex({"-file", "conv.IAEAheader", "-noplot", "-plot", mode});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(read_grid("convMATRIX").cells, original) << mode;
  }
  // The loop above compares two runs with each other and would miss an error they share, so mode 2
  // is checked against known sums: 2 + 3 = 5, and 4 for the electron's kinetic energy.
  ASSERT_EQ(marovex({"-file", "conv.IAEAheader", "-noplot", "-plot", "2"}).status, 0);
  EXPECT_EQ(read_grid("convMATRIX").cells,
            (cells{{{9, 10}, 5.0f}, {{0, 0}, 4.0f}, {{19, 19}, 1.0f}}));

  // Without -z the records lie at z = 0; an IAEA source is not converted.
  ASSERT_EQ(marovex({"-file", "beam.egsphsp1", "-noplot", "-toiaea", "flat"}).status, 0);
  EXPECT_NE(read_file("flat.IAEAheader").find("     0.0000     // Constant Z\n"),
            std::string::npos);
  RunResult iaea = marovex({"-file", "beam.IAEAheader", "-noplot", "-toiaea", "again"});
  EXPECT_EQ(iaea.status, 1);
  EXPECT_EQ(iaea.err, "ERROR: only an EGS phase space converts to IAEA, not beam.IAEAheader\n");
  EXPECT_FALSE(file_exists("again.IAEAphsp"));
}

// Sources that describe their records differently would put half the merged
// records at the wrong plane (or read them wrongly): refused, naming the
// first difference, with nothing written.
TEST_F(Tool, RefusesToMergeSourcesThatDescribeTheirRecordsDifferently) {
  write_both(beam);
  // The same source converted twice, giving z100 and z80, whose headers differ in the constant z
  // alone.
  for (const char* z : {"100", "80"}) {
    ASSERT_EQ(
        marovex({"-file", "beam.egsphsp1", "-noplot", "-toiaea", std::string("z") + z, "-z", z})
            .status,
        0);
  }
  RunResult planes = marovex({"-merge", "all", "z100.IAEAheader", "z80.IAEAheader"});
  EXPECT_EQ(planes.status, 1);
  EXPECT_EQ(planes.err,
            "marovex: -merge: z80.IAEAheader differs from z100.IAEAheader in the constant Z (80 "
            "against 100)\n");
  // write_iaea stores z in its records while the converted file holds it as a constant, so the
  // lengths and meaning of the record bytes do not match.
  RunResult contents = marovex({"-merge", "all", "z100.IAEAheader", "beam.IAEAheader"});
  EXPECT_EQ(contents.status, 1);
  EXPECT_EQ(contents.err,
            "marovex: -merge: beam.IAEAheader differs from z100.IAEAheader in whether Z is "
            "stored (1 against 0)\n");
  EXPECT_FALSE(file_exists("all.IAEAheader"));
  EXPECT_FALSE(file_exists("all.IAEAphsp"));
}

TEST_F(Tool, MergesIaeaSources) {
  write_iaea("one", {beam[0], beam[1], beam[2]});
  write_iaea("two", {beam[3], beam[4]});
  RunResult r = marovex({"-merge", "all", "one.IAEAheader", "two.IAEAheader"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Merged phase space written to all.IAEAheader and all.IAEAphsp\n"),
            std::string::npos);
  std::vector<uint8_t> expected = read_bytes("one.IAEAphsp");
  std::vector<uint8_t> second = read_bytes("two.IAEAphsp");
  // Merging joins the data files byte for byte, in the order in which the inputs are named.
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(read_bytes("all.IAEAphsp"), expected);
  std::string header = read_file("all.IAEAheader");
  // The original histories of both inputs are added, 1000 + 1000, and so are the particles, 3 + 2.
  EXPECT_NE(header.find("$ORIG_HISTORIES:\n2000\n\n$PARTICLES:\n5\n\n$PHOTONS:\n3\n\n"
                        "$ELECTRONS:\n1\n\n$POSITRONS:\n1\n\n"),
            std::string::npos)
      << header;

  // The merged phase space reads as one source.
  r = marovex({"-file", "all.IAEAheader", "-noplot"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_grid("allMATRIX").cells,
            (cells{{{9, 10}, 2.0f}, {{0, 0}, 1.0f}, {{19, 19}, 1.0f}}));

  write_egs("beam.egsphsp1", beam);
  struct Row {
    std::vector<std::string> args;
    const char* err;
  };
  // The first row collides through its base name: output one would become one.IAEAheader, an
  // input. notes.txt is not created in this test, as its suffix alone gets it refused. The huge
  // files are written after this table, before the runs.
  const Row refused[] = {
      {{"-merge", "one", "one.IAEAheader", "two.IAEAheader"},
       "marovex: -merge: refusing to overwrite the input one.IAEAheader\n"},
      {{"-merge", "x", "beam.egsphsp1"},
       "marovex: -merge: beam.egsphsp1 is not an IAEA header (.IAEAheader)\n"},
      {{"-merge", "x", "huge1.IAEAheader", "huge2.IAEAheader"},
       "marovex: -merge: the original histories add up to more than 18446744073709551615 with "
       "huge2.IAEAheader\n"},
      {{"-merge", "x", "notes.txt"},
       "!!! FATAL ERROR: Unknown suffix type of file notes.txt\n"
       "marovex: -merge: notes.txt is not an IAEA header (.IAEAheader)\n"},
  };
  // Histories past 2^64 - 1 in all cannot be counted.
  for (const char* name : {"huge1.IAEAheader", "huge2.IAEAheader"}) {
    std::string text = read_file("one.IAEAheader");
    size_t at = text.find("$ORIG_HISTORIES:\n1000\n");
    ASSERT_NE(at, std::string::npos);
    // 22 is the length of the text being replaced: 16 characters of the keyword with its colon, a
    // line break, 4 digits and a line break.
    text.replace(at, 22, "$ORIG_HISTORIES:\n18446744073709551615\n");
    write_file(name, std::vector<uint8_t>(text.begin(), text.end()));
    // The first five characters of the name, huge1 or huge2, give the base. Each header needs a
    // data file beside it, for which a copy of the first serves. Two counts of 2^64 - 1 cannot be
    // added in 64 bits.
    write_file(std::string(name, 5) + ".IAEAphsp", read_bytes("one.IAEAphsp"));
  }
  for (const Row& row : refused) {
    RunResult bad = marovex(row.args);
    EXPECT_EQ(bad.status, 1) << row.args[1];
    EXPECT_EQ(bad.err, row.err);
  }
}

TEST_F(Tool, RendersTheGridAndHistogramsWithTheRealGnuplot) {
  write_both(beam);
  for (const char* source : sources) {
    // The histogram images take their names from -png, with _WHIST or _EHIST put before the
    // suffix.
    RunResult r = marovex({"-file", source, "-png", "fluence.png", "-whist", "-ehist", "0", "5",
                           "0.5", "-plot", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Grid image written to fluence.png\n"
                         "Histogram image written to fluence_WHIST.png\n"
                         "Histogram image written to fluence_EHIST.png\n"),
              std::string::npos)
        << r.out;
    for (const char* image : {"fluence.png", "fluence_WHIST.png", "fluence_EHIST.png"}) {
      int width = 0, height = 0;
      ASSERT_TRUE(png_size(image, width, height)) << image;
      EXPECT_EQ(width, 800);
      EXPECT_EQ(height, 600);
      // The size in pixels would be right for a blank picture too, so the number of bytes must
      // show that something was drawn.
      EXPECT_GT(read_file(image).size(), 2000u) << image;
      // Removed so that the second source has to make its own images and cannot pass on those of
      // the first.
      remove(image);
    }
  }
}

TEST_F(Tool, AnImageThatCannotBeWrittenFails) {
  write_egs("beam.egsphsp1", beam);
  RunResult r = marovex({"-file", "beam.egsphsp1", "-png", "no/such/dir/g.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot create the file no/such/dir/g.png\n"), std::string::npos) << r.err;

  // A gnuplot that leaves the image cut short, as on a full disk: the old
  // image stays and no image is reported as written.
  write_text("g.png", "the previous image");
  StandIns stand_ins;
  stand_ins.add("gnuplot",
                "out=$(sed -n \"s/^set output '\\(.*\\)'$/\\1/p\"); printf 'cut' > \"$out\"");
  r = marovex({"-file", "beam.egsphsp1", "-png", "g.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("Grid image written"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("gnuplot did not complete the image g.png (is the disk full?); it is "
                       "unchanged\n"),
            std::string::npos)
      << r.err;
  // The old image surviving means that gnuplot's output did not go straight onto the name the user
  // gave.
  EXPECT_EQ(read_file("g.png"), "the previous image");
}

TEST_F(Tool, AColourMapOrImageNamingTheInputIsRefused) {
  write_both(beam);
  // The bytes of all three files are kept so that each row can show that its refusal left them
  // alone.
  const std::vector<uint8_t> egs = read_bytes("beam.egsphsp1");
  const std::vector<uint8_t> header = read_bytes("beam.IAEAheader");
  const std::vector<uint8_t> data = read_bytes("beam.IAEAphsp");
  struct Row {
    std::vector<std::string> args;
    const char* err;
  };
  // An IAEA source consists of two files, header and data, and both count as input. The name with
  // ./ shows again that files and not spellings are compared.
  const Row rows[] = {
      {{"-file", "beam.egsphsp1", "-noplot", "-color", "./beam.egsphsp1"},
       "marovex: -color: refusing to overwrite the input ./beam.egsphsp1\n"},
      {{"-file", "beam.IAEAheader", "-noplot", "-color", "beam.IAEAphsp"},
       "marovex: -color: refusing to overwrite the input beam.IAEAphsp\n"},
      {{"-file", "beam.IAEAheader", "-png", "beam.IAEAheader"},
       "marovex: -png: refusing to overwrite the input beam.IAEAheader\n"},
      {{"-file", "beam.egsphsp1", "-png", "beam.egsphsp1", "-whist"},
       "marovex: -png: refusing to overwrite the input beam.egsphsp1\n"},
  };
  for (const Row& row : rows) {
    RunResult r = marovex(row.args);
    EXPECT_EQ(r.status, 1) << row.args[4];
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(read_bytes("beam.egsphsp1"), egs);
    EXPECT_EQ(read_bytes("beam.IAEAheader"), header);
    EXPECT_EQ(read_bytes("beam.IAEAphsp"), data);
  }
}

TEST_F(Tool, StartsViewersOnlyWithADisplay) {
  write_egs("beam.egsphsp1", beam);
  StandIns stand_ins;
  stand_ins.record("octave");
  stand_ins.record("gnuplot");
  {
    // The inner scope ends this setting before DISPLAY is set for the second half of the test.
    display_setting none(nullptr);
    RunResult r = marovex({"-file", "beam.egsphsp1"});
    EXPECT_EQ(r.status, 0);
    // A missing display is not a failure. The status is 0, and the message says where the grid is;
    // with -noplot nobody asked for a viewer and nothing is said.
    EXPECT_EQ(r.err,
              "marovex: no display, so no viewer was started; the grid is in beamMATRIX (add -png "
              "FILE for an image)\n");
    r = marovex({"-file", "beam.egsphsp1", "-noplot"});
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(stand_ins.input("octave"), "");
  EXPECT_EQ(stand_ins.input("gnuplot"), "");

  display_setting screen(":0");
  RunResult noplot = marovex({"-file", "beam.egsphsp1", "-noplot"});
  EXPECT_EQ(noplot.status, 0);
  EXPECT_EQ(stand_ins.input("gnuplot"), "");
  RunResult r = marovex({"-file", "beam.egsphsp1", "-color", "cmap", "-ehist", "0", "2", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The commands name the grid file and the colour map chosen with -color, not the default one.
  EXPECT_EQ(stand_ins.input("octave"),
            "figure(1);M = load('beamMATRIX');\nC = load('cmap'); colormap(C);imagesc(M);drawnow;\n"
            "if (any (strcmp (graphics_toolkit (), {'qt', 'fltk'}))) waitfor (1); end\n");
  std::string gnuplot = stand_ins.input("gnuplot");
  EXPECT_EQ(gnuplot.find("if (strstrt(' qt wxt x11 aqua windows '"), 0u) << gnuplot;
  EXPECT_NE(gnuplot.find("set output 'beamMATRIX.ps'\nreplot\nif (strstrt("), std::string::npos)
      << gnuplot;
  EXPECT_NE(
      gnuplot.find("set title 'Energy Histogram' . \"\\012\" . 'beam.egsphsp1: particles "
                   "of weight 0 to 1 and kinetic energy 0 to 100 MeV' . \"\\012\" . 'Bins of 1 "
                   "MeV; 0 below 0 MeV, 2 at or above 3 MeV (not drawn)'\n"),
      std::string::npos)
      << gnuplot;
  // The bins start at 0, 1 and 2, and adding 0.5 centres the boxes. The third line, index 2, holds
  // the particle of energy 2 and also the two of energy 3 and 4 above the bins. Taking 2 off draws
  // the bin with its own count of 1.
  EXPECT_NE(gnuplot.find("plot 'beamEHIST' using ($1+0.5):($0==2 ? $2-2 : $2) with boxes "
                         "notitle\n"),
            std::string::npos)
      << gnuplot;

  stand_ins.add("gnuplot", "cat > /dev/null; exit 4");
  r = marovex({"-file", "beam.egsphsp1"});
  EXPECT_EQ(r.status, 1);
}

// -matrix names the grid file everywhere the grid goes: the pass saves it
// there, the viewers load it and gnuplot's PostScript copy goes beside it,
// and nothing is written beside the source.
TEST_F(Tool, MatrixNamesTheGridFile) {
  write_egs("beam.egsphsp1", beam);
  mkdir("out", 0755);
  StandIns stand_ins;
  stand_ins.record("octave");
  stand_ins.record("gnuplot");
  display_setting screen(":0");
  RunResult r = marovex({"-file", "beam.egsphsp1", "-matrix", "out/grid"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Grid written to out/grid\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_grid("out/grid").cells,
            (cells{{{9, 10}, 2.0f}, {{0, 0}, 1.0f}, {{19, 19}, 1.0f}}));
  // No beamMATRIX appears beside the source: the name given replaces the usual one.
  EXPECT_EQ(list_dir("."), (std::vector<std::string>{"beam.egsphsp1", "colors", "newmap", "out"}));
  EXPECT_NE(stand_ins.input("octave").find("M = load('out/grid');"), std::string::npos);
  EXPECT_NE(stand_ins.input("gnuplot").find("set output 'out/grid.ps'\n"), std::string::npos);

  // Overlaps with the setting above and so hides it until the end of the test. The message must
  // name the chosen file as well.
  display_setting none(nullptr);
  r = marovex({"-file", "beam.egsphsp1", "-matrix", "out/grid"});
  EXPECT_EQ(r.err,
            "marovex: no display, so no viewer was started; the grid is in out/grid (add -png "
            "FILE for an image)\n");
}

TEST_F(Tool, ShowsProgressOnlyOnATerminal) {
  write_egs("beam.egsphsp1", beam);
  std::string shown = stderr_on_terminal({tool, "-file", "beam.egsphsp1", "-noplot"});
  // The speed varies from run to run, so it is matched by a pattern. The terminal turns the line
  // feed at the end into a carriage return and a line feed.
  EXPECT_TRUE(
      std::regex_match(shown, std::regex("\r100\\.0%  7 of 7 records  [0-9]+ records/s \r\n")))
      << shown;
  // Through marovex() standard error is not a terminal, and the same command leaves it empty.
  EXPECT_EQ(marovex({"-file", "beam.egsphsp1", "-noplot"}).err, "");
}

// The sample's two files describe the same particles: in every plot mode
// they give the same grid, and the same energy histogram.
TEST_F(Tool, TheSampleScoresTheSameInBothFormats) {
  ASSERT_EQ(run({sample_tool, "-n", "20000", "s"}).status, 0);
  for (const char* mode : {"0", "1", "2", "3"}) {
    std::string grids[2], histograms[2];
    int k = 0;
    for (const char* source : {"s.egsphsp1", "s.IAEAheader"}) {
      RunResult r = marovex({"-file", source,   "-noplot", "-plot", mode,   "-e", "0.2",
                             "5",     "-ehist", "0",       "6",     "0.25", "-x", "-15",
                             "15",    "0.5",    "-y",      "-15",   "15",   "0.5"});
      ASSERT_EQ(r.status, 0) << r.err;
      // The first line names the grid file, the source line the source.
      std::string grid = read_file("sMATRIX");
      const size_t source_line = grid.find("\n# source: ");
      ASSERT_NE(source_line, std::string::npos);
      // Erases from the line break before the source line up to the one after it, which stays and
      // keeps the neighbouring lines apart.
      grid.erase(source_line, grid.find('\n', source_line + 1) - source_line);
      // Starting at the first line break drops the first line, so what is left can be compared
      // between the formats.
      grids[k] = grid.substr(grid.find('\n'));
      histograms[k] = read_file("sEHIST");
      ++k;
    }
    EXPECT_EQ(grids[0], grids[1]) << "mode " << mode;
    EXPECT_EQ(histograms[0], histograms[1]) << "mode " << mode;
  }
}

// Threads: every number above one writes the same grid and histograms;
// one thread's sums differ from theirs by rounding only, and counts (plot
// mode 0) not at all.
TEST_F(Tool, ThreadsGiveTheSameFilesForAnyNumber) {
  // The file has to be large enough to be worth sharing out among eight threads.
  ASSERT_EQ(run({sample_tool, "-n", "300000", "s"}).status, 0);
  for (const char* source : {"s.egsphsp1", "s.IAEAheader"}) {
    for (const char* mode : {"0", "3"}) {
      std::map<std::string, std::string> grids, histograms, weights;
      for (const char* threads : {"1", "2", "3", "8"}) {
        RunResult r = marovex({"-file", source, "-noplot", "-plot", mode, "-j", threads, "-ehist",
                               "0", "6", "0.25", "-whist", "0", "1", "0.05", "-x", "-15", "15",
                               "0.5", "-y", "-15", "15", "0.5"});
        ASSERT_EQ(r.status, 0) << r.err;
        grids[threads] = read_file("sMATRIX");
        histograms[threads] = read_file("sEHIST");
        weights[threads] = read_file("sWHIST");
      }
      SCOPED_TRACE(std::string(source) + ", mode " + mode);
      // The comparison is exact, even in the mode that adds up energy times weight: the sums must
      // not depend on how many threads took part or which finished first.
      EXPECT_EQ(grids["3"], grids["2"]);
      EXPECT_EQ(grids["8"], grids["2"]);
      for (const char* threads : {"2", "3", "8"}) {
        // The histograms hold counts, which have no rounding, so here one thread must agree
        // exactly too.
        EXPECT_EQ(histograms[threads], histograms["1"]);
        EXPECT_EQ(weights[threads], weights["1"]);
      }
      if (std::string(mode) == "0") {
        EXPECT_EQ(grids["2"], grids["1"]);
      }
      grid_file one = read_grid_text(grids["1"]), two = read_grid_text(grids["2"]);
      ASSERT_EQ(one.cells.size(), two.cells.size());
      for (const auto& cell : one.cells) {
        // A cell present in one grid alone would be read as 0 by the map's operator[] and fail
        // here. The small absolute term leaves room for cells close to 0.
        EXPECT_NEAR(two.cells[cell.first], cell.second, 1e-4 * std::fabs(cell.second) + 1e-6);
      }
    }
  }
}

TEST_F(Tool, SampleGeneratorIsDeterministicAndReadable) {
  RunResult made = run({sample_tool, "-n", "3000", "first"});
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult again = run({sample_tool, "-n", "3000", "second"});
  ASSERT_EQ(again.status, 0) << again.err;
  // Two runs with the same count must give the same bytes, so the other tests can rely on the
  // sample's content.
  EXPECT_EQ(read_bytes("first.egsphsp1"), read_bytes("second.egsphsp1"));
  EXPECT_EQ(read_bytes("first.IAEAphsp"), read_bytes("second.IAEAphsp"));
  std::vector<uint8_t> egs = read_bytes("first.egsphsp1");
  ASSERT_EQ(egs.size(), 28u + 3000u * 28u);

  for (const char* source : {"first.egsphsp1", "first.IAEAheader"}) {
    // The default windows keep every particle: new histories and backward ones too.
    RunResult r = marovex({"-file", source, "-noplot"});
    ASSERT_EQ(r.status, 0) << r.err;
    grid_file g = read_grid("firstMATRIX");
    float total = 0, centre = 0;
    for (const auto& cell : g.cells) {
      total += cell.second;
      // Rows and columns 5 to 14 of the 20 are the middle square, x and y from -5 to 5 cm.
      if (cell.first.first >= 5 && cell.first.first < 15 && cell.first.second >= 5 &&
          cell.first.second < 15)
        centre += cell.second;
    }
    // Nearly every particle lies in the window, most of them inside the field.
    EXPECT_GT(total, 2800) << source;
    EXPECT_GT(centre, 0.7f * total) << source;
  }
  std::string header = read_file("first.IAEAheader");
  size_t at = header.find("$PHOTONS:\n");
  ASSERT_NE(at, std::string::npos);
  // 10 is the length of the keyword with its colon and line break, so atoi starts at the digits.
  int photons = atoi(header.c_str() + at + 10);
  EXPECT_GT(photons, 2500);
  EXPECT_LT(photons, 2900);
}

// ---- The selection and the beam analyses

namespace {

// An EGS file whose particles come in histories (the first of each marked
// by a negative E), NINC `incident`.
void write_marked_egs(const std::string& name, const std::vector<std::vector<particle>>& histories,
                      float incident) {
  int count = 0, photons = 0;
  for (const auto& history : histories)
    for (const particle& p : history) count += 1, photons += p.type == 1;
  Bytes b;
  b.text("MODE0").i32(count).i32(photons).f32(150.0f).f32(0.5f).f32(incident).zeros(3);
  for (const auto& history : histories) {
    for (size_t k = 0; k < history.size(); ++k) {
      const particle& p = history[k];
      const float total = p.type == 1 ? p.energy : static_cast<float>(p.energy + 0.511);
      // The first record of a history gets a negative energy. The sign is a mark and not part of
      // the value, so it is put on after the total energy has been formed.
      b.u32(latch_for(p.type)).f32(k == 0 ? -total : total).f32(p.x).f32(p.y).f32(0).f32(0);
      b.f32(p.weight);
    }
  }
  write_file(name, b);
}

// Three histories of the beam above, with NINC 10.
const std::vector<std::vector<particle>> marked_beam = {
    {{1, 2.0f, 0.5f, 0.5f, 1.0f}, {2, 4.0f, -9.5f, 9.5f, 0.5f}},
    {{3, 1.0f, 9.5f, -9.5f, 0.25f}, {1, 3.0f, 0.5f, 0.5f, 0.5f}},
    {{1, 1.0f, 12.0f, 0.0f, 1.0f}},
};

// The lines of a text file that are not "#" lines.
std::vector<std::string> data_lines(const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream text(read_file(name));
  std::string line;
  while (std::getline(text, line))
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  // Putting a line break in front lets the first line of the text match as well. The search is for
  // whole lines, so a longer line that contains the words does not count.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST_F(Tool, AnalysisOptionsThatCannotBeDoneAreRefusedBeforeAnythingIsWritten) {
  write_egs("beam.egsphsp1", beam);
  std::vector<uint8_t> no_count = read_bytes("beam.egsphsp1");
  // Bytes 21 to 24 are the float NINC, after the mode's 5 characters and four 4-byte fields. Four
  // zero bytes are the float 0.
  for (int i = 21; i < 25; ++i) no_count[i] = 0;  // NINC 0
  write_file("nocount.egsphsp1", no_count);
  const std::vector<std::string> inputs = {"beam.egsphsp1", "nocount.egsphsp1"};
  struct Row {
    std::vector<std::string> args;
    const char* err;
  };
  // 'photon,' leaves an empty name after its comma, and bit 32 is one past the last of a 32-bit
  // word. In the row of -meanenergy the word log is an unknown option, while -spectrum and
  // -weights can take logarithmic bins.
  const Row table[] = {
      {{"-type", "gamma"},
       "marovex: -type: 'gamma' is not a particle type (photon, electron, positron, charged, "
       "neutron, proton or all); see marovex -help\n"},
      {{"-type", "photon,"},
       "marovex: -type: '' is not a particle type (photon, electron, positron, charged, "
       "neutron, proton or all); see marovex -help\n"},
      {{"-latch", "some", "1"},
       "marovex: -latch: 'some' is not a test (any, all or none); see marovex -help\n"},
      {{"-latch", "any", "1,32"},
       "marovex: -latch: '32' is not a bit number (0 to 31); see marovex -help\n"},
      {{"-latch", "any"},
       "marovex: -latch needs a test (any, all or none) and bit numbers (0 to 31, comma "
       "separated); see marovex -help\n"},
      {{"-r", "3", "1"},
       "marovex: -r: the radii must satisfy 0 <= minimum <= maximum; see marovex -help\n"},
      {{"-r", "-1", "1"},
       "marovex: -r: the radii must satisfy 0 <= minimum <= maximum; see marovex -help\n"},
      {{"-region", "1", "0", "0", "1"},
       "marovex: -region: a minimum must not be above its maximum; see marovex -help\n"},
      {{"-region", "0", "1", "0"},
       "marovex: -region needs 4 numbers: x minimum, x maximum, y minimum and y maximum (cm); "
       "see marovex -help\n"},
      {{"-spectrum", "0", "6"},
       "marovex: -spectrum needs 3 arguments: minimum, maximum and number of bins; see marovex "
       "-help\n"},
      {{"-spectrum", "0", "6", "x"},
       "marovex: -spectrum: 'x' is not a number of bins; see marovex -help\n"},
      {{"-radial", "0", "six", "6"},
       "marovex: -radial: 'six' is not a number; see marovex -help\n"},
      {{"-angular", "0", "200", "10"},
       "marovex: -angular: the angles must lie within 0 to 180 degrees; see marovex -help\n"},
      {{"-weights", "0", "1", "5"},
       "marovex: -weights: logarithmic bins need a minimum above 0; see marovex -help\n"},
      {{"-xprofile", "-5", "5", "10", "0"},
       "marovex: -xprofile: the strip width must be greater than 0; see marovex -help\n"},
      {{"-meanenergy", "0", "5", "5", "log"}, "marovex: unknown option 'log'; see marovex -help\n"},
      {{"-histories", "0"},
       "marovex: -histories: '0' is not a number of incident particles (above 0); see marovex "
       "-help\n"},
      {{"-cosine"},
       "marovex: -cosine weights the fluence of -fluence; add -fluence; see marovex -help\n"},
      {{"-csv"},
       "marovex: -csv writes the distributions as CSV; add a distribution (such as -spectrum); "
       "see marovex -help\n"},
      {{"-log", "-spectrum", "0", "1", "2"},
       "marovex: -log draws the distributions' images on log axes; add a distribution and -png; "
       "see marovex -help\n"},
      {{"-zlast", "0", "100", "10"},
       "marovex: -zlast: beam.egsphsp1 holds no ZLAST (an EGS MODE2 file, or an IAEA file with "
       "a ZLAST extra float, does); see marovex -help\n"},
  };
  for (const Row& row : table) {
    std::vector<std::string> args = {"-file", "beam.egsphsp1", "-noplot"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = marovex(args);
    std::string shown;
    for (const std::string& a : row.args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.err, row.err) << shown;
    // Not even the colour files may appear, so the listing must still show just the two inputs
    // after each row.
    EXPECT_EQ(list_dir("."), inputs) << shown;
  }
  // A source that does not give the count for -fluence is refused, naming
  // the option that gives it; with it the fluence is scored.
  RunResult r = marovex({"-file", "nocount.egsphsp1", "-noplot", "-fluence"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "marovex: -fluence: nocount.egsphsp1 gives no count of incident particles (NINC); "
            "-histories N gives it; see marovex -help\n");
  EXPECT_EQ(list_dir("."), inputs);
  // The count given by hand takes the place of the missing NINC, and the grid's comment records
  // where the divisor came from.
  r = marovex({"-file", "nocount.egsphsp1", "-noplot", "-fluence", "-histories", "70"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file("nocountMATRIX_FLUENCE")
                .find("# normalisation: per incident particle: divided by 70 incident particles "
                      "(-histories), and by the cell area\n"),
            std::string::npos);
}

TEST_F(Tool, AnalysesPerTypeWriteTheirFilesWithErrorsAndSayWhere) {
  write_marked_egs("m.egsphsp1", marked_beam, 10);
  RunResult r = marovex({"-file", "m.egsphsp1", "-noplot", "-fluence", "-type", "photon", "-type",
                         "charged", "-spectrum", "0", "6", "6", "-radial", "0", "15", "3", "-csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string tail =
      "Cuts: 5 records read, 5 accepted (weights 3.25), 0 refused by the weight window, 0 by the "
      "energy window; 1 accepted lie outside the x-y window\n"
      "Selection: photons, electrons and positrons: 0 refused\n"
      "Fluence of the grid written to mMATRIX_FLUENCE\n"
      "Errors of the grid written to mMATRIX_ERRORS\n"
      "Energy spectrum of photons written to m_spectrum_photons.txt and m_spectrum_photons.csv: 0 "
      "below the bins, 0 above (number of particles)\n"
      "Energy spectrum of charged particles written to m_spectrum_charged.txt and "
      "m_spectrum_charged.csv: 0 below the bins, 0 above (number of particles)\n"
      "Fluence against radius of photons written to m_radial_photons.txt and "
      "m_radial_photons.csv: 0 below the bins, 0 above (number of particles)\n"
      "Fluence against radius of charged particles written to m_radial_charged.txt and "
      "m_radial_charged.csv: 0 below the bins, 0 above (number of particles)\n"
      "Grid written to mMATRIX\n";
  // Needed before the substr below: if the output were shorter than the tail, the unsigned
  // subtraction would wrap and substr would throw.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // Two types times two distributions give four tables, each as text and as CSV, beside the three
  // grids and the colour files.
  EXPECT_EQ(list_dir("."),
            (std::vector<std::string>{
                "colors", "m.egsphsp1", "mMATRIX", "mMATRIX_ERRORS", "mMATRIX_FLUENCE",
                "m_radial_charged.csv", "m_radial_charged.txt", "m_radial_photons.csv",
                "m_radial_photons.txt", "m_spectrum_charged.csv", "m_spectrum_charged.txt",
                "m_spectrum_photons.csv", "m_spectrum_photons.txt", "newmap"}));
  // Photons of 1, 2 and 3 MeV, one in each history, of 10: each bin 1 +- 1,
  // 0.1 +- 0.1 per MeV per incident particle.
  EXPECT_EQ(data_lines("m_spectrum_photons.txt"),
            (std::vector<std::string>{"0 1 0 0 0 0", "1 2 1 1 0.1 0.1", "2 3 1 1 0.1 0.1",
                                      "3 4 1 1 0.1 0.1", "4 5 0 0 0 0", "5 6 0 0 0 0"}));
  const std::string spectrum = read_file("m_spectrum_photons.txt");
  for (const char* line :
       {"# source: m.egsphsp1 (EGS MODE0), all 5 records",
        "# selection: photons, electrons and positrons",
        "# cuts: weight 0 to 1, kinetic energy 0 to 100 MeV",
        "# weighting: plot mode 0, each particle counts once", "# fluence: planar fluence",
        "# normalisation: per incident particle: divided by 10 incident particles (NINC)",
        "# histories: 10 histories (NINC), 3 histories marked in the records read; errors are "
        "one standard error, history by history",
        "# distribution: energy spectrum of photons", "# bins: 6 linear bins of E from 0 to 6 MeV",
        "# columns: E_low E_high count count_error fluence fluence_error"})
    EXPECT_TRUE(has_line(spectrum, line)) << line;
  EXPECT_EQ(data_lines("m_spectrum_photons.csv")[0],
            "\"E low (MeV)\",\"E high (MeV)\",\"count (number of particles)\",\"count error\","
            "\"fluence (1/MeV per incident particle)\",\"fluence error\"");
  // The positron has a kinetic energy of 1 MeV, the lower edge of this bin, which belongs to the
  // bin that starts there.
  EXPECT_EQ(data_lines("m_spectrum_charged.txt")[1], "1 2 1 1 0.1 0.1");  // the positron
  // Two photons in the centre cell from two of the ten histories: the grid
  // keeps the count, its fluence 0.2 per cm^2, its error sqrt(10/9 * 1.6) / 10.
  EXPECT_EQ(read_grid("mMATRIX").cells[std::make_pair(9, 10)], 2);
  const std::vector<std::string> fluence = data_lines("mMATRIX_FLUENCE");
  ASSERT_EQ(fluence.size(), 20u);
  std::istringstream row(fluence[9]);
  // Braces are used because with parentheses this could be read as the declaration of a function.
  // The local name hides the map type cells for the rest of the test.
  std::vector<std::string> cells{std::istream_iterator<std::string>(row),
                                 std::istream_iterator<std::string>()};
  ASSERT_EQ(cells.size(), 20u);
  EXPECT_EQ(cells[10], "0.2");
  std::istringstream error_row(data_lines("mMATRIX_ERRORS")[9]);
  std::vector<std::string> errors{std::istream_iterator<std::string>(error_row),
                                  std::istream_iterator<std::string>()};
  EXPECT_EQ(errors[10], "0.13333334");  // as a float
  // The grid file points to the two files beside it, so a reader who has just the grid can find
  // its fluence and errors.
  EXPECT_TRUE(has_line(read_file("mMATRIX"), "# fluence: in mMATRIX_FLUENCE"));
  EXPECT_TRUE(has_line(read_file("mMATRIX"),
                       "# errors: the standard errors of the fluence are in mMATRIX_ERRORS"));
}

TEST_F(Tool, ASourceWithoutHistoryMarksGetsANoteAndNoErrors) {
  write_egs("beam.egsphsp1", beam);
  RunResult r = marovex({"-file", "beam.egsphsp1", "-noplot", "-spectrum", "0", "6", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "NOTE: beam.egsphsp1 holds no history marks: the analyses have no errors\n");
  // Two error columns are missing from each line. The last number is the count per MeV: 2
  // particles in a bin of 2 MeV give 1. It is not divided by NINC, as -fluence was not asked for.
  EXPECT_EQ(data_lines("beam_spectrum.txt"),
            (std::vector<std::string>{"0 2 2 1", "2 4 2 1", "4 6 1 0.5"}));
  EXPECT_TRUE(has_line(read_file("beam_spectrum.txt"),
                       "# histories: no history marks in the particles read: no errors"));
  // Without marks the spread from history to history is unknown, so no file of errors is made and
  // the grid says that there are none.
  EXPECT_FALSE(file_exists("beamMATRIX_ERRORS"));
  EXPECT_TRUE(has_line(read_file("beamMATRIX"), "# errors: none"));
}

TEST_F(Tool, TheSelectionCutsTheGridTheDistributionsAndTheRewrite) {
  write_marked_egs("m.egsphsp1", marked_beam, 10);
  // The region is 20 by 21 cm and reaches beyond the grid. It takes in the photon at x = 12, which
  // is then in the spectrum and the rewrite but in no cell.
  RunResult r =
      marovex({"-file", "m.egsphsp1", "-noplot", "-region", "0", "20", "-20", "1", "-type",
               "photon", "-spectrum", "0", "6", "6", "-rewrite", "-o", "cut.egsphsp1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The photons at x 0.5 and 12: the positron at 9.5 is of another type.
  EXPECT_EQ(read_grid("mMATRIX").cells, (cells{{{9, 10}, 2}}));
  // Per MeV and per cm^2 of the region, 20 x 21 cm.
  const std::string one = "0.0023809524";
  EXPECT_EQ(data_lines("m_spectrum_photons.txt"),
            (std::vector<std::string>{"0 1 0 0 0 0", "1 2 1 1 " + one + " " + one,
                                      "2 3 1 1 " + one + " " + one, "3 4 1 1 " + one + " " + one,
                                      "4 5 0 0 0 0", "5 6 0 0 0 0"}));
  // The two refused are the electron, outside the region and of the wrong type, and the positron,
  // inside it but of the wrong type.
  EXPECT_NE(r.out.find("Selection: photons; x 0 to 20 cm and y -20 to 1 cm: 2 refused\n"),
            std::string::npos)
      << r.out;
  std::vector<uint8_t> rewritten = read_bytes("cut.egsphsp1");
  ASSERT_GE(rewritten.size(), 9u);
  EXPECT_EQ(rewritten.size(), 28u + 3 * 28u);
  EXPECT_EQ(rewritten[5], 3);  // NPPHSP, little-endian
  EXPECT_TRUE(
      has_line(read_file("mMATRIX"), "# selection: photons; x 0 to 20 cm and y -20 to 1 cm"));
}

TEST_F(Tool, IaeaSourcesWithoutLatchWordsGetANote) {
  write_iaea("beam", beam);
  // With no word to test, bit 3 counts as not set, and the test for none accepts all the
  // particles.
  RunResult r = marovex({"-file", "beam.IAEAheader", "-noplot", "-latch", "none", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "NOTE: beam.IAEAheader has no LATCH words (no extra long of type 2): -latch tests 0 "
            "for every particle\n");
  EXPECT_NE(r.out.find("Selection: LATCH none of bit 3 set: 0 refused\n"), std::string::npos);
}

TEST_F(Tool, TheSampleAnalysesTheSameInBothFormatsWithRealImages) {
  ASSERT_EQ(run({sample_tool, "-n", "20000", "s"}).status, 0);
  // These names are the middle part of the files' names, s_NAME.txt and s_NAME.png, as well as the
  // options below.
  const std::vector<std::string> analyses = {"spectrum", "efluence", "meanenergy", "radial",
                                             "xprofile", "yprofile", "angular",    "weights"};
  std::map<std::string, std::string> first;
  for (const char* source : {"s.egsphsp1", "s.IAEAheader"}) {
    // Both sources get the same command and write the same names, so the text of the first run has
    // to be kept in memory for the comparison.
    RunResult r =
        marovex({"-file",   source,      "-png", "s.png",       "-fluence",  "-cosine", "-plot",
                 "1",       "-spectrum", "0.01", "6",           "30",        "log",     "-efluence",
                 "0",       "6",         "12",   "-meanenergy", "0",         "15",      "5",
                 "-radial", "0",         "15",   "15",          "-xprofile", "-15",     "15",
                 "30",      "-yprofile", "-15",  "15",          "30",        "2",       "-angular",
                 "0",       "30",        "15",   "-weights",    "0.2",       "1.2",     "4",
                 "-log",    "-r",        "0",    "14"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& name : analyses) {
      const std::string file = "s_" + name + ".txt";
      // Up to its own lines the file names the source and its count of histories.
      std::string text = read_file(file);
      ASSERT_NE(text.find("# distribution: "), std::string::npos) << file;
      text.erase(0, text.find("# distribution: "));
      // The fewest bins asked for are the 4 of -weights, so fewer than 4 lines of data would mean
      // a table cut short.
      ASSERT_GT(data_lines(file).size(), 3u) << file;
      // The first source fills the map and the second is held against it, so the two formats must
      // agree to the last digit.
      if (first.count(name) == 0)
        first[name] = text;
      else
        EXPECT_EQ(text, first[name]) << file;
      int width = 0, height = 0;
      ASSERT_TRUE(png_size("s_" + name + ".png", width, height)) << name;
      EXPECT_EQ(width, 800);
      EXPECT_EQ(height, 600);
    }
  }
}

// Analyses with threads: every number above one writes the same files;
// one thread's numbers differ from theirs by rounding only (within the
// files' eight digits, but for a last digit rounded the other way).
TEST_F(Tool, ThreadsWriteTheSameAnalysesForAnyNumber) {
  ASSERT_EQ(run({sample_tool, "-n", "300000", "s"}).status, 0);
  for (const char* source : {"s.egsphsp1", "s.IAEAheader"}) {
    std::map<std::string, std::map<std::string, std::string>> files;  // by threads, by name
    for (const char* threads : {"1", "2", "3", "8"}) {
      RunResult r = marovex(
          {"-file", source,  "-noplot",     "-j",    threads,   "-fluence",  "-cosine",  "-plot",
           "1",     "-type", "photon",      "-type", "charged", "-spectrum", "0.01",     "6",
           "30",    "log",   "-meanenergy", "0",     "15",      "5",         "-radial",  "0",
           "15",    "15",    "-xprofile",   "-15",   "15",      "30",        "-angular", "0",
           "30",    "15",    "-weights",    "0.2",   "1.2",     "4",         "-csv"});
      ASSERT_EQ(r.status, 0) << r.err;
      for (const std::string& name : list_dir(".")) {
        // Takes the tables, whose names start with s_, and the three grids; the sample's own files
        // and the colour maps are left out.
        if (name.compare(0, 2, "s_") == 0 || name.find("MATRIX") != std::string::npos)
          files[threads][name] = read_file(name);
      }
    }
    SCOPED_TRACE(source);
    // Two forms, text and CSV, of two types' six analyses make 24 files, and the three grids bring
    // them to 27. Without this count an analysis missing from every run would go unnoticed.
    ASSERT_EQ(files["1"].size(), 2u * 2 * 6 + 3);  // two types' six analyses, three grids
    EXPECT_EQ(files["3"], files["2"]);
    EXPECT_EQ(files["8"], files["2"]);
    for (const auto& file : files["1"]) {
      // A name that the other run lacks gives an empty string here, which then fails the check of
      // the ends below.
      const std::string& other = files["2"][file.first];
      if (file.second == other) continue;
      // The same lines but for numbers a rounding apart.
      std::istringstream one(file.second), two(other);
      std::string a, b;
      while (one >> a && two >> b) {
        if (a == b) continue;
        char* end_a = nullptr;
        char* end_b = nullptr;
        const double x = strtod(a.c_str(), &end_a), y = strtod(b.c_str(), &end_b);
        // Both words must be numbers to their last character. Where the texts differ in anything
        // else the test fails, instead of comparing what strtod made of the beginning.
        ASSERT_TRUE(*end_a == '\0' && *end_b == '\0') << file.first << ": " << a << " " << b;
        EXPECT_NEAR(x, y, 2e-7 * std::fabs(x)) << file.first;
      }
      // Both texts must end together. The loop stops at the shorter one, and a word left over in
      // either shows up here.
      EXPECT_TRUE(one.eof() && !(two >> b)) << file.first;
    }
  }
}

TEST_F(Tool, ErrorsAloneGiveTheGridsErrorsBesideItsSums) {
  write_marked_egs("m.egsphsp1", marked_beam, 10);
  // With -errors but no -fluence the errors belong to the grid's own sums, so no fluence file is
  // written.
  RunResult r = marovex({"-file", "m.egsphsp1", "-noplot", "-errors"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(list_dir("."), (std::vector<std::string>{"colors", "m.egsphsp1", "mMATRIX",
                                                     "mMATRIX_ERRORS", "newmap"}));
  // Two particles of the ten histories in the centre cell: 2 +- sqrt(10/9 * 1.6).
  std::istringstream row(data_lines("mMATRIX_ERRORS")[9]);
  std::vector<std::string> errors{std::istream_iterator<std::string>(row),
                                  std::istream_iterator<std::string>()};
  ASSERT_EQ(errors.size(), 20u);
  // sqrt(10/9 * 1.6) = 1.3333334 as a float. It is ten times the error in the test with -fluence,
  // where the sums are divided by 10 incident particles.
  EXPECT_EQ(errors[10], "1.3333334");
  EXPECT_TRUE(has_line(read_file("mMATRIX_ERRORS"),
                       "# units: x and y in cm; cells: the standard errors of the number of "
                       "particles"));
  EXPECT_TRUE(has_line(read_file("mMATRIX"),
                       "# errors: the standard errors of the cells are in mMATRIX_ERRORS"));
}
