// The scoring grid: cells and their bounds, the grid and colour files, the
// octave and gnuplot scripts (through recording stand-ins), and the real
// gnuplot and octave reading what the grid writes.
#include "marovex/matrix.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "test_support.h"

using namespace testsupport;

namespace {

class Grid : public TempDirTest {};

float cell_sum(const matrix& m) {
  float sum = 0;
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.columns; ++c) sum += m.cells[r][c];
  return sum;
}

// Puts PATH on one empty directory, so no outside program can be found.
class NoProgramsOnPath {
 public:
  explicit NoProgramsOnPath(const std::string& empty_dir) {
    const char* path = getenv("PATH");
    old_ = path ? path : "";
    setenv("PATH", empty_dir.c_str(), 1);
  }
  ~NoProgramsOnPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

const char* const square_gnuplot_script =
    "set contour base \n"
    "set title 'Phase space gMATRIX' \n"
    "set xlabel 'x'\n"
    "set ylabel 'y'\n"
    "set xtics ('-10.000000' 0,'-5.000000' 5, '0.000000' 10,'5.000000' 15, '10.000000' 20)\n"
    "set ytics ('-10.000000' 0,'-5.000000' 5, '0.000000' 10,'5.000000' 15, '10.000000' 20)\n"
    "splot 'gMATRIX' matrix with lines\n"
    "set terminal postscript\n"
    "set output 'gMATRIX.ps'\n"
    "replot\n";

}  // namespace

TEST_F(Grid, SizesGiveTheGridOrAnEmptyOne) {
  struct Row {
    int rows, columns, expect_rows, expect_columns;
  };
  const Row table[] = {
      {3, 4, 3, 4},
      {1, 1, 1, 1},
      {0, 5, 0, 0},
      {-1, 4, 0, 0},
      {3, -2, 0, 0},
      {-3, -3, 0, 0},
      {1 << 20, 1 << 20, 0, 0},  // far too many cells
  };
  for (const Row& row : table) {
    matrix m(row.rows, row.columns);
    SCOPED_TRACE(std::to_string(row.rows) + " x " + std::to_string(row.columns));
    EXPECT_EQ(m.rows, row.expect_rows);
    EXPECT_EQ(m.columns, row.expect_columns);
    EXPECT_EQ(m.cells == nullptr, row.expect_rows == 0);
    EXPECT_EQ(cell_sum(m), 0.0f);
    m.addto_matrix(0, 0, 1.0f);  // must be harmless on an empty grid
    m.asign_matrix(0, 0, 1.0f);
  }
}

TEST_F(Grid, AddsOnlyInsideTheZeroBasedBounds) {
  struct Row {
    int row, column;
    bool placed;
  };
  const Row table[] = {
      {0, 0, true},   {2, 3, true},  {1, 2, true},  {-1, 0, false},
      {0, -1, false}, {3, 0, false}, {0, 4, false}, {3, 4, false},
  };
  for (const Row& row : table) {
    matrix m(3, 4);
    m.addto_matrix(row.row, row.column, 2.5f);
    SCOPED_TRACE(std::to_string(row.row) + "," + std::to_string(row.column));
    EXPECT_EQ(cell_sum(m), row.placed ? 2.5f : 0.0f);
    if (row.placed) {
      EXPECT_EQ(m.cells[row.row][row.column], 2.5f);
    }
  }
  matrix m(2, 2);
  m.addto_matrix(1, 1, 1.0f);
  m.addto_matrix(1, 1, 0.5f);
  m.asign_matrix(0, 1, 4.0f);
  m.asign_matrix(2, 0, 9.0f);  // outside: ignored
  EXPECT_EQ(m.cells[1][1], 1.5f);
  EXPECT_EQ(m.cells[0][1], 4.0f);
  EXPECT_EQ(cell_sum(m), 5.5f);
}

