// SPDX-License-Identifier: MIT
// The pass: the cut tests, the event count, the grid from the cuts, cell
// placement, scoring modes, the saved grid against an independent count,
// the viewers, the end of the data, the hooks, and the real viewers.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "marovex/egsclass.h"
#include "marovex/matrix.h"
#include "marovex/utilities.h"
#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

// NaN makes every ordered comparison false, so a cut that asks whether a value lies inside its
// window must reject it. The tests pass it as value, limit and cell size.
const float nan_value = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// The position comes first in the arguments, but the energy comes before x in the record. Both
// direction components are zero, so the debug lines show w as 1.
egs_record at(float x, float y, float weight = 0.5f, float energy = 1.0f) {
  return egs_record{0, energy, x, y, 0, 0, weight};
}

// The numbers of the data lines of a saved grid file, row by row.
std::vector<std::vector<double>> grid_rows(const std::string& path) {
  // Comment and blank lines are skipped, so an entry's index here is the grid row. A row ends at
  // the first text that isn't a number, which is why callers check each row's length too.
  std::vector<std::vector<double>> rows;
  std::istringstream text(read_file(path));
  std::string line;
  while (std::getline(text, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream cells(line);
    std::vector<double> row;
    double value;
    while (cells >> value) row.push_back(value);
    rows.push_back(row);
  }
  return rows;
}

// The "# value" lines that follow `heading` in a saved grid file.
std::vector<std::string> grid_list(const std::string& path, const std::string& heading) {
  std::vector<std::string> values;
  std::istringstream text(read_file(path));
  std::string line;
  bool inside = false;
  while (std::getline(text, line)) {
    // The heading is tested first, so it switches collecting on without being collected itself.
    // The other axis heading also begins with "# " and must be excluded by name, or the x list
    // would run on into the y list. Whatever else doesn't match, a data line for example, switches
    // collecting off.
    if (line == heading) {
      inside = true;
    } else if (inside && line.rfind("# ", 0) == 0 && line != "# x" && line != "# y") {
      values.push_back(line.substr(2));
    } else {
      inside = false;
    }
  }
  return values;
}

// Row comes before column, and row 0 is the top of the window, at ymax.
float cell(const phspheader& source, int row, int column) {
  return source.grid->cells[row][column];
}

// Tests compare this sum with the one cell they expect to be filled, which shows that nothing was
// scored elsewhere in the grid.
double grid_sum(const phspheader& source) {
  double sum = 0;
  for (int r = 0; r < source.grid->rows; ++r) {
    for (int c = 0; c < source.grid->columns; ++c) sum += source.grid->cells[r][c];
  }
  return sum;
}

}  // namespace

TEST(Cuts, CompareAndEvaluateEvent) {
  // The smallest float above 1, used to show that a weight of exactly 1 passes and the very next
  // value fails.
  const float above_one = std::nextafter(1.0f, 2.0f);
  // With weight 0.5 and energy 4, mode 0 scores 1, mode 1 the weight 0.5, mode 2 the energy 4 and
  // mode 3 their product 2. The later rows probe the window ends, which are inclusive, and NaN. A
  // score of 0 can mean a failed cut or a particle inside both windows whose weight or energy is
  // 0.
  struct row {
    int mode;
    float weight, energy, expected;
  } rows[] = {
      {0, 0.5f, 4, 1},         {1, 0.5f, 4, 0.5f}, {2, 0.5f, 4, 4},      {3, 0.5f, 4, 2},
      {0, 1.0f, 100, 1},       {0, 0, 0, 1},       {0, above_one, 4, 0}, {0, 0.5f, 100.5f, 0},
      {2, 0.5f, 0, 0},         {1, 0, 4, 0},       {3, 0, 4, 0},         {0, nan_value, 4, 0},
      {0, 0.5f, nan_value, 0}, {2, 0.5f, -1, 0},   {1, 0.1f, 4, 0.1f},
  };
  for (const row& r : rows) {
    // The last four arguments are the weight window 0 to 1 and the energy window 0 to 100.
    EXPECT_EQ(evaluate_event(r.mode, r.weight, r.energy, 0, 1, 0, 100), r.expected)
        << r.mode << " " << r.weight << " " << r.energy;
  }
  // NaN gives 0 in each of the three positions, value, lower limit or upper limit. An infinite
  // value equal to an infinite upper limit still passes, since the ends are inclusive.
  EXPECT_EQ(compare(nan_value, 0, 1), 0);
  EXPECT_EQ(compare(0.5f, nan_value, 1), 0);
  EXPECT_EQ(compare(0.5f, 0, nan_value), 0);
  EXPECT_EQ(compare(inf, 0, inf), 1);
}

