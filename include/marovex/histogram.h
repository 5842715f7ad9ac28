// SPDX-License-Identifier: MIT
#ifndef MAROVEX_HISTOGRAM_H
#define MAROVEX_HISTOGRAM_H

// A one-dimensional histogram of single-precision values in equal-width bins,
// written as a two-column text file and shown through gnuplot as boxes.
// The plotter uses it for its weight (kind 1) and energy (kind 2) histograms.

#include <cstddef>
#include <cstdint>
#include <string>

#include "marovex/export.h"

class MAROVEX_API histogram {
 public:
  float minimum;  // lower edge of the first bin
  float maximum;  // upper value given at construction; only sizes the bins
  float binsize;  // width of every bin
  int bins;       // (maximum - minimum) / binsize, truncated, plus one; 0 for an empty histogram
  float* edge;    // lower edge of each bin
  float* count;   // values counted in each bin; the last bin also counts the overflow
  // The exact count of each bin, of which `count` holds the float: a float
  // alone stops counting at 2^24 values, which one bin of a large file
  // passes.
  long long* tally;
  int kind;       // 1 weights, 2 energies, anything else untitled
  // Values below the first edge, and values at or above the upper edge of
  // the last bin (upper_edge()), counted apart; the overflow is also in the
  // last entry of `count`, the underflow in none.
  long long underflow;
  long long overflow;
  // What the pictures show under the kind's title: the caller's words for
  // the source and the particle selection (may be empty).
  std::string title;

  // Sizes the bins. A bin size that is zero, negative or not a number, a
  // maximum below the minimum, or a range of more bins than can sensibly be
  // held gives an empty histogram (0 bins) and a message on standard error.
  histogram(float minimum, float maximum, float binsize, int kind);
  ~histogram();
  histogram(const histogram&) = delete;
  histogram& operator=(const histogram&) = delete;

  // Sets the lower edges and empties every bin and both outside counts;
  // must run before values are counted.
  void fill_histogram();

  // Counts one value: values below the first edge and NaN are dropped from
  // the bins, values at or above the last edge land in the last bin; the
  // underflow and overflow counts are kept as well.
  void putin_histogram(float value);
  // Counts the `n` values, or those whose `take` entry is not 0 where it is
  // given, as putin_histogram counts each.
  void putin_values(const float* values, const uint8_t* take, size_t n);

  // The upper edge of the last bin, in the edges' single precision.
  float upper_edge() const;

  // Writes "edge<TAB>count" lines, then the underflow and the overflow as
  // "#" lines. Returns 0, or nonzero with a message naming the file when it
  // cannot be created or written.
  int save_histogram(const char* file_name);

  // Writes "edge count" lines to standard output.
  void print_histogram();

  // Shows the saved file through gnuplot in a window: each bin as a box of
  // its own width with what it holds (the overflow left out), y from 0 to
  // just above the tallest box, titled by `kind`, `title`, the bin width and
  // the underflow and overflow counts. Returns 0, or gnuplot's status with a
  // message when it fails (no window terminal included), or -1 with a
  // message when gnuplot cannot be started or the name is empty.
  int plot_histogram(const char* file_name);

  // Size in pixels of the images render_png makes.
  static constexpr int png_width = 800;
  static constexpr int png_height = 600;

  // Renders the saved file as plot_histogram draws it, into a PNG image
  // through gnuplot's pngcairo terminal, without a window. The image is
  // drawn into a temporary file beside `png_file` and replaces it only when
  // gnuplot succeeded and the PNG is complete. Returns 0, or nonzero with a
  // message when gnuplot cannot be started or fails, or the image cannot be
  // written (an earlier image then stays).
  int render_png(const char* file_name, const char* png_file);
};

#endif