TEST_F(Grid, SavesCellsThenTheXAndYLists) {
  matrix fresh(3, 4);
  fresh.get_grid(0.5f, 2.0f, -1.0f, 3.0f);
  ASSERT_EQ(fresh.save_matrix("gMATRIX"), 0);
  EXPECT_EQ(read_file("gMATRIX"),
            "#  PHSP DATA FROM gMATRIX \n"
            "0.000000 0.000000 0.000000 0.000000 \n"
            "0.000000 0.000000 0.000000 0.000000 \n"
            "0.000000 0.000000 0.000000 0.000000 \n"
            "#  GRID DATA \n"
            "# x\n# -1.000000\n# -0.500000\n# 0.000000\n# 0.500000\n"
            "# y\n# -3.000000\n# -1.000000\n# 1.000000\n");

  // Rows counting down from the top of the window, as a pass sets them.
  matrix filled(2, 3);
  filled.get_grid(1.0f, -1.0f, -1.5f, -1.0f);
  filled.asign_matrix(0, 0, 1.5f);
  filled.asign_matrix(0, 2, -2.0f);
  filled.asign_matrix(1, 1, 1e10f);
  filled.asign_matrix(1, 2, NAN);
  ASSERT_EQ(filled.save_matrix("fMATRIX"), 0);
  EXPECT_EQ(read_file("fMATRIX"),
            "#  PHSP DATA FROM fMATRIX \n"
            "1.500000 0.000000 -2.000000 \n"
            "0.000000 10000000000.000000 nan \n"
            "#  GRID DATA \n"
            "# x\n# -1.500000\n# -0.500000\n# 0.500000\n"
            "# y\n# 1.000000\n# 0.000000\n");
}

// Cells are written as printf's "%f " writes them, also at the edges of the
// float range and for values halfway between two six-decimal texts.
TEST_F(Grid, CellTextIsPrintfsForEveryKindOfValue) {
  const float values[] = {0.0078125f,    -0.0078125f,    2.5e-7f,  -0.0f,     1e-45f,
                          3.4028235e38f, -3.4028235e38f, INFINITY, -INFINITY, NAN,
                          -NAN,          123456.789f,    0.1f,     -1.0f / 3};
  const int count = sizeof values / sizeof values[0];
  matrix m(1, count);
  std::string expected = "\n";
  char text[80];
  for (int c = 0; c < count; ++c) {
    m.asign_matrix(0, c, values[c]);
    snprintf(text, sizeof text, "%f ", static_cast<double>(values[c]));
    expected += text;
  }
  EXPECT_EQ(capture([&] { m.print_matrix(); }).out, expected + "\n");
}

TEST_F(Grid, PrintsCellsToStandardOutput) {
  matrix empty(0, 0);
  EXPECT_EQ(capture([&] { empty.print_matrix(); }).out, "\n");
  matrix m(2, 2);
  m.asign_matrix(0, 0, 1.0f);
  m.asign_matrix(1, 1, 2.5f);
  EXPECT_EQ(capture([&] { m.print_matrix(); }).out, "\n1.000000 0.000000 \n0.000000 2.500000 \n");
}

TEST_F(Grid, ColourScaleHasTheFiveBands) {
  matrix m(1, 1);
  ASSERT_EQ(m.colorscale("colors"), 0);
  std::string text = read_file("colors");
  std::vector<std::string> lines;
  for (size_t at = 0, next; at < text.size(); at = next + 1) {
    next = text.find('\n', at);
    ASSERT_NE(next, std::string::npos) << "unterminated last line";
    lines.push_back(text.substr(at, next - at));
  }
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_EQ(lines[0], "# COLORSCALE ");
  struct Row {
    int table_row;
    const char* text;
  };
  const Row table[] = {
      {0, "0.000000 0.000000 0.515625 "},   {31, "0.000000 0.000000 1.000000 "},
      {32, "0.000000 1.000000 0.015625 "},  {95, "0.000000 1.000000 1.000000 "},
      {96, "0.015625 1.000000 0.984375 "},  {159, "1.000000 1.000000 0.000000 "},
      {160, "1.000000 0.984375 0.000000 "}, {223, "1.000000 0.000000 0.000000 "},
      {224, "0.984375 0.000000 0.000000 "}, {255, "0.500000 0.000000 0.000000 "},
  };
  for (const Row& row : table) EXPECT_EQ(lines[row.table_row + 1], row.text) << row.table_row;
}

