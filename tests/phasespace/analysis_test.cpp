// SPDX-License-Identifier: MIT
// The beam analyses: the selection in words, the areas spectra are per cm^2
// of, bins, sums history by history and their errors in closed form, a
// small beam of both formats whose every value and error is worked out by
// hand, and every distribution of every selection on a generated beam of
// both formats against a straightforward loop over the one-record reader.
#include "marovex/analysis.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "marovex/matrix.h"
#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

const double pi = 3.14159265358979323846;
// A type is chosen by the bit with its number: photons are 1, so their mask is 1 << 1, and bit 0
// stands for none of the types here. A mask of 0 selects all types.
const unsigned photons = 1u << 1, electrons = 1u << 2, positrons = 1u << 3;
const unsigned neutrons = 1u << 4, protons = 1u << 5;

// ---- The selection in words

TEST(SelectionText, NamesEveryPartInOrder) {
  struct row {
    std::function<void(particle_selection&)> set;
    std::string words;
  };
  // The parts appear in a fixed order, types, then radius, then region, joined by "; ". "all
  // particles" is said just when nothing else is, so a selection by LATCH or radius alone does not
  // mention types. Electrons together with positrons read as "charged particles", and a single
  // LATCH bit is given as "bit" instead of "bits".
  const row rows[] = {
      {[](particle_selection&) {}, "all particles"},
      {[](particle_selection& s) { s.types = photons; }, "photons"},
      {[](particle_selection& s) { s.types = electrons | positrons; }, "charged particles"},
      {[](particle_selection& s) { s.types = photons | electrons; }, "photons and electrons"},
      {[](particle_selection& s) { s.types = photons | electrons | protons; },
       "photons, electrons and protons"},
      {[](particle_selection& s) {
         s.latch_mode = particle_selection::latch_any;
         s.latch_bits = (1u << 1) | (1u << 3);
       },
       "LATCH any of bits 1, 3 set"},
      {[](particle_selection& s) {
         s.latch_mode = particle_selection::latch_none;
         s.latch_bits = 1u << 29;
       },
       "LATCH none of bit 29 set"},
      {[](particle_selection& s) {
         s.latch_mode = particle_selection::latch_all;
         s.latch_bits = 1u | (1u << 31);
       },
       "LATCH all of bits 0, 31 set"},
      {[](particle_selection& s) {
         s.radius_window = true;
         s.rmin = 0, s.rmax = 2.5f;
       },
       "radius 0 to 2.5 cm"},
      {[](particle_selection& s) {
         s.types = neutrons;
         s.region = true;
         s.region_xmin = -5, s.region_xmax = 5, s.region_ymin = -1, s.region_ymax = 3;
         s.radius_window = true;
         s.rmin = 1, s.rmax = 4;
       },
       "neutrons; radius 1 to 4 cm; x -5 to 5 cm and y -1 to 3 cm"},
  };
  for (const row& r : rows) {
    particle_selection s;
    r.set(s);
    EXPECT_EQ(selection_text(s), r.words);
  }
}

TEST(SelectionText, TypeNamesBitsAndTags) {
  struct row {
    const char* name;
    unsigned bits;
    const char* tag;
  };
  // The names are singular and the tags plural, which is why "photons" is refused as a name below.
  // The bits start at 99 so that "all", whose mask is 0, shows that the value was really written.
  const row rows[] = {{"photon", photons, "photons"},
                      {"electron", electrons, "electrons"},
                      {"positron", positrons, "positrons"},
                      {"charged", electrons | positrons, "charged"},
                      {"neutron", neutrons, "neutrons"},
                      {"proton", protons, "protons"},
                      {"all", 0, "all"}};
  for (const row& r : rows) {
    unsigned bits = 99;
    ASSERT_TRUE(particle_types_named(r.name, bits)) << r.name;
    EXPECT_EQ(bits, r.bits) << r.name;
    EXPECT_EQ(particle_types_tag(r.bits), r.tag);
  }
  // A refused name must leave the caller's mask unchanged; the same variable goes through all the
  // bad names.
  unsigned untouched = 7;
  for (const char* bad : {"photons", "Photon", "", "gamma"}) {
    EXPECT_FALSE(particle_types_named(bad, untouched)) << bad;
    EXPECT_EQ(untouched, 7u);
  }
  EXPECT_EQ(particle_types_tag(photons | positrons | protons), "photons_positrons_protons");
}

// ---- Areas

// The area of the annulus inside the rectangle by the midpoint rule on a
// fine grid, for the exact formula to be checked against.
double counted_area(double rmin, double rmax, double x0, double x1, double y0, double y1) {
  // The grid has 2000 by 2000 cells, and a cell counts in full when its midpoint lies in the
  // annulus. Cells cut by a circle are therefore counted wrongly one by one and even out only
  // roughly, which is why the caller allows 2e-4 here but 1e-12 for a closed form.
  const int steps = 2000;
  const double hx = (x1 - x0) / steps, hy = (y1 - y0) / steps;
  double area = 0;
  for (int i = 0; i < steps; ++i) {
    for (int j = 0; j < steps; ++j) {
      const double x = x0 + (i + 0.5) * hx, y = y0 + (j + 0.5) * hy;
      const double r2 = x * x + y * y;
      if (r2 >= rmin * rmin && r2 <= rmax * rmax) area += hx * hy;
    }
  }
  return area;
}

TEST(SelectionArea, AnnulusAndRectangleMeetExactly) {
  struct row {
    double rmin, rmax, x0, x1, y0, y1, area;  // area < 0: compare with counted_area
  };
  // Rows with a known area come first. In the strip, the disc of radius 1 between x = -0.5 and 0.5
  // has the area 2 * (0.5 * sqrt(0.75) + asin(0.5)), about 1.913. The rows marked -1 have circles
  // that cut the sides at uneven places, where no short formula helps.
  const row rows[] = {
      {0, 1, -10, 10, -10, 10, pi},          // the disc inside the rectangle
      {0, 10, -1, 2, -0.5, 0.25, 3 * 0.75},  // the rectangle inside the disc
      {0, 1, -10, 10, 0, 10, pi / 2},        // half
      {0, 2, 0, 10, 0, 10, pi},              // a quarter of 4 pi
      {1, 2, -10, 10, -10, 10, 3 * pi},      // the whole annulus
      {0, 1, -0.5, 0.5, -10, 10, 2 * (0.5 * std::sqrt(0.75) + std::asin(0.5))},  // a strip
      {0, 1, 3, 4, -1, 1, 0},                                                    // apart
      {0.5, 3, 0.2, 2.7, -1.3, 0.4, -1},
      {1, 5, -4, 1, -2, 6, -1},
      {0, 2, -3, -0.5, -3, 1.5, -1},
      {2, 3, -2.5, 2.5, 1, 2.9, -1},
  };
  for (const row& r : rows) {
    const double expected =
        r.area >= 0 ? r.area : counted_area(r.rmin, r.rmax, r.x0, r.x1, r.y0, r.y1);
    EXPECT_NEAR(annulus_rectangle_area(r.rmin, r.rmax, r.x0, r.x1, r.y0, r.y1), expected,
                r.area >= 0 ? 1e-12 : 2e-4)
        << r.rmin << " " << r.rmax << " " << r.x0 << " " << r.x1 << " " << r.y0 << " " << r.y1;
  }
}

TEST(SelectionArea, IsTheAreaTheSpatialWindowsLeave) {
  particle_selection s;
  // An area of 0 means that no spatial window is set, and a choice of types does not change that.
  // Spectra are then given without a "per cm^2".
  EXPECT_EQ(selection_area(s), 0);
  s.types = photons;
  EXPECT_EQ(selection_area(s), 0);
  s.radius_window = true;
  s.rmin = 1, s.rmax = 3;
  // The annulus from 1 to 3 has the area pi * (9 - 1). The region that follows measures 4 by 0.5,
  // which is 2, and a radius window of 0 to 100 takes nothing away from it.
  EXPECT_NEAR(selection_area(s), 8 * pi, 1e-12);
  s.radius_window = false;
  s.region = true;
  s.region_xmin = -1, s.region_xmax = 3, s.region_ymin = 0, s.region_ymax = 0.5f;
  EXPECT_NEAR(selection_area(s), 2, 1e-12);
  s.radius_window = true;
  s.rmin = 0, s.rmax = 100;
  EXPECT_NEAR(selection_area(s), 2, 1e-12);
}

// ---- Bins

TEST(Bins, RefuseWhatCannotBeBinned) {
  struct row {
    double low, high;
    int count;
    bool logarithmic;
    const char* problem;  // null: the bins are made
  };
  const row rows[] = {
      {0, 6, 60, false, nullptr},
      {0.01, 10, 30, true, nullptr},
      {1, 1, 10, false, "the minimum must be below the maximum"},
      {2, 1, 10, false, "the minimum must be below the maximum"},
      {0, std::numeric_limits<double>::infinity(), 10, false,
       "the minimum must be below the maximum"},
      {0, 1, 0, false, "the number of bins must be 1 to 1000000"},
      {0, 1, 1000001, false, "the number of bins must be 1 to 1000000"},
      {0, 10, 10, true, "logarithmic bins need a minimum above 0"},
      {-1, 10, 10, true, "logarithmic bins need a minimum above 0"},
  };
  // make_bins returns null on success and otherwise the text of the problem. There is one edge
  // more than there are bins, and the first and last edge must equal the given limits exactly, for
  // logarithmic bins too, where a computed power could be off by rounding.
  for (const row& r : rows) {
    binning b;
    const char* problem = make_bins(b, r.low, r.high, r.count, r.logarithmic);
    if (r.problem == nullptr) {
      EXPECT_EQ(problem, nullptr) << r.low << " " << r.high;
      EXPECT_EQ(b.edges.size(), static_cast<size_t>(r.count) + 1);
      EXPECT_EQ(b.edges.front(), r.low);
      EXPECT_EQ(b.edges.back(), r.high);
    } else {
      ASSERT_NE(problem, nullptr) << r.low << " " << r.high;
      EXPECT_STREQ(problem, r.problem);
    }
  }
}

