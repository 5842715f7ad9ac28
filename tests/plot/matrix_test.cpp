// SPDX-License-Identifier: MIT
// The scoring grid: cells and their bounds, the grid and colour files with
// their notes, the octave and gnuplot scripts (through recording stand-ins),
// and the real gnuplot and octave reading what the grid writes.
#include "marovex/matrix.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plot_fixtures.h"
#include "png_pixels.h"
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

const char* const window_lines =
    "if (strstrt(' qt wxt x11 aqua windows ', ' ' . GPVAL_TERM . ' ') == 0) { print 'gnuplot has "
    "no window terminal (it has ' . GPVAL_TERM . '): install gnuplot-qt or gnuplot-x11'; exit "
    "status 1 }\n"
    "set termoption noenhanced\n";

const char* const octave_wait_line =
    "if (any (strcmp (graphics_toolkit (), {'qt', 'fltk'}))) waitfor (1); end\n";

const std::string square_gnuplot_script =
    std::string(window_lines) +
    "set contour base \n"
    "set title 'Phase space gMATRIX' \n"
    "set xlabel 'x'\n"
    "set ylabel 'y'\n"
    "set xtics ('-10.000000' 0,'-5.000000' 5, '0.000000' 10,'5.000000' 15, '10.000000' 20)\n"
    "set ytics ('-10.000000' 0,'-5.000000' 5, '0.000000' 10,'5.000000' 15, '10.000000' 20)\n"
    "splot 'gMATRIX' matrix index 0 with lines\n"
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
            "#  The # x list gives the left edge of each column, the # y list the bottom edge of "
            "each row \n"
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
            "#  The # x list gives the left edge of each column, the # y list the top edge of "
            "each row \n"
            "1.500000 0.000000 -2.000000 \n"
            "0.000000 10000000000.000000 nan \n"
            "#  GRID DATA \n"
            "# x\n# -1.500000\n# -0.500000\n# 0.500000\n"
            "# y\n# 1.000000\n# 0.000000\n");
}

// The notes follow the heading, one "#" line each; a line break in a note
// or in the file's name continues as another "#" line, so no text can turn
// into a row of cells. The edges line follows the signs of the spacings.
TEST_F(Grid, NotesAndTheEdgesLineFollowTheHeading) {
  matrix m(1, 2);
  m.get_grid(-1, 1, 0, 0);
  m.notes = {"Source beam.egsphsp1", "two\nlines", "dos\r\nline", ""};
  m.asign_matrix(0, 1, 2.0f);
  ASSERT_EQ(m.save_matrix("g\nMATRIX"), 0);
  EXPECT_EQ(read_file("g\nMATRIX"),
            "#  PHSP DATA FROM g\n# MATRIX \n"
            "# Source beam.egsphsp1\n"
            "# two\n# lines\n"
            "# dos\n# \n# line\n"
            "# \n"
            "#  The # x list gives the right edge of each column, the # y list the bottom edge of "
            "each row \n"
            "0.000000 2.000000 \n"
            "#  GRID DATA \n"
            "# x\n# 0.000000\n# -1.000000\n"
            "# y\n# 0.000000\n");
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

// Every kind of float, by its bits: the fast formatting gives printf's text
// for each, the half-way cases (k / 128 and the like) rounded to even.
TEST_F(Grid, CellTextIsPrintfsForFloatsOfEveryMagnitude) {
  const int count = 200000;
  matrix m(1, count);
  std::string expected = "\n";
  char text[80];
  uint32_t state = 12345;
  for (int c = 0; c < count; ++c) {
    state = state * 1664525u + 1013904223u;
    uint32_t bits = state;
    // A share of values near the exact range's end (2^33) and of half-way cases.
    if (c % 4 == 1) bits = (state & 0x807FFFFFu) | (static_cast<uint32_t>(150 + c % 8) << 23);
    if (c % 4 == 2) bits = 0;
    float value;
    memcpy(&value, &bits, 4);
    if (c % 4 == 2) value = static_cast<float>(static_cast<int>(state % 20001) - 10000) / 128.0f;
    m.asign_matrix(0, c, value);
    snprintf(text, sizeof text, "%f ", static_cast<double>(value));
    expected += text;
  }
  EXPECT_TRUE(capture([&] { m.print_matrix(); }).out == expected + "\n");
}

// A grid large enough to have its rows formatted by several threads keeps
// its rows in order and each cell's text.
TEST_F(Grid, LargeGridsKeepTheirRowsInOrder) {
  const int rows = 1100, columns = 1000;
  matrix m(rows, columns);
  m.get_grid(1.0f, 1.0f, 0.0f, 0.0f);
  std::string expected;
  char text[80];
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      const float value = static_cast<float>(r * columns + c) / 7.0f;
      m.asign_matrix(r, c, value);
      snprintf(text, sizeof text, "%f ", static_cast<double>(value));
      expected += text;
    }
    expected += "\n";
  }
  ASSERT_EQ(m.save_matrix("big"), 0);
  const std::string saved = read_file("big");
  const size_t cells_start = saved.find('\n', saved.find("The # x list")) + 1;
  EXPECT_TRUE(saved.compare(cells_start, expected.size(), expected) == 0);
  EXPECT_EQ(saved.compare(cells_start + expected.size(), 14, "#  GRID DATA \n"), 0);
}

