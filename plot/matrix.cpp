// SPDX-License-Identifier: MIT
#include "marovex/matrix.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "plot/viewer.h"

namespace {

const int cell_decimals = 6;  // as "%f " prints a cell
const char* const position_format = "# %f\n";
const char* const grid_heading_format = "#  PHSP DATA FROM %s \n";
const char* const note_format = "# %s\n";
const char* const edges_format =
    "#  The # x list gives the %s edge of each column, the # y list the %s edge of each row \n";
const char* const grid_data_line = "#  GRID DATA \n";
const char* const x_list_line = "# x\n";
const char* const y_list_line = "# y\n";
const char* const colour_heading_line = "# COLORSCALE \n";

const char* const octave_command = "octave -q";
const char* const gnuplot_command = "gnuplot -persist";
const int tick_count = 5;

// An octave with a window (the qt or fltk toolkit) closes its figure when it
// ends, so it waits until the user has closed it; the gnuplot toolkit, used
// without a display, cannot tell, so nothing waits for it.
const char* const octave_wait_line =
    "if (any (strcmp (graphics_toolkit (), {'qt', 'fltk'}))) waitfor (1); end\n";
const char* const nothing_accepted_line = "nothing accepted";

// One row as text, each cell as "%f " would print it, formatted into a single
// buffer so a large grid costs one write per row rather than one per cell.
// std::to_chars with six fixed decimals gives printf's text (correctly
// rounded, "nan", "-nan", "inf") without printf's per-call cost.
//
// Most cells are written faster still: a float below 2^33 in magnitude times
// 10^6 is exact in double precision (24 bits of mantissa and 20 of 10^6 fit
// its 53), so rounding that product half to even, as printf rounds the exact
// value, gives the digits by integer arithmetic.
constexpr double exact_decimals_below = 8589934592.0;  // 2^33

// The two digits of 0 to 99.
struct digit_pairs {
  char text[200];
  digit_pairs() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
const digit_pairs pairs;

char* fixed_cell(char* out, float value) {
  const double magnitude = std::fabs(static_cast<double>(value));
  if (!(magnitude < exact_decimals_below)) {  // large, infinite or not a number
    return std::to_chars(out, out + 63, static_cast<double>(value), std::chars_format::fixed,
                         cell_decimals)
        .ptr;
  }
  if (std::signbit(value)) *out++ = '-';
  if (magnitude == 0) {
    memcpy(out, "0.000000", 8);
    return out + 8;
  }
  // The product is exact, so this is the exact value's rounding, half to even.
  const double product = magnitude * 1e6;
  uint64_t millionths = static_cast<uint64_t>(product);
  const double rest = product - static_cast<double>(millionths);
  if (rest > 0.5 || (rest == 0.5 && (millionths & 1) != 0)) ++millionths;
  out = std::to_chars(out, out + 24, millionths / 1000000).ptr;
  *out++ = '.';
  const unsigned fraction = static_cast<unsigned>(millionths % 1000000);
  memcpy(out, pairs.text + 2 * (fraction / 10000), 2);
  memcpy(out + 2, pairs.text + 2 * (fraction / 100 % 100), 2);
  memcpy(out + 4, pairs.text + 2 * (fraction % 100), 2);
  return out + cell_decimals;
}

// At most 47 characters and a blank a cell (-3.4e38 with six decimals).
const size_t most_cell_text = 48;

// Writes the row's text at `out` and returns the end of it.
char* format_row(char* out, const float* row, int columns) {
  for (int c = 0; c < columns; ++c) {
    out = fixed_cell(out, row[c]);
    *out++ = ' ';
  }
  *out++ = '\n';
  return out;
}

// Buffers only grow, so they are cleared once rather than row after row.
char* room_for(std::vector<char>& buffer, int rows, int columns) {
  const size_t most = static_cast<size_t>(rows) * (static_cast<size_t>(columns) * most_cell_text + 1);
  if (buffer.size() < most) buffer.resize(most);
  return buffer.data();
}

void write_row(FILE* file, std::vector<char>& buffer, const float* row, int columns) {
  char* const first = room_for(buffer, 1, columns);
  fwrite(first, 1, static_cast<size_t>(format_row(first, row, columns) - first), file);
}

// Grids above this many cells have their rows formatted by several threads,
// a band of rows each, and written in order; the text is the same.
const long long parallel_cells = 1 << 20;
const long long band_cells = 1 << 16;
const unsigned most_threads = 8;

struct row_band {
  std::vector<char> text;
  size_t length = 0;
  void format(float* const* rows, int first, int end, int columns) {
    char* const start = room_for(text, end - first, columns);
    char* out = start;
    for (int r = first; r < end; ++r) out = format_row(out, rows[r], columns);
    length = static_cast<size_t>(out - start);
  }
};

// A batch of consecutive bands, one a thread, formatted while the batch
// before it is written.
struct row_batch {
  std::vector<row_band> bands;
  std::vector<std::thread> workers;