TEST(Bins, PlaceValuesInsideBelowAboveAndNowhere) {
  binning linear;
  ASSERT_EQ(make_bins(linear, -3, 3, 6, false), nullptr);
  const double inf = std::numeric_limits<double>::infinity();
  struct row {
    double value;
    int bin;
  };
  // Six bins of width 1 from -3 to 3: slots 0 to 5 are the bins, 6 takes what lies below and 7
  // what lies above. A bin includes its lower edge and not its upper one, so 3 is already above. A
  // NaN belongs to no slot and has a value of its own.
  const row rows[] = {{-3, 0},
                      {-2.5, 0},
                      {-1.999, 1},
                      {0, 3},
                      {2.999, 5},
                      {3, 7},
                      {1e300, 7},
                      {inf, 7},
                      {-3.0001, 6},
                      {-inf, 6},
                      {std::nan(""), binning::nan_bin}};
  for (const row& r : rows) EXPECT_EQ(linear.bin_of(r.value), r.bin) << r.value;

  // Logarithmic bins: a value on an edge is in the bin the edge begins,
  // every value is in the bin whose edges hold it.
  binning log_bins;
  ASSERT_EQ(make_bins(log_bins, 0.001, 100, 50, true), nullptr);
  // Neighbouring edges differ by a constant factor, here (100 / 0.001)^(1/50), about 1.26. Asking
  // for the bin of an edge is the hardest case, since a logarithm rounded down would give the bin
  // before.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(log_bins.bin_of(log_bins.edges[i]), i);
    EXPECT_NEAR(log_bins.edges[i + 1] / log_bins.edges[i], std::pow(1e5, 1.0 / 50), 1e-12);
  }
  uint64_t state = 12345;
  for (int k = 0; k < 20000; ++k) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The upper 53 bits of the state divided by 2^53 give a number from 0 up to but not including
    // 1, so v is spread evenly over seven decades from 1e-4 to 1e3. That is one decade on either
    // side of the bins, so both outer slots are hit as well.
    const double v = std::pow(10.0, -4 + 7 * static_cast<double>(state >> 11) / 9007199254740992.0);
    // -1 means still to be found: the search over the edges then sets the bin by its definition,
    // without a logarithm.
    int expected = v < 0.001 ? 50 : v >= 100 ? 51 : -1;
    for (int i = 0; i < 50 && expected < 0; ++i)
      if (log_bins.edges[i] <= v && v < log_bins.edges[i + 1]) expected = i;
    ASSERT_EQ(log_bins.bin_of(v), expected) << v;
  }
  // Zero and negative values have no logarithm and must land in the slot below the bins.
  EXPECT_EQ(log_bins.bin_of(0), 50);
  EXPECT_EQ(log_bins.bin_of(-1), 50);
}

// ---- Sums history by history

TEST(HistoryTally, ErrorOfABinHitInSomeHistoriesIsTheClosedForm) {
  // N histories, k of which put a into the bin (one of them in two
  // particles of a / 2): the total is k a and its standard error
  // a sqrt(k (N - k) / (N - 1)).
  const double a = 0.75;
  // With these numbers the total is 13 * 0.75 = 9.75. The error is 0.75 * sqrt(13 * 27 / 39) =
  // 0.75 * 3 = 2.25.
  const int n = 40, k = 13;
  history_tally t(1);
  for (int h = 1; h <= k; ++h) {
    // The two halves of history 5 have to be added up before squaring. Squared one by one they
    // would give a^2 / 2 instead of a^2, and the error would come out too small.
    if (h == 5) {
      t.add(0, h, a / 2);
      t.add(0, h, a / 2);
    } else {
      t.add(0, h, a);
    }
  }
  // The tally keeps the latest history of a bin apart until another one follows, so close must add
  // the last one to the sums before they are read.
  t.close();
  EXPECT_NEAR(t.total(0), k * a, 1e-12);
  EXPECT_NEAR(t.total_error(0, n), a * std::sqrt(k * (n - k) / (n - 1.0)), 1e-12);
  EXPECT_EQ(t.total_error(0, 1), 0);  // one history: no error
  t.close();                          // closing again changes nothing
  EXPECT_NEAR(t.total(0), k * a, 1e-12);
}

TEST(HistoryTally, LastHistoryTrickEqualsSummingEachHistory) {
  const int bins = 7;
  history_tally t(bins);
  ratio_tally r(bins);
  // The reference keeps one entry per bin and history and squares at the end. The tallies must
  // reach the same sums while they remember just the latest history of a bin.
  std::map<std::pair<int, long long>, std::pair<double, double>> per_history;
  uint64_t state = 99;
  auto next = [&](int range) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int>((state >> 33) % static_cast<uint64_t>(range));
  };
  long long history = 0;
  for (int i = 0; i < 5000; ++i) {
    // The number stays the same or grows but does not go back, which the tallies need: an add with
    // a new number ends the history before it. Gaps stand for histories that left no particle.
    if (next(3) == 0) history += 1 + next(4);  // some histories leave nothing
    const int bin = next(bins);
    const double a = 0.1 * (1 + next(20)), b = 0.5 * (1 + next(3));
    t.add(bin, history, a);
    r.add(bin, history, a, b);
    per_history[{bin, history}].first += a;
    per_history[{bin, history}].second += b;
  }
  t.close();
  r.close();
  // Ten more histories than were seen. Those that left nothing still count in the mean over
  // histories, so n is given from outside and not counted from the adds.
  const double n = static_cast<double>(history) + 10;
  for (int bin = 0; bin < bins; ++bin) {
    double sa = 0, saa = 0, sb = 0, sbb = 0, sab = 0;
    for (const auto& entry : per_history) {
      if (entry.first.first != bin) continue;
      const double a = entry.second.first, b = entry.second.second;
      sa += a, saa += a * a, sb += b, sbb += b * b, sab += a * b;
    }
    EXPECT_NEAR(t.total(bin), sa, 1e-9 * sa);
    // The error of a sum over n histories: n / (n - 1) times the sum of squares less the square of
    // the sum over n, under a root.
    const double error = std::sqrt(n / (n - 1) * (saa - sa * sa / n));
    EXPECT_NEAR(t.total_error(bin, n), error, 1e-9 * error);
    const double ratio = sa / sb;
    EXPECT_NEAR(r.ratio(bin), ratio, 1e-12 * ratio);
    // The ratio's error comes from the spread of a - ratio * b over the histories. That difference
    // adds up to 0 by the definition of the ratio, so no term for the mean is subtracted.
    const double ratio_error =
        std::sqrt(n / (n - 1) * (saa - 2 * ratio * sab + ratio * ratio * sbb)) / sb;
    EXPECT_NEAR(r.ratio_error(bin, n), ratio_error, 1e-9 * ratio_error);
  }
}

// Adds a sequence of (bin, history, a, b) to one tally and, cut at the
// given places, to parts (the history numbers of each counted from the
// marks before its first add, as a threaded pass counts them), merged in
// order: the sums agree but for rounding, for cuts inside a history, at a
// history's first add, and around a part that lies inside one history.
TEST(HistoryTally, PartsMergedInOrderEqualOneTally) {
  struct add {
    int bin;
    long long history;
    double a, b;
  };
  const int bins = 5;
  std::vector<add> adds;
  uint64_t state = 7;
  auto next = [&](int range) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int>((state >> 33) % static_cast<uint64_t>(range));
  };
  long long history = 0;  // the first adds come before any mark
  for (int i = 0; i < 400; ++i) {
    // Adds 120 to 259 share one history, longer than several of the parts cut below. A part that
    // lies wholly inside it has a head and no history of its own.
    if (i >= 120 && i < 260) {
      // one long history
    } else if (next(3) == 0) {
      history += 1 + next(2);
    }
    adds.push_back({next(bins), history, 0.25 * (1 + next(8)), 0.5 * (1 + next(3))});
  }
  struct cut_row {
    const char* what;
    std::vector<size_t> cuts;
  };
  const cut_row rows[] = {
      {"no cut", {}},
      {"inside the first history", {3}},
      {"inside and around the long history", {100, 150, 200, 300}},
      {"every 37", {37, 74, 111, 148, 185, 222, 259, 296, 333, 370}},
      {"at every add", {}},
  };
  for (const cut_row& row : rows) {
    // The row "at every add" leaves its list empty and gets it here, since it depends on the
    // number of adds: cuts at 1 to 399 make parts of a single add.
    std::vector<size_t> cuts = row.cuts;
    if (std::string(row.what) == "at every add")
      for (size_t i = 1; i < adds.size(); ++i) cuts.push_back(i);
    // The end of the adds is the last cut, so that the final part is merged too. For "no cut" it
    // is the one part there is.
    cuts.push_back(adds.size());
    history_tally whole(bins), merged(bins), part(bins);
    ratio_tally whole_ratio(bins), merged_ratio(bins), part_ratio(bins);
    // The head makes a tally usable as a part: it gathers, bin by bin, what belongs to the history
    // already running where the part begins. It has to be sized before the first add, because the
    // loop below indexes it.
    part.head.assign(bins, 0.0);
    part_ratio.head_a.assign(bins, 0.0);
    part_ratio.head_b.assign(bins, 0.0);
    for (const add& x : adds) {
      whole.add(x.bin, x.history, x.a);
      whole_ratio.add(x.bin, x.history, x.a, x.b);
    }
    size_t from = 0;
    for (size_t to : cuts) {
      // The marks before the part: the history of its first add (the one in
      // progress where it starts), its own numbers from there.
      const long long before = adds[from].history;
      // With before at 57, an add of history 57 goes to the head, and an add of history 59 is
      // entered as local history 2. The part thus needs no knowledge of the histories ahead of it.
      for (size_t i = from; i < to; ++i) {
        const add& x = adds[i];
        const long long local = x.history - before;
        if (local == 0) {
          part.head[x.bin] += x.a;
          part_ratio.head_a[x.bin] += x.a;
          part_ratio.head_b[x.bin] += x.b;
        } else {
          part.add(x.bin, local, x.a);
          part_ratio.add(x.bin, local, x.a, x.b);
        }
      }
      // merge adds the head to history number before, which earlier parts may have left open, and
      // shifts the part's own numbers by before. The parts have to come in order, as the history
      // left open by one is continued by the next. The part is emptied by this and serves again
      // for the next cut.
      merged.merge(part, before);
      merged_ratio.merge(part_ratio, before);
      from = to;
    }
    for (int b = 0; b < bins; ++b) {  // the parts are left empty
      EXPECT_EQ(part.bins[b].history, -1);
      EXPECT_EQ(part.head[b], 0);
      EXPECT_EQ(part_ratio.head_a[b], 0);
    }
    // The tallies must be closed before sum2 is compared; until then the latest history of a bin
    // is missing from it. The parts are not closed, since a merged part may end in the middle of a
    // history.
    whole.close(), merged.close(), whole_ratio.close(), merged_ratio.close();
    const double n = static_cast<double>(history) + 1;
    for (int b = 0; b < bins; ++b) {
      EXPECT_NEAR(merged.total(b), whole.total(b), 1e-12 * whole.total(b)) << row.what;
      // The sums of squares are compared directly. A history split wrongly between two parts would
      // leave the totals correct and show up here.
      EXPECT_NEAR(merged.bins[b].sum2, whole.bins[b].sum2, 1e-12 * whole.bins[b].sum2)
          << row.what << " bin " << b;
      EXPECT_NEAR(merged.total_error(b, n), whole.total_error(b, n), 1e-9 * whole.total_error(b, n))
          << row.what << " bin " << b;
      const ratio_tally::bin &m = merged_ratio.bins[b], &w = whole_ratio.bins[b];
      for (auto pair : {std::make_pair(m.a, w.a), std::make_pair(m.bb, w.bb),
                        std::make_pair(m.aa, w.aa), std::make_pair(m.ab, w.ab)})
        EXPECT_NEAR(pair.first, pair.second, 1e-12 * pair.second) << row.what << " bin " << b;
    }
  }
}

