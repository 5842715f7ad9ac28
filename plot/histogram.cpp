#include "marovex/histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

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

// The title and axis lines for the kinds that have them.
const char* labels_for(int kind) {
  switch (kind) {
    case 1:
      return "set title 'Weight Histogram'\nset xlabel 'Weight'\nset ylabel 'Counts'\n";
    case 2:
      return "set title 'Energy Histogram'\nset xlabel 'Energy (MeV)'\nset ylabel 'Counts'\n";
    default:
      return "";
  }
}

}  // namespace

histogram::histogram(float minimum_, float maximum_, float binsize_, int kind_)
    : minimum(minimum_),
      maximum(maximum_),
      binsize(binsize_),
      bins(0),
      edge(nullptr),
      count(nullptr),
      kind(kind_) {
  const char* reason = refusal(minimum, maximum, binsize);
  if (reason != nullptr) {
    fprintf(stderr, not_made_format, minimum, maximum, binsize, reason);
    return;
  }
  int wanted = static_cast<int>((maximum - minimum) / binsize) + 1;
  edge = new (std::nothrow) float[wanted]();
  count = new (std::nothrow) float[wanted]();
  if (edge == nullptr || count == nullptr) {
    fprintf(stderr, not_made_format, minimum, maximum, binsize, too_many_reason);
    delete[] edge;
    delete[] count;
    edge = count = nullptr;
    return;
  }
  bins = wanted;
}

histogram::~histogram() {
  delete[] edge;
  delete[] count;
}

void histogram::fill_histogram() {
  for (int i = 0; i < bins; ++i) {
    edge[i] = static_cast<float>(i) * binsize + minimum;
    count[i] = 0;
  }
}

void histogram::putin_histogram(float value) {
  if (bins == 0 || std::isnan(value) || value < edge[0]) return;
  // The edges never decrease, so the last edge <= value is the bin whose next
  // edge lies above it; the last bin takes everything beyond.
  const float* above = std::upper_bound(edge, edge + bins, value);
  count[above - edge - 1] += 1.0f;
}

int histogram::save_histogram(const char* file_name) {
  return marovex_viewer::save_file(file_name, [&](FILE* file) {
    for (int i = 0; i < bins; ++i)
      fprintf(file, save_line_format, static_cast<double>(edge[i]), static_cast<double>(count[i]));
  });
}

void histogram::print_histogram() {
  for (int i = 0; i < bins; ++i)
    printf(print_line_format, static_cast<double>(edge[i]), static_cast<double>(count[i]));
  fflush(stdout);
}

int histogram::plot_histogram(const char* file_name) {
  if (!marovex_viewer::safe_name(file_name)) return -1;
  std::string script = labels_for(kind);
  script += std::string("plot '") + file_name + "' using 1:2 with steps \n";
  return marovex_viewer::run(gnuplot_command, script);
}

int histogram::render_png(const char* file_name, const char* png_file) {
  if (!marovex_viewer::quotable_name(file_name) || !marovex_viewer::quotable_name(png_file))
    return -1;
  std::string script = marovex_viewer::png_terminal(png_width, png_height, png_file);
  script += labels_for(kind);
  script += "plot " + marovex_viewer::quoted(file_name) + " using 1:2 with steps notitle\n";
  script += "unset output\n";
  return marovex_viewer::render(script, file_name, png_file);
}