TEST(Cuts, AnUnknownModeScoresNothingWithItsMessage) {
  // Starts at 1 so that the 0 expected below can only come from the call.
  float score = 1;
  Captured c = capture([&] { score = evaluate_event(4, 0.5f, 4, 0, 1, 0, 100); });
  EXPECT_EQ(score, 0);
  EXPECT_EQ(c.out, "Error in matrix load\n");
}

// The tests use bare file names and some compare the whole directory listing, so each needs a
// current directory holding nothing but its own files.
class Pass : public TempDirTest {};

TEST_F(Pass, ClampsTheEventCountToTheSource) {
  write_egs("beam.egsphsp1", std::vector<egs_record>(1000, at(0.5f, 0.5f)));
  // A request of 0 means the whole source, and one above the 1000 records is cut down to 1000. A
  // negative request is stored as it is, and the pass then reads nothing.
  struct row {
    int n, nread;
  } rows[] = {{0, 1000}, {2000, 1000}, {10, 10}, {1000, 1000}, {-3, -3}};
  for (const row& r : rows) {
    // Opened anew for each row, because a pass leaves the read position where it stopped and the
    // next one would start from there.
    auto source = open_source("beam.egsphsp1");
    ASSERT_EQ(source->set_cuts(r.n, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
    EXPECT_EQ(source->nread, r.nread) << r.n;
    long long seen = 0;
    source->on_particle = [&](const phspparticle&, bool) { ++seen; };
    source->start_viewers = false;
    capture([&] { source->load_particles(0, 0); });
    // The max turns the stored -3 into the 0 particles that the hook should see.
    EXPECT_EQ(seen, std::max(r.nread, 0)) << r.n;
  }
}

// The source has no records: set_cuts alone creates the grid, before a pass has run.
TEST_F(Pass, SizesTheGridFromTheCuts) {
  write_egs("beam.egsphsp1", {});
  // Columns come from the x range and rows from the y range, with a partial cell dropped. In the
  // second row 20 / 0.3 is 66.67, giving 66 columns, and 10 / 0.5 gives 20 rows.
  struct row {
    float xmin, xmax, ymin, ymax, dx, dy;
    int rows, columns;
  } rows[] = {
      {-10, 10, -10, 10, 1, 1, 20, 20},
      {-10, 10, -5, 5, 0.3f, 0.5f, 20, 66},
      {0, 1, 0, 3, 1, 1, 3, 1},
  };
  for (const row& r : rows) {
    auto source = open_source("beam.egsphsp1");
    ASSERT_EQ(source->set_cuts(0, r.xmin, r.xmax, r.ymin, r.ymax, r.dx, r.dy, 0, 1, 0, 100), 0);
    ASSERT_NE(source->grid, nullptr);
    EXPECT_EQ(source->grid->rows, r.rows);
    EXPECT_EQ(source->grid->columns, r.columns);
    // nx keeps the unrounded quotient, 66.67 in the second row, while the grid's own column count
    // is the whole number 66.
    EXPECT_EQ(source->nx, (r.xmax - r.xmin) / r.dx);
    EXPECT_EQ(source->xmin, r.xmin);
    EXPECT_EQ(source->emax, 100);
  }
}

TEST_F(Pass, RefusesCutsThatGiveNoUsableGrid) {
  write_egs("beam.egsphsp1", {at(0.5f, 0.5f)});
  const char* const unusable = "ERROR: the cuts give no usable grid: ";
  const char* const too_large =
      "ERROR: the cuts give a grid of 200000 x 200000 cells (x by y), "
      "more than the 16777216 cells a grid may hold: ";
  // Besides zero, negative, NaN and infinite values, the table holds a reversed and an empty x
  // range and a cell wider than the window, where 20 / 100 leaves no whole column. The too large
  // case is 20000 / 0.1, or 200000 cells each way.
  struct row {
    float xmin, xmax, ymin, ymax, dx, dy;
    const char* message;  // how the message begins
  } rows[] = {
      {-10, 10, -10, 10, 0, 1, unusable},
      {-10, 10, -10, 10, -1, 1, unusable},
      {-10, 10, -10, 10, 1, nan_value, unusable},
      {10, -10, -10, 10, 1, 1, unusable},
      {5, 5, -10, 10, 1, 1, unusable},
      {-10, 10, -10, 10, 100, 1, unusable},
      {-1e4f, 1e4f, -1e4f, 1e4f, 0.1f, 0.1f, too_large},
      {-10, inf, -10, 10, 1, 1, unusable},
      {nan_value, 10, -10, 10, 1, 1, unusable},
  };
  for (const row& r : rows) {
    auto source = open_source("beam.egsphsp1");
    // load_limits takes the cuts and runs the pass in one call, so it reports refusal through
    // pass_status. set_cuts, checked below with the same values, reports it through its return
    // value.
    Captured c = capture(
        [&] { source->load_limits(0, r.xmin, r.xmax, r.ymin, r.ymax, r.dx, r.dy, 0, 1, 0, 100); });
    EXPECT_EQ(source->grid, nullptr);
    EXPECT_EQ(source->pass_status, -1);
    EXPECT_EQ(c.out, "");  // no pass: not even the debug lines
    // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
    // message lists the cuts and differs from row to row.
    EXPECT_EQ(c.err.rfind(r.message, 0), 0u) << c.err;
    capture([&] {
      EXPECT_EQ(source->set_cuts(0, r.xmin, r.xmax, r.ymin, r.ymax, r.dx, r.dy, 0, 1, 0, 100), -1);
    });
  }
  auto source = open_source("beam.egsphsp1");
  Captured c = capture([&] { source->set_cuts(0, -10, 10, -10, 10, 0, 1, 0, 1, 0, 100); });
  EXPECT_EQ(c.err, "ERROR: the cuts give no usable grid: x -10 to 10 by 0, y -10 to 10 by 1\n");
  // The loop above ran in this same directory, so this also shows that none of the refused
  // load_limits calls left a grid or colour file.
  EXPECT_EQ(list_dir("."), (std::vector<std::string>{"beam.egsphsp1"}));
}

TEST_F(Pass, PlacesParticlesInTheirCells) {
  // The column is floor(x + 10) and the row floor(10 - y). For (-9.9, -9.9) that gives column 0
  // and row 19. The edges at xmin and ymax belong to the grid, those at xmax and ymin don't: y 10
  // lands in row 0, while x 10 would need column 20. The points at x -10.2 and y 10.2 give -0.2,
  // which plain truncation towards zero would wrongly put in cell 0.
  struct row {
    float x, y;
    int row, column;  // -1: not placed
  } rows[] = {
      {0.5f, 0.5f, 9, 10},   {-9.5f, 0.2f, 9, 0},    {3.5f, 9.5f, 0, 13}, {4.5f, 10, 0, 14},
      {-9.9f, -9.9f, 19, 0}, {-10.2f, 3.3f, -1, -1}, {5.5f, -10, -1, -1}, {10, 1.5f, -1, -1},
      {12, 2.5f, -1, -1},    {0.5f, 10.2f, -1, -1},
  };
  std::vector<egs_record> records;
  for (const row& r : rows) records.push_back(at(r.x, r.y));
  write_egs("beam.egsphsp1", records);
  auto source = open_source("beam.egsphsp1");
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  source->start_viewers = false;
  capture([&] { source->load_particles(0, 0); });
  double placed = 0;
  // The placed points all have different cells, so each cell must hold exactly 1 in mode 0.
  for (const row& r : rows) {
    if (r.row < 0) continue;
    EXPECT_EQ(cell(*source, r.row, r.column), 1) << r.x << " " << r.y;
    ++placed;
  }
  // Catches a point outside the window that was scored in some other cell.
  EXPECT_EQ(grid_sum(*source), placed);
}

TEST_F(Pass, ScoresAcceptedParticlesOnlyInEachMode) {
  const float above_one = std::nextafter(1.0f, 2.0f);
  // Acceptance goes with a nonzero score: in mode 2 an energy of 0 lies inside the window but
  // scores 0, and the hook is told it was not accepted.
  struct row {
    int mode;
    float weight, energy;
    float cell;
    bool accepted;
  } rows[] = {
      {0, 0.5f, 4, 1, true},  {1, 0.5f, 4, 0.5f, true}, {2, 0.5f, 4, 4, true},
      {3, 0.5f, 4, 2, true},  {0, 1, 100, 1, true},     {0, above_one, 4, 0, false},
      {2, 0.5f, 0, 0, false}, {1, 0, 4, 0, false},      {2, 0.5f, inf, 0, false},
      {3, 2, inf, 0, false},  {0, 2, 4, 0, false},
  };
  for (const row& r : rows) {
    write_egs("beam.egsphsp1", {at(0.5f, 0.5f, r.weight, r.energy)});
    auto source = open_source("beam.egsphsp1");
    ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
    source->start_viewers = false;
    std::vector<bool> seen;
    // The hook runs for rejected particles as well, with the accepted flag telling them apart, so
    // one entry is expected in every row.
    source->on_particle = [&](const phspparticle& p, bool accepted) {
      EXPECT_EQ(p.weight, r.weight);
      seen.push_back(accepted);
    };
    capture([&] { source->load_particles(r.mode, 0); });
    EXPECT_EQ(cell(*source, 9, 10), r.cell) << r.mode << " " << r.weight << " " << r.energy;
    EXPECT_EQ(grid_sum(*source), r.cell);
    EXPECT_EQ(seen, std::vector<bool>{r.accepted}) << r.mode << " " << r.weight << " " << r.energy;
  }
}

TEST_F(Pass, AnUnknownModePrintsItsMessageOncePerParticle) {
  write_egs("beam.egsphsp1", std::vector<egs_record>(7, at(0.5f, 0.5f)));
  auto source = open_source("beam.egsphsp1");
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  source->start_viewers = false;
  Captured c = capture([&] { source->load_particles(9, 0); });
  std::string expected;
  // Debug lines are printed for the first five records only, while the mode message comes for all
  // seven, after the debug lines of its own particle.
  for (int i = 1; i <= 7; ++i) {
    if (i <= 5) {
      expected +=
          "# " + std::to_string(i) + " Q 0 E 1 x 0.5 y 0.5\n\tu 0 v 0 w 1 W 0.5 LATCH 0 NPASS 0\n";
    }
    expected += "Error in matrix load\n";
  }
  EXPECT_EQ(c.out, expected);
  EXPECT_EQ(grid_sum(*source), 0);
}

TEST_F(Pass, SavedGridMatchesAnIndependentCount) {
  // 1000 particles spread over and around a 20-column, 20-row window, never
  // on a cell edge; weights and energies partly outside their windows.
  uint32_t state = 12345;
  // A generator with a fixed start value, so every run gets the same data. The unsigned arithmetic
  // wraps by definition. The shift keeps 24 bits, and dividing by 2 to the 24th gives a value from
  // 0 up to but not including 1.
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 8) / 16777216.0;
  };
  std::vector<egs_record> records;
  std::vector<std::vector<int>> count(20, std::vector<int>(20, 0));
  for (int i = 0; i < 1000; ++i) {
    // A whole cell number from 0 to 23 plus an offset between 0.25 and 0.75 keeps x at least a
    // quarter cell from an edge, so rounding to float can't move it to another cell. The range of
    // -11.75 to 11.75 reaches two columns beyond the window on each side; y does the same in cells
    // of 0.5.
    double x = -12 + std::floor(next() * 24) + 0.25 + 0.5 * next();         // cells of 1
    double y = -6 + 0.5 * (std::floor(next() * 24) + 0.25 + 0.5 * next());  // cells of 0.5
    // Weights reach 1.2 and energies 120, so about one particle in six fails each cut.
    double weight = 1.2 * next();
    double energy = 120 * next();
    records.push_back(at(static_cast<float>(x), static_cast<float>(y), static_cast<float>(weight),
                         static_cast<float>(energy)));
    // The expected cell is worked out here from the doubles, without the code under test. For y
    // 4.6, (5 - 4.6) / 0.5 is 0.8, which is row 0.
    int column = static_cast<int>(std::floor(x + 10));
    int row = static_cast<int>(std::floor((5 - y) / 0.5));
    bool accepted = weight <= 1 && energy <= 100;
    if (accepted && row >= 0 && row < 20 && column >= 0 && column < 20) ++count[row][column];
  }
  write_egs("beam.egsphsp1", records);
  // The viewers stay switched on in this test, so recording commands take the place of octave and
  // gnuplot.
  StandIns stand_ins;
  stand_ins.record("octave");
  stand_ins.record("gnuplot");
  auto source = open_source("beam.egsphsp1");
  capture([&] { source->load_limits(0, -10, 10, -5, 5, 1, 0.5f, 0, 1, 0, 100); });
  EXPECT_EQ(source->pass_status, 0);
  std::vector<std::vector<double>> saved = grid_rows("beamMATRIX");
  ASSERT_EQ(saved.size(), 20u);
  int total = 0;
  for (int r = 0; r < 20; ++r) {
    ASSERT_EQ(saved[r].size(), 20u);
    for (int c = 0; c < 20; ++c) {
      EXPECT_EQ(saved[r][c], count[r][c]) << "row " << r << " column " << c;
      total += count[r][c];
    }
  }
  // About 480 of the 1000 should be counted: 20/24 squared for position times 5/6 squared for
  // weight and energy. The check keeps two nearly empty grids from passing as a match.
  EXPECT_GT(total, 400);
  // Columns are labelled from xmin up, rows from ymax down.
  std::vector<std::string> xs = grid_list("beamMATRIX", "# x");
  std::vector<std::string> ys = grid_list("beamMATRIX", "# y");
  ASSERT_EQ(xs.size(), 20u);
  ASSERT_EQ(ys.size(), 20u);
  // The labels are cell edges, not centres: the last column starts at -10 + 19 = 9, and the last
  // row has its upper edge at 5 - 19 * 0.5 = -4.5.
  EXPECT_EQ(xs.front(), "-10.000000");
  EXPECT_EQ(xs.back(), "9.000000");
  EXPECT_EQ(ys.front(), "5.000000");
  EXPECT_EQ(ys[1], "4.500000");
  EXPECT_EQ(ys.back(), "-4.500000");
  EXPECT_TRUE(file_exists("colors"));
}