TEST(HistoryTally, MeanOfOneValueAHistoryHasTheStandardErrorOfTheMean) {
  // The mean is 13.5 / 6 = 2.25 and the squared deviations add up to 9.375. With b = 1 in each
  // history the error of the ratio becomes that of a plain mean: sqrt(9.375 / 5 / 6), about 0.559.
  const std::vector<double> energies = {1.0, 2.5, 0.5, 4.0, 2.0, 3.5};
  ratio_tally r(1);
  double mean = 0;
  for (size_t h = 0; h < energies.size(); ++h) {
    r.add(0, static_cast<long long>(h) + 1, energies[h], 1.0);
    mean += energies[h] / energies.size();
  }
  r.close();
  double spread = 0;
  for (double e : energies) spread += (e - mean) * (e - mean);
  const double n = static_cast<double>(energies.size());
  EXPECT_NEAR(r.ratio(0), mean, 1e-12);
  EXPECT_NEAR(r.ratio_error(0, n), std::sqrt(spread / (n - 1) / n), 1e-12);
}

// ---- Passes with an analysis

// Runs a mode `mode` pass over `name` with `a` fed from its chunks, after
// the selection and the cuts (the tool's defaults, a 20 x 20 grid of 1 cm);
// with `threads`, `a` is the source's analysis, scored with that many threads.
struct analysis_run {
  // The source is handed back along with the problem text so that a test can still look at its
  // grid and its count of records read after the pass.
  std::unique_ptr<phspheader> source;
  std::string problem;
};
analysis_run run_analysis(const std::string& name, beam_analysis& a,
                          const std::vector<distribution_request>& requests,
                          const std::vector<unsigned>& groups = {},
                          const particle_selection& selection = particle_selection(),
                          double given_histories = 0, float wmax = 1, int threads = 0) {
  analysis_run run;
  // The order matters. Selection and cuts come before incident_of, whose count depends on how many
  // records are to be read, and before prepare, which sets up the tallies for them. The pass
  // follows, and close comes last, after the final chunk.
  run.source = open_source(name);
  phspheader& s = *run.source;
  s.selection = selection;
  s.pass_energy = energy_kinetic;
  s.start_viewers = false;
  // The leading 0 asks for all records; a test further down gives 10 and reads ten. The captures
  // here and around the pass keep the source's own output out of the test log.
  capture([&] { s.set_cuts(0, -10, 10, -10, 10, 1, 1, 0, wmax, 0, 100); });
  a.incident = incident_of(s, given_histories, "-histories");
  run.problem = a.prepare(s, name, requests, groups);
  // When prepare refuses, no pass is run and the analysis is not closed; the caller finds the text
  // in problem.
  if (!run.problem.empty()) return run;
  // Without threads the chunks reach the analysis through the callback, otherwise the source
  // scores into it itself. In both ways the source refers to the caller's analysis, which must
  // outlive the pass.
  if (threads == 0) {
    s.on_chunk = [&a](const particle_chunk& chunk) { a.consume(chunk); };
  } else {
    s.analysis = &a;
    s.pass_threads = threads;
  }
  capture([&] { s.load_particles(a.scoring.plot_mode, 0); });
  a.close();
  return run;
}

distribution_request request(distribution_kind kind, double low, double high, int count,
                             bool logarithmic = false, double strip = 1) {
  distribution_request r;
  r.kind = kind;
  r.low = low, r.high = high, r.count = count, r.logarithmic = logarithmic;
  r.strip_width = strip;
  return r;
}

// The particles of a small beam in four histories (the fourth leaves
// nothing), placed so that every bin can be worked out by hand:
//   history 1: A photon 1.5 MeV at (1, 0), u 0.6 (w 0.8), weight 1;
//              B electron 2.5 MeV at (0, 3), weight 0.5
//   history 2: C photon 1.5 MeV at (0.5, 0.5), weight 1;
//              D photon 1.2 MeV at (-2, 0), weight 1
//   history 3: E photon 4.5 MeV at (0, 0), weight 0.25
struct hand_particle {
  int type;
  float kinetic, x, y, u, weight;
  // Set on the first particle of a history. The files carry it as the sign of the energy.
  bool mark;
};
const hand_particle hand_beam[] = {
    {1, 1.5f, 1, 0, 0.6f, 1, true},    {2, 2.5f, 0, 3, 0, 0.5f, false},
    {1, 1.5f, 0.5f, 0.5f, 0, 1, true}, {1, 1.2f, -2, 0, 0, 1, false},
    {1, 4.5f, 0, 0, 0, 0.25f, true},
};
// One more than the marks in the beam. The fourth history left nothing in the file, yet it counts
// for the fluence and for the errors.
const double hand_histories = 4;

void write_hand_beam(bool egs) {
  if (egs) {
    std::vector<egs_record> records;
    for (const hand_particle& p : hand_beam) {
      egs_record r;
      r.latch = p.type == 2 ? electron_bit : 0u;
      // An EGS file holds the total energy, so 0.511 MeV of rest energy is added for the electron:
      // B is stored as 3.011. The IAEA records below take the kinetic energy as it is. A minus
      // sign marks the first particle of a history in both formats, as in A's -1.5.
      const float stored = p.type == 2 ? static_cast<float>(p.kinetic + 0.511) : p.kinetic;
      r.energy = p.mark ? -stored : stored;
      r.x = p.x, r.y = p.y, r.u = p.u, r.v = 0, r.weight = p.weight;
      records.push_back(r);
    }
    egs_header header;
    header.incident = static_cast<float>(hand_histories);
    write_egs("hand.egsphsp1", records, header);
    return;
  }
  std::vector<iaea_record> records;
  for (const hand_particle& p : hand_beam) {
    iaea_record r;
    r.type = static_cast<int8_t>(p.type);
    r.energy = p.mark ? -p.kinetic : p.kinetic;
    r.x = p.x, r.y = p.y, r.z = 100, r.u = p.u, r.v = 0, r.weight = p.weight;
    records.push_back(r);
  }
  iaea_contents contents;
  write_iaea_data("hand.IAEAphsp", records, contents);
  iaea_header_values v;
  v.contents = contents;
  // The header states the number of records, so this has to follow when a particle is added to
  // hand_beam.
  v.particles = 5;
  v.orig_histories = static_cast<long long>(hand_histories);
  write_text("hand.IAEAheader", iaea_header_text(v));
}

class Analysis : public TempDirTest {};

// The error of a total over N histories from the sums of its histories.
double error_of(const std::vector<double>& per_history, double n) {
  // Histories that left nothing add 0 to both sums, so they act through n alone; the zeros in the
  // callers' lists are there for the reader.
  double sum = 0, sum2 = 0;
  for (double x : per_history) sum += x, sum2 += x * x;
  return std::sqrt(n / (n - 1) * (sum2 - sum * sum / n));
}

