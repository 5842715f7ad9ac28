// SPDX-License-Identifier: MIT
// Names and titles that would run or change a command if spliced into a
// viewer's script: every script (the grid's octave and gnuplot windows, the
// grid's image, the histogram's window and image) gets them as quoted text,
// checked word for word through recording stand-ins, and the real gnuplot
// and octave read the files so named while nothing of the names runs.
#include <string>
#include <vector>

#include "marovex/histogram.h"
#include "marovex/matrix.h"
#include "plot_fixtures.h"
#include "png_pixels.h"
#include "test_support.h"

using namespace testsupport;

namespace {

class HostileNames : public TempDirTest {};

struct hostile {
  const char* name;
  const char* gnuplot_path;    // the name as a file name in a gnuplot script
  const char* gnuplot_text;    // the name as a title
  const char* octave_path;     // the name as a file name in an octave script
  const char* octave_colours;  // the name followed by "c", likewise
};

// Each gnuplot expression of these begins and ends with a quoted piece,
// which the expected scripts below rely on to extend the names.
const hostile names[] = {
    {"x`touch PWNED`y", "'x`touch PWNED`y'", "'x`touch PWNED`y'", "'x`touch PWNED`y'",
     "'x`touch PWNED`yc'"},
    {"$(touch PWNED)", "'./$(touch PWNED)'", "'$(touch PWNED)'", "'./$(touch PWNED)'",
     "'./$(touch PWNED)c'"},
    {"it's \"q\"", "'it''s \"q\"'", "'it''s \"q\"'", "'it''s \"q\"'", "'it''s \"q\"c'"},
    {"two\nlines", "'two' . \"\\012\" . 'lines'", "'two' . \"\\012\" . 'lines'",
     "['two' char(10) 'lines']", "['two' char(10) 'linesc']"},
    {"a;touch PWNED;b", "'a;touch PWNED;b'", "'a;touch PWNED;b'", "'a;touch PWNED;b'",
     "'a;touch PWNED;bc'"},
    {"|touch PWNED", "'./|touch PWNED'", "'|touch PWNED'", "'./|touch PWNED'", "'./|touch PWNEDc'"},
    {"<touch PWNED", "'./<touch PWNED'", "'<touch PWNED'", "'./<touch PWNED'", "'./<touch PWNEDc'"},
    {"caf\xe9\xff", "'caf\xe9\xff'", "'caf\xe9\xff'", "['caf' char(233) char(255)]",
     "['caf' char(233) char(255) 'c']"},
    {"-ascii", "'./-ascii'", "'-ascii'", "'./-ascii'", "'./-asciic'"},
    {"tab\there", "'tab' . \"\\011\" . 'here'", "'tab' . \"\\011\" . 'here'",
     "['tab' char(9) 'here']", "['tab' char(9) 'herec']"},
    {"@GPVAL_TERM", "'@GPVAL_TERM'", "'@GPVAL_TERM'", "'@GPVAL_TERM'", "'@GPVAL_TERMc'"},
};

const std::string window_lines =
    "if (strstrt(' qt wxt x11 aqua windows ', ' ' . GPVAL_TERM . ' ') == 0) { print 'gnuplot has "
    "no window terminal (it has ' . GPVAL_TERM . '): install gnuplot-qt or gnuplot-x11'; exit "
    "status 1 }\n"
    "set termoption noenhanced\n";

// A quoted expression with `before` and `after` added inside its first and last pieces.
std::string extended(const std::string& expression, const std::string& before,
                     const std::string& after) {
  return "'" + before + expression.substr(1, expression.size() - 2) + after + "'";
}

}  // namespace

TEST_F(HostileNames, GridWindowScriptsQuoteThem) {
  for (const hostile& h : names) {
    SCOPED_TRACE(h.name);
    StandIns stand_ins;
    stand_ins.record("octave");
    stand_ins.record("gnuplot");
    matrix m(2, 2);
    m.get_grid(1, 1, 0, 0);
    const std::string colours = std::string(h.name) + "c";
    EXPECT_EQ(m.plot_matrix(h.name, colours), 0);
    EXPECT_EQ(stand_ins.input("octave"),
              std::string("figure(1);M = load(") + h.octave_path + ");\nC = load(" +
                  h.octave_colours + "); colormap(C);imagesc(M);drawnow;\n" +
                  "if (any (strcmp (graphics_toolkit (), {'qt', 'fltk'}))) waitfor (1); end\n");
    EXPECT_EQ(stand_ins.input("gnuplot"),
              window_lines + "set contour base \n" + "set title " +
                  extended(h.gnuplot_text, "Phase space ", "") + " \n" +
                  "set xlabel 'x'\nset ylabel 'y'\n"
                  "set xtics ('0.000000' 0,'0.000000' 0, '1.000000' 1,'1.000000' 1, '2.000000' "
                  "2)\n"
                  "set ytics ('0.000000' 0,'0.000000' 0, '1.000000' 1,'1.000000' 1, '2.000000' "
                  "2)\n"
                  "splot " +
                  h.gnuplot_path + " matrix index 0 with lines\n" +
                  "set terminal postscript\n"
                  "set output " +
                  extended(h.gnuplot_path, "", ".ps") + "\nreplot\n");
  }
}

