// SPDX-License-Identifier: MIT
#ifndef MAROVEX_MATRIX_H
#define MAROVEX_MATRIX_H

// The two-dimensional scoring grid: rows run along y, columns along x. It
// writes itself as a text file that both gnuplot and octave can read, writes a
// 256-entry colour scale and shows the grid through octave and then gnuplot.

#include <string>
#include <vector>

#include "marovex/export.h"

class MAROVEX_API matrix {
 public:
  float** cells;  // `rows` row arrays of `columns` floats; null for an empty grid
  int rows;
  int columns;
  float x_spacing;  // distance in x between neighbouring columns
  float y_spacing;  // distance in y between neighbouring rows
  float x_minimum;  // x value of column 0
  float y_shift;    // subtracted from i * y_spacing to give the y value of row i
  // What the grid holds (its source, mode, cuts, units, ...): save_matrix
  // writes each as a "#" line after the file's first line.
  std::vector<std::string> notes;

  // Largest number of cells a grid holds: 2^24 (64 MiB of floats, a 4096 x
  // 4096 grid, finer than any beam needs or a picture shows); more are refused.
  static constexpr long long max_cells = 1LL << 24;
  // The rows lie in one block from cells[0], followed by this many cells of
  // no row, where a scoring pass adds the scores that go to no cell (so that
  // it need not branch on each particle).
  static constexpr int spare_cells = 8;
  // Size in pixels of the images render_png makes.
  static constexpr int png_width = 800;
  static constexpr int png_height = 600;
  // Most cells along an axis render_png draws one per pixel; beyond, it
  // draws blocks of cells.
  static constexpr int png_max_cells_across = 800;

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

  // Writes the grid file: a heading naming the file, the notes and a line
  // saying which cell edges the x and y lists give, one line per row, then
  // the x and y lists, all annotations as "#" lines. Returns 0, or nonzero
  // (with a message on standard error naming the file) when it cannot be
  // created or written; an earlier file of that name is then left whole.
  int save_matrix(std::string file_name);

  // Shows the saved grid file: octave first (which, when it has a window,
  // waits until its figure is closed), then gnuplot in a window (which also
  // writes <grid_file>.ps and keeps its window after it ends). The names
  // may hold any character but NUL. Returns 0 when both viewers ran and
  // ended with status 0; otherwise gnuplot's status when it failed, else
  // octave's, or -1 when a viewer cannot be started or a name is empty;
  // each failure with a message.
  int plot_matrix(std::string grid_file, std::string colormap);

  // Renders the grid's cells as a PNG image through gnuplot's pngcairo
  // terminal, without a window: every cell at its real x and y (cm, y up), a
  // colour bar labelled `value_label`, and `title` (a line break in it
  // starts a new title line; a grid of zeros adds "nothing accepted").
  // gnuplot reads the cells from a binary temporary file; a grid of more
  // than png_max_cells_across cells along an axis is drawn in blocks of
  // cells, each pixel the mean of its block (the colour bar label says so),
  // which keeps gnuplot's memory bounded (it holds some 80 bytes per pixel). The image is drawn
  // into a temporary file beside `png_file` and replaces it only when gnuplot succeeded and the PNG
  // is complete. `grid_file` names the grid in messages. Returns 0, or nonzero with a message when
  // the grid is empty, gnuplot cannot be started or fails, or the image cannot be written (an
  // earlier image then stays).
  int render_png(std::string grid_file, std::string png_file, std::string title,
                 std::string value_label);

  // Writes the 256-entry colour scale. Returns 0, or nonzero (with a message
  // naming the file) when it cannot be created or written.
  int colorscale(std::string file_name);
};

#endif
