#ifndef MAROVEX_HISTOGRAM_H
#define MAROVEX_HISTOGRAM_H

// A one-dimensional histogram of single-precision values in equal-width bins,
// written as a two-column text file and shown through gnuplot as a step plot.
// The plotter uses it for its weight (kind 1) and energy (kind 2) histograms.

class histogram {
 public:
  float minimum;  // lower edge of the first bin
  float maximum;  // upper value given at construction; only sizes the bins
  float binsize;  // width of every bin
  int bins;       // (maximum - minimum) / binsize, truncated, plus one; 0 for an empty histogram
  float* edge;    // lower edge of each bin
  float* count;   // values counted in each bin
  int kind;       // 1 weights, 2 energies, anything else untitled

  // Sizes the bins. A bin size that is zero, negative or not a number, a
  // maximum below the minimum, or a range of more bins than can sensibly be
  // held gives an empty histogram (0 bins) and a message on standard error.
  histogram(float minimum, float maximum, float binsize, int kind);
  ~histogram();
  histogram(const histogram&) = delete;
  histogram& operator=(const histogram&) = delete;

  // Sets the lower edges and empties every bin; must run before values are counted.
  void fill_histogram();

  // Counts one value: values below the first edge and NaN are dropped, values
  // at or above the last edge land in the last bin.
  void putin_histogram(float value);

  // Writes "edge<TAB>count" lines. Returns 0, or nonzero with a message naming
  // the file when it cannot be created or written.
  int save_histogram(const char* file_name);

  // Writes "edge count" lines to standard output.
  void print_histogram();

  // Shows the saved file through gnuplot as a step plot, titled by `kind`.
  // Returns the result of closing the gnuplot pipe, or -1 with a message when
  // gnuplot cannot be started or the name cannot be passed to it.
  int plot_histogram(const char* file_name);

  // Size in pixels of the images render_png makes.
  static constexpr int png_width = 800;
  static constexpr int png_height = 600;

  // Renders the saved file as a PNG step plot through gnuplot's pngcairo
  // terminal, without a window, titled by `kind`. Returns 0, or nonzero with a
  // message when gnuplot cannot be started or fails.
  int render_png(const char* file_name, const char* png_file);
};

#endif
