// The histogram: its bins, where values land, its file and printed forms, the
// gnuplot scripts for each kind and the real gnuplot drawing it.
#include "marovex/histogram.h"

#include <cmath>
#include <csignal>
#include <limits>
#include <random>
#include <string>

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
            "0.800000\t0.000000\n0.900000\t0.000000\n1.000000\t0.000000\n");

  histogram quarters(0, 1, 0.25f, 2);
  quarters.fill_histogram();
  for (int i = 0; i < 3; ++i) quarters.putin_histogram(0.8f);
  quarters.putin_histogram(0.5f);
  ASSERT_EQ(quarters.save_histogram("q.dat"), 0);
  EXPECT_EQ(read_file("q.dat"),
            "0.000000\t0.000000\n0.250000\t0.000000\n0.500000\t1.000000\n"
            "0.750000\t3.000000\n1.000000\t0.000000\n");
  EXPECT_EQ(capture([&] { quarters.print_histogram(); }).out, "0 0\n0.25 0\n0.5 1\n0.75 3\n1 0\n");

  quarters.fill_histogram();  // empties it again
  EXPECT_EQ(counted_bin(quarters), -1);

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
  }
}

TEST_F(Histogram, PlotsThroughGnuplotTitledByKind) {
  struct Row {
    int kind;
    const char* script;
  };
  const Row table[] = {
      {1,
       "set title 'Weight Histogram'\nset xlabel 'Weight'\nset ylabel 'Counts'\n"
       "plot 'h.dat' using 1:2 with steps \n"},
      {2,
       "set title 'Energy Histogram'\nset xlabel 'Energy (MeV)'\nset ylabel 'Counts'\n"
       "plot 'h.dat' using 1:2 with steps \n"},
      {0, "plot 'h.dat' using 1:2 with steps \n"},
      {3, "plot 'h.dat' using 1:2 with steps \n"},
  };
  for (const Row& row : table) {
    StandIns stand_ins;
    stand_ins.record("gnuplot");
    histogram h(0, 1, 0.5f, row.kind);
    EXPECT_EQ(h.plot_histogram("h.dat"), 0);
    EXPECT_EQ(stand_ins.args("gnuplot"), "-persist\n");
    EXPECT_EQ(stand_ins.input("gnuplot"), row.script) << row.kind;
  }
  StandIns stand_ins;
  stand_ins.record("gnuplot");
  histogram h(0, 1, 0.5f, 1);
  Captured c = capture([&] { EXPECT_EQ(h.plot_histogram("h 'x'.dat"), -1); });
  EXPECT_EQ(c.err,
            "The file name \"h 'x'.dat\" cannot be passed to a viewer: use only letters, digits "
            "and . _ - + /\n");
  EXPECT_EQ(stand_ins.input("gnuplot"), "");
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

TEST_F(Histogram, RealGnuplotRendersTheSavedFile) {
  histogram h(0, 10, 0.5f, 2);
  h.fill_histogram();
  for (int i = 0; i < 200; ++i) h.putin_histogram(static_cast<float>(i % 17) * 0.6f);
  ASSERT_EQ(h.save_histogram("e.dat"), 0);
  ASSERT_EQ(h.render_png("e.dat", "e.png"), 0);
  int width = 0, height = 0;
  ASSERT_TRUE(png_size("e.png", width, height));
  EXPECT_EQ(width, histogram::png_width);
  EXPECT_EQ(height, histogram::png_height);
}
