// SPDX-License-Identifier: MIT
#include "marovex/histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "plot/histogram_bins.h"
#include "plot/viewer.h"

namespace {

// More bins than this cannot be shown or read by anyone; such a range is
// refused rather than allocated.
const float max_bins = 10000000.0f;

const char* const not_made_format = "Histogram %g to %g in bins of %g not made: %s\n";
const char* const bad_binsize_reason = "the bin size must be greater than 0";
const char* const bad_range_reason = "the maximum is below the minimum";
const char* const too_many_reason = "too many bins";
const char* const save_line_format = "%f\t%f\n";
const char* const underflow_line_format = "# underflow, below %f (in no bin): %lld\n";
const char* const overflow_line_format =
    "# overflow, at or above %f (also in the last bin): %lld\n";
const char* const outside_format =
    "Bins of %g%s; %lld below %g%s, %lld at or above %g%s (not drawn)";
const char* const print_line_format = "%g %g\n";
const char* const gnuplot_command = "gnuplot -persist";

// The reason a range cannot be binned, or null when it can.
const char* refusal(float minimum, float maximum, float binsize) {
  if (!(binsize > 0)) return bad_binsize_reason;
  if (!(maximum >= minimum)) return bad_range_reason;
  float spans = (maximum - minimum) / binsize;
  if (!(spans < max_bins)) return too_many_reason;
  return nullptr;
}

// The title line and the axis lines of the kinds that have them.
const char* kind_title(int kind) {
  return kind == 1 ? "Weight Histogram" : kind == 2 ? "Energy Histogram" : nullptr;
}
const char* axis_lines(int kind) {
  switch (kind) {
    case 1:
      return "set xlabel 'Weight'\nset ylabel 'Counts'\n";
    case 2:
      return "set xlabel 'Energy (MeV)'\nset ylabel 'Counts'\n";
    default:
      return "";
  }
}
const char* unit_of(int kind) { return kind == 2 ? " MeV" : ""; }

// What a bin draws: its count, less the overflow in the last bin.
double drawn_count(const histogram& h, int i) {
  double drawn = h.count[i];
  return i == h.bins - 1 ? drawn - static_cast<double>(h.overflow) : drawn;
}

// The title: the kind's, the caller's, then the bin width and what lies outside the bins.
std::string title_of(const histogram& h) {
  std::string title;
  if (kind_title(h.kind) != nullptr) title = kind_title(h.kind);
  if (!h.title.empty()) title += (title.empty() ? "" : "\n") + h.title;
  char outside[256];
  const char* unit = unit_of(h.kind);
  snprintf(outside, sizeof outside, outside_format, static_cast<double>(h.binsize), unit,
           h.underflow, static_cast<double>(h.minimum), unit, h.overflow,
           static_cast<double>(h.upper_edge()), unit);
  return title + (title.empty() ? "" : "\n") + outside;
}

// The lines after the terminal's: title, axes, ranges set by the drawn
// boxes, and the plot of the file's bins as boxes of their own width (the
// last without its overflow).
std::string drawing_lines(const histogram& h, const char* file_name) {
  using marovex_viewer::gnuplot_number;
  double low = h.minimum, high = h.upper_edge(), width = h.binsize;
  double margin = std::max(0.5 * width, 0.02 * (high - low));
  double top = 0;
  for (int i = 0; i < h.bins; ++i) top = std::max(top, drawn_count(h, i));
  if (!(top > 0)) top = 1;
  std::string lines = "set title " + marovex_viewer::gnuplot_text(title_of(h)) + "\n";
  lines += axis_lines(h.kind);
  lines +=
      "set xrange [" + gnuplot_number(low - margin) + ":" + gnuplot_number(high + margin) + "]\n";
  lines += "set yrange [0:" + gnuplot_number(top * 1.1) + "]\n";
  lines += "set boxwidth " + gnuplot_number(width) + " absolute\n";
  lines += "set style fill solid 0.5 border\n";
  lines += "plot " + marovex_viewer::gnuplot_name(file_name) + " using ($1+" +
           gnuplot_number(0.5 * width) + "):($0==" + std::to_string(h.bins - 1) + " ? $2-" +
           std::to_string(h.overflow) + " : $2) with boxes notitle\n";
  return lines;
}

// A histogram without bins has nothing to draw: false, with a message.
bool drawable(const histogram& h, const char* file_name) {
  if (!marovex_viewer::passable_name(file_name)) return false;
  if (h.bins > 0) return true;
  fprintf(stderr, "The histogram of %s has no bins to draw\n", file_name);
  return false;
}

}  // namespace