TEST_F(Analysis, HandPlacedBeamGivesEveryValueAndErrorWorkedOut) {
  const double n = hand_histories;
  // Fluence counts a slanted particle by 1 / |w| when the cosine weighting is on. A has w = 0.8
  // and counts 1.25, while the others run along the axis and count 1.
  const double planar = 1, oblique = 1 / 0.8;  // A's 1/|w|
  for (const char* name : {"hand.egsphsp1", "hand.IAEAheader"}) {
    // The sixth character of the name is 'e' for the EGS file and 'I' for the IAEA header, which
    // selects the format to write.
    write_hand_beam(name[5] == 'e');
    for (int mode : {0, 1}) {
      for (bool cosine : {false, true}) {
        SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode) +
                     (cosine ? " cosine" : ""));
        beam_analysis a;
        a.scoring.plot_mode = mode;
        a.scoring.per_incident = true;
        a.scoring.cosine = cosine;
        // The checks below find their table by its place in this list, distributions[0] to
        // distributions[6], so the order must not change without them.
        const std::vector<distribution_request> requests = {
            request(spectrum_distribution, 0, 6, 6),
            request(radial_fluence_distribution, 0, 4, 4),
            request(mean_energy_distribution, 0, 4, 2),
            request(angular_distribution, 0, 60, 2),
            request(x_fluence_distribution, -4, 4, 4, false, 1),
            request(weight_distribution, 0.2, 2, 2, true),
            request(energy_fluence_distribution, 0, 6, 3)};
        analysis_run run = run_analysis(name, a, requests);
        ASSERT_EQ(run.problem, "");
        EXPECT_EQ(a.incident.used, n);
        // Three histories are marked in the file, but the incident count of 4 decides the errors.
        EXPECT_EQ(a.histories_marked(), 3);
        EXPECT_EQ(a.error_histories(), n);
        const bool weighted = mode == 1;
        // In mode 0 a particle counts 1, in mode 1 it counts its weight, which changes B and E and
        // leaves the particles of weight 1 alone.
        const double wa = 1, wb = weighted ? 0.5 : 1, wc = 1, wd = 1, we = weighted ? 0.25 : 1;
        const double ca = cosine ? oblique : planar;

        // Spectrum, 1 MeV bins: A, C and D in 1-2 MeV, B in 2-3, E in 4-5.
        distribution_table t = table_of(a, a.distributions[0]);
        ASSERT_TRUE(t.errors);
        ASSERT_EQ(t.columns.size(), 2u);
        EXPECT_EQ(t.columns[0].name, "count");
        EXPECT_NEAR(t.columns[0].value[1], wa + wc + wd, 1e-6);
        // C and D belong to the same history and enter as one value. For 1, 2, 0, 0 the sum is 3
        // and the sum of squares 5, so the error is sqrt(4 / 3 * (5 - 9 / 4)), about 1.91.
        EXPECT_NEAR(t.columns[0].error[1], error_of({wa, wc + wd, 0, 0}, n), 1e-6);
        EXPECT_NEAR(t.columns[0].value[2], wb, 1e-6);
        EXPECT_NEAR(t.columns[0].error[2], error_of({wb, 0, 0, 0}, n), 1e-6);
        EXPECT_NEAR(t.columns[0].value[4], we, 1e-6);
        EXPECT_EQ(t.columns[0].value[0], 0);
        EXPECT_EQ(t.columns[0].error[0], 0);
        // Per MeV per incident particle, without an area (the selection has none).
        EXPECT_EQ(t.columns[1].unit, "1/MeV per incident particle");
        // The cosine factor goes into the fluence column and not into the count before it, so the
        // two columns need sums of their own.
        EXPECT_NEAR(t.columns[1].value[1], (wa * ca + wc + wd) / n, 1e-6);
        EXPECT_NEAR(t.columns[1].error[1], error_of({wa * ca, wc + wd, 0, 0}, n) / n, 1e-6);
        EXPECT_EQ(t.underflow, 0);
        EXPECT_EQ(t.overflow, 0);

        // Fluence in annuli of 1 cm: C and E in 0-1, A in 1-2, D in 2-3 (r = 2
        // on the edge: (2 - 0) * 1 is exact), B in 3-4.
        t = table_of(a, a.distributions[1]);
        auto annulus = [](double r1, double r2) { return pi * (r2 * r2 - r1 * r1); };
        EXPECT_EQ(t.columns[0].unit, "1/cm^2 per incident particle");
        // C at radius 0.71 and E on the axis share the first ring, whose area is pi. Outer rings
        // are larger, so the same score gives a smaller fluence there.
        EXPECT_NEAR(t.columns[0].value[0], (wc + we) / (n * annulus(0, 1)), 1e-7);
        EXPECT_NEAR(t.columns[0].error[0], error_of({0, wc, we, 0}, n) / (n * annulus(0, 1)), 1e-7);
        EXPECT_NEAR(t.columns[0].value[1], wa * ca / (n * annulus(1, 2)), 1e-7);
        EXPECT_NEAR(t.columns[0].value[2], wd / (n * annulus(2, 3)), 1e-7);
        EXPECT_NEAR(t.columns[0].value[3], wb / (n * annulus(3, 4)), 1e-7);

        // Mean energy in 0-2 cm (A, C, E) and 2-4 cm (D, B), fluence weighted.
        t = table_of(a, a.distributions[2]);
        {
          // The mean is the ratio of two sums over histories: energy times fluence weight in ea,
          // the weight alone in eb. Both come from the same particles, so the error needs their
          // product sab as well.
          const double fa = wa * ca, fc = wc, fe = we;
          const std::vector<double> ea = {1.5 * fa, 1.5 * fc, 4.5 * fe, 0}, eb = {fa, fc, fe, 0};
          double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
          for (int h = 0; h < 4; ++h) {
            sa += ea[h], sb += eb[h], saa += ea[h] * ea[h], sbb += eb[h] * eb[h];
            sab += ea[h] * eb[h];
          }
          const double r = sa / sb;
          EXPECT_NEAR(t.columns[0].value[0], r, 1e-6);
          EXPECT_NEAR(t.columns[0].error[0],
                      std::sqrt(n / (n - 1) * (saa - 2 * r * sab + r * r * sbb)) / sb, 1e-6);
          // The energies 1.5, 1.5 and 4.5 have the mean 2.5 and the deviations -1, -1 and 2, whose
          // squares add up to 6. With n = 4 this gives sqrt(4 / 3 * 6) / 3 = sqrt(8) / 3.
          if (!weighted && !cosine) {  // the worked numbers: 2.5 +- sqrt(8) / 3
            EXPECT_NEAR(t.columns[0].value[0], 2.5, 1e-6);
            EXPECT_NEAR(t.columns[0].error[0], std::sqrt(8.0) / 3, 1e-6);
          }
        }
        EXPECT_NEAR(t.columns[0].value[1], (2.5 * wb + 1.2 * wd) / (wb + wd), 1e-6);

        // Angular, 30 degree bins: A at 36.87 degrees, the others along z.
        t = table_of(a, a.distributions[3]);
        ASSERT_EQ(t.columns.size(), 2u);
        // The first column is per unit of solid angle: the cone up to 30 degrees covers about
        // 0.842 sr, the ring from 30 to 60 about 2.30 sr. The second column divides by the 30
        // degrees of the bin. Neither takes the cosine factor.
        const double cone = 2 * pi * (1 - std::cos(pi / 6));
        const double ring = 2 * pi * (std::cos(pi / 6) - std::cos(pi / 3));
        EXPECT_NEAR(t.columns[0].value[0], (wb + wc + wd + we) / (n * cone), 1e-6);
        EXPECT_NEAR(t.columns[0].value[1], wa / (n * ring), 1e-6);
        EXPECT_NEAR(t.columns[1].value[1], wa / (n * 30), 1e-7);
        EXPECT_NEAR(t.columns[1].error[1], error_of({wa, 0, 0, 0}, n) / (n * 30), 1e-7);

        // Along x in 2 cm strips of |y| <= 0.5: A, C (y = 0.5, on the strip's
        // edge) and E in 0-2, D in -2-0; B lies off the strip.
        t = table_of(a, a.distributions[4]);
        // The area of a profile bin is its width of 2 cm times the strip width of 1 cm.
        EXPECT_NEAR(t.columns[0].value[2], (wa * ca + wc + we) / (n * 2 * 1), 1e-7);
        EXPECT_NEAR(t.columns[0].error[2], error_of({wa * ca, wc, we, 0}, n) / (n * 2), 1e-7);
        EXPECT_NEAR(t.columns[0].value[1], wd / (n * 2), 1e-7);
        EXPECT_EQ(t.columns[0].value[0] + t.columns[0].value[3], 0);
        // B fails the test on |y| and is dropped altogether, so it does not turn up in the outer
        // slots either.
        EXPECT_EQ(t.underflow + t.overflow, 0);

        // Weights in two logarithmic bins from 0.2 to 2: B in the first, A, C
        // and D in the second, E (0.25) in the first too; each counts once.
        t = table_of(a, a.distributions[5]);
        // The edge between the two bins is sqrt(0.2 * 2), about 0.632. A weight counts once
        // whatever the mode is, so the expected values hold neither wb nor we.
        EXPECT_NEAR(t.columns[0].value[0], 2 / n, 1e-9);
        EXPECT_NEAR(t.columns[0].error[0], error_of({1, 0, 1, 0}, n) / n, 1e-9);
        EXPECT_NEAR(t.columns[0].value[1], 3 / n, 1e-9);

        // Energy fluence in 2 MeV bins: A, C and D in 0-2, B in 2-4, E in 4-6.
        t = table_of(a, a.distributions[6]);
        // The energy itself is scored here, times the weight and the cosine factor, and divided by
        // the bin width of 2 MeV.
        EXPECT_NEAR(t.columns[0].value[0], (1.5 * wa * ca + 1.5 * wc + 1.2 * wd) / (n * 2), 1e-6);
        EXPECT_NEAR(t.columns[0].value[1], 2.5 * wb / (n * 2), 1e-6);
        EXPECT_NEAR(t.columns[0].value[2], 4.5 * we / (n * 2), 1e-6);
      }
    }
  }
}

TEST_F(Analysis, ASpectrumIsPerSquareCentimetreOfTheSelectionsArea) {
  write_hand_beam(true);
  beam_analysis a;
  a.scoring.per_incident = true;
  particle_selection s;
  s.radius_window = true;
  s.rmin = 0, s.rmax = 2.5f;  // A, C, D and E
  analysis_run run =
      run_analysis("hand.egsphsp1", a, {request(spectrum_distribution, 0, 6, 6)}, {}, s);
  ASSERT_EQ(run.problem, "");
  const distribution_table t = table_of(a, a.distributions[0]);
  // The window is a disc of radius 2.5, about 19.63 cm^2. A, C and D in the second bin give 3 / (4
  // * 19.63), about 0.038.
  const double area = pi * 2.5 * 2.5;
  EXPECT_NEAR(a.scoring_area, area, 1e-5);
  EXPECT_EQ(t.columns[1].unit, "1/(MeV cm^2) per incident particle");
  EXPECT_NEAR(t.columns[1].value[1], 3 / (hand_histories * area), 1e-6);
  EXPECT_NEAR(t.columns[0].value[2], 0, 1e-12);  // B lies outside
}

TEST_F(Analysis, GroupsOfTypesAreAnalysedApart) {
  write_hand_beam(false);
  beam_analysis a;
  particle_selection s;
  s.types = photons | electrons;
  // The requests are repeated for the groups in turn, so one request and two groups make two
  // distributions, photons first. The selection has to let both types through, as a group can only
  // divide what was accepted.
  analysis_run run = run_analysis("hand.IAEAheader", a, {request(spectrum_distribution, 0, 6, 6)},
                                  {photons, electrons}, s);
  ASSERT_EQ(run.problem, "");
  ASSERT_EQ(a.distributions.size(), 2u);
  const distribution_table p = table_of(a, a.distributions[0]);
  const distribution_table e = table_of(a, a.distributions[1]);
  EXPECT_EQ(p.title, "energy spectrum of photons");
  EXPECT_EQ(e.title, "energy spectrum of electrons");
  // E, of weight 0.25, counts as 1 in the fifth bin further down, so the default scoring is by
  // number and not by weight.
  EXPECT_EQ(p.columns[0].value[1], 3);
  EXPECT_EQ(p.columns[0].value[2], 0);
  EXPECT_EQ(e.columns[0].value[2], 1);
  EXPECT_EQ(e.columns[0].value[1], 0);
  // Without -fluence the values are sums, per MeV.
  EXPECT_EQ(p.columns[1].unit, "1/MeV");
  EXPECT_NEAR(p.columns[1].value[4], 1, 1e-12);
}

// A file of `histories` histories marked in their first particle, where
// history h leaves h % 3 photons of 1.5 MeV (so a third leave none), and an
// incident count of `incident`.
void write_structured(const std::string& name, int histories, float incident) {
  std::vector<egs_record> records;
  // A history with h % 3 = 0 writes no record, so its mark is missing from the file too: 999
  // histories leave 666 marks.
  for (int h = 0; h < histories; ++h) {
    for (int k = 0; k < h % 3; ++k) {
      egs_record r;
      r.energy = k == 0 ? -1.5f : 1.5f;
      r.x = 0.5f, r.y = 0.5f;
      records.push_back(r);
    }
  }
  egs_header header;
  header.incident = incident;
  write_egs(name, records, header);
}

TEST_F(Analysis, HistoryStructuredFileHasItsClosedFormError) {
  // Each history leaves 0, 1 or 2 particles in the bin, a third each: the
  // total over N histories is N and its error sqrt(N * 2/3 * N / (N - 1)).
  const int histories = 999;
  write_structured("structured.egsphsp1", histories, histories);
  beam_analysis a;
  analysis_run run =
      run_analysis("structured.egsphsp1", a, {request(spectrum_distribution, 1, 2, 1)});
  ASSERT_EQ(run.problem, "");
  // The contents 0, 1 and 2 have the variance 2/3. The squares add up to 333 * 5 = 1665, less
  // 999^2 / 999 leaves 666, and the error is about 25.8.
  const double n = histories;
  EXPECT_EQ(a.histories_marked(), 666);
  EXPECT_EQ(a.error_histories(), n);
  distribution_table t = table_of(a, a.distributions[0]);
  EXPECT_EQ(t.columns[0].value[0], n);
  EXPECT_NEAR(t.columns[0].error[0], std::sqrt(n * 2.0 / 3.0 * n / (n - 1)), 1e-9);
  // The grid's cell holds the same sum and error.
  matrix errors(a.rows, a.columns);
  ASSERT_EQ(grid_results(a, nullptr, &errors), 0);
  // The particles lie at (0.5, 0.5). Rows count from the top, 20 - 10.5 = 9.5, which gives row 9,
  // and the column is 10.5, which gives 10. In the flat tally this cell is 9 * 20 + 10.
  EXPECT_NEAR(errors.cells[9][10], std::sqrt(n * 2.0 / 3.0 * n / (n - 1)), 1e-3);
  EXPECT_NEAR(a.cells.total(9 * 20 + 10), n, 1e-9);
  EXPECT_EQ(run.source->grid->cells[9][10], n);

  // Without an incident count the errors are over the histories marked,
  // each of which left 1 or 2.
  write_structured("unknown.egsphsp1", histories, 0);
  beam_analysis b;
  run = run_analysis("unknown.egsphsp1", b, {request(spectrum_distribution, 1, 2, 1)});
  // Over the 666 marked histories the contents are 1 or 2, with 1665 as the sum of squares.
  // Subtracting 999^2 / 666 = 1498.5 leaves 166.5 and an error of about 12.9, half of the one
  // above, because the empty histories are not known about.
  const double m = 666;
  EXPECT_EQ(b.incident.used, 0);
  EXPECT_EQ(b.error_histories(), m);
  t = table_of(b, b.distributions[0]);
  EXPECT_NEAR(t.columns[0].error[0], std::sqrt(m / (m - 1) * (333 * 5 - n * n / m)), 1e-9);
  EXPECT_EQ(histories_text(b),
            "666 histories marked in the records read (no incident count: the errors are over "
            "these); errors are one standard error, history by history");

  // A count given by the caller wins over the file's.
  beam_analysis c;
  run = run_analysis("structured.egsphsp1", c, {request(spectrum_distribution, 1, 2, 1)}, {},
                     particle_selection(), 2000);
  // The caller's 2000 is used for the normalisation, while the 999 of the file is still kept
  // beside it.
  EXPECT_EQ(c.incident.used, 2000);
  EXPECT_EQ(c.incident.from, "-histories");
  EXPECT_EQ(c.incident.file, n);
}

