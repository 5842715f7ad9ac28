#include "marovex/matrix.h"

#include <charconv>
#include <cstdio>
#include <new>
#include <string>

#include "plot/viewer.h"

namespace {

const int cell_decimals = 6;  // as "%f " prints a cell
const char* const position_format = "# %f\n";
const char* const grid_heading_format = "#  PHSP DATA FROM %s \n";
const char* const grid_data_line = "#  GRID DATA \n";
const char* const x_list_line = "# x\n";
const char* const y_list_line = "# y\n";
const char* const colour_heading_line = "# COLORSCALE \n";

const char* const octave_command = "octave -q";
const char* const gnuplot_command = "gnuplot -persist";
const int tick_count = 5;

// One row as text, each cell as "%f " would print it, formatted into a single
// buffer so a large grid costs one write per row rather than one per cell.
// std::to_chars with six fixed decimals gives printf's text (correctly
// rounded, "nan", "-nan", "inf") without printf's per-call cost.
void format_row(std::string& line, const float* row, int columns) {
  line.clear();
  char cell[64];  // the longest float in fixed notation, -3.4e38 with six decimals, takes 47
  for (int c = 0; c < columns; ++c) {
    std::to_chars_result end =
        std::to_chars(cell, cell + sizeof cell - 1, static_cast<double>(row[c]),
                      std::chars_format::fixed, cell_decimals);
    *end.ptr++ = ' ';
    line.append(cell, end.ptr);
  }
  line.push_back('\n');
}

// The position of index i along an axis, in single precision as it is written.
float axis_value(int i, float spacing, float offset) {
  return static_cast<float>(i) * spacing + offset;
}

// A float for a gnuplot script, with every digit it needs.
std::string number(double value) {
  char text[40];
  snprintf(text, sizeof text, "%.9g", value);
  return text;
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
  std::string line;
  for (int r = 0; r < rows; ++r) {
    format_row(line, cells[r], columns);
    fwrite(line.data(), 1, line.size(), stdout);
  }
}

int matrix::save_matrix(std::string file_name) {
  return marovex_viewer::save_file(file_name, [&](FILE* file) {
    fprintf(file, grid_heading_format, file_name.c_str());
    std::string line;
    for (int r = 0; r < rows; ++r) {
      format_row(line, cells[r], columns);
      fwrite(line.data(), 1, line.size(), file);
    }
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
    std::string line;
    for (const float* rgb : table) {
      format_row(line, rgb, 3);
      fwrite(line.data(), 1, line.size(), file);
    }
  });
}

int matrix::plot_matrix(std::string grid_file, std::string colormap) {
  if (!marovex_viewer::safe_name(grid_file) || !marovex_viewer::safe_name(colormap)) return -1;
  std::string octave_script = "figure(1);load " + grid_file + " \nload " + colormap +
                              "; colormap(" + colormap + ");imagesc(" + grid_file + ",1) \n";
  int octave_result = marovex_viewer::run(octave_command, octave_script);

  std::string gnuplot_script = "set contour base \n";
  gnuplot_script += "set title 'Phase space " + grid_file + "' \n";
  gnuplot_script += "set xlabel 'x'\n";
  gnuplot_script += "set ylabel 'y'\n";
  gnuplot_script += ticks_line("x", columns, x_spacing, x_minimum);
  gnuplot_script += ticks_line("y", rows, y_spacing, -y_shift);
  gnuplot_script += "splot '" + grid_file + "' matrix with lines\n";
  gnuplot_script += "set terminal postscript\n";
  gnuplot_script += "set output '" + grid_file + ".ps'\n";
  gnuplot_script += "replot\n";
  int gnuplot_result = marovex_viewer::run(gnuplot_command, gnuplot_script);
  if (octave_result == -1) return -1;
  return gnuplot_result;
}

int matrix::render_png(std::string grid_file, std::string png_file, std::string title,
                       std::string value_label) {
  if (rows == 0 || columns == 0) {
    fprintf(stderr, "The grid of %s has no cells to draw\n", grid_file.c_str());
    return -1;
  }
  if (!marovex_viewer::quotable_name(grid_file) || !marovex_viewer::quotable_name(png_file))
    return -1;
  // Cell (row, column) covers one spacing from its listed position, so its
  // centre lies half a spacing further; the ranges are the cells' outer edges.
  double x0 = x_minimum, x1 = x_minimum + static_cast<double>(columns) * x_spacing;
  double y0 = -static_cast<double>(y_shift), y1 = y0 + static_cast<double>(rows) * y_spacing;
  std::string script = marovex_viewer::png_terminal(png_width, png_height, png_file);
  script += "set title " + marovex_viewer::title_text(title) + "\n";
  script += "set xlabel 'x (cm)'\nset ylabel 'y (cm)'\n";
  script += "set cblabel " + marovex_viewer::quoted(value_label) + "\n";
  script += "set xrange [" + number(x0 < x1 ? x0 : x1) + ":" + number(x0 < x1 ? x1 : x0) + "]\n";
  script += "set yrange [" + number(y0 < y1 ? y0 : y1) + ":" + number(y0 < y1 ? y1 : y0) + "]\n";
  script += "set size ratio -1\n";
  script += "plot " + marovex_viewer::quoted(grid_file) + " matrix index 0 using (" + number(x0) +
            "+($1+0.5)*" + number(x_spacing) + "):(" + number(y0) + "+($2+0.5)*" +
            number(y_spacing) + "):3 with image notitle\n";
  script += "unset output\n";
  return marovex_viewer::render(script, grid_file, png_file);
}