// A small file saved again with the same bytes is left as it was (the same
// inode, no sync); one with other bytes replaces it.
TEST_F(Grid, UnchangedFilesAreLeftAsTheyWere) {
  auto inode = [](const char* name) {
    struct stat s;
    return stat(name, &s) == 0 ? s.st_ino : 0;
  };
  matrix m(2, 2);
  m.get_grid(1.0f, 1.0f, 0.0f, 0.0f);
  ASSERT_EQ(m.colorscale("colors"), 0);
  ASSERT_EQ(m.save_matrix("grid"), 0);
  const ino_t colours = inode("colors"), grid = inode("grid");
  ASSERT_EQ(m.colorscale("colors"), 0);
  ASSERT_EQ(m.save_matrix("grid"), 0);
  EXPECT_EQ(inode("colors"), colours);
  EXPECT_EQ(inode("grid"), grid);
  m.asign_matrix(1, 1, 2.5f);
  ASSERT_EQ(m.save_matrix("grid"), 0);
  EXPECT_NE(inode("grid"), grid);
  EXPECT_NE(read_file("grid").find("0.000000 2.500000 \n"), std::string::npos);
  EXPECT_EQ(list_dir("."), (std::vector<std::string>{"colors", "grid"}));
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
            std::string("figure(1);M = load('gMATRIX');\nC = load('colors'); colormap(C);"
                        "imagesc(M);drawnow;\n") +
                octave_wait_line);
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

// Both viewers run every time; a failure of either is the result, gnuplot's first.
TEST_F(Grid, AFailedViewerIsTheResultWithAMessage) {
  struct Row {
    const char* octave_tail;
    const char* gnuplot_tail;
    int exit_status;  // of the result; 0 for success
    bool signalled;
    const char* err;
  };
  const Row table[] = {
      {"exit 0", "exit 0", 0, false, ""},
      {"exit 1", "exit 3", 3, false,
       "octave failed with exit status 1\ngnuplot failed with exit status 3\n"},
      {"exit 0", "exit 3", 3, false, "gnuplot failed with exit status 3\n"},
      {"exit 1", "exit 0", 1, false, "octave failed with exit status 1\n"},
      {"kill -TERM $PPID", "exit 0", SIGTERM, true, "octave was ended by signal 15\n"},
  };
  for (const Row& row : table) {
    StandIns stand_ins;
    stand_ins.record("octave", row.octave_tail);
    stand_ins.record("gnuplot", row.gnuplot_tail);
    matrix m(2, 2);
    m.get_grid(1, 1, 0, 0);
    int status = -2;
    Captured c = capture([&] { status = m.plot_matrix("g", "colors"); });
    SCOPED_TRACE(std::string(row.octave_tail) + " / " + row.gnuplot_tail);
    EXPECT_EQ(c.err, row.err);
    if (row.exit_status == 0) {
      EXPECT_EQ(status, 0);
    } else if (row.signalled) {
      ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
      EXPECT_NE(status, 0);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), row.exit_status);
    }
    EXPECT_EQ(stand_ins.input("gnuplot").empty(), false);  // gnuplot ran after octave anyway
  }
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
  EXPECT_NE(c.err.find("Cannot start octave\n"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("Cannot start gnuplot\n"), std::string::npos) << c.err;
}