TEST_F(Pass, ShowsTheGridThroughOctaveThenGnuplot) {
  write_egs("beam.egsphsp1", {at(0.5f, 0.5f)});
  StandIns stand_ins;
  // Both commands append to this one file, so its lines give the order in which they were started.
  std::string order = stand_ins.dir() + "/order";
  stand_ins.record("octave", "echo octave >> " + order);
  stand_ins.record("gnuplot", "echo gnuplot >> " + order);
  auto source = open_source("beam.egsphsp1");
  capture([&] { source->load_limits(0, -10, 10, -5, 5, 1, 1, 0, 1, 0, 100); });
  EXPECT_EQ(source->pass_status, 0);
  EXPECT_EQ(read_file(order), "octave\ngnuplot\n");
  EXPECT_EQ(stand_ins.args("octave"), "-q\n");
  EXPECT_EQ(
      stand_ins.input("octave"),
      "figure(1);M = load('beamMATRIX');\nC = load('colors'); colormap(C);imagesc(M);drawnow;\n"
      "if (any (strcmp (graphics_toolkit (), {'qt', 'fltk'}))) waitfor (1); end\n");
  EXPECT_EQ(stand_ins.args("gnuplot"), "-persist\n");
  // Each tick pairs a coordinate with a cell index, since the matrix is plotted by index. The
  // indices are quarters of the grid rounded down: for 10 rows 0, 2, 5, 7 and 10, so index 2 is
  // labelled 5 - 2 = 3.
  EXPECT_EQ(stand_ins.input("gnuplot"),
            "if (strstrt(' qt wxt x11 aqua windows ', ' ' . GPVAL_TERM . ' ') == 0) { print "
            "'gnuplot has no window terminal (it has ' . GPVAL_TERM . '): install gnuplot-qt or "
            "gnuplot-x11'; exit status 1 }\n"
            "set termoption noenhanced\n"
            "set contour base \n"
            "set title 'Phase space beamMATRIX' \n"
            "set xlabel 'x'\n"
            "set ylabel 'y'\n"
            "set xtics ('-10.000000' 0,'-5.000000' 5, '0.000000' 10,'5.000000' 15, "
            "'10.000000' 20)\n"
            "set ytics ('5.000000' 0,'3.000000' 2, '0.000000' 5,'-2.000000' 7, "
            "'-5.000000' 10)\n"
            "splot 'beamMATRIX' matrix index 0 with lines\n"
            "set terminal postscript\n"
            "set output 'beamMATRIX.ps'\n"
            "replot\n");
}

