// SPDX-License-Identifier: MIT
// The files of the beam analyses: distributions as text and CSV word for
// word, the lines that describe them and the grids, the precise grid files,
// the gnuplot scripts of their images through a recording stand-in, and the
// real gnuplot drawing an image with its error bars.
#include "marovex/analysis_output.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "marovex/analysis.h"
#include "marovex/egsclass.h"
#include "marovex/matrix.h"
#include "plot_fixtures.h"
#include "png_pixels.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Checks what the beam analyses write: distributions as text and CSV, grids with eight digits, the
// notes that describe them, and images drawn by gnuplot. A hand-made table feeds the file and
// image tests, while a small EGS beam is run through a real analysis for the notes. An image is
// drawn from the text file saved before it, so the column numbers in the gnuplot script depend on
// the layout that save_distribution writes. Most tests compare whole texts; the last one runs the
// real gnuplot and looks at the pixels.
class AnalysisOutput : public TempDirTest {};

// A spectrum of three bins with its two columns.
distribution_table spectrum_table(bool errors) {
  // The fluence column is the count column divided by 500, as for bins 0.5 MeV wide and 1000
  // incident particles: 12 / 500 = 0.024, with error 3.5 / 500 = 0.007. The numbers are typed in,
  // not computed, so the two columns must be changed together.
  distribution_table t;
  t.title = "energy spectrum of photons";
  t.variable = "E";
  t.unit = "MeV";
  t.low = {0, 0.5, 1};
  t.high = {0.5, 1, 1.5};
  // Values and errors hold one entry per bin, in the order of the low and high edges. The middle
  // bin is empty to show that zeros are written and not skipped.
  t.columns = {{"count", "number of particles", {12, 0, 3}, {3.5, 0, 1.75}},
               {"fluence", "1/MeV per incident particle", {0.024, 0, 0.006}, {0.007, 0, 0.0035}}};
  t.outside_quantity = "number of particles";
  // Two particles above the last edge, with the square root of 2 as their error. The saved files
  // below show no trace of them, as only the bins become rows.
  t.underflow = 0, t.overflow = 2, t.overflow_error = 1.4142136;
  // The error vectors are filled in either case, so this flag alone decides whether error columns
  // are written and drawn.
  t.errors = errors;
  return t;
}

TEST_F(AnalysisOutput, DistributionsAreWrittenAsTextAndCsv) {
  // The second note contains a line break. Each of its lines must get its own # mark, or the rest
  // of the note would be read as data.
  const std::vector<std::string> notes = {"source: beam.egsphsp1", "two\nlines"};
  ASSERT_EQ(save_distribution(spectrum_table(true), notes, "s.txt", false), 0);
  // The text form has no heading row: the columns are low edge, high edge, then each value
  // followed by its error. The gnuplot scripts below count on this order.
  EXPECT_EQ(read_file("s.txt"),
            "# source: beam.egsphsp1\n"
            "# two\n# lines\n"
            "0 0.5 12 3.5 0.024 0.007\n"
            "0.5 1 0 0 0 0\n"
            "1 1.5 3 1.75 0.006 0.0035\n");
  ASSERT_EQ(save_distribution(spectrum_table(true), notes, "s.csv", true), 0);
  // CSV keeps the # notes and adds a quoted heading row. The unit stands with the value column,
  // and its error column carries only the name.
  EXPECT_EQ(read_file("s.csv"),
            "# source: beam.egsphsp1\n"
            "# two\n# lines\n"
            "\"E low (MeV)\",\"E high (MeV)\",\"count (number of particles)\",\"count error\","
            "\"fluence (1/MeV per incident particle)\",\"fluence error\"\n"
            "0,0.5,12,3.5,0.024,0.007\n"
            "0.5,1,0,0,0,0\n"
            "1,1.5,3,1.75,0.006,0.0035\n");
  // Without errors there are no error columns.
  ASSERT_EQ(save_distribution(spectrum_table(false), {}, "n.csv", true), 0);
  EXPECT_EQ(read_file("n.csv"),
            "\"E low (MeV)\",\"E high (MeV)\",\"count (number of particles)\","
            "\"fluence (1/MeV per incident particle)\"\n"
            "0,0.5,12,0.024\n"
            "0.5,1,0,0\n"
            "1,1.5,3,0.006\n");
}