TEST_F(Grid, FilesThatCannotBeWrittenFailWithTheirName) {
  matrix m(2, 2);
  m.get_grid(1, 1, 0, 0);
  struct Row {
    const char* file;
    const char* message;
  };
  const Row table[] = {
      {"no/such/dir/g", "Cannot create the file no/such/dir/g\n"},
      {"/dev/full", "Cannot write the file /dev/full\n"},
  };
  for (const Row& row : table) {
    int saved = 0, coloured = 0;
    Captured c = capture([&] {
      saved = m.save_matrix(row.file);
      coloured = m.colorscale(row.file);
    });
    EXPECT_NE(saved, 0) << row.file;
    EXPECT_NE(coloured, 0) << row.file;
    EXPECT_EQ(c.err, std::string(row.message) + row.message);
  }
}

TEST_F(Grid, ShowsThroughOctaveThenGnuplot) {
  StandIns stand_ins;
  std::string order = dir + "/order";
  stand_ins.record("octave", "echo octave >> '" + order + "'");
  stand_ins.record("gnuplot", "echo gnuplot >> '" + order + "'");
  matrix m(20, 20);
  m.get_grid(1, 1, -10, 10);
  EXPECT_EQ(m.plot_matrix("gMATRIX", "colors"), 0);
  EXPECT_EQ(read_file("order"), "octave\ngnuplot\n");
  EXPECT_EQ(stand_ins.args("octave"), "-q\n");
  EXPECT_EQ(stand_ins.input("octave"),
            "figure(1);load gMATRIX \nload colors; colormap(colors);imagesc(gMATRIX,1) \n");
  EXPECT_EQ(stand_ins.args("gnuplot"), "-persist\n");
  EXPECT_EQ(stand_ins.input("gnuplot"), square_gnuplot_script);
}

TEST_F(Grid, TicksSpreadXOverColumnsAndYOverRows) {
  struct Row {
    int rows, columns;
    float dx, dy, xmin, yshift;
    const char* xtics;
    const char* ytics;
  };
  const Row table[] = {
      {10, 6, 1, 1, 0, 0,
       "set xtics ('0.000000' 0,'1.000000' 1, '3.000000' 3,'4.000000' 4, '6.000000' 6)\n",
       "set ytics ('0.000000' 0,'2.000000' 2, '5.000000' 5,'7.000000' 7, '10.000000' 10)\n"},
      // A pass's grid: rows count down from ymax = 10.
      {20, 20, 1, -1, -10, -10,
       "set xtics ('-10.000000' 0,'-5.000000' 5, '0.000000' 10,'5.000000' 15, '10.000000' 20)\n",
       "set ytics ('10.000000' 0,'5.000000' 5, '0.000000' 10,'-5.000000' 15, '-10.000000' 20)\n"},
      {3, 1, 0.5, 2, 1, 0,
       "set xtics ('1.000000' 0,'1.000000' 0, '1.000000' 0,'1.000000' 0, '1.500000' 1)\n",
       "set ytics ('0.000000' 0,'0.000000' 0, '2.000000' 1,'4.000000' 2, '6.000000' 3)\n"},
  };
  for (const Row& row : table) {
    StandIns stand_ins;
    stand_ins.record("octave");
    stand_ins.record("gnuplot");
    matrix m(row.rows, row.columns);
    m.get_grid(row.dx, row.dy, row.xmin, row.yshift);
    m.plot_matrix("g", "colors");
    std::string script = stand_ins.input("gnuplot");
    EXPECT_NE(script.find(row.xtics), std::string::npos) << script;
    EXPECT_NE(script.find(row.ytics), std::string::npos) << script;
  }
}