TEST_F(Pass, ReportsFilesAndViewersThatFail) {
  write_egs("beam.egsphsp1", {at(0.5f, 0.5f)});
  // A grid file that can't be written fails the pass before either viewer starts, so the order
  // stays empty. A failing gnuplot also fails the pass, but by then the grid and colours have been
  // saved and must remain.
  struct row {
    const char* what;
    bool viewers;
    int gnuplot_status;
    bool grid_blocked;
    int status;
    const char* order;
  } rows[] = {
      {"files only", false, 0, false, 0, ""},
      {"grid file cannot be written", true, 0, true, -1, ""},
      {"gnuplot fails", true, 3, false, -1, "octave\ngnuplot\n"},
  };
  for (const row& r : rows) {
    // Clears what the previous round left, so that files found later come from this round. remove
    // also deletes an empty directory, such as the one made to block the grid.
    for (const std::string& name : list_dir(".")) {
      if (name != "beam.egsphsp1") remove(name.c_str());
    }
    // A directory of that name can't be opened for writing, whatever the user's permissions, root
    // included.
    if (r.grid_blocked) mkdir("beamMATRIX", 0755);
    StandIns stand_ins;
    std::string order = stand_ins.dir() + "/order";
    stand_ins.record("octave", "echo octave >> " + order);
    stand_ins.record("gnuplot",
                     "echo gnuplot >> " + order + "; exit " + std::to_string(r.gnuplot_status));
    auto source = open_source("beam.egsphsp1");
    // Must be set before load_limits, which runs the pass at once.
    source->start_viewers = r.viewers;
    capture([&] { source->load_limits(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100); });
    EXPECT_EQ(source->pass_status, r.status) << r.what;
    EXPECT_EQ(read_file(order), r.order) << r.what;
    if (!r.grid_blocked) {
      EXPECT_EQ(grid_rows("beamMATRIX").size(), 20u) << r.what;
      EXPECT_TRUE(file_exists("colors")) << r.what;
    }
  }
}