// Values past the bins go below or above them by their sign; a NaN goes
// into neither (nor into a bin), as bin_of tells.
TEST_F(Analysis, ValuesOffTheBinsGoBelowAboveOrNowhere) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Of the nine values three lie in bins: 5, 50 and 99.9. Two are below, two above, 100 being on
  // the open upper edge, and the two NaN are counted nowhere, so the slots add up to 7.
  const float zlasts[] = {nan, inf, -inf, 5, 50, -0.5f, 100, 99.9f, nan};
  std::vector<egs_record> records;
  for (float zlast : zlasts) {
    egs_record r;
    r.energy = -1.5f;  // each its own history
    r.zlast = zlast;
    records.push_back(r);
  }
  egs_header header;
  // Records of 32 bytes carry ZLAST; without this prepare would refuse the request.
  header.record_length = 32;
  write_egs("offbins.egsphsp1", records, header);
  beam_analysis a;
  const distribution_request zlast = request(zlast_distribution, 0, 100, 10);
  ASSERT_EQ(run_analysis("offbins.egsphsp1", a, {zlast}).problem, "");
  const distribution_table t = table_of(a, a.distributions[0]);
  EXPECT_EQ(t.underflow, 2);  // -inf, -0.5
  EXPECT_EQ(t.overflow, 2);   // inf, 100
  const std::vector<double> per_cm = {0.1, 0, 0, 0, 0, 0.1, 0, 0, 0, 0.1};
  EXPECT_EQ(t.columns[0].value, per_cm);
  for (float value : zlasts) {
    const int bin = a.distributions[0].bins.bin_of(value);
    EXPECT_EQ(bin, value != value ? binning::nan_bin
                   : value < 0    ? 10
                   : value >= 100 ? 11
                                  : int(value / 10));
  }
}

TEST_F(Analysis, AFileWithoutHistoryMarksHasNoErrors) {
  std::vector<egs_record> records(10);
  // The energies are positive, so no record is marked as the first of a history, and without marks
  // there is nothing to take a spread over.
  for (egs_record& r : records) r.energy = 2.5f;
  egs_header header;
  header.incident = 10;
  write_egs("unmarked.egsphsp1", records, header);
  beam_analysis a;
  analysis_run run =
      run_analysis("unmarked.egsphsp1", a, {request(spectrum_distribution, 0, 5, 5)});
  ASSERT_EQ(run.problem, "");
  EXPECT_EQ(a.histories_marked(), 0);
  EXPECT_FALSE(a.has_errors());
  const distribution_table t = table_of(a, a.distributions[0]);
  EXPECT_FALSE(t.errors);
  EXPECT_EQ(t.columns[0].value[2], 10);
  EXPECT_EQ(histories_text(a), "no history marks in the particles read: no errors");
  matrix errors(a.rows, a.columns);
  // grid_results still succeeds but leaves the error matrix as it was; a caller that needs zeros
  // there has to set them itself.
  errors.cells[9][10] = -1;  // left alone
  ASSERT_EQ(grid_results(a, nullptr, &errors), 0);
  EXPECT_EQ(errors.cells[9][10], -1);
}

TEST_F(Analysis, FluencePerIncidentParticleScalesWithTheRecordsRead) {
  write_structured("structured.egsphsp1", 30, 3000);  // 30 records
  auto source = open_source("structured.egsphsp1");
  // The leading 10 limits the pass to ten records. The incident count is cut in the same
  // proportion: 3000 * 10 / 30 = 1000. Without that the fluence of a partial read would be too low
  // by a factor of three.
  capture([&] { source->set_cuts(10, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100); });
  const incident_count part = incident_of(*source, 0, "-histories");
  EXPECT_EQ(part.file, 3000);
  EXPECT_EQ(part.used, 1000);  // 10 of the 30 records
  EXPECT_EQ(part.from, "NINC");
  beam_analysis a;
  a.scoring.per_incident = true;
  a.incident = part;
  EXPECT_EQ(normalisation_text(a),
            "per incident particle: divided by 1000 incident particles (NINC 3000 times the 10 of "
            "30 records read)");
  // A count given by the caller refers to the whole file as well and is scaled alike: 600 becomes
  // 200.
  a.incident = incident_of(*source, 600, "-histories");
  EXPECT_EQ(a.incident.used, 200);
}

TEST_F(Analysis, RefusesWhatTheSourceCannotGive) {
  write_hand_beam(true);
  auto source = open_source("hand.egsphsp1");
  capture([&] { source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100); });
  struct row {
    distribution_request request;
    std::string problem;
  };
  // These requests are refused in prepare, before a pass is started. The text begins with the
  // option that made the request, because it is meant for the user of the command line.
  const row rows[] = {
      {request(zlast_distribution, 0, 10, 5),
       "-zlast: hand.egsphsp1 holds no ZLAST (an EGS MODE2 file, or an IAEA file with a ZLAST "
       "extra float, does)"},
      {request(angular_distribution, 0, 190, 5),
       "-angular: the angles must lie within 0 to 180 degrees"},
      {request(radial_fluence_distribution, -1, 5, 5), "-radial: the radii must not be negative"},
      {request(mean_energy_distribution, -1, 5, 5), "-meanenergy: the radii must not be negative"},
      {request(weight_distribution, 0.1, 5, 5, false), "-weights: its bins are logarithmic"},
      {request(radial_fluence_distribution, 0.1, 5, 5, true),
       "-radial: its bins cannot be logarithmic"},
      {request(x_fluence_distribution, -5, 5, 5, false, 0),
       "-xprofile: the strip width must be greater than 0"},
      {request(spectrum_distribution, 5, 5, 5), "-spectrum: the minimum must be below the maximum"},
      {request(energy_fluence_distribution, 0, 5, 5, true),
       "-efluence: logarithmic bins need a minimum above 0"},
  };
  for (const row& r : rows) {
    beam_analysis a;
    EXPECT_EQ(a.prepare(*source, "hand.egsphsp1", {r.request}, {}), r.problem);
  }
  beam_analysis a;
  // Fluence per incident particle divides by the incident count, so a missing count is refused
  // here instead of being left to the division.
  a.scoring.per_incident = true;  // with no incident count
  EXPECT_EQ(a.prepare(*source, "hand.egsphsp1", {}, {}),
            "no count of incident particles for the fluence of hand.egsphsp1");
}

// ---- Every distribution of every selection against a reference loop

// A generated beam: histories of one to five particles, the first marked;
// photons, electrons, positrons (and for IAEA neutrons and protons); some
// energies above the spectra, directions up to 100 degrees from the axis
// (some backwards), weights of which 2 lies outside the window, LATCH bits
// 0 to 10 and ZLAST.
struct beam_particle {
  int type;
  float kinetic;
  bool mark;
  float x, y, u, v;
  bool backward;
  float weight;
  uint32_t bits;
  bool npass;
  float zlast;
};