TEST_F(AnalysisOutput, AFileThatCannotBeWrittenIsReported) {
  Captured c = capture([] {
    // The parent directories do not exist, so the file cannot be created. Both writers must return
    // -1 and print one line each.
    EXPECT_EQ(save_distribution(spectrum_table(true), {}, "no/such/s.txt", false), -1);
    matrix m(1, 1);
    EXPECT_EQ(save_precise_grid(m, "no/such/g"), -1);
  });
  EXPECT_EQ(c.err, "Cannot create the file no/such/s.txt\nCannot create the file no/such/g\n");
}

TEST_F(AnalysisOutput, PreciseGridsKeepTheGridLayoutWithEightDigits) {
  matrix m(2, 3);
  // The edges written below follow from this call: columns start at -1 in steps of 0.5, and the
  // top edges of the rows are 2 and then 1, so rows run downwards in y.
  m.get_grid(0.5f, -1, -1, -2);
  m.notes = {"cells: fluence"};
  // Values that need eight digits or are very small: 1.23456789e-7 is written as 1.2345679e-07,
  // and 3.5e-12 must not turn into 0.
  const float values[2][3] = {{1.23456789e-7f, 0, 2}, {3.5e-12f, 1, 0.000123456789f}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) m.cells[r][c] = values[r][c];
  ASSERT_EQ(save_precise_grid(m, "gMATRIX_FLUENCE"), 0);
  EXPECT_EQ(read_file("gMATRIX_FLUENCE"),
            "#  PHSP DATA FROM gMATRIX_FLUENCE \n"
            "# cells: fluence\n"
            "#  The # x list gives the left edge of each column, the # y list the top edge of "
            "each row \n"
            "1.2345679e-07 0 2 \n"
            "3.5e-12 1 0.00012345679 \n"
            "#  GRID DATA \n"
            "# x\n# -1.000000\n# -0.500000\n# 0.000000\n"
            "# y\n# 2.000000\n# 1.000000\n");
  // The same layout as the grid file itself.
  ASSERT_EQ(m.save_matrix("gMATRIX"), 0);
  const std::string grid = read_file("gMATRIX");
  // Just the part from the GRID DATA line on is compared, as the cells above it may be written
  // with other digits. A missing marker would make substr throw.
  EXPECT_EQ(grid.substr(grid.find("#  GRID DATA")),
            read_file("gMATRIX_FLUENCE").substr(read_file("gMATRIX_FLUENCE").find("#  GRID DATA")));
}

// A small EGS beam: 2 photons and an electron in two histories, NINC 10.
std::unique_ptr<phspheader> small_source() {
  // The EGS file is built byte by byte: header and records are 28 bytes each. The header counts 3
  // particles and 2 photons, with energies up to 3 MeV and 10 incident particles.
  Bytes b;
  b.text("MODE0").i32(3).i32(2).f32(3).f32(0.6f).f32(10).zeros(3);
  // A negative energy marks the first particle of a history. The first and third records have it,
  // which gives the two histories named in the notes.
  b.u32(0).f32(-1.5f).f32(0.5f).f32(0.5f).f32(0).f32(0).f32(1);
  // Bit 30 of the latch marks an electron. Its stored energy includes the rest energy, so 2.511
  // MeV is 2 MeV of kinetic energy.
  b.u32(1u << 30).f32(2.511f).f32(1).f32(2).f32(0).f32(0).f32(0.5f);
  b.u32(0).f32(-2.5f).f32(-3).f32(0).f32(0).f32(0).f32(1);
  write_file("beam.egsphsp1", b);
  std::unique_ptr<phspheader> source;
  capture([&] {
    source.reset(new phspheader("beam.egsphsp1"));
    // Set before the pass, since the energy cut and the notes go by kinetic energy from here on.
    source->pass_energy = energy_kinetic;
    source->start_viewers = false;
    // The leading 0 takes all records. Then come x and y from -10 to 10 cm, cells of 1 by 1 cm,
    // weights from 0 to 1 and energies from 0 to 100 MeV, as the notes repeat them.
    source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100);
  });
  return source;
}