TEST_F(Pass, DataThatEndEarlyFailThePass) {
  // The file loses its last records after it was opened (it is being
  // rewritten): the pass reads what is left, then fails without saving a grid.
  write_egs("beam.egsphsp1",
            {at(0.5f, 0.5f), at(1.5f, 0.5f), at(2.5f, 0.5f), at(3.5f, 0.5f), at(4.5f, 0.5f)});
  auto source = open_source("beam.egsphsp1");
  // Keeps the 28 bytes ahead of the records and three records of 28 bytes each. It has to come
  // after the open, which counted five; nread below still says 5.
  ASSERT_EQ(truncate("beam.egsphsp1", 28 + 3 * 28), 0);
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  EXPECT_EQ(source->nread, 5);
  source->start_viewers = false;
  std::vector<std::pair<long long, long long>> reports;
  source->progress = [&](long long done, long long total) { reports.push_back({done, total}); };
  Captured c = capture([&] { source->load_particles(0, 0); });
  std::string expected;
  for (int i = 1; i <= 3; ++i) {
    expected += "# " + std::to_string(i) + " Q 0 E 1 x " + std::to_string(i - 1) +
                ".5 y 0.5\n\tu 0 v 0 w 1 W 0.5 LATCH 0 NPASS 0\n";
  }
  // The reader numbers records from 0, so the fourth read fails "at record 3", while the debug
  // lines above number them from 1.
  expected += "phsp_rw: unsuccesful fread at record 3\nEnd of file\n";
  EXPECT_EQ(c.out, expected);
  EXPECT_EQ(c.err, "ERROR: the data of beam.egsphsp1 end after 3 of the 5 records counted\n");
  EXPECT_EQ(source->pass_status, -1);
  // The three particles read stay scored in memory even though no grid file is written.
  EXPECT_EQ(grid_sum(*source), 3);
  EXPECT_FALSE(file_exists("beamMATRIX"));
  // The only report counts the fourth read, the one that failed.
  EXPECT_EQ(reports, (std::vector<std::pair<long long, long long>>{{4, 5}}));
}