// Only a name no program can open is refused; anything else is passed as
// quoted text (the hostile-name tests check the texts).
TEST_F(Grid, EmptyNamesAreRefused) {
  StandIns stand_ins;
  stand_ins.record("octave");
  stand_ins.record("gnuplot");
  matrix m(2, 2);
  m.get_grid(1, 1, 0, 0);
  const std::string with_nul("g\0x", 3);
  int statuses[4];
  Captured c = capture([&] {
    statuses[0] = m.plot_matrix("", "colors");
    statuses[1] = m.plot_matrix("g", "");
    statuses[2] = m.plot_matrix(with_nul, "colors");
    statuses[3] = m.render_png("g", "", "t", "v");
  });
  for (int status : statuses) EXPECT_EQ(status, -1);
  const std::string empty =
      "The file name \"\" cannot be passed to a viewer: it is empty or holds a NUL\n";
  EXPECT_EQ(c.err, empty + empty +
                       "The file name \"g\" cannot be passed to a viewer: it is empty or holds a "
                       "NUL\n" +
                       empty);
  EXPECT_EQ(stand_ins.input("octave"), "");
  EXPECT_EQ(stand_ins.input("gnuplot"), "");
  EXPECT_EQ(list_dir("."), std::vector<std::string>{});
}

// Cells go to gnuplot as native floats, rows of ascending y and each of
// ascending x, whatever the signs of the spacings; each pixel is centred on
// its cell.
TEST_F(Grid, RenderScriptPlacesCellsAtTheirPositions) {
  StandIns stand_ins;
  image_stand_in(stand_ins, dir, {"complete", 45, 0});
  matrix m(3, 2);
  m.get_grid(2, -1, -10, -10);  // rows count down from y = 10, as a pass sets them
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c) m.asign_matrix(r, c, static_cast<float>(10 * r + c));
  ASSERT_EQ(m.render_png("gMATRIX", "g.png", "Fluence of a_b\nin \"x\"", "Number of particles"), 0);
  EXPECT_EQ(stand_ins.args("gnuplot"), "");
  EXPECT_EQ(with_fixed_temporaries(stand_ins.input("gnuplot")),
            "set terminal pngcairo size 800,600 noenhanced\n"
            "set output './.g.png.marovex-tmp.XXXXXX'\n"
            "set title 'Fluence of a_b' . \"\\012\" . 'in \"x\"'\n"
            "set xlabel 'x (cm)'\n"
            "set ylabel 'y (cm)'\n"
            "set cblabel 'Number of particles'\n"
            "set xrange [-10:-6]\n"
            "set yrange [7:10]\n"
            "set size ratio -1\n"
            "plot './.g.png.cells.marovex-tmp.XXXXXX' binary array=(2,3) format='%float' "
            "origin=(-9,7.5) dx=2 "
            "dy=1 with image notitle\n"
            "unset output\n");
  Bytes cells;
  for (float v : {20.0f, 21.0f, 10.0f, 11.0f, 0.0f, 1.0f}) cells.f32(v);
  EXPECT_EQ(read_bytes("cells.bin"), cells.data());
  EXPECT_EQ(read_bytes("g.png"), complete_png_bytes().data());
  EXPECT_EQ(list_dir("."), (std::vector<std::string>{"cells.bin", "complete.png", "g.png"}));

  // Spacings the other way round: columns run to lower x, rows to higher y.
  matrix mirrored(2, 3);
  mirrored.get_grid(-1, 0.5f, 0, 1);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) mirrored.asign_matrix(r, c, static_cast<float>(10 * r + c));
  ASSERT_EQ(mirrored.render_png("mMATRIX", "m.png", "m", "v"), 0);
  Bytes flipped;
  for (float v : {2.0f, 1.0f, 0.0f, 12.0f, 11.0f, 10.0f}) flipped.f32(v);
  EXPECT_EQ(read_bytes("cells.bin"), flipped.data());
  std::string script = stand_ins.input("gnuplot");
  EXPECT_NE(script.find("set xrange [-3:0]\nset yrange [-1:0]\n"), std::string::npos) << script;
  EXPECT_NE(script.find("origin=(-2.5,-0.75) dx=1 dy=0.5 "), std::string::npos) << script;

  matrix empty(0, 0);
  Captured c = capture([&] { EXPECT_EQ(empty.render_png("e", "e.png", "t", "v"), -1); });
  EXPECT_EQ(c.err, "The grid of e has no cells to draw\n");
}