TEST_F(Grid, ReturnsTheGnuplotStatus) {
  StandIns stand_ins;
  stand_ins.record("octave", "exit 1");
  stand_ins.record("gnuplot", "exit 3");
  matrix m(2, 2);
  m.get_grid(1, 1, 0, 0);
  int status = m.plot_matrix("g", "colors");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(Grid, ViewersThatCannotStartAreReported) {
  ASSERT_EQ(system("mkdir empty"), 0);
  matrix m(2, 2);
  m.get_grid(1, 1, 0, 0);
  int status = 0;
  Captured c = capture([&] {
    NoProgramsOnPath none(dir + "/empty");
    status = m.plot_matrix("g", "colors");
  });
  EXPECT_EQ(status, -1);
  EXPECT_NE(c.err.find("Cannot start octave -q\n"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("Cannot start gnuplot -persist\n"), std::string::npos) << c.err;
}

TEST_F(Grid, NamesThatWouldChangeTheScriptsAreRefused) {
  const char* const names[] = {"a b", "it's", "x;system('id')", "two\nlines", ""};
  for (const char* name : names) {
    StandIns stand_ins;
    stand_ins.record("octave");
    stand_ins.record("gnuplot");
    matrix m(2, 2);
    m.get_grid(1, 1, 0, 0);
    int grid_status = 0, colour_status = 0;
    Captured c = capture([&] {
      grid_status = m.plot_matrix(name, "colors");
      colour_status = m.plot_matrix("g", name);
    });
    EXPECT_EQ(grid_status, -1);
    EXPECT_EQ(colour_status, -1);
    std::string message =
        std::string("The file name \"") + name +
        "\" cannot be passed to a viewer: use only letters, digits and . _ - + /\n";
    EXPECT_EQ(c.err, message + message);
    EXPECT_EQ(stand_ins.input("octave"), "");
    EXPECT_EQ(stand_ins.input("gnuplot"), "");
  }
}

TEST_F(Grid, RenderScriptPlacesCellsAtTheirPositions) {
  StandIns stand_ins;
  stand_ins.record("gnuplot");
  matrix m(20, 10);
  m.get_grid(2, -1, -10, -10);
  ASSERT_EQ(m.render_png("gMATRIX", "it's.png", "Fluence of a_b\nin \"x\"", "Number of particles"),
            0);
  EXPECT_EQ(stand_ins.args("gnuplot"), "");
  EXPECT_EQ(
      stand_ins.input("gnuplot"),
      "set terminal pngcairo size 800,600 noenhanced\n"
      "set output 'it''s.png'\n"
      "set title \"Fluence of a_b\\nin \\\"x\\\"\"\n"
      "set xlabel 'x (cm)'\n"
      "set ylabel 'y (cm)'\n"
      "set cblabel 'Number of particles'\n"
      "set xrange [-10:10]\n"
      "set yrange [-10:10]\n"
      "set size ratio -1\n"
      "plot 'gMATRIX' matrix index 0 using (-10+($1+0.5)*2):(10+($2+0.5)*-1):3 with image notitle\n"
      "unset output\n");

  matrix empty(0, 0);
  Captured c = capture([&] { EXPECT_EQ(empty.render_png("e", "e.png", "t", "v"), -1); });
  EXPECT_EQ(c.err, "The grid of e has no cells to draw\n");
}

// The real gnuplot reads the grid file as a matrix and draws it.
TEST_F(Grid, RealGnuplotRendersTheSavedGrid) {
  matrix m(20, 30);
  m.get_grid(1, -1, -15, -10);
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 30; ++c) m.asign_matrix(r, c, static_cast<float>(r * c));
  ASSERT_EQ(m.save_matrix("gMATRIX"), 0);
  ASSERT_EQ(m.render_png("gMATRIX", "g.png", "gMATRIX", "Number of particles"), 0);
  int width = 0, height = 0;
  ASSERT_TRUE(png_size("g.png", width, height));
  EXPECT_EQ(width, matrix::png_width);
  EXPECT_EQ(height, matrix::png_height);
  EXPECT_GT(read_file("g.png").size(), 1000u);
}

// The real octave loads both files as the plotting script does, as numbers only.
TEST_F(Grid, RealOctaveLoadsTheGridAndColourFiles) {
  matrix m(3, 4);
  m.get_grid(1, -1, -2, -1.5);
  m.asign_matrix(1, 2, 7.25f);
  ASSERT_EQ(m.save_matrix("gMATRIX"), 0);
  ASSERT_EQ(m.colorscale("colors"), 0);
  RunResult r = run({"octave-cli", "-q", "--no-init-file", "--eval",
                     "load gMATRIX; load colors; printf('%d %d %d %d %g %g\\n', size(gMATRIX), "
                     "size(colors), gMATRIX(2,3), colors(33,3))"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3 4 256 3 7.25 0.015625\n");
}