TEST_F(Pass, ASecondPassFindsNoRecordsUntilRewound) {
  write_egs("beam.egsphsp1", {at(0.5f, 0.5f), at(1.5f, 0.5f)});
  auto source = open_source("beam.egsphsp1");
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  source->start_viewers = false;
  long long seen = 0;
  source->on_particle = [&](const phspparticle&, bool) { ++seen; };
  capture([&] { source->load_particles(0, 0); });
  // The read position is still at the end of the data, so the first read fails and the hook isn't
  // called.
  Captured again = capture([&] { source->load_particles(0, 0); });
  EXPECT_EQ(again.out, "phsp_rw: unsuccesful fread at record 2\nEnd of file\n");
  EXPECT_EQ(seen, 2);
  // Rewinding resets the reading position but not the grid, so the next pass adds to the earlier
  // scores.
  ASSERT_EQ(source->rewind_source(), 0);
  capture([&] { source->load_particles(1, 0); });
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(cell(*source, 9, 10), 1.5f);  // the same grid: 1 from the first pass, 0.5 now
}

TEST_F(Pass, ReportsProgressAndEveryParticleRead) {
  std::vector<egs_record> records;
  for (int i = 0; i < 10; ++i) records.push_back(at(0.5f, 0.5f, 0.1f * i));
  // This record's weight of 0.3 would pass the cut. Its NaN position makes the pass leave it out
  // before the hook, so it is missing from the list and not merely marked as rejected.
  records[3].x = nan_value;
  write_egs("beam.egsphsp1", records);
  auto source = open_source("beam.egsphsp1");
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0.25f, 1, 0, 100), 0);
  source->start_viewers = false;
  source->progress_interval = 4;
  std::vector<std::pair<long long, long long>> reports;
  source->progress = [&](long long done, long long total) { reports.push_back({done, total}); };
  std::vector<std::pair<float, bool>> particles;
  source->on_particle = [&](const phspparticle& p, bool accepted) {
    particles.push_back({p.weight, accepted});
  };
  capture([&] { source->load_particles(0, 0); });
  // One report for every 4 records and a last one at the end. The record with the NaN still
  // counts, so the total reaches 10.
  EXPECT_EQ(reports, (std::vector<std::pair<long long, long long>>{{4, 10}, {8, 10}, {10, 10}}));
  std::vector<std::pair<float, bool>> expected;
  for (int i = 0; i < 10; ++i) {
    // The same float expression made the records, so exact comparison is sound.
    if (i != 3) expected.push_back({0.1f * i, 0.1f * i >= 0.25f});
  }
  EXPECT_EQ(particles, expected);
  // Weights 0, 0.1 and 0.2 fall below 0.25 and record 3 is left out, which leaves records 4 to 9.
  EXPECT_EQ(cell(*source, 9, 10), 6);
}