TEST_F(AnalysisOutput, NotesStateSourceSelectionCutsUnitsNormalisationAndHistories) {
  std::unique_ptr<phspheader> source = small_source();
  source->selection.radius_window = true;
  // The particles lie at radii of about 0.71, 2.24 and 3 cm, so the window keeps all three. It
  // also gives the area in the notes: pi * 25 = 78.5398 cm^2.
  source->selection.rmin = 0, source->selection.rmax = 5;
  beam_analysis a;
  a.scoring.plot_mode = 1;
  a.scoring.per_incident = true;
  // The particles have u = v = 0, so |w| is 1 and the division changes no value. The setting is on
  // for the sake of the wording in the notes.
  a.scoring.cosine = true;
  a.incident = incident_of(*source, 0, "-histories");
  distribution_request r;
  r.kind = spectrum_distribution;
  // Three bins of 1 MeV. The kinetic energies 1.5, 2 and 2.5 MeV fall inside them, which is why
  // underflow and overflow are 0 in the notes.
  r.low = 0, r.high = 3, r.count = 3;
  // An empty string means success. The order matters: prepare, then the hook, then the pass that
  // feeds it, then close, and only then the notes and tables.
  ASSERT_EQ(a.prepare(*source, "beam.egsphsp1", {r}, {}), "");
  // The hook holds a reference to the analysis, so the analysis must outlive the pass.
  source->on_chunk = [&a](const particle_chunk& chunk) { a.consume(chunk); };
  capture([&] { source->load_particles(1, 0); });
  a.close();
  EXPECT_EQ(analysis_notes(a, *source),
            (std::vector<std::string>{
                "source: beam.egsphsp1 (EGS MODE0), all 3 records", "selection: radius 0 to 5 cm",
                "cuts: weight 0 to 1, kinetic energy 0 to 100 MeV",
                "weighting: plot mode 1, each particle counts with its weight",
                "fluence: particle fluence: each particle weighted by 1/|w|, |w| taken as at "
                "least 0.0871557 (cos 85 degrees)",
                "normalisation: per incident particle: divided by 10 incident particles (NINC)",
                "histories: 10 histories (NINC), 2 histories marked in the records read; errors "
                "are one standard error, history by history"}));
  const distribution_table t = table_of(a, a.distributions[0]);
  EXPECT_EQ(distribution_notes(a, a.distributions[0], t, source->selection),
            (std::vector<std::string>{
                "distribution: energy spectrum", "bins: 3 linear bins of E from 0 to 3 MeV",
                "area: 78.5398 cm^2, the selection's radius window",
                "units: E in MeV; count: weighted number of particles; fluence: 1/(MeV cm^2) per "
                "incident particle",
                "underflow: below 0 MeV: 0 +- 0 (weighted number of particles)",
                "overflow: at or above 3 MeV: 0 +- 0 (weighted number of particles)",
                "columns: E_low E_high count count_error fluence fluence_error"}));
  // The last argument names the file with the cells' errors and adds the closing note; an empty
  // name leaves that note out.
  EXPECT_EQ(grid_notes(*source, "beam.egsphsp1", a.scoring, &a, grid_fluence, "beamMATRIX_ERRORS"),
            (std::vector<std::string>{
                "source: beam.egsphsp1 (EGS MODE0), all 3 records", "plot mode: 1",
                "cuts: weight 0 to 1, kinetic energy 0 to 100 MeV", "selection: radius 0 to 5 cm",
                "units: x and y in cm; cells: the fluence of the weighted number of particles, "
                "1/cm^2 per incident particle (particle fluence: each particle weighted by 1/|w|, "
                "|w| taken as at least 0.0871557 (cos 85 degrees))",
                "cell area: 1 cm^2 (1 x 1 cm)",
                "normalisation: per incident particle: divided by 10 incident particles (NINC), "
                "and by the cell area",
                "histories: 10 histories (NINC), 2 histories marked in the records read; errors "
                "are one standard error, history by history",
                "errors: the standard errors of the cells are in beamMATRIX_ERRORS"}));
  // The pass's own grid, described before any analysis ran.
  analysis_scoring plain;
  // With no analysis given there are no notes on histories or errors. The selection still appears,
  // because it is read from the source.
  EXPECT_EQ(grid_notes(*source, "beam.egsphsp1", plain, nullptr, grid_sums, ""),
            (std::vector<std::string>{
                "source: beam.egsphsp1 (EGS MODE0), all 3 records", "plot mode: 0",
                "cuts: weight 0 to 1, kinetic energy 0 to 100 MeV", "selection: radius 0 to 5 cm",
                "units: x and y in cm; cells: number of particles", "cell area: 1 cm^2 (1 x 1 cm)",
                "normalisation: none: the sums of the particles in each "
                "cell"}));
  const std::vector<std::string> errors =
      grid_notes(*source, "beam.egsphsp1", a.scoring, &a, grid_fluence_errors, "");
  // Entry 4 is the units line, after source, plot mode, cuts and selection. The first 55
  // characters are enough to tell errors from values.
  EXPECT_EQ(errors[4].substr(0, 55), "units: x and y in cm; cells: the standard errors of the");
  EXPECT_EQ(errors.back().substr(0, 10), "histories:");
}