std::vector<beam_particle> generate_beam(int histories, bool all_types) {
  uint64_t state = 20240601;
  auto uniform = [&] {
    // A fixed start gives the same beam on each run. The order of the calls to uniform is part of
    // the beam: one more call shifts everything drawn after it.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  const float weights[] = {0.25f, 0.5f, 1.0f, 2.0f};
  std::vector<beam_particle> beam;
  for (int h = 0; h < histories; ++h) {
    const int particles = 1 + static_cast<int>(uniform() * 5);
    for (int k = 0; k < particles; ++k) {
      beam_particle b;
      const double t = uniform();
      // One number decides the type in both settings, so the beams with and without neutrons and
      // protons agree in everything but the types drawn from the last tenth.
      b.type = t < 0.6 ? 1 : t < 0.8 ? 2 : t < 0.9 ? 3 : all_types ? (t < 0.95 ? 4 : 5) : 1;
      const double e = uniform();
      // Squaring e favours low energies, which fills the lower logarithmic bins, and the top of
      // about 7.5 MeV lies above the spectra that end at 6.
      b.kinetic = static_cast<float>(0.005 + 7.5 * e * e);
      b.mark = k == 0;
      b.x = static_cast<float>(-12 + 24 * uniform());
      b.y = static_cast<float>(-12 + 24 * uniform());
      // The cosine runs from 1 down to -0.17, about 99.8 degrees. The product of two random
      // numbers favours small angles while leaving some particles that travel backwards.
      const double cos_theta = 1 - 1.17 * uniform() * uniform();
      const double sin_theta = std::sqrt(1 - cos_theta * cos_theta), phi = 2 * pi * uniform();
      b.u = static_cast<float>(sin_theta * std::cos(phi));
      b.v = static_cast<float>(sin_theta * std::sin(phi));
      b.backward = cos_theta < 0;
      b.weight = weights[static_cast<int>(uniform() * 4)];
      b.bits = static_cast<uint32_t>(uniform() * 2048);
      b.npass = uniform() < 0.05;
      // From -5 to 105, so that both outer slots of a ZLAST distribution from 0 to 100 are used.
      b.zlast = static_cast<float>(-5 + 110 * uniform());
      beam.push_back(b);
    }
  }
  return beam;
}

uint32_t charge_bits(int type) { return type == 2 ? electron_bit : type == 3 ? positron_bit : 0u; }

// EGS MODE2 (with ZLAST), NINC `incident`.
void write_beam_egs(const std::string& name, const std::vector<beam_particle>& beam,
                    float incident) {
  std::vector<egs_record> records;
  for (const beam_particle& b : beam) {
    egs_record r;
    // The charge and the npass flag are stored as bits of LATCH, on top of the random bits 0 to
    // 10, which do not overlap them.
    r.latch = b.bits | charge_bits(b.type) | (b.npass ? npass_bit : 0u);
    const float stored = b.type == 1 ? b.kinetic : static_cast<float>(b.kinetic + 0.511);
    r.energy = b.mark ? -stored : stored;
    r.x = b.x, r.y = b.y, r.u = b.u, r.v = b.v;
    // The record has no field for w. Its size follows from u and v, and its sign travels as the
    // sign of the weight.
    r.weight = b.backward ? -b.weight : b.weight;
    r.zlast = b.zlast;
    records.push_back(r);
  }
  egs_header header;
  header.record_length = 32;
  header.incident = incident;
  write_egs(name, records, header);
}

// IAEA with a ZLAST extra float and a LATCH extra long (their types given),
// ORIG_HISTORIES `incident`.
void write_beam_iaea(const std::string& base, const std::vector<beam_particle>& beam,
                     long long incident) {
  iaea_contents contents;
  contents.extra_floats = 1, contents.extra_longs = 1;
  std::vector<iaea_record> records;
  for (const beam_particle& b : beam) {
    iaea_record r;
    // Here a negative type says that the particle travels backwards, where the EGS file uses the
    // sign of the weight. The extra floats and longs must agree in number with those declared in
    // contents.
    r.type = static_cast<int8_t>(b.backward ? -b.type : b.type);
    r.energy = b.mark ? -b.kinetic : b.kinetic;
    r.x = b.x, r.y = b.y, r.z = 100, r.u = b.u, r.v = b.v, r.weight = b.weight;
    r.extra_floats = {b.zlast};
    r.extra_longs = {static_cast<int32_t>(b.bits | charge_bits(b.type))};
    records.push_back(r);
  }
  write_iaea_data(base + ".IAEAphsp", records, contents);
  iaea_header_values v;
  v.contents = contents;
  v.particles = static_cast<long long>(beam.size());
  v.orig_histories = incident;
  write_text(base + ".IAEAheader", with_zlast_and_latch_types(iaea_header_text(v)));
}

// The sums of a bin over histories, as the reference gathers them.
struct bin_sums {
  double a = 0, aa = 0, b = 0, bb = 0, ab = 0;
};

double spread_error(double sum, double sum2, double n) {
  // Rounding can push the spread slightly below zero when the histories score almost alike; the
  // test keeps the root from giving a NaN.
  const double spread = sum2 - sum * sum / n;
  return spread > 0 ? std::sqrt(n / (n - 1) * spread) : 0;
}

// The reference: every record read by the one-record reader, its
// acceptance, bin and values worked out here, summed per history in a map.
class reference_loop {
 public:
  reference_loop(const std::string& name, const particle_selection& selection,
                 const analysis_scoring& scoring, float wmax)
      : selection_(selection), scoring_(scoring), wmax_(wmax) {
    std::unique_ptr<phspheader> source = open_source(name);
    // The two formats have separate open files in the source, and the reader is told the format on
    // each call.
    egs_ = source->phsp_type == "EGS";
    FILE* data = egs_ ? source->egs_file : source->iaea_file;
    phspparticle& p = *source->particle;
    capture([&] {
      for (long long record = 1; record <= source->record_count(); ++record) {
        const phsp_read_result read = p.read_phspparticle(data, record, source->phsp_type);
        if (read == phsp_read_ended) break;
        // A record that is not a particle is passed over completely and does not start a history,
        // even if it would have carried a mark.
        if (read != phsp_read_ok) continue;
        // Histories are counted before the selection. If a rejected first particle did not count,
        // the accepted ones after it would be added to the history before.
        if (p.new_history != 0) ++history_;
        if (accepted(p)) particles_.push_back({p, history_});
      }
    });
  }

  // The sums per tally slot (bins, underflow, overflow) of a distribution.
  std::vector<bin_sums> sums(const distribution_request& r, unsigned types) const {
    // Scores are first added up per bin and history, then squared below. Here the outer slots are
    // bins like the others, so they get errors too.
    std::map<std::pair<int, long long>, std::pair<double, double>> per_history;
    for (const taken& t : particles_) {
      const phspparticle& p = t.p;
      if (types != 0 && (types >> kind_of(p) & 1u) == 0) continue;
      double a = 0, b = 0;
      const int bin = bin_and_values(r, p, a, b);
      if (bin < 0) continue;
      per_history[{bin, t.history}].first += a;
      per_history[{bin, t.history}].second += b;
    }
    std::vector<bin_sums> sums(static_cast<size_t>(r.count) + 2);
    for (const auto& entry : per_history) {
      // Two particles of one history scoring 1 and 2 give a = 3 and aa = 9, not 5.
      bin_sums& s = sums[entry.first.first];
      const double a = entry.second.first, b = entry.second.second;
      s.a += a, s.aa += a * a, s.b += b, s.bb += b * b, s.ab += a * b;
    }
    return sums;
  }

  bool egs() const { return egs_; }

 private:
  struct taken {
    phspparticle p;
    long long history;
  };

  int kind_of(const phspparticle& p) const {
    // The sign of an IAEA type gives the direction along the axis, so it is removed here. An EGS
    // particle is recognised by its charge: 0, negative or positive.
    if (!egs_) return p.iaea_type < 0 ? -p.iaea_type : p.iaea_type;
    return p.charge == 0 ? 1 : p.charge < 0 ? 2 : 3;
  }
  uint32_t latch_of(const phspparticle& p) const {
    if (!egs_) return static_cast<uint32_t>(p.extra_longs.at(0));
    // The reader hands out charge and npass as fields of their own. They are put back as bits,
    // because a selection may ask for them, as the one on bit 30 does to leave out electrons.
    return p.latch | (p.charge < 0 ? electron_bit : 0u) | (p.charge > 0 ? positron_bit : 0u) |
           (p.npass != 0 ? npass_bit : 0u);
  }
  float zlast_of(const phspparticle& p) const { return egs_ ? p.zlast : p.extra_floats.at(0); }

  float score_of(const phspparticle& p) const {
    // Modes 1 and 3 count a particle by its weight, modes 2 and 3 multiply by the energy. Mode 0
    // is the plain number.
    const int mode = scoring_.plot_mode;
    const float counted = mode == 1 || mode == 3 ? p.weight : 1.0f;
    return mode >= 2 ? p.kinetic_energy * counted : counted;
  }

  bool accepted(const phspparticle& p) const {
    const particle_selection& s = selection_;
    if (s.types != 0 && (s.types >> kind_of(p) & 1u) == 0) return false;
    // Of the particle's bits those the selection asks about are kept: "any" needs one of them,
    // "all" needs the lot, "none" needs them clear.
    const uint32_t set = latch_of(p) & s.latch_bits;
    if (s.latch_mode == particle_selection::latch_any && set == 0) return false;
    if (s.latch_mode == particle_selection::latch_all && set != s.latch_bits) return false;
    if (s.latch_mode == particle_selection::latch_none && set != 0) return false;
    const float r2 = p.x * p.x + p.y * p.y;
    // The limits are included, and the tests have the form "not inside", so that a NaN, for which
    // the comparisons are false, is rejected.
    if (s.radius_window && !(r2 >= s.rmin * s.rmin && r2 <= s.rmax * s.rmax)) return false;
    if (s.region && !(p.x >= s.region_xmin && p.x <= s.region_xmax && p.y >= s.region_ymin &&
                      p.y <= s.region_ymax))
      return false;
    if (!(p.weight >= 0 && p.weight <= wmax_)) return false;
    if (!(p.kinetic_energy >= 0 && p.kinetic_energy <= 100)) return false;
    // A particle that scores nothing is left out of the analysis altogether, for example one of
    // weight 0 in mode 1.
    return score_of(p) != 0;
  }

  // Bins: linear ones by floor((v - low) * n / (high - low)), logarithmic
  // ones and angles by their edges; slot n below, n + 1 above.
  static int linear_bin(const distribution_request& r, double v) {
    const double g = (v - r.low) * (r.count / (r.high - r.low));
    if (g < 0) return r.count;
    if (g >= r.count) return r.count + 1;
    return static_cast<int>(g);
  }
  static int edge_bin(const distribution_request& r, double v) {
    if (v < r.low) return r.count;
    for (int i = 0; i < r.count; ++i) {
      const double f = static_cast<double>(i + 1) / r.count;
      // The last edge is high itself and not a computed power, so rounding cannot move the end of
      // the range. In between, the edge i of a logarithmic axis is low * (high / low)^(i / n).
      const double upper = i + 1 == r.count ? r.high
                           : r.logarithmic  ? r.low * std::pow(r.high / r.low, f)
                                            : r.low + (r.high - r.low) * f;
      if (v < upper) return i;
    }
    return r.count + 1;
  }
  static int bin_of(const distribution_request& r, double v) {
    return r.logarithmic ? edge_bin(r, v) : linear_bin(r, v);
  }

  int bin_and_values(const distribution_request& r, const phspparticle& p, double& a,
                     double& b) const {
    const double counted = scoring_.plot_mode == 1 || scoring_.plot_mode == 3 ? p.weight : 1.0;
    // 1 / |w| is capped at 85 degrees: the cosine there is about 0.0872, so the factor stays below
    // about 11.5 and a w of 0 does not lead to a division by zero.
    const double cosine =
        scoring_.cosine ? 1 / std::max(std::fabs(static_cast<double>(p.w)), std::cos(pi * 85 / 180))
                        : 1.0;
    const double e = p.kinetic_energy;
    const double radius =
        std::sqrt(static_cast<double>(p.x) * p.x + static_cast<double>(p.y) * p.y);
    switch (r.kind) {
      case spectrum_distribution:
        // a and b are the two sums a distribution may need: for a spectrum the count and the
        // fluence, for a mean energy the energy times the weight and the weight alone. The other
        // kinds leave b at 0.
        a = counted, b = counted * cosine;
        return bin_of(r, e);
      case energy_fluence_distribution:
        a = counted * cosine * e;
        return bin_of(r, e);
      case mean_energy_distribution:
        a = counted * cosine * e, b = counted * cosine;
        return bin_of(r, radius);
      case radial_fluence_distribution:
        a = score_of(p) * cosine;
        return bin_of(r, radius);
      case x_fluence_distribution:
        a = score_of(p) * cosine;
        // -1 tells the caller to drop the particle. It differs from the outer slots, which hold
        // values beyond the ends of the axis for particles that do lie on the strip.
        return std::fabs(p.y) <= r.strip_width / 2 ? bin_of(r, p.x) : -1;
      case y_fluence_distribution:
        a = score_of(p) * cosine;
        return std::fabs(p.x) <= r.strip_width / 2 ? bin_of(r, p.y) : -1;
      case angular_distribution: {
        a = counted;
        const double rho =
            std::sqrt(static_cast<double>(p.u) * p.u + static_cast<double>(p.v) * p.v);
        // atan2 with w as second argument gives angles up to 180 degrees, so particles travelling
        // backwards need no case of their own. The search over edges is used for linear angle bins
        // too.
        return edge_bin(r, std::atan2(rho, static_cast<double>(p.w)) * 180 / pi);
      }
      case zlast_distribution:
        a = counted;
        return bin_of(r, zlast_of(p));
      case weight_distribution:
        a = 1;
        return bin_of(r, p.weight);
    }
    return -1;
  }

  particle_selection selection_;
  analysis_scoring scoring_;
  float wmax_;
  bool egs_ = true;
  long long history_ = 0;
  std::vector<taken> particles_;
};

// What the table of `d` should hold, from the reference's sums.
void expect_table_matches(const beam_analysis& a, const distribution& d,
                          const std::vector<bin_sums>& sums, const std::string& what) {
  const distribution_table t = table_of(a, d);
  const distribution_request& r = d.request;
  const double n = a.incident.used;
  // Without the fluence option the values are plain sums, so the norm is 1. The errors still
  // depend on n in either case.
  const double norm = a.scoring.per_incident ? n : 1;
  // An area of 0 means that the selection has no spatial window, and then nothing is divided by an
  // area.
  const double area = a.scoring_area > 0 ? a.scoring_area : 1;
  ASSERT_TRUE(t.errors) << what;
  auto near = [](double expected, double actual) {
    // A relative limit with a tiny absolute one beside it, so that an empty bin with an expected
    // value of 0 can pass.
    return std::fabs(expected - actual) <= 1e-9 * std::fabs(expected) + 1e-12;
  };
  auto expect_column = [&](size_t column, int bin, double sum, double sum2, double measure) {
    // This leaves the lambda alone when it fails, before the column is indexed; the bins after it
    // are still checked.
    ASSERT_LT(column, t.columns.size()) << what;
    const table_column& c = t.columns[column];
    EXPECT_TRUE(near(sum / measure, c.value[bin])) << what << " column " << c.name << " bin " << bin
                                                   << ": " << sum / measure << " " << c.value[bin];
    // Value and error are divided by the same measure, the size of the bin in its own unit times
    // the norm.
    EXPECT_TRUE(near(spread_error(sum, sum2, n) / measure, c.error[bin]))
        << what << " column " << c.name << " bin " << bin << " error";
  };
  for (int i = 0; i < r.count; ++i) {
    const bin_sums& s = sums[i];
    const double low = t.low[i], high = t.high[i], width = high - low;
    switch (r.kind) {
      case spectrum_distribution:
        expect_column(0, i, s.a, s.aa, 1);
        expect_column(1, i, s.b, s.bb, norm * width * area);
        break;
      case energy_fluence_distribution:
        expect_column(0, i, s.a, s.aa, norm * width * area);
        break;
      case mean_energy_distribution: {
        // A bin that no particle reached has no mean; the table is expected to show 0 with an
        // error of 0.
        const double ratio = s.b != 0 ? s.a / s.b : 0;
        EXPECT_TRUE(near(ratio, t.columns[0].value[i])) << what << " bin " << i;
        const double spread = s.aa - 2 * ratio * s.ab + ratio * ratio * s.bb;
        const double error = s.b != 0 && spread > 0 ? std::sqrt(n / (n - 1) * spread) / s.b : 0;
        EXPECT_TRUE(near(error, t.columns[0].error[i])) << what << " bin " << i << " error";
        break;
      }
      case radial_fluence_distribution:
        expect_column(0, i, s.a, s.aa, norm * pi * (high * high - low * low));
        break;
      case x_fluence_distribution:
      case y_fluence_distribution:
        expect_column(0, i, s.a, s.aa, norm * width * r.strip_width);
        break;
      case angular_distribution:
        expect_column(0, i, s.a, s.aa,
                      norm * 2 * pi * (std::cos(low * pi / 180) - std::cos(high * pi / 180)));
        expect_column(1, i, s.a, s.aa, norm * width);
        break;
      case zlast_distribution:
        expect_column(0, i, s.a, s.aa, norm * width);
        break;
      case weight_distribution:
        expect_column(0, i, s.a, s.aa, norm);
        break;
    }
  }
  // For a mean energy the outer slots report the fluence weight that fell outside, held in b,
  // since an energy sum there would say little.
  const bool ratio = r.kind == mean_energy_distribution;
  const bin_sums& under = sums[r.count];
  const bin_sums& over = sums[r.count + 1];
  EXPECT_TRUE(near(ratio ? under.b : under.a, t.underflow)) << what << " underflow";
  EXPECT_TRUE(near(ratio ? over.b : over.a, t.overflow)) << what << " overflow";
  EXPECT_TRUE(near(ratio ? spread_error(over.b, over.bb, n) : spread_error(over.a, over.aa, n),
                   t.overflow_error))
      << what << " overflow error";
}

TEST_F(Analysis, EveryDistributionOfEverySelectionMatchesTheOneRecordReader) {
  const int histories = 500;
  const std::vector<beam_particle> egs_beam = generate_beam(histories, false);
  const std::vector<beam_particle> iaea_beam = generate_beam(histories, true);
  // The incident count is 517 for 500 histories, so the error formulas are tested with histories
  // that left nothing.
  write_beam_egs("gen.egsphsp1", egs_beam, histories + 17);
  write_beam_iaea("gen", iaea_beam, histories + 17);
  // The two angular requests complement each other: the first leaves backward particles above its
  // range, the second leaves those near the axis below it. The kinds appear with linear and with
  // logarithmic bins where both are allowed.
  const std::vector<distribution_request> requests = {
      request(spectrum_distribution, 0, 6, 24),
      request(spectrum_distribution, 0.01, 10, 20, true),
      request(energy_fluence_distribution, 0, 6, 12),
      request(energy_fluence_distribution, 0.05, 8, 9, true),
      request(mean_energy_distribution, 0, 12, 6),
      request(radial_fluence_distribution, 0, 12, 12),
      request(x_fluence_distribution, -12, 12, 12, false, 2),
      request(y_fluence_distribution, -10, 10, 8, false, 3),
      request(angular_distribution, 0, 90, 9),
      request(angular_distribution, 10, 180, 17),
      request(zlast_distribution, 0, 100, 11),
      request(weight_distribution, 0.1, 1.5, 5, true),
  };
  struct selection_row {
    const char* what;
    std::function<void(particle_selection&)> set;
    std::vector<unsigned> groups;
  };
  const selection_row selections[] = {
      {"everything", [](particle_selection&) {}, {}},
      {"photons and charged apart",
       [](particle_selection& s) { s.types = photons | electrons | positrons; },
       {photons, electrons | positrons}},
      {"neutrons and protons", [](particle_selection& s) { s.types = neutrons | protons; }, {}},
      {"LATCH any of 1, 3",
       [](particle_selection& s) {
         s.latch_mode = particle_selection::latch_any;
         s.latch_bits = (1u << 1) | (1u << 3);
       },
       {}},
      {"LATCH all of 0, 2",
       [](particle_selection& s) {
         s.latch_mode = particle_selection::latch_all;
         s.latch_bits = 1u | (1u << 2);
       },
       {}},
      {"LATCH none of 30 (no electrons)",
       [](particle_selection& s) {
         s.latch_mode = particle_selection::latch_none;
         s.latch_bits = 1u << 30;
       },
       {}},
      {"radius 2 to 9",
       [](particle_selection& s) {
         s.radius_window = true;
         s.rmin = 2, s.rmax = 9;
       },
       {}},
      {"region and photons",
       [](particle_selection& s) {
         s.types = photons;
         s.region = true;
         s.region_xmin = -6, s.region_xmax = 8, s.region_ymin = -3, s.region_ymax = 10;
       },
       {photons}},
  };
  struct scoring_row {
    int mode;
    bool per_incident, cosine;
    float wmax;
  };
  // A weight limit of 1 rejects the particles of weight 2 and a limit of 5 lets them in, so the
  // third row scores particles that the other two leave out.
  const scoring_row scorings[] = {{0, false, false, 1}, {1, true, true, 1}, {3, true, false, 5}};
  for (const char* name : {"gen.egsphsp1", "gen.IAEAheader"}) {
    for (const selection_row& row : selections) {
      for (const scoring_row& sc : scorings) {
        const std::string what = std::string(name) + ", " + row.what + ", mode " +
                                 std::to_string(sc.mode) + (sc.cosine ? " cosine" : "");
        particle_selection selection;
        row.set(selection);
        beam_analysis a;
        a.scoring.plot_mode = sc.mode;
        a.scoring.per_incident = sc.per_incident;
        a.scoring.cosine = sc.cosine;
        analysis_run run = run_analysis(name, a, requests, row.groups, selection, 0, sc.wmax);
        ASSERT_EQ(run.problem, "") << what;
        ASSERT_EQ(a.incident.used, histories + 17) << what;
        const reference_loop reference(name, selection, a.scoring, sc.wmax);
        // No groups means a single one with mask 0, which takes in whatever the selection
        // accepted.
        const std::vector<unsigned> groups =
            row.groups.empty() ? std::vector<unsigned>{0} : row.groups;
        ASSERT_EQ(a.distributions.size(), requests.size() * groups.size()) << what;
        for (const distribution& d : a.distributions) {
          const std::string which =
              what + ", " + kind_info(d.request.kind).name + " of " + particle_types_tag(d.types);
          expect_table_matches(a, d, reference.sums(d.request, d.types), which);
        }
      }
    }
  }
}

// ---- Analyses scored by the threads of a pass

// Everything an analysis holds after a pass: every sum of every tally.
std::vector<double> every_sum(const beam_analysis& a) {
  // The order of the sums is fixed by the tallies, so two analyses prepared with the same requests
  // can be compared element by element.
  std::vector<double> sums;
  auto tally = [&](const history_tally& t) {
    for (const history_tally::bin& b : t.bins) sums.insert(sums.end(), {b.sum, b.sum2});
  };
  tally(a.cells);
  for (const distribution& d : a.distributions) {
    tally(d.first);
    tally(d.second);
    for (const ratio_tally::bin& b : d.energies.bins)
      sums.insert(sums.end(), {b.a, b.b, b.aa, b.bb, b.ab});
  }
  return sums;
}

// Beams of several threads' chunks (a chunk is 65536 records here), whose
// histories cross the chunks' edges: one history longer than a chunk, one
// unmarked start reaching into the second chunk, and no marks at all.
// And an EGS record that is not a particle inside a chunk, where the
// threads stop, one thread scores on and the threads take over again.
struct threaded_beam {
  const char* what;
  size_t unmarked_from, unmarked_to;  // particles whose marks are taken away
  bool errors;
  size_t not_a_particle;  // the EGS record whose energy is made NaN, or SIZE_MAX
};
// Chunk two covers the records 65536 to 131071. Taking the marks from 40000 to 150000 thus leaves
// a whole chunk without a history start, and taking them from 0 to 80000 leaves the first chunk
// without one. In the last row the running history crosses from 90000 to the bad record at 100000.
const threaded_beam threaded_beams[] = {
    {"a history longer than a chunk", 40000, 150000, true, SIZE_MAX},
    {"an unmarked start past the first chunk", 0, 80000, true, SIZE_MAX},
    {"no history marks", 0, SIZE_MAX, false, SIZE_MAX},
    {"a record that is not a particle in the second chunk", 90000, 100000, true, 100000},
};

// Makes the energy of MODE2 record `index` (from 0) of `name` NaN.
void spoil_energy(const std::string& name, size_t index) {
  std::vector<uint8_t> bytes = read_bytes(name);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The first 32 bytes are the header, the records follow at 32 bytes each, and the energy begins
  // at byte 4 of a record. For index 100000 that is byte 3200036.
  memcpy(&bytes.at(32 + 32 * index + 4), &nan, sizeof nan);
  write_file(name, bytes);
}

std::vector<beam_particle> beam_of(const threaded_beam& row, bool all_types) {
  // Histories have 3 particles on average, so 70000 of them make about 210000 records, just over
  // three chunks.
  std::vector<beam_particle> beam = generate_beam(70000, all_types);
  for (size_t i = row.unmarked_from; i < beam.size() && i < row.unmarked_to; ++i)
    beam[i].mark = false;
  return beam;
}

TEST_F(Analysis, ThreadsGiveTheSameSumsForEveryCountAndTheReferenceErrors) {
  const std::vector<distribution_request> requests = {
      request(spectrum_distribution, 0, 6, 24),
      request(spectrum_distribution, 0.01, 10, 20, true),
      request(energy_fluence_distribution, 0, 6, 12),
      request(mean_energy_distribution, 0, 12, 6),
      request(radial_fluence_distribution, 0, 12, 12),
      request(x_fluence_distribution, -12, 12, 12, false, 2),
      request(y_fluence_distribution, -10, 10, 8, false, 3),
      request(angular_distribution, 10, 180, 17),
      request(zlast_distribution, 0, 100, 11),
      request(weight_distribution, 0.1, 1.5, 5, true),
  };
  // Each selection with its own scoring: every particle once, planar; or
  // weighted per incident particle with the cosine weighting.
  struct selection_row {
    const char* what;
    std::function<void(particle_selection&)> set;
    std::vector<unsigned> groups;
    int mode;
    bool per_incident, cosine;
  };
  const selection_row selections[] = {
      {"everything, mode 0", [](particle_selection&) {}, {}, 0, false, false},
      {"photons and charged apart, LATCH any of 1, 3, radius 2 to 9, mode 1, cosine",
       [](particle_selection& s) {
         s.types = photons | electrons | positrons;
         s.latch_mode = particle_selection::latch_any;
         s.latch_bits = (1u << 1) | (1u << 3);
         s.radius_window = true;
         s.rmin = 2, s.rmax = 9;
       },
       {photons, electrons | positrons},
       1,
       true,
       true},
  };
  const int incident = 70017;
  for (const threaded_beam& beam : threaded_beams) {
    const bool spoiled = beam.not_a_particle != SIZE_MAX;  // (an EGS file's)
    write_beam_egs("gen.egsphsp1", beam_of(beam, false), incident);
    if (spoiled) spoil_energy("gen.egsphsp1", beam.not_a_particle);
    write_beam_iaea("gen", beam_of(beam, true), incident);
    for (const char* name : {"gen.egsphsp1", "gen.IAEAheader"}) {
      // The spoiled row changes the EGS file alone, so the IAEA file would add nothing to it.
      if (spoiled && std::string(name) != "gen.egsphsp1") continue;
      for (const selection_row& row : selections) {
        const std::string what = std::string(beam.what) + ", " + name + ", " + row.what;
        particle_selection selection;
        row.set(selection);
        // The analyses of the different thread counts are kept side by side, as they are compared
        // with each other after the passes. Their sources are gone by then: a run ends with its
        // turn of the loop.
        std::vector<std::unique_ptr<beam_analysis>> runs;
        for (int threads : {0, 1, 2, 3, 8}) {  // 0: one thread, fed through on_chunk
          runs.emplace_back(new beam_analysis());
          beam_analysis& a = *runs.back();
          a.scoring.plot_mode = row.mode;
          a.scoring.per_incident = row.per_incident;
          a.scoring.cosine = row.cosine;
          analysis_run run = run_analysis(name, a, requests, row.groups, selection, 0, 1, threads);
          ASSERT_EQ(run.problem, "") << what;
          // More than 196608 records make sure that a fourth chunk is reached; a smaller beam
          // would leave little to share among the threads.
          ASSERT_GT(run.source->nread, 3 * 65536) << what;
        }
        const beam_analysis& one = *runs[0];
        // One thread through the source's setting: on_chunk's sums bit for bit.
        EXPECT_EQ(every_sum(*runs[1]), every_sum(one)) << what;
        const std::vector<double> one_sums = every_sum(one);
        for (size_t k = 2; k < runs.size(); ++k) {
          const beam_analysis& a = *runs[k];
          EXPECT_EQ(a.histories_marked(), one.histories_marked()) << what;
          EXPECT_EQ(a.unmarked_start, one.unmarked_start) << what;
          EXPECT_EQ(a.particles_seen, one.particles_seen) << what;
          const std::vector<double> sums = every_sum(a);
          // Every count of threads: the same bits.
          if (k > 2) {
            // The number of threads must leave no trace, down to the last bit. Between one thread
            // and several a difference is allowed, since merging parts adds the same numbers in
            // another order.
            EXPECT_EQ(sums, every_sum(*runs[2])) << what << ", thread run " << k;
          }
          // One thread's sums but for rounding.
          ASSERT_EQ(sums.size(), one_sums.size());
          // Differing sums are counted and reported as one number instead of one failure each.
          // Written as "not within", the test also counts a NaN as a difference.
          size_t differing = 0;
          for (size_t i = 0; i < sums.size(); ++i)
            if (!(std::fabs(sums[i] - one_sums[i]) <= 1e-12 * std::fabs(one_sums[i]))) ++differing;
          EXPECT_EQ(differing, 0u) << what << ", thread run " << k;
        }
        EXPECT_EQ(one.has_errors(), beam.errors) << what;
        // A beam without marks has no errors to compare, and expect_table_matches insists on a
        // table that has them.
        if (!beam.errors) continue;
        // The errors of the threads' sums, history by history, against the reference.
        const reference_loop reference(name, selection, runs[4]->scoring, 1);
        for (const distribution& d : runs[4]->distributions) {
          const std::string which = what + ", " + kind_info(d.request.kind).name + " of " +
                                    particle_types_tag(d.types) + ", 8 threads";
          expect_table_matches(*runs[4], d, reference.sums(d.request, d.types), which);
        }
      }
    }
  }
}

TEST_F(Analysis, GridCellsAndErrorsMatchTheReference) {
  const std::vector<beam_particle> beam = generate_beam(400, false);
  write_beam_egs("gen.egsphsp1", beam, 450);
  beam_analysis a;
  a.scoring.plot_mode = 1;
  a.scoring.per_incident = true;
  a.scoring.cosine = true;
  analysis_run run = run_analysis("gen.egsphsp1", a, {});
  ASSERT_EQ(run.problem, "");
  const phspheader& h = *run.source;
  // The pass's grid sums the same scores (without 1/|w|) as single floats.
  beam_analysis planar;
  // The source's grid is free of the cosine factor, so this second pass runs without it to be
  // comparable. The wider tolerance allows for the grid's single floats.
  planar.scoring.plot_mode = 1;
  analysis_run planar_run = run_analysis("gen.egsphsp1", planar, {});
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 20; ++c)
      EXPECT_NEAR(planar.cells.total(static_cast<size_t>(r) * 20 + c),
                  planar_run.source->grid->cells[r][c], 1e-5)
          << r << " " << c;
  // Per history and cell, by the pass's rule for the cell of a position.
  std::map<std::pair<int, long long>, double> per_history;
  auto source = open_source("gen.egsphsp1");
  phspparticle& p = *source->particle;
  long long history = 0;
  capture([&] {
    for (long long record = 1; record <= source->record_count(); ++record) {
      if (p.read_phspparticle(source->egs_file, record, "EGS") != phsp_read_ok) continue;
      // As in reference_loop, the history is counted before the cuts, so that a rejected first
      // particle still starts one.
      if (p.new_history != 0) ++history;
      if (!(p.weight <= 1 && p.kinetic_energy <= 100)) continue;
      // The row is counted from the top: with ymin -10 and 20 rows, y = 9.5 gives 0.5 and so row
      // 0. The arithmetic stays in single precision, because a position close to a cell's edge
      // could otherwise land in its neighbour.
      const float row = h.ny - (p.y - h.ymin) / h.dy, column = (p.x - h.xmin) / h.dx;
      // This has to come before the conversion to int, which cuts towards zero: -0.5 would become
      // 0 and bring a particle from outside into the first cell.
      if (!(row >= 0 && column >= 0)) continue;
      const int ri = static_cast<int>(row), ci = static_cast<int>(column);
      if (ri >= 20 || ci >= 20) continue;
      const double cosine =
          1 / std::max(std::fabs(static_cast<double>(p.w)), std::cos(pi * 85 / 180));
      per_history[{ri * 20 + ci, history}] += p.weight * cosine;
    }
  });
  std::vector<double> sum(400), sum2(400);
  for (const auto& entry : per_history) {
    sum[entry.first.first] += entry.second;
    sum2[entry.first.first] += entry.second * entry.second;
  }
  matrix values(20, 20), errors(20, 20);
  ASSERT_EQ(grid_results(a, &values, &errors), 0);
  // The incident count written to the file, 450 for 400 histories. Both the values and their
  // errors are divided by it.
  const double n = 450;
  for (int k = 0; k < 400; ++k) {
    EXPECT_NEAR(values.cells[k / 20][k % 20], sum[k] / n, 1e-6 * sum[k] / n) << k;
    EXPECT_NEAR(errors.cells[k / 20][k % 20], spread_error(sum[k], sum2[k], n) / n,
                1e-5 * sum[k] / n + 1e-12)
        << k;
  }
  // A matrix of another size than the grid is refused, not filled in part.
  matrix wrong(19, 20);
  EXPECT_EQ(grid_results(a, &wrong, nullptr), -1);
}