TEST_F(Pass, AMillionRecordsPassWithOnlyTheDebugLines) {
  const int n = 1000000;
  Bytes bytes;
  append(bytes, egs_header{'0', n, n / 2, 20, 0.01f, 1e7f});
  for (int i = 0; i < n; ++i) {
    // The points sit at cell centres and step through the 20 columns, then the 20 rows, so all 400
    // cells are visited once in every 400 records.
    egs_record r = at(-9.5f + static_cast<float>(i % 20), -9.5f + static_cast<float>((i / 20) % 20),
                      0.5f, 1.0f + static_cast<float>(i % 7));
    r.latch = (i % 2) ? electron_bit : 0;
    append(bytes, r);
  }
  write_file("big.egsphsp1", bytes);
  StandIns stand_ins;
  stand_ins.record("octave");
  stand_ins.record("gnuplot");
  auto source = open_source("big.egsphsp1");
  Captured c = capture([&] { source->load_limits(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100); });
  std::string expected;
  // The first five records all lie in the bottom row, so y is always -9.5. Odd records show charge
  // -1 from electron_bit, yet LATCH is still printed as 0.
  for (int i = 1; i <= 5; ++i) {
    int k = i - 1;
    std::ostringstream pair;
    pair << "# " << i << " Q " << ((k % 2) ? -1 : 0) << " E " << 1 + k % 7 << " x "
         << -9.5f + static_cast<float>(k % 20) << " y -9.5\n\tu 0 v 0 w 1 W 0.5 LATCH 0 NPASS 0\n";
    expected += pair.str();
  }
  EXPECT_EQ(c.out, expected);
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(source->pass_status, 0);
  EXPECT_EQ(grid_sum(*source), n);
  // 1000000 / 400 = 2500 particles in each cell.
  EXPECT_EQ(cell(*source, 0, 0), n / 400);
}