// With noenhanced, gnuplot prints characters such as _ and ^ as they are instead of treating them
// as markup. The image goes to a temporary name first; its changing ending is replaced by XXXXXX
// before the comparison.
const char* const gnuplot_head =
    "set terminal pngcairo size 800,600 noenhanced\nset output './.s.png.marovex-tmp.XXXXXX'\n";

TEST_F(AnalysisOutput, ImagesAreDrawnWithErrorBarsAndAxesWithUnits) {
  struct row {
    const char* what;
    bool errors, log_axes, logarithmic, empty;
    std::string lines;  // after the title
  };
  // The second column, fluence, is the one drawn, and the x range runs from the first low edge to
  // the last high edge.
  const std::string labels =
      "set xlabel 'E (MeV)'\nset ylabel 'fluence (1/MeV per incident particle)'\n"
      "set xrange [0:1.5]\n";
  // With errors the file has fluence in column 5 and its error in 6; without them fluence moves to
  // column 4. A point sits at the middle of its bin, 0.25 for the first, and its bar runs from
  // 0.024 - 0.007 = 0.017 to 0.031.
  const row rows[] = {
      {"errors", true, false, false, false,
       labels + "set grid\nplot 's.txt' using (($1+$2)/2):5:1:2:($5-$6):($5+$6) with xyerrorbars "
                "notitle\n"},
      {"no errors", false, false, false, false,
       labels + "set grid\nplot 's.txt' using (($1+$2)/2):4:1:2 with xerrorbars notitle\n"},
      {"log axes", true, true, true, false,
       labels + "set logscale y\nset logscale x\nset grid\n"
                "plot 's.txt' using (($1+$2)/2):5:1:2:($5-$6):($5+$6) with xyerrorbars notitle\n"},
      {"nothing in the bins", true, true, false, true,
       labels + "set yrange [0:1]\nset grid\n"
                "plot 's.txt' using (($1+$2)/2):5:1:2:($5-$6):($5+$6) with xyerrorbars notitle\n"},
  };
  for (const row& r : rows) {
    StandIns stand_ins;
    image_stand_in(stand_ins, dir, {"whole", 10000, 0});
    distribution_table t = spectrum_table(r.errors);
    t.logarithmic = r.logarithmic;
    // With zeros in the drawn column a logarithmic y axis has nothing to show, so the script must
    // use a plain range from 0 to 1 although log axes are asked for.
    if (r.empty) t.columns[1].value = {0, 0, 0};
    ASSERT_EQ(save_distribution(t, {}, "s.txt", false), 0);
    ASSERT_EQ(render_distribution_png(t, "s.txt", "s.png", "spectrum: it's\nselection", r.log_axes),
              0)
        << r.what;
    // In a gnuplot string in single quotes a quote is written twice. A line break needs double
    // quotes, so the title is joined from pieces around "\012".
    const std::string title = r.empty ? "set title 'spectrum: it''s' . \"\\012\" . 'selection' . "
                                        "\"\\012\" . 'nothing in the bins'\n"
                                      : "set title 'spectrum: it''s' . \"\\012\" . 'selection'\n";
    EXPECT_EQ(with_fixed_temporaries(stand_ins.input("gnuplot")),
              gnuplot_head + title + r.lines + "unset output\n")
        << r.what;
    EXPECT_TRUE(file_exists("s.png"));
  }
}

