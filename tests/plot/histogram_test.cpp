// SPDX-License-Identifier: MIT
// The histogram: its bins, where values land, what lies outside them, its
// file and printed forms, the gnuplot scripts for each kind and the real
// gnuplot drawing it.
#include "marovex/histogram.h"

#include <cmath>
#include <csignal>
#include <limits>
#include <random>
#include <string>

#include "plot_fixtures.h"
#include "png_pixels.h"
#include "test_support.h"

using namespace testsupport;

namespace {

class Histogram : public TempDirTest {};

// The bin a value belongs to by the plain rule: the bin whose edge is <= v
// while the next edge is > v, the last bin open above; -1 when not counted.
int bin_by_scan(const histogram& h, float v) {
  if (std::isnan(v) || v < h.edge[0]) return -1;
  for (int i = 0; i + 1 < h.bins; ++i)
    if (h.edge[i] <= v && h.edge[i + 1] > v) return i;
  return h.bins - 1;
}

int counted_bin(const histogram& h) {
  int found = -1;
  for (int i = 0; i < h.bins; ++i)
    if (h.count[i] != 0) found = i;
  return found;
}

}  // namespace

TEST_F(Histogram, BinsIncludeOneBeyondTheMaximum) {
  struct Row {
    float minimum, maximum, binsize;
    int bins;
    const char* message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Row table[] = {
      {0, 1, 0.1f, 11, ""},
      {0, 1, 0.25f, 5, ""},
      {0, 0, 1, 1, ""},
      {-2, 2, 1.5f, 3, ""},
      {0, 1, 0, 0, "Histogram 0 to 1 in bins of 0 not made: the bin size must be greater than 0\n"},
      {0, 1, -0.1f, 0,
       "Histogram 0 to 1 in bins of -0.1 not made: the bin size must be greater than 0\n"},
      {0, 1, nan, 0,
       "Histogram 0 to 1 in bins of nan not made: the bin size must be greater than 0\n"},
      {1, 0, 0.1f, 0,
       "Histogram 1 to 0 in bins of 0.1 not made: the maximum is below the minimum\n"},
      {0, 1e30f, 1e-30f, 0, "Histogram 0 to 1e+30 in bins of 1e-30 not made: too many bins\n"},
  };
  for (const Row& row : table) {
    int bins = -1;
    Captured c = capture([&] {
      histogram h(row.minimum, row.maximum, row.binsize, 1);
      h.fill_histogram();
      h.putin_histogram(row.minimum);
      h.print_histogram();
      bins = h.bins;
    });
    EXPECT_EQ(bins, row.bins) << row.minimum << " " << row.maximum << " " << row.binsize;
    EXPECT_EQ(c.err, row.message);
  }
}

TEST_F(Histogram, SavesEdgesAndCountsAsTwoColumns) {
  histogram h(0, 1, 0.1f, 1);
  h.fill_histogram();
  ASSERT_EQ(h.save_histogram("h.dat"), 0);
  EXPECT_EQ(read_file("h.dat"),
            "0.000000\t0.000000\n0.100000\t0.000000\n0.200000\t0.000000\n0.300000\t0.000000\n"
            "0.400000\t0.000000\n0.500000\t0.000000\n0.600000\t0.000000\n0.700000\t0.000000\n"
            "0.800000\t0.000000\n0.900000\t0.000000\n1.000000\t0.000000\n"
            "# underflow, below 0.000000 (in no bin): 0\n"
            "# overflow, at or above 1.100000 (also in the last bin): 0\n");

  histogram quarters(0, 1, 0.25f, 2);
  quarters.fill_histogram();
  for (int i = 0; i < 3; ++i) quarters.putin_histogram(0.8f);
  quarters.putin_histogram(0.5f);
  quarters.putin_histogram(-2.0f);
  quarters.putin_histogram(1.25f);
  ASSERT_EQ(quarters.save_histogram("q.dat"), 0);
  EXPECT_EQ(read_file("q.dat"),
            "0.000000\t0.000000\n0.250000\t0.000000\n0.500000\t1.000000\n"
            "0.750000\t3.000000\n1.000000\t1.000000\n"
            "# underflow, below 0.000000 (in no bin): 1\n"
            "# overflow, at or above 1.250000 (also in the last bin): 1\n");
  EXPECT_EQ(capture([&] { quarters.print_histogram(); }).out, "0 0\n0.25 0\n0.5 1\n0.75 3\n1 1\n");

  quarters.fill_histogram();  // empties it again
  EXPECT_EQ(counted_bin(quarters), -1);
  EXPECT_EQ(quarters.underflow, 0);
  EXPECT_EQ(quarters.overflow, 0);

  Captured c = capture([&] {
    EXPECT_EQ(h.save_histogram("no/dir/h.dat"), -1);
    EXPECT_EQ(h.save_histogram("/dev/full"), -1);
  });
  EXPECT_EQ(c.err, "Cannot create the file no/dir/h.dat\nCannot write the file /dev/full\n");
}

TEST_F(Histogram, ValuesLandInTheBinStartingAtOrBelowThem) {
  struct Row {
    float value;
    int bin;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Row table[] = {
      {-0.5f, -1},
      {-1e-7f, -1},
      {0.0f, 0},
      {0.05f, 0},
      {0.1f, 1},
      {0.95f, 9},
      {1.0f, 10},
      {5.0f, 10},
      {inf, 10},
      {-inf, -1},
      {std::numeric_limits<float>::quiet_NaN(), -1},
  };
  for (const Row& row : table) {
    histogram h(0, 1, 0.1f, 1);
    h.fill_histogram();
    h.putin_histogram(row.value);
    EXPECT_EQ(counted_bin(h), row.bin) << row.value;
  }
}

// Values outside the bins are counted apart: below the first edge in the
// underflow, at or above the last bin's upper edge in the overflow (which
// the last bin counts too).
TEST_F(Histogram, OutsideValuesAreCountedApart) {
  struct Row {
    float value;
    int bin;
    long long underflow, overflow;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Row table[] = {
      {-0.5f, -1, 1, 0}, {-inf, -1, 1, 0},   {0.0f, 0, 0, 0},
      {1.05f, 10, 0, 0}, {1.099f, 10, 0, 0}, {1.1f, 10, 0, 1},
      {5.0f, 10, 0, 1},  {inf, 10, 0, 1},    {std::numeric_limits<float>::quiet_NaN(), -1, 0, 0},
  };
  for (const Row& row : table) {
    histogram h(0, 1, 0.1f, 1);
    h.fill_histogram();
    EXPECT_FLOAT_EQ(h.upper_edge(), 1.1f);
    h.putin_histogram(row.value);
    EXPECT_EQ(counted_bin(h), row.bin) << row.value;
    EXPECT_EQ(h.underflow, row.underflow) << row.value;
    EXPECT_EQ(h.overflow, row.overflow) << row.value;
  }
  histogram one(1, 1, 1, 1);  // a single bin, 1 to 2
  one.fill_histogram();
  for (float v : {0.5f, 1.0f, 1.5f, 2.0f, 3.0f}) one.putin_histogram(v);
  EXPECT_EQ(one.count[0], 4.0f);
  EXPECT_EQ(one.underflow, 1);
  EXPECT_EQ(one.overflow, 2);
}

// A bin of a large file passes 2^24 values, where a float count alone would
// stop; the count stays the nearest float to the exact tally. Values taken
// many at a time land where one at a time puts them.
TEST_F(Histogram, CountsPast2To24AndInBulkAsOneByOne) {
  histogram h(0, 1, 0.1f, 1);
  h.fill_histogram();
  const size_t many = (size_t{1} << 24) + 5;
  const std::vector<float> same(many, 0.55f);
  h.putin_values(same.data(), nullptr, many);
  EXPECT_EQ(h.tally[5], static_cast<long long>(many));
  EXPECT_EQ(h.count[5], static_cast<float>(many));
  EXPECT_GT(h.count[5], 16777216.0f);

  // A few values (counted one after the other) and many (by turns in
  // several tallies), every kind of value among them.
  std::vector<float> values = {-1, 0, 0.05f, 0.1f, 0.35f, 1.05f, 1.1f, 7, NAN};
  std::vector<uint8_t> take = {1, 1, 0, 1, 1, 1, 0, 1, 1};
  std::mt19937 random(3);
  std::uniform_real_distribution<float> spread(-0.2f, 1.3f);
  for (size_t size : {size_t{9}, size_t{5000}}) {
    while (values.size() < size) {
      values.push_back(values.size() % 7 == 0 ? 0.55f : spread(random));
      take.push_back(values.size() % 5 != 0);
    }
    histogram bulk(0, 1, 0.1f, 1), single(0, 1, 0.1f, 1);
    bulk.fill_histogram();
    single.fill_histogram();
    bulk.putin_values(values.data(), take.data(), size);
    for (size_t i = 0; i < size; ++i) {
      if (take[i] != 0) single.putin_histogram(values[i]);
    }
    EXPECT_EQ(std::vector<long long>(bulk.tally, bulk.tally + bulk.bins),
              std::vector<long long>(single.tally, single.tally + single.bins));
    EXPECT_EQ(std::vector<float>(bulk.count, bulk.count + bulk.bins),
              std::vector<float>(single.count, single.count + single.bins));
    EXPECT_EQ(bulk.underflow, single.underflow);
    EXPECT_EQ(bulk.overflow, single.overflow);
  }
}

TEST_F(Histogram, FindsTheSameBinAsTheScanIncludingEdges) {
  // Far from zero, single-precision edges repeat, which is where a bin search
  // most easily parts from the plain rule.
  struct Range {
    float minimum, maximum, binsize;
  };
  const Range ranges[] = {{0, 1, 0.1f}, {16777000.0f, 16777300.0f, 0.7f}, {-3, 3, 0.013f}};
  std::mt19937 random(7);
  for (const Range& range : ranges) {
    histogram h(range.minimum, range.maximum, range.binsize, 0);
    h.fill_histogram();
    std::vector<float> values(h.edge, h.edge + h.bins);
    std::uniform_real_distribution<float> spread(range.minimum - 1, range.maximum + 1);
    for (int i = 0; i < 2000; ++i) values.push_back(spread(random));
    for (float v : values) {
      h.fill_histogram();
      h.putin_histogram(v);
      ASSERT_EQ(counted_bin(h), bin_by_scan(h, v)) << v << " in " << range.minimum;
    }
    // Many values at once (eight at a time by arithmetic) land where one at
    // a time puts them, also where edges repeat.
    for (int i = 0; i < 20000; ++i) values.push_back(spread(random));
    for (int i = 0; i < h.bins; ++i) {  // just below and above every edge
      values.push_back(std::nextafter(h.edge[i], -INFINITY));
      values.push_back(std::nextafter(h.edge[i], INFINITY));
    }
    histogram bulk(range.minimum, range.maximum, range.binsize, 0);
    histogram single(range.minimum, range.maximum, range.binsize, 0);
    bulk.fill_histogram();
    single.fill_histogram();
    bulk.putin_values(values.data(), nullptr, values.size());
    for (float v : values) single.putin_histogram(v);
    EXPECT_EQ(std::vector<long long>(bulk.tally, bulk.tally + bulk.bins),
              std::vector<long long>(single.tally, single.tally + single.bins));
    EXPECT_EQ(bulk.underflow, single.underflow);
    EXPECT_EQ(bulk.overflow, single.overflow);
  }
}

// Boxes of the bins' own width, the last without its overflow, a y range
// set by the boxes, and a title with the kind, the caller's words, the bin
// width and the counts outside the bins.
TEST_F(Histogram, PlotsThroughGnuplotTitledByKind) {
  const std::string window_lines =
      "if (strstrt(' qt wxt x11 aqua windows ', ' ' . GPVAL_TERM . ' ') == 0) { print 'gnuplot "
      "has no window terminal (it has ' . GPVAL_TERM . '): install gnuplot-qt or gnuplot-x11'; "
      "exit status 1 }\n"
      "set termoption noenhanced\n";
  struct Row {
    int kind;
    const char* title;
    const char* script;
  };
  const Row table[] = {
      {1, "beam.egsphsp1: accepted",
       "set title 'Weight Histogram' . \"\\012\" . 'beam.egsphsp1: accepted' . \"\\012\" . 'Bins "
       "of 0.5; 1 below 0, 3 at or above 1.5 (not drawn)'\n"
       "set xlabel 'Weight'\nset ylabel 'Counts'\n"},
      {2, "",
       "set title 'Energy Histogram' . \"\\012\" . 'Bins of 0.5 MeV; 1 below 0 MeV, 3 at or above "
       "1.5 MeV (not drawn)'\n"
       "set xlabel 'Energy (MeV)'\nset ylabel 'Counts'\n"},
      {0, "", "set title 'Bins of 0.5; 1 below 0, 3 at or above 1.5 (not drawn)'\n"},
      {3, "words",
       "set title 'words' . \"\\012\" . 'Bins of 0.5; 1 below 0, 3 at or above 1.5 (not "
       "drawn)'\n"},
  };
  for (const Row& row : table) {
    StandIns stand_ins;
    stand_ins.record("gnuplot");
    histogram h(0, 1, 0.5f, row.kind);  // bins 0, 0.5 and 1, up to 1.5
    h.fill_histogram();
    for (float v : {-1.0f, 0.2f, 0.7f, 0.8f, 1.2f, 1.5f, 2.0f, 9.0f}) h.putin_histogram(v);
    h.title = row.title;
    EXPECT_EQ(h.plot_histogram("h.dat"), 0);
    EXPECT_EQ(stand_ins.args("gnuplot"), "-persist\n");
    EXPECT_EQ(stand_ins.input("gnuplot"),
              window_lines + row.script +
                  "set xrange [-0.25:1.75]\n"
                  "set yrange [0:2.2]\n"
                  "set boxwidth 0.5 absolute\n"
                  "set style fill solid 0.5 border\n"
                  "plot 'h.dat' using ($1+0.25):($0==2 ? $2-3 : $2) with boxes notitle\n")
        << row.kind;
  }
}

// The y range comes from the drawn boxes alone, with 1 for an empty histogram.
TEST_F(Histogram, TheYRangeIsSetByTheDrawnBoxes) {
  struct Row {
    std::vector<float> values;
    const char* yrange;
  };
  const Row table[] = {
      {{}, "set yrange [0:1.1]\n"},
      {{5.0f, 5.0f, 5.0f, 5.0f}, "set yrange [0:1.1]\n"},  // overflow only
      {{0.15f, 0.15f, 0.15f, 9.0f}, "set yrange [0:3.3]\n"},
      {{1.0f, 1.05f, 9.0f, 9.0f, 9.0f}, "set yrange [0:2.2]\n"},  // the last bin's own two
  };
  for (const Row& row : table) {
    StandIns stand_ins;
    stand_ins.record("gnuplot");
    histogram h(0, 1, 0.1f, 1);
    h.fill_histogram();
    for (float v : row.values) h.putin_histogram(v);
    ASSERT_EQ(h.plot_histogram("h.dat"), 0);
    std::string script = stand_ins.input("gnuplot");
    EXPECT_NE(script.find(row.yrange), std::string::npos) << script;
  }
}

TEST_F(Histogram, EmptyNamesAndHistogramsWithoutBinsAreRefused) {
  StandIns stand_ins;
  stand_ins.record("gnuplot");
  histogram h(0, 1, 0.5f, 1);
  h.fill_histogram();
  Captured c;
  capture([&] {
    histogram none(0, 1, 0, 1);
    c = capture([&] {
      EXPECT_EQ(h.plot_histogram(""), -1);
      EXPECT_EQ(h.plot_histogram(nullptr), -1);
      EXPECT_EQ(h.render_png("h.dat", ""), -1);
      EXPECT_EQ(h.render_png(nullptr, "h.png"), -1);
      EXPECT_EQ(none.plot_histogram("n.dat"), -1);
      EXPECT_EQ(none.render_png("n.dat", "n.png"), -1);
    });
  });
  const std::string empty =
      "The file name \"\" cannot be passed to a viewer: it is empty or holds a NUL\n";
  EXPECT_EQ(c.err, empty + empty + empty + empty + "The histogram of n.dat has no bins to draw\n" +
                       "The histogram of n.dat has no bins to draw\n");
  EXPECT_EQ(stand_ins.input("gnuplot"), "");
  EXPECT_EQ(list_dir("."), std::vector<std::string>{});
}

// A script longer than a pipe holds, to a viewer that ends without reading
// it: the write fails, and must not end the caller with SIGPIPE (the test
// programs ignore SIGPIPE, so the default is put back meanwhile).
TEST_F(Histogram, AViewerThatEndsEarlyDoesNotEndTheCaller) {
  struct default_sigpipe {
    void (*saved)(int) = signal(SIGPIPE, SIG_DFL);
    ~default_sigpipe() { signal(SIGPIPE, saved); }
  } caller_default;
  StandIns stand_ins;
  stand_ins.add("gnuplot", "exit 0");
  histogram h(0, 1, 0.5f, 0);
  std::string long_name(200000, 'h');
  EXPECT_EQ(h.plot_histogram(long_name.c_str()), 0);
}

namespace {

// Pixels of the boxes' fill (linetype 1's violet at half strength) in an image.
int box_pixels(const rgb_image& image) {
  int n = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      uint32_t c = image.at(x, y);
      int r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
      n += r > g + 40 && b > g + 40;
    }
  return n;
}

}  // namespace

TEST_F(Histogram, RealGnuplotRendersTheSavedFile) {
  histogram h(0, 10, 0.5f, 2);
  h.fill_histogram();
  for (int i = 0; i < 200; ++i) h.putin_histogram(static_cast<float>(i % 17) * 0.6f);
  h.title = "beam.egsphsp1: accepted particles";
  ASSERT_EQ(h.save_histogram("e.dat"), 0);
  ASSERT_EQ(h.render_png("e.dat", "e.png"), 0);
  rgb_image image;
  ASSERT_TRUE(read_png("e.png", image));
  EXPECT_EQ(image.width, histogram::png_width);
  EXPECT_EQ(image.height, histogram::png_height);
  EXPECT_GT(box_pixels(image), 10000);
  EXPECT_EQ(list_dir("."), (std::vector<std::string>{"e.dat", "e.png"}));
}

// A histogram of one bin (all weights 1, say) is drawn as a box filling
// much of the plot, and one whose values lie mostly beyond the last bin is
// scaled to what is drawn, not to the overflow.
TEST_F(Histogram, RealGnuplotShowsASingleBinAndScalesToTheDrawnBins) {
  struct Row {
    const char* what;
    float minimum, maximum, binsize;
    std::vector<float> values;
  };
  const Row table[] = {
      {"one bin", 1, 1, 0.1f, {1, 1, 1, 1}},
      {"mostly overflow", 0, 1, 1, {0.5f, 1.5f, 0.2f, 7, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
  };
  for (const Row& row : table) {
    histogram h(row.minimum, row.maximum, row.binsize, 1);
    h.fill_histogram();
    for (float v : row.values) h.putin_histogram(v);
    ASSERT_EQ(h.save_histogram("w.dat"), 0);
    ASSERT_EQ(h.render_png("w.dat", "w.png"), 0) << row.what;
    rgb_image image;
    ASSERT_TRUE(read_png("w.png", image));
    // The plot area is some 700 x 450 pixels; the tallest box is half of
    // its width (one bin) or a third (two bins) and nine tenths of its height.
    EXPECT_GT(box_pixels(image), 700 * 450 / 4) << row.what;
  }
}