  // Starts formatting bands of `band_rows` rows from row `first`; returns the
  // row after the batch. A band whose thread cannot start is formatted here.
  int start(float* const* rows, int first, int count, int band_rows, int columns) {
    workers.clear();
    workers.reserve(bands.size());
    for (row_band& b : bands) {
      if (first >= count) break;
      const int end = std::min(count, first + band_rows);
      try {
        workers.emplace_back([&b, rows, first, end, columns] { b.format(rows, first, end, columns); });
      } catch (const std::system_error&) {
        b.format(rows, first, end, columns);
        workers.emplace_back();
      }
      first = end;
    }
    return first;
  }

  void finish_and_write(FILE* file) {
    for (size_t t = 0; t < workers.size(); ++t) {
      if (workers[t].joinable()) workers[t].join();
      fwrite(bands[t].text.data(), 1, bands[t].length, file);
    }
    workers.clear();
  }
};

void write_rows(FILE* file, float* const* rows, int count, int columns) {
  const long long cells = static_cast<long long>(count) * columns;
  const unsigned threads = std::min(most_threads, std::thread::hardware_concurrency());
  if (cells < parallel_cells || threads < 2 || columns == 0) {
    std::vector<char> buffer;
    for (int r = 0; r < count; ++r) write_row(file, buffer, rows[r], columns);
    return;
  }
  const int band_rows = static_cast<int>(std::max(1LL, band_cells / columns));
  row_batch batches[2];
  for (row_batch& batch : batches) batch.bands.resize(threads);
  int next = batches[0].start(rows, 0, count, band_rows, columns);
  for (int current = 0;; current ^= 1) {
    const bool more = next < count;
    if (more) next = batches[current ^ 1].start(rows, next, count, band_rows, columns);
    batches[current].finish_and_write(file);
    if (!more) break;
  }
}

// The position of index i along an axis, in single precision as it is written.
float axis_value(int i, float spacing, float offset) {
  return static_cast<float>(i) * spacing + offset;
}

// One "set xtics"/"set ytics" line: five label/position pairs spread over
// `cells` with labels from the axis formula.
std::string ticks_line(const char* axis, int cells, float spacing, float offset) {
  std::string line = std::string("set ") + axis + "tics (";
  char pair[96];
  for (int k = 0; k < tick_count; ++k) {
    int position = static_cast<int>((static_cast<long long>(k) * cells) / 4);
    double label = axis_value(position, spacing, offset);
    const char* separator = k == 0 ? "" : (k % 2 == 1 ? "," : ", ");
    snprintf(pair, sizeof pair, "%s'%f' %d", separator, label, position);
    line += pair;
  }
  return line + ")\n";
}

}  // namespace

matrix::matrix(int rows_wanted, int columns_wanted)
    : cells(nullptr), rows(0), columns(0), x_spacing(0), y_spacing(0), x_minimum(0), y_shift(0) {
  if (rows_wanted <= 0 || columns_wanted < 0) return;
  long long total = static_cast<long long>(rows_wanted) * columns_wanted;
  if (total > matrix::max_cells) return;
  float** table = new (std::nothrow) float*[rows_wanted];
  float* block = new (std::nothrow) float[total + matrix::spare_cells]();
  if (table == nullptr || block == nullptr) {
    delete[] table;
    delete[] block;
    return;
  }
  for (int r = 0; r < rows_wanted; ++r)
    table[r] = block + static_cast<long long>(r) * columns_wanted;
  cells = table;
  rows = rows_wanted;
  columns = columns_wanted;
}

matrix::~matrix() {
  if (cells != nullptr) delete[] cells[0];
  delete[] cells;
}

void matrix::get_grid(float x_spacing_, float y_spacing_, float x_minimum_, float y_shift_) {
  x_spacing = x_spacing_;
  y_spacing = y_spacing_;
  x_minimum = x_minimum_;
  y_shift = y_shift_;
}

void matrix::asign_matrix(int row, int column, float value) {
  if (row < 0 || row >= rows || column < 0 || column >= columns) return;
  cells[row][column] = value;
}

void matrix::addto_matrix(int row, int column, float value) {
  if (row < 0 || row >= rows || column < 0 || column >= columns) return;
  cells[row][column] += value;
}

void matrix::print_matrix() {
  fputs("\n", stdout);
  write_rows(stdout, cells, rows, columns);
}

int matrix::save_matrix(std::string file_name) {
  return marovex_viewer::save_file(file_name, [&](FILE* file) {
    fprintf(file, grid_heading_format, marovex_viewer::comment_text(file_name).c_str());
    for (const std::string& note : notes)
      fprintf(file, note_format, marovex_viewer::comment_text(note).c_str());
    // A list value is where index i starts; the spacing's sign says whether
    // the cell lies above or below it.
    fprintf(file, edges_format, x_spacing < 0 ? "right" : "left", y_spacing < 0 ? "top" : "bottom");
    write_rows(file, cells, rows, columns);
    fputs(grid_data_line, file);
    fputs(x_list_line, file);
    for (int i = 0; i < columns; ++i)
      fprintf(file, position_format, static_cast<double>(axis_value(i, x_spacing, x_minimum)));
    fputs(y_list_line, file);
    for (int i = 0; i < rows; ++i)
      fprintf(file, position_format, static_cast<double>(axis_value(i, y_spacing, -y_shift)));
  });
}

int matrix::colorscale(std::string file_name) {
  struct band {
    int length;
    int k_first;
    int k_step;
  };
  // Blue rising, then green, red taking over from blue, green falling, red falling.
  const band bands[] = {{32, 33, 1}, {64, 1, 1}, {64, 1, 1}, {64, 63, -1}, {32, 1, 1}};
  float table[256][3];
  int entry = 0;
  for (int b = 0; b < 5; ++b) {
    for (int i = 0; i < bands[b].length; ++i, ++entry) {
      double f = (bands[b].k_first + i * bands[b].k_step) / 64.0;
      float* rgb = table[entry];
      switch (b) {
        case 0:
          rgb[0] = 0, rgb[1] = 0, rgb[2] = static_cast<float>(f);
          break;
        case 1:
          rgb[0] = 0, rgb[1] = 1, rgb[2] = static_cast<float>(f);
          break;
        case 2:
          rgb[0] = static_cast<float>(f), rgb[1] = 1, rgb[2] = static_cast<float>(1 - f);
          break;
        case 3:
          rgb[0] = 1, rgb[1] = static_cast<float>(f), rgb[2] = 0;
          break;
        default:
          rgb[0] = static_cast<float>(1 - f), rgb[1] = 0, rgb[2] = 0;
          break;
      }
    }
  }
  return marovex_viewer::save_file(file_name, [&](FILE* file) {
    fputs(colour_heading_line, file);
    std::vector<char> buffer;
    for (const float* rgb : table) write_row(file, buffer, rgb, 3);
  });
}

int matrix::plot_matrix(std::string grid_file, std::string colormap) {
  using namespace marovex_viewer;
  if (!passable_name(grid_file) || !passable_name(colormap)) return -1;
  std::string octave_script = "figure(1);M = load(" + octave_name(grid_file) + ");\nC = load(" +
                              octave_name(colormap) + "); colormap(C);imagesc(M);drawnow;\n" +
                              octave_wait_line;
  int octave_status = show(octave_command, octave_script, "octave");

  std::string gnuplot_script = window_lines;
  gnuplot_script += "set contour base \n";
  gnuplot_script += "set title " + gnuplot_text("Phase space " + grid_file) + " \n";
  gnuplot_script += "set xlabel 'x'\n";
  gnuplot_script += "set ylabel 'y'\n";
  gnuplot_script += ticks_line("x", columns, x_spacing, x_minimum);
  gnuplot_script += ticks_line("y", rows, y_spacing, -y_shift);
  // "index 0": the x and y lists after the cells would be read as more rows.
  gnuplot_script += "splot " + gnuplot_name(grid_file) + " matrix index 0 with lines\n";
  gnuplot_script += "set terminal postscript\n";
  gnuplot_script += "set output " + gnuplot_name(grid_file + ".ps") + "\n";
  gnuplot_script += "replot\n";
  int gnuplot_status = show(gnuplot_command, gnuplot_script, "gnuplot");
  return gnuplot_status != 0 ? gnuplot_status : octave_status;
}

namespace {

// How the cells are laid out for gnuplot's binary array reader: rows of
// ascending y, each of ascending x, `block_x` by `block_y` cells to a pixel.
struct image_layout {
  int block_x, block_y;   // cells per pixel along x and y
  int width, height;      // pixels
  double x_low, y_low;    // the grid's lower-left corner
  double cell_x, cell_y;  // cell sizes, positive
};

int cells_per_pixel(int cells) {
  return (cells + matrix::png_max_cells_across - 1) / matrix::png_max_cells_across;
}

image_layout layout_of(const matrix& m) {
  image_layout l;
  l.block_x = cells_per_pixel(m.columns);
  l.block_y = cells_per_pixel(m.rows);
  l.width = (m.columns + l.block_x - 1) / l.block_x;
  l.height = (m.rows + l.block_y - 1) / l.block_y;
  l.cell_x = std::fabs(static_cast<double>(m.x_spacing));
  l.cell_y = std::fabs(static_cast<double>(m.y_spacing));
  double x0 = m.x_minimum, x1 = x0 + static_cast<double>(m.columns) * m.x_spacing;
  double y0 = -static_cast<double>(m.y_shift), y1 = y0 + static_cast<double>(m.rows) * m.y_spacing;
  l.x_low = std::min(x0, x1);
  l.y_low = std::min(y0, y1);
  return l;
}

// Writes the pixels as native floats, each the mean of its block of cells
// (a block at the far edge may be smaller). Returns false when a write fails.
bool write_pixels(FILE* out, const matrix& m, const image_layout& l) {
  std::vector<double> sums(l.width);
  std::vector<unsigned char> bytes(static_cast<size_t>(l.width) * 4);
  for (int p = 0; p < l.height; ++p) {
    std::fill(sums.begin(), sums.end(), 0.0);
    int first = p * l.block_y, rows_in = std::min(l.block_y, m.rows - first);
    for (int j = first; j < first + rows_in; ++j) {
      const float* row = m.cells[m.y_spacing < 0 ? m.rows - 1 - j : j];
      for (int i = 0; i < m.columns; ++i)
        sums[i / l.block_x] += row[m.x_spacing < 0 ? m.columns - 1 - i : i];
    }
    for (int q = 0; q < l.width; ++q) {
      int columns_in = std::min(l.block_x, m.columns - q * l.block_x);
      marovex_io::store_f32(&bytes[static_cast<size_t>(q) * 4],
                            static_cast<float>(sums[q] / (columns_in * rows_in)));
    }
    if (!marovex_io::write_exact(out, bytes.data(), bytes.size())) return false;
  }
  return true;
}

// The plot command for the pixel file: each pixel centred on its block.
std::string pixels_plot_line(const std::string& path, const image_layout& l) {
  using marovex_viewer::gnuplot_number;
  return "plot " + marovex_viewer::gnuplot_name(path) + " binary array=(" +
         std::to_string(l.width) + "," + std::to_string(l.height) + ") format='%float' origin=(" +
         gnuplot_number(l.x_low + 0.5 * l.block_x * l.cell_x) + "," +
         gnuplot_number(l.y_low + 0.5 * l.block_y * l.cell_y) +
         ") dx=" + gnuplot_number(l.block_x * l.cell_x) +
         " dy=" + gnuplot_number(l.block_y * l.cell_y) + " with image notitle\n";
}

bool all_zero(const matrix& m) {
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.columns; ++c)
      if (m.cells[r][c] != 0) return false;
  return true;
}

}  // namespace