TEST_F(Analysis, EveryChoiceOfKernelsGivesTheSameTables) {
  write_beam_egs("gen.egsphsp1", generate_beam(300, false), 320);
  const std::vector<distribution_request> requests = {
      request(spectrum_distribution, 0, 6, 24), request(weight_distribution, 0.1, 1.5, 5, true),
      request(mean_energy_distribution, 0, 12, 6), request(y_fluence_distribution, -10, 10, 8),
      request(angular_distribution, 10, 180, 17)};
  std::vector<std::vector<distribution_table>> tables;
  std::vector<std::vector<double>> cells;
  for (int kernels : {0, 1, 2}) {
    beam_analysis a;
    a.scoring.plot_mode = 3;
    a.scoring.cosine = true;
    analysis_run run;
    // The steps of run_analysis are repeated here because pass_kernels has to be set on the source
    // before the pass, which that helper has no argument for.
    run.source = open_source("gen.egsphsp1");
    phspheader& s = *run.source;
    s.pass_kernels = kernels;  // 2: every record through the one-record step
    s.pass_energy = energy_kinetic;
    s.start_viewers = false;
    capture([&] { s.set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100); });
    a.incident = incident_of(s, 0, "");
    ASSERT_EQ(a.prepare(s, "gen.egsphsp1", requests, {photons, electrons | positrons}), "");
    s.on_chunk = [&a](const particle_chunk& chunk) { a.consume(chunk); };
    capture([&] { s.load_particles(3, 0); });
    a.close();
    tables.emplace_back();
    for (const distribution& d : a.distributions) tables.back().push_back(table_of(a, d));
    // The squared sums of the grid cells are kept as they are, since they react to a change in how
    // particles are grouped into histories.
    cells.emplace_back();
    for (const history_tally::bin& b : a.cells.bins) cells.back().push_back(b.sum2);
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    // The comparison is exact, here and for the tables: the choice of kernels may change the speed
    // but not a single bit of the result.
    EXPECT_EQ(cells[k], cells[0]) << "kernels " << k;
    for (size_t d = 0; d < tables[0].size(); ++d) {
      for (size_t c = 0; c < tables[0][d].columns.size(); ++c) {
        EXPECT_EQ(tables[k][d].columns[c].value, tables[0][d].columns[c].value) << k << " " << d;
        EXPECT_EQ(tables[k][d].columns[c].error, tables[0][d].columns[c].error) << k << " " << d;
      }
      EXPECT_EQ(tables[k][d].overflow, tables[0][d].overflow);
    }
  }
}

}  // namespace