TEST_F(AnalysisOutput, AnImageOfNoBinsIsRefused) {
  distribution_table t;
  Captured c =
      capture([&] { EXPECT_EQ(render_distribution_png(t, "e.txt", "e.png", "", false), -1); });
  // No e.txt is written in this test, so the refusal has to come from the empty table itself.
  EXPECT_EQ(c.err, "The distribution in e.txt has no bins to draw\n");
  EXPECT_FALSE(file_exists("e.png"));
}

// Pixels of gnuplot's first line colour (violet) in an image.
int violet_pixels(const rgb_image& image) {
  int n = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const uint32_t c = image.at(x, y);
      const int r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
      // Counts a pixel when red and blue both exceed green by more than 60. Gnuplot's violet, 148,
      // 0, 211, passes; black, white and grey do not, so axes, grid and text are left out.
      n += r > g + 60 && b > g + 60;
    }
  return n;
}

TEST_F(AnalysisOutput, RealGnuplotDrawsTheErrorBars) {
  for (bool log_axes : {false, true}) {
    distribution_table t = spectrum_table(true);
    // The edges, values and errors are emptied together and refilled together below, so that they
    // keep one entry per bin. Names and units stay.
    t.low.clear(), t.high.clear();
    t.columns[1].value.clear(), t.columns[1].error.clear();
    t.columns[0].value.clear(), t.columns[0].error.clear();
    t.logarithmic = log_axes;
    for (int i = 0; i < 20; ++i) {
      // A logarithmic axis cannot start at 0, so those bins begin at 0.01 and grow by half each
      // time, up to about 33. The linear ones run from 0 to 5.
      const double low = log_axes ? 0.01 * std::pow(1.5, i) : 0.25 * i;
      const double high = log_axes ? 0.01 * std::pow(1.5, i + 1) : 0.25 * (i + 1);
      t.low.push_back(low), t.high.push_back(high);
      // Positive for every bin, and the error is a fifth of the value, so the lower end of each
      // bar stays above 0 and can be drawn on a logarithmic axis.
      const double v = 1e-3 * (1 + i) * std::exp(-0.3 * i);
      t.columns[0].value.push_back(100 * v), t.columns[0].error.push_back(10 * v);
      t.columns[1].value.push_back(v), t.columns[1].error.push_back(0.2 * v);
    }
    ASSERT_EQ(save_distribution(t, {"source: beam"}, "s.txt", false), 0);
    ASSERT_EQ(render_distribution_png(t, "s.txt", "s.png", "energy spectrum: beam", log_axes), 0);
    rgb_image image;
    ASSERT_TRUE(read_png("s.png", image));
    EXPECT_EQ(image.width, 800);
    EXPECT_EQ(image.height, 600);
    // A floor well above stray pixels, not an exact count, as the number drawn depends on
    // gnuplot's rendering.
    EXPECT_GT(violet_pixels(image), 500) << log_axes;
    // The temporary image must be gone. In the second round both files already exist and have to
    // be replaced.
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"s.png", "s.txt"}));
  }
}

}  // namespace