// The picture scripts name the library's temporaries beside the image,
// whose names begin with the image's, and the texts as titles.
TEST_F(HostileNames, ImageScriptsQuoteThem) {
  for (const hostile& h : names) {
    SCOPED_TRACE(h.name);
    StandIns stand_ins;
    stand_ins.record("gnuplot");  // draws nothing, so each image fails as incomplete
    const std::string png = std::string(h.name) + ".png";
    matrix m(2, 2);
    m.get_grid(1, 1, 0, 0);
    m.asign_matrix(0, 0, 1.0f);
    histogram hist(0, 1, 1, 0);
    hist.fill_histogram();
    hist.title = h.name;
    Captured c = capture([&] {
      EXPECT_EQ(m.render_png("g", png, h.name, h.name), -1);
      EXPECT_EQ(hist.render_png(h.name, png.c_str()), -1);
    });
    const std::string message =
        "gnuplot did not complete the image " + png + " (is the disk full?); it is unchanged\n";
    EXPECT_EQ(c.err, message + message);
    const std::string terminal = "set terminal pngcairo size 800,600 noenhanced\nset output " +
                                 extended(h.gnuplot_text, "./.", ".png.marovex-tmp.XXXXXX") + "\n";
    const std::string text = h.gnuplot_text;
    const std::string grid_script =
        terminal + "set title " + text + "\nset xlabel 'x (cm)'\nset ylabel 'y (cm)'\n" +
        "set cblabel " + text + "\nset xrange [0:2]\nset yrange [0:2]\nset size ratio -1\n" +
        "plot " + extended(h.gnuplot_text, "./.", ".png.cells.marovex-tmp.XXXXXX") +
        " binary array=(2,2) format='%float' origin=(0.5,0.5) dx=1 dy=1 with image notitle\n" +
        "unset output\n";
    const std::string histogram_script =
        terminal + "set title " + text + " . \"\\012\" . 'Bins of 1; 0 below 0, 0 at or above " +
        "2 (not drawn)'\nset xrange [-0.5:2.5]\nset yrange [0:1.1]\n" +
        "set boxwidth 1 absolute\nset style fill solid 0.5 border\n" + "plot " + h.gnuplot_path +
        " using ($1+0.5):($0==1 ? $2-0 : $2) with boxes notitle\nunset output\n";
    EXPECT_EQ(with_fixed_temporaries(stand_ins.input("gnuplot")), grid_script + histogram_script);
  }
}

TEST_F(HostileNames, HistogramWindowScriptQuotesThem) {
  for (const hostile& h : names) {
    SCOPED_TRACE(h.name);
    StandIns stand_ins;
    stand_ins.record("gnuplot");
    histogram hist(0, 1, 1, 2);
    hist.fill_histogram();
    hist.title = h.name;
    EXPECT_EQ(hist.plot_histogram(h.name), 0);
    EXPECT_EQ(
        stand_ins.input("gnuplot"),
        window_lines + "set title 'Energy Histogram' . \"\\012\" . " + h.gnuplot_text +
            " . \"\\012\" . 'Bins of 1 MeV; 0 below 0 MeV, 0 at or above 2 MeV (not drawn)'\n" +
            "set xlabel 'Energy (MeV)'\nset ylabel 'Counts'\n"
            "set xrange [-0.5:2.5]\nset yrange [0:1.1]\nset boxwidth 1 absolute\n"
            "set style fill solid 0.5 border\n"
            "plot " +
            h.gnuplot_path + " using ($1+0.5):($0==1 ? $2-0 : $2) with boxes notitle\n");
  }
}

// The real programs on files named with every kind of hostile text: octave
// loads the grid and colour files (it ends with status 0), gnuplot draws
// the grid's cells and the histogram file into images of those names, and
// nothing in the names runs.
TEST_F(HostileNames, RealViewersReadTheFilesAndRunNothing) {
  const std::string all_in_one = "a`touch PWNED`$(touch PWNED);b|c'd\"e\nf\xe9\tg";
  environment_setting headless("DISPLAY", nullptr);  // as on a machine without one
  for (const std::string& name :
       {all_in_one, std::string("|touch PWNED"), std::string("<touch PWNED"),
        std::string("$(touch PWNED)"), std::string("-ascii")}) {
    SCOPED_TRACE(name);
    matrix m(4, 5);
    m.get_grid(1, -1, -2, -2);
    m.asign_matrix(1, 2, 3.0f);
    ASSERT_EQ(m.save_matrix(name), 0);
    ASSERT_EQ(m.colorscale(name + "c"), 0);
    histogram hist(0, 1, 0.5f, 2);
    hist.fill_histogram();
    hist.putin_histogram(0.7f);
    hist.title = name;
    const std::string data = name + "H";
    ASSERT_EQ(hist.save_histogram(data.c_str()), 0);

    Captured c = capture([&] {
      EXPECT_EQ(m.render_png(name, name + ".png", name, name), 0);
      EXPECT_EQ(hist.render_png(data.c_str(), (data + ".png").c_str()), 0);
      m.plot_matrix(name, name + "c");  // without a display gnuplot refuses to draw
    });
    EXPECT_EQ(c.err.find("octave failed"), std::string::npos) << c.err;
    EXPECT_EQ(c.err.find("could not draw"), std::string::npos) << c.err;
    rgb_image image;
    EXPECT_TRUE(read_png(name + ".png", image));
    EXPECT_TRUE(read_png(data + ".png", image));
    EXPECT_FALSE(file_exists("PWNED"));
  }
  EXPECT_EQ(list_dir(".").size(), 5u * 5);  // nothing but the files named, no temporaries
}