int matrix::render_png(std::string grid_file, std::string png_file, std::string title,
                       std::string value_label) {
  using namespace marovex_viewer;
  if (rows == 0 || columns == 0) {
    fprintf(stderr, "The grid of %s has no cells to draw\n", grid_file.c_str());
    return -1;
  }
  replacing_file image;
  if (open_image(image, png_file) != 0) return -1;
  image_layout l = layout_of(*this);
  temporary_file pixels;
  if (!pixels.create(png_file, "cells") || !write_pixels(pixels.stream, *this, l) ||
      !pixels.close_stream()) {
    fprintf(stderr, "Cannot write the cells of %s beside %s\n", grid_file.c_str(),
            png_file.c_str());
    replace_abandon(image);
    return -1;
  }
  bool empty = all_zero(*this);
  if (empty) title += std::string("\n") + nothing_accepted_line;
  if (l.block_x > 1 || l.block_y > 1)
    value_label += " (each pixel the mean of " + std::to_string(l.block_x) + " x " +
                   std::to_string(l.block_y) + " cells)";
  double x_high = l.x_low + columns * l.cell_x, y_high = l.y_low + rows * l.cell_y;
  std::string script = png_terminal(png_width, png_height, image_path(image));
  script += "set title " + gnuplot_text(title) + "\n";
  script += "set xlabel 'x (cm)'\nset ylabel 'y (cm)'\n";
  script += "set cblabel " + gnuplot_text(value_label) + "\n";
  script += "set xrange [" + gnuplot_number(l.x_low) + ":" + gnuplot_number(x_high) + "]\n";
  script += "set yrange [" + gnuplot_number(l.y_low) + ":" + gnuplot_number(y_high) + "]\n";
  if (empty) script += "set cbrange [0:1]\n";  // gnuplot warns of a range [0:0]
  script += "set size ratio -1\n";
  script += pixels_plot_line(pixels.path, l);
  script += "unset output\n";
  return finish_image(image, script, grid_file);
}