histogram::histogram(float minimum_, float maximum_, float binsize_, int kind_)
    : minimum(minimum_),
      maximum(maximum_),
      binsize(binsize_),
      bins(0),
      edge(nullptr),
      count(nullptr),
      tally(nullptr),
      kind(kind_),
      underflow(0),
      overflow(0) {
  const char* reason = refusal(minimum, maximum, binsize);
  if (reason != nullptr) {
    fprintf(stderr, not_made_format, minimum, maximum, binsize, reason);
    return;
  }
  int wanted = static_cast<int>((maximum - minimum) / binsize) + 1;
  edge = new (std::nothrow) float[wanted]();
  count = new (std::nothrow) float[wanted]();
  tally = new (std::nothrow) long long[wanted]();
  if (edge == nullptr || count == nullptr || tally == nullptr) {
    fprintf(stderr, not_made_format, minimum, maximum, binsize, too_many_reason);
    delete[] edge;
    delete[] count;
    delete[] tally;
    edge = count = nullptr;
    tally = nullptr;
    return;
  }
  bins = wanted;
}

histogram::~histogram() {
  delete[] edge;
  delete[] count;
  delete[] tally;
}

void histogram::fill_histogram() {
  for (int i = 0; i < bins; ++i) {
    edge[i] = static_cast<float>(i) * binsize + minimum;
    count[i] = 0;
    tally[i] = 0;
  }
  underflow = 0;
  overflow = 0;
}

float histogram::upper_edge() const { return static_cast<float>(bins) * binsize + minimum; }

namespace {

using marovex_bins::arithmetic_bins;
using marovex_bins::bin_edges;
using marovex_lanes::floats;
using marovex_lanes::ints;
const size_t group = 8;
typedef uint8_t byte_lanes __attribute__((vector_size(group)));

// A clone is chosen by a resolver the loader runs before ThreadSanitizer has
// started, which crashes a build made with it: that build takes one version.
#if defined(__SANITIZE_THREAD__)
#define MAROVEX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MAROVEX_THREAD_SANITIZER 1
#endif
#endif

#if defined(__x86_64__) && !defined(MAROVEX_THREAD_SANITIZER)
#define MAROVEX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MAROVEX_CLONES
#endif

// Counts values[k..) group by group into `parts` (tally j of lane j, each
// of `bins`), adding the values below and at or above the bins to the
// counters; returns the first value not counted: the end of the whole
// groups, or a group with a value the one step does not settle (for the
// one-value rule).
MAROVEX_CLONES size_t count_groups(const arithmetic_bins& rule, const float* values,
                                   const uint8_t* take, size_t k, size_t n, long long* parts,
                                   size_t bins, long long& below_count, long long& above_count) {
  // (No helper takes or returns a vector by value: across the clones'
  // instruction sets vectors would be passed differently.)
  const ints<group> zero = {};
  ints<group> below_sum = {}, above_sum = {};
  for (; k + group <= n; k += group) {
    floats<group> value;
    memcpy(&value, values + k, sizeof value);
    ints<group> wanted = ~zero;
    if (take != nullptr) {
      byte_lanes taken;
      memcpy(&taken, take + k, sizeof taken);
      wanted = __builtin_convertvector(taken, ints<group>) != zero;
    }
    marovex_bins::placed_lanes<group> at;
    marovex_bins::place<group>(rule, value, wanted, at);
    int stepped = 0;
    for (size_t j = 0; j < group; ++j) stepped |= at.stepped[j];
    if (stepped != 0) {
      ints<group> unsettled;
      marovex_bins::find_unsettled<group>(rule, at, unsettled);
      int any = 0;
      for (size_t j = 0; j < group; ++j) any |= unsettled[j];
      if (any != 0) break;
    }
    below_sum -= at.below;
    above_sum -= at.above;
    for (size_t j = 0; j < group; ++j)
      parts[j * bins + static_cast<size_t>(at.bin[j])] += at.counted[j] & 1;
  }
  for (size_t j = 0; j < group; ++j) {
    below_count += below_sum[j];
    above_count += above_sum[j];
  }
  return k;
}

// Where histogram values go, held in locals for a run of values.
struct bins_of {
  bin_edges edges;
  long long* tally;
  long long underflow = 0, overflow = 0;

  explicit bins_of(const histogram& h) : edges(marovex_bins::edges_of(h)), tally(h.tally) {}

