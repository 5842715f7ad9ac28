#ifndef MAROVEX_MATRIX_H
#define MAROVEX_MATRIX_H

// The two-dimensional scoring grid: rows run along y, columns along x. It
// writes itself as a text file that both gnuplot and octave can read, writes a
// 256-entry colour scale and shows the grid through octave and then gnuplot.

#include <string>

class matrix {
 public:
  float** cells;  // `rows` row arrays of `columns` floats; null for an empty grid
  int rows;
  int columns;
  float x_spacing;  // distance in x between neighbouring columns
  float y_spacing;  // distance in y between neighbouring rows
  float x_minimum;  // x value of column 0
  float y_shift;    // subtracted from i * y_spacing to give the y value of row i

  // Largest number of cells a grid holds; more are refused (2^27 floats are
  // half a gigabyte, far more than any plot can show).
  static constexpr long long max_cells = 1LL << 27;
  // The rows lie in one block from cells[0], followed by this many cells of
  // no row, where a scoring pass adds the scores that go to no cell (so that
  // it need not branch on each particle).
  static constexpr int spare_cells = 8;
  // Size in pixels of the images render_png makes.
  static constexpr int png_width = 800;
  static constexpr int png_height = 600;

  // A rows x columns grid of zeros. A negative size, or a grid too large to
  // hold, gives an empty grid (0 rows, 0 columns, no cells).
  matrix(int rows, int columns);
  ~matrix();
  matrix(const matrix&) = delete;
  matrix& operator=(const matrix&) = delete;

  // Stores the spacings and offsets that turn cell indices into positions.
  void get_grid(float x_spacing, float y_spacing, float x_minimum, float y_shift);

  // Sets the cell; the caller passes indices inside the grid (others are ignored).
  void asign_matrix(int row, int column, float value);

  // Adds value to the cell when 0 <= row < rows and 0 <= column < columns;
  // other indices are ignored silently.
  void addto_matrix(int row, int column, float value);

  // Writes the cells to standard output, one line per row.
  void print_matrix();

  // Writes the grid file: a heading naming the file, one line per row, then
  // the x and y lists as "#" lines. Returns 0, or nonzero (with a message on
  // standard error naming the file) when it cannot be created or written.
  int save_matrix(std::string file_name);

  // Shows the grid: octave first, then gnuplot (which also writes
  // <grid_file>.ps), waiting for each to end. Returns the result of closing
  // the gnuplot pipe, or -1 with a message when a viewer cannot be started
  // or a name holds characters other than letters, digits and . _ - + /
  // (the names go into the viewers' scripts as they are).
  int plot_matrix(std::string grid_file, std::string colormap);

  // Renders the saved grid file as a PNG image through gnuplot's pngcairo
  // terminal, without a window: every cell at its real x and y (cm, y up), a
  // colour bar labelled `value_label`, and `title` (a line break in it
  // starts a new title line). Returns 0, or nonzero with
  // a message when the grid is empty, gnuplot cannot be started or fails.
  int render_png(std::string grid_file, std::string png_file, std::string title,
                 std::string value_label);

  // Writes the 256-entry colour scale. Returns 0, or nonzero (with a message
  // naming the file) when it cannot be created or written.
  int colorscale(std::string file_name);
};

#endif