// Past png_max_cells_across cells along an axis, blocks of cells make one
// pixel, the mean of the cells of the block (fewer at the far edge), and the
// colour bar's label says so; the ranges stay the grid's own.
TEST_F(Grid, LargeGridsAreDrawnInBlocksOfCells) {
  StandIns stand_ins;
  image_stand_in(stand_ins, dir, {"complete", 45, 0});
  const int columns = 2 * matrix::png_max_cells_across + 1;  // blocks of 3, the last of 2
  matrix m(2, columns);
  m.get_grid(0.5f, 1, 0, 0);
  for (int c = 0; c < columns; ++c) {
    m.asign_matrix(0, c, static_cast<float>(c));
    m.asign_matrix(1, c, 1.0f);
  }
  ASSERT_EQ(m.render_png("gMATRIX", "g.png", "t", "Energy"), 0);
  std::string script = stand_ins.input("gnuplot");
  EXPECT_NE(script.find("set cblabel 'Energy (each pixel the mean of 3 x 1 cells)'\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("set xrange [0:800.5]\n"), std::string::npos) << script;
  EXPECT_NE(script.find(" binary array=(534,2) format='%float' origin=(0.75,0.5) dx=1.5 dy=1 "),
            std::string::npos)
      << script;
  std::vector<uint8_t> cells = read_bytes("cells.bin");
  ASSERT_EQ(cells.size(), 534u * 2 * 4);
  auto pixel = [&](int row, int column) {
    float v;
    memcpy(&v, &cells[(static_cast<size_t>(row) * 534 + column) * 4], 4);
    return v;
  };
  EXPECT_EQ(pixel(0, 0), 1.0f);       // (0 + 1 + 2) / 3
  EXPECT_EQ(pixel(0, 1), 4.0f);       // (3 + 4 + 5) / 3
  EXPECT_EQ(pixel(0, 533), 1599.5f);  // the last block holds two cells
  EXPECT_EQ(pixel(1, 0), 1.0f);       // rows of ascending y
  EXPECT_EQ(pixel(1, 533), 1.0f);
}

// A grid of zeros says so in its title.
TEST_F(Grid, AGridOfZerosSaysNothingAccepted) {
  StandIns stand_ins;
  image_stand_in(stand_ins, dir, {"complete", 45, 0});
  matrix m(2, 2);
  m.get_grid(1, -1, 0, -2);
  ASSERT_EQ(m.render_png("gMATRIX", "g.png", "beam.egsphsp1: Energy", "Energy"), 0);
  std::string script = stand_ins.input("gnuplot");
  EXPECT_NE(script.find("set title 'beam.egsphsp1: Energy' . \"\\012\" . 'nothing accepted'\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("set cbrange [0:1]\n"), std::string::npos) << script;

  m.asign_matrix(1, 1, 1e-30f);
  ASSERT_EQ(m.render_png("gMATRIX", "g.png", "beam.egsphsp1: Energy", "Energy"), 0);
  script = stand_ins.input("gnuplot");
  EXPECT_EQ(script.find("nothing accepted", script.find("unset output")), std::string::npos);
  EXPECT_EQ(script.find("set cbrange", script.find("unset output")), std::string::npos);
}

// The real gnuplot draws every cell where it lies: a hot block in the
// lower left corner of a pass's grid (rows counting down from the top) is
// drawn at the image's lower left, in the palette's top colour.
TEST_F(Grid, RealGnuplotDrawsTheCellsWhereTheyLie) {
  matrix m(20, 30);
  m.get_grid(1, -1, -15, -10);
  for (int r = 15; r < 20; ++r)
    for (int c = 0; c < 5; ++c) m.asign_matrix(r, c, 5.0f);
  ASSERT_EQ(m.render_png("gMATRIX", "g.png", "gMATRIX", "Number of particles"), 0);
  rgb_image image;
  ASSERT_TRUE(read_png("g.png", image));
  EXPECT_EQ(image.width, matrix::png_width);
  EXPECT_EQ(image.height, matrix::png_height);
  int hot[2][2] = {{0, 0}, {0, 0}};  // [lower][right]
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      uint32_t c = image.at(x, y);
      if ((c >> 16) > 200 && ((c >> 8) & 0xff) > 200 && (c & 0xff) < 80)
        ++hot[y >= image.height / 2][x >= image.width / 2];
    }
  EXPECT_GT(hot[1][0], 2000) << "the hot block is missing from the lower left";
  EXPECT_EQ(hot[0][0], 0) << "hot pixels at the upper left: the rows are upside down";
  EXPECT_EQ(hot[1][1], 0) << "hot pixels at the lower right: the columns are reversed";
  EXPECT_EQ(list_dir("."), std::vector<std::string>{"g.png"});  // no temporary file left
}

// The real octave loads both files as the plotting script does, as numbers
// only (the notes and the edges line are comments to it).
TEST_F(Grid, RealOctaveLoadsTheGridAndColourFiles) {
  matrix m(3, 4);
  m.get_grid(1, -1, -2, -1.5);
  m.notes = {"Source beam.egsphsp1", "two\nlines"};
  m.asign_matrix(1, 2, 7.25f);
  ASSERT_EQ(m.save_matrix("g.MATRIX"), 0);
  ASSERT_EQ(m.colorscale("sub.colors"), 0);
  RunResult r = run({"octave-cli", "-q", "--no-init-file", "--eval",
                     "M = load('g.MATRIX'); C = load('sub.colors'); printf('%d %d %d %d %g %g\\n', "
                     "size(M), size(C), M(2,3), C(33,3))"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3 4 256 3 7.25 0.015625\n");
}

// The real octave, as plot_matrix runs it, loads the grid and colour files
// by their paths (directories and dots in them), and a grid it cannot load
// makes plot_matrix fail with octave's status.
TEST_F(Grid, RealOctaveLoadsTheFilesByTheirPaths) {
  ASSERT_EQ(system("mkdir run.1"), 0);
  matrix m(3, 4);
  m.get_grid(1, -1, -2, -1.5);
  m.asign_matrix(1, 2, 7.25f);
  ASSERT_EQ(m.save_matrix("run.1/beam.MATRIX"), 0);
  ASSERT_EQ(m.colorscale("run.1/new.map"), 0);
  environment_setting headless("DISPLAY",
                               nullptr);  // gnuplot then refuses to draw; octave does not
  Captured loaded = capture([&] { m.plot_matrix(dir + "/run.1/beam.MATRIX", "run.1/new.map"); });
  EXPECT_EQ(loaded.err.find("octave failed"), std::string::npos) << loaded.err;
  Captured missing = capture([&] { EXPECT_NE(m.plot_matrix("run.1/none", "run.1/new.map"), 0); });
  EXPECT_NE(missing.err.find("octave failed with exit status 1\n"), std::string::npos)
      << missing.err;
}

// The real gnuplot reads the saved file as the window script does.
TEST_F(Grid, RealGnuplotReadsTheSavedGridAsAMatrix) {
  matrix m(3, 4);
  m.get_grid(1, -1, -2, -1.5);
  m.notes = {"Source beam.egsphsp1", "two\nlines"};
  m.asign_matrix(1, 2, 7.25f);
  ASSERT_EQ(m.save_matrix("gMATRIX"), 0);
  RunResult r = run({"gnuplot"},
                    "stats 'gMATRIX' matrix index 0 using 3 nooutput\n"
                    "print STATS_records, STATS_sum, STATS_max\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "12 7.25 7.25\n");
}