  // The bin of `value` counted (see putin_histogram), or -1 for none.
  int count(float value) {
    const int i = bin(value);
    if (i >= 0) ++tally[i];
    return i;
  }

  int bin(float value) { return marovex_bins::bin_of(edges, value, underflow, overflow); }

  // Counts values[0..n) (where take is null or take[k] is not 0) into
  // `parts`, `group` tallies of `bins` one after the other, value k into
  // tally k % group: the bins of count(), eight at a time without a branch
  // on the values where the stored edges allow it (values land in bins at
  // random, where branches would be mispredicted), else one by one.
  void count_by_turns(const float* values, const uint8_t* take, size_t n, long long* parts) {
    const size_t width = static_cast<size_t>(edges.bins);
    const arithmetic_bins rule = marovex_bins::arithmetic_of(edges);
    const bool arithmetic = marovex_bins::edges_are_arithmetic(edges);
    size_t k = 0;
    while (k < n) {
      if (arithmetic) k = count_groups(rule, values, take, k, n, parts, width, underflow, overflow);
      // A group the arithmetic leaves, or the last values: one by one.
      const size_t stop = arithmetic ? std::min(n, k + group) : n;
      for (; k < stop; ++k) {
        if (take != nullptr && take[k] == 0) continue;
        const int i = bin(values[k]);
        if (i >= 0) ++parts[(k % group) * width + static_cast<size_t>(i)];
      }
    }
  }

  void add_outside_to(histogram& h) const {
    h.underflow += underflow;
    h.overflow += overflow;
  }
};

}  // namespace

void histogram::putin_histogram(float value) {
  if (bins == 0) return;
  bins_of to(*this);
  const int i = to.count(value);
  if (i >= 0) count[i] = static_cast<float>(tally[i]);
  to.add_outside_to(*this);
}

void histogram::putin_values(const float* values, const uint8_t* take, size_t n) {
  if (bins == 0) return;
  bins_of to(*this);
  // Values mostly land in a few bins (weights of 1, say), and a count that
  // waits for the one before it to be stored costs several cycles: with
  // many values to a bin they are counted by turns in separate tallies,
  // added up after (whole numbers: the counts are the same).
  if (static_cast<size_t>(bins) * group <= n) {
    std::vector<long long> parts(static_cast<size_t>(bins) * group, 0);
    to.count_by_turns(values, take, n, parts.data());
    to.add_outside_to(*this);
    for (int b = 0; b < bins; ++b) {
      for (size_t t = 0; t < group; ++t) tally[b] += parts[t * static_cast<size_t>(bins) + b];
      count[b] = static_cast<float>(tally[b]);
    }
    return;
  }
  // With fewer bins than values the counts are brought up to date once, after.
  const bool after = static_cast<size_t>(bins) <= n;
  for (size_t k = 0; k < n; ++k) {
    if (take != nullptr && take[k] == 0) continue;
    const int i = to.count(values[k]);
    if (!after && i >= 0) count[i] = static_cast<float>(tally[i]);
  }
  to.add_outside_to(*this);
  if (!after) return;
  for (int b = 0; b < bins; ++b) count[b] = static_cast<float>(tally[b]);
}

int histogram::save_histogram(const char* file_name) {
  return marovex_viewer::save_file(file_name, [&](FILE* file) {
    for (int i = 0; i < bins; ++i)
      fprintf(file, save_line_format, static_cast<double>(edge[i]), static_cast<double>(count[i]));
    if (bins == 0) return;
    fprintf(file, underflow_line_format, static_cast<double>(minimum), underflow);
    fprintf(file, overflow_line_format, static_cast<double>(upper_edge()), overflow);
  });
}

void histogram::print_histogram() {
  for (int i = 0; i < bins; ++i)
    printf(print_line_format, static_cast<double>(edge[i]), static_cast<double>(count[i]));
  fflush(stdout);
}

int histogram::plot_histogram(const char* file_name) {
  if (!drawable(*this, file_name)) return -1;
  std::string script = marovex_viewer::window_lines + drawing_lines(*this, file_name);
  return marovex_viewer::show(gnuplot_command, script, "gnuplot");
}

int histogram::render_png(const char* file_name, const char* png_file) {
  if (!drawable(*this, file_name)) return -1;
  replacing_file image;
  if (marovex_viewer::open_image(image, png_file) != 0) return -1;
  std::string script =
      marovex_viewer::png_terminal(png_width, png_height, marovex_viewer::image_path(image));
  script += drawing_lines(*this, file_name);
  script += "unset output\n";
  return marovex_viewer::finish_image(image, script, file_name);
}