// These tests run the installed octave-cli and gnuplot on the saved files. The pass itself starts
// no viewer, so a failure points to the file format.
class RealViewers : public TempDirTest {};

TEST_F(RealViewers, OctaveLoadsTheSavedGridAndColours) {
  write_egs("beam.egsphsp1", {at(0.5f, 0.5f), at(-9.5f, 4.5f)});
  auto source = open_source("beam.egsphsp1");
  source->start_viewers = false;
  capture([&] { source->load_limits(0, -10, 10, -5, 5, 1, 1, 0, 1, 0, 100); });
  ASSERT_EQ(source->pass_status, 0);
  // Octave counts from 1, so beamMATRIX(5,11) is row 4, column 10, where (0.5, 0.5) falls with
  // ymax 5. The other point falls in (1,1). The sizes show 10 rows by 20 columns, and 256 colours
  // of 3 components.
  RunResult r = run({"octave-cli", "--no-init-file", "--eval",
                     "load beamMATRIX; load colors; printf('%d %d %d %d %g %g\\n', "
                     "size(beamMATRIX), size(colors), beamMATRIX(5,11), beamMATRIX(1,1));"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "10 20 256 3 1 1\n");
}

TEST_F(RealViewers, GnuplotRendersTheSavedGrid) {
  write_egs("beam.egsphsp1", {at(0.5f, 0.5f), at(-9.5f, 4.5f)});
  auto source = open_source("beam.egsphsp1");
  source->start_viewers = false;
  capture([&] { source->load_limits(0, -10, 10, -5, 5, 1, 1, 0, 1, 0, 100); });
  ASSERT_EQ(source->pass_status, 0);
  RunResult r = run({"gnuplot"},
                    "set terminal png size 320,240\nset output 'grid.png'\n"
                    "splot 'beamMATRIX' matrix with lines\nunset output\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string png = read_file("grid.png");
  ASSERT_GE(png.size(), 8u);
  // The eight bytes that open every PNG file, so an output of some other kind fails here.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(Pass, RunsOnAnIaeaSource) {
  iaea_header_values v;
  v.particles = 4;
  write_text("beam.IAEAheader", iaea_header_text(v));
  std::vector<iaea_record> records(4);
  records[0].x = 0.5f, records[0].y = 0.5f, records[0].energy = 2;
  // A new history: its kinetic energy is 2, inside the window.
  records[1].x = 0.5f, records[1].y = 0.5f, records[1].energy = -2;
  records[2].x = -9.5f, records[2].y = 9.5f, records[2].energy = 3, records[2].type = -2;
  records[3].x = 0.5f, records[3].y = 0.5f, records[3].weight = 0.25f;
  // The header and the data are both written from v, so they agree on which fields the records
  // hold.
  write_iaea_data("beam.IAEAphsp", records, v.contents);
  auto source = open_source("beam.IAEAheader");
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  EXPECT_EQ(source->nread, 4);
  source->start_viewers = false;
  std::vector<bool> accepted;
  source->on_particle = [&](const phspparticle&, bool a) { accepted.push_back(a); };
  Captured c = capture([&] { source->load_particles(3, 0); });
  // Unlike the EGS passes above, this source prints no debug lines.
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(source->pass_status, 0);
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true}));
  // Mode 3 adds weight times energy: 2 + 2 from the first two records and 0.25 * 1 from the last.
  EXPECT_EQ(cell(*source, 9, 10), 4.25f);
  EXPECT_EQ(cell(*source, 0, 0), 3);
  EXPECT_EQ(grid_rows("beamMATRIX").size(), 20u);
}

TEST_F(Pass, NeedsItsCutsFirst) {
  write_egs("beam.egsphsp1", {at(0.5f, 0.5f)});
  auto source = open_source("beam.egsphsp1");
  Captured c = capture([&] { source->load_particles(0, 0); });
  EXPECT_EQ(source->pass_status, -1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "ERROR: no cuts set for the pass over beam.egsphsp1\n");
  // Still just past the 28 bytes ahead of the records: the pass stopped before reading one.
  EXPECT_EQ(source->particle->read_offset, 28);
  EXPECT_EQ(list_dir("."), (std::vector<std::string>{"beam.egsphsp1"}));
}
