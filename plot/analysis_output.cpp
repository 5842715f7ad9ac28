// SPDX-License-Identifier: MIT
#include "marovex/analysis_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "plot/viewer.h"

namespace {

// Turns an analysed beam into what is kept of it: note lines in plain English, distribution
// tables, grids and gnuplot images. The note builders return bare strings; save_distribution takes
// such lines as an argument and save_precise_grid reads them from the matrix, and both write them
// as "# " lines ahead of the numbers. render_distribution_png has gnuplot read the bins back from
// the data file by field number, so that file has to be written first. The field order is
// therefore a contract between bin_values, csv_header, the columns note and value_field, which
// must change together.
const char* const note_format = "# %s\n";
// Eight significant digits, for values that are read back as data. The plain %g of short_number
// keeps six, for edges and limits in sentences: 1234567.8 comes out as 1234567.8 here and as
// 1.23457e+06 there.
const char* const number_format = "%.8g";
const int png_width = 800, png_height = 600;

// Negative zero compares equal to 0, so the conditional replaces it with a plain 0.0 and "-0"
// never reaches a file.
std::string number(double value) {
  char text[40];
  snprintf(text, sizeof text, number_format, value == 0 ? 0.0 : value);
  return text;
}

std::string short_number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%g", value == 0 ? 0.0 : value);
  return text;
}

bool is_egs(const phspheader& h) { return h.phsp_type == egs_format_text; }

// For the EGS type the mode follows from whether the source stores zlast: MODE2 with it, MODE0
// without. Any other type is reported as IAEA.
std::string format_text(const phspheader& h) {
  if (!is_egs(h)) return iaea_format_text;
  return std::string(egs_format_text) + (source_has_zlast(h) ? " MODE2" : " MODE0");
}

std::string source_line(const phspheader& h, const std::string& name) {
  const long long records = h.record_count();
  // The count read is capped at the records present, so a larger nread reads as "all". With 2000
  // records, nread 500 gives "the first 500 of 2000 records".
  const long long read = std::min(h.nread, records);
  const std::string which = read < records ? "the first " + std::to_string(read) + " of " +
                                                 std::to_string(records) + " records"
                                           : "all " + std::to_string(records) + " records";
  return "source: " + name + " (" + format_text(h) + "), " + which;
}

std::string cuts_line(const phspheader& h) {
  const char* energy = h.pass_energy == energy_kinetic ? "kinetic energy" : "energy as stored";
  return "cuts: weight " + short_number(h.wmin) + " to " + short_number(h.wmax) + ", " + energy +
         " " + short_number(h.emin) + " to " + short_number(h.emax) + " MeV";
}

std::string weighting_line(const analysis_scoring& s) {
  // Odd modes weight the particles. grid_notes takes modes 2 and up as energy scores, so mode 3 is
  // energy with weight.
  const bool weighted = s.plot_mode == 1 || s.plot_mode == 3;
  return "weighting: plot mode " + std::to_string(s.plot_mode) +
         (weighted ? ", each particle counts with its weight" : ", each particle counts once");
}

// "E in MeV", "weight" (a variable without a unit).
std::string variable_text(const distribution_table& t) {
  return t.unit.empty() ? t.variable : t.variable + " in " + t.unit;
}
std::string with_unit(const std::string& what, const std::string& unit) {
  return unit.empty() ? what : what + " (" + unit + ")";
}

// A column name as one word of the text file's column line.
std::string one_word(const std::string& name) {
  std::string word = name;
  for (char& c : word)
    if (c == ' ') c = '_';
  return word;
}

// Describes what fell outside the bins on one side. The edge comes from the first low or the last
// high, so the table must have at least one bin. A value equal to the last high edge counts as
// overflow, hence "at or above".
std::string outside_text(const distribution_table& t, bool under, double value, double error) {
  const std::string edge = short_number(under ? t.low.front() : t.high.back());
  const std::string unit = t.unit.empty() ? "" : " " + t.unit;
  std::string text =
      (under ? "underflow: below " : "overflow: at or above ") + edge + unit + ": " + number(value);
  if (t.errors) text += " +- " + number(error);
  return text + " (" + t.outside_quantity + ")";
}

// The numbers of one bin's line.
std::vector<double> bin_values(const distribution_table& t, size_t i) {
  // Two edges first, then each column's value, directly followed by its error when the table has
  // errors. Two columns with errors make six fields: low, high, value, error, value, error.
  std::vector<double> values = {t.low[i], t.high[i]};
  for (const table_column& c : t.columns) {
    values.push_back(c.value[i]);
    if (t.errors) values.push_back(c.error[i]);
  }
  return values;
}

// Names the fields in the order bin_values writes them. The error columns carry no unit of their
// own.
std::string csv_header(const distribution_table& t) {
  std::vector<std::string> names = {with_unit(t.variable + " low", t.unit),
                                    with_unit(t.variable + " high", t.unit)};
  for (const table_column& c : t.columns) {
    names.push_back(with_unit(c.name, c.unit));
    if (t.errors) names.push_back(c.name + " error");
  }
  std::string line;
  for (const std::string& name : names) {
    // Every name is put in quotes and a quote inside it is doubled, so a comma or quote in a name
    // or unit cannot split or end the field.
    std::string quoted = "\"";
    for (char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    line += (line.empty() ? "" : ",") + quoted + "\"";
  }
  return line + "\n";
}

// The file's column of a table column's value (1-based, after the two edges).
int value_field(const distribution_table& t, size_t column) {
  // With errors each column takes two fields, so column 1 is field 5 and its error field 6;
  // without errors it is field 4.
  return 3 + static_cast<int>(column) * (t.errors ? 2 : 1);
}

bool any_above_zero(const table_column& c) {
  for (double v : c.value)
    if (v > 0) return true;
  return false;
}

// The area a spectrum is per cm^2 of: the selection's.
std::string area_line(const beam_analysis& a, const particle_selection& s) {
  // Written as a negated comparison so that a NaN area is also reported as none, not printed as a
  // number.
  if (!(a.scoring_area > 0)) {
    return "area: none (the selection has no radius window or x-y region), so the spectrum is "
           "not per cm^2";
  }
  const char* whose = s.radius_window && s.region ? "where the selection's radius window and x-y "
                                                    "region overlap"
                      : s.radius_window           ? "the selection's radius window"
                                                  : "the selection's x-y region";
  return "area: " + short_number(a.scoring_area) + " cm^2, " + whose;
}

}  // namespace

std::vector<std::string> analysis_notes(const beam_analysis& a, const phspheader& h) {
  return {source_line(h, a.source_name),
          "selection: " + selection_text(h.selection),
          cuts_line(h),
          weighting_line(a.scoring),
          "fluence: " + fluence_kind_text(a.scoring),
          "normalisation: " + normalisation_text(a),
          "histories: " + histories_text(a)};
}

std::vector<std::string> grid_notes(const phspheader& h, const std::string& name,
                                    const analysis_scoring& scoring, const beam_analysis* analysis,
                                    grid_content cells, const std::string& errors_file,
                                    const std::string& fluence_file) {
  // Modes 2 and 3 score energy, which decides both the score's wording and the MeV/cm^2 unit
  // below.
  const bool energy = scoring.plot_mode >= 2;
  const bool fluence = cells == grid_fluence || cells == grid_fluence_errors;
  const bool errors = cells == grid_sum_errors || cells == grid_fluence_errors;
  std::string held = score_text(scoring, energy);
  // The score text is built up in steps: a fluence per incident particle replaces it with a full
  // phrase and unit, another fluence has its kind appended, and an errors grid then puts its own
  // words in front.
  if (fluence && scoring.per_incident) {
    held = "the fluence of the " + held + ", " + (energy ? "MeV/cm^2" : "1/cm^2") +
           " per incident particle (" + fluence_kind_text(scoring) + ")";
  } else if (fluence) {
    held += " (" + fluence_kind_text(scoring) + ")";
  }
  // The per-incident phrase already begins with "the", so the article is added for the grids of
  // sums.
  if (errors) held = std::string("the standard errors of ") + (fluence ? "" : "the ") + held;
  std::vector<std::string> notes = {
      source_line(h, name),
      "plot mode: " + std::to_string(scoring.plot_mode),
      cuts_line(h),
      "selection: " + selection_text(h.selection),
      "units: x and y in cm; cells: " + held,
      "cell area: " + short_number(std::fabs(static_cast<double>(h.dx) * h.dy)) + " cm^2 (" +
          short_number(h.dx) + " x " + short_number(h.dy) + " cm)",
  };
  // The analysis may be null, so it is tested before normalisation_text dereferences it.
  // Everything but a per-incident fluence is described as plain sums.
  if (analysis != nullptr && fluence && scoring.per_incident) {
    notes.push_back("normalisation: " + normalisation_text(*analysis) + ", and by the cell area");
  } else {
    notes.push_back("normalisation: none: the sums of the particles in each cell");
  }
  // The lines from here on need the analysis; without one the notes end at the normalisation.
  if (analysis == nullptr) return notes;
  notes.push_back("histories: " + histories_text(*analysis));
  // A grid that itself holds errors gets no pointers to companion files.
  if (errors) return notes;
  // When a separate fluence file is named, the errors file is described as belonging to that
  // fluence and not to the cells of this grid.
  const std::string whose = fluence_file.empty() ? "cells" : "fluence";
  if (!fluence_file.empty()) notes.push_back("fluence: in " + fluence_file);
  notes.push_back(errors_file.empty()
                      ? "errors: none"
                      : "errors: the standard errors of the " + whose + " are in " + errors_file);
  return notes;
}

std::vector<std::string> distribution_notes(const beam_analysis& a, const distribution& d,
                                            const distribution_table& t,
                                            const particle_selection& selection) {
  const distribution_kind_info& info = kind_info(d.request.kind);
  std::vector<std::string> notes = {"distribution: " + t.title};
  notes.push_back("bins: " + std::to_string(d.bins.count) +
                  (d.bins.logarithmic ? " logarithmic" : " linear") + " bins of " + t.variable +
                  " from " + short_number(d.bins.low) + " to " + short_number(d.bins.high) +
                  (t.unit.empty() ? "" : " " + t.unit));
  if (info.strip) {
    // The strip limits the coordinate across the profile: a profile along x keeps a band in y. The
    // width is the full one, so 2 cm is written as |y| <= 1 cm.
    const char* across = d.request.kind == x_fluence_distribution ? "|y|" : "|x|";
    notes.push_back(std::string("strip: ") + across +
                    " <= " + short_number(0.5 * d.request.strip_width) + " cm");
  }
  if (d.request.kind == spectrum_distribution || d.request.kind == energy_fluence_distribution) {
    notes.push_back(area_line(a, selection));
  }
  std::string units = "units: " + variable_text(t);
  for (const table_column& c : t.columns) units += "; " + c.name + ": " + c.unit;
  notes.push_back(units);
  notes.push_back(outside_text(t, true, t.underflow, t.underflow_error));
  notes.push_back(outside_text(t, false, t.overflow, t.overflow_error));
  // Names the fields as single words in the order of bin_values. Spaces in column names become
  // underscores, so that the names can be matched one to one with the space-separated numbers.
  std::string columns = "columns: " + t.variable + "_low " + t.variable + "_high";
  for (const table_column& c : t.columns) {
    columns += " " + one_word(c.name);
    if (t.errors) columns += " " + one_word(c.name) + "_error";
  }
  notes.push_back(columns);
  return notes;
}

// The notes go out as "# " lines in both forms; the CSV form adds a quoted header row after them.
// Each table column must have as many values as there are bins, and as many errors when the table
// has errors, since bin_values indexes them all by bin.
int save_distribution(const distribution_table& t, const std::vector<std::string>& notes,
                      const std::string& file_name, bool csv) {
  const char separator = csv ? ',' : ' ';
  return marovex_viewer::save_file(file_name, [&](FILE* file) {
    for (const std::string& note : notes)
      fprintf(file, note_format, marovex_viewer::comment_text(note).c_str());
    if (csv) fputs(csv_header(t).c_str(), file);
    std::string line;
    for (size_t i = 0; i < t.low.size(); ++i) {
      line.clear();
      for (double v : bin_values(t, i))
        line += (line.empty() ? "" : std::string(1, separator)) + number(v);
      line += "\n";
      fputs(line.c_str(), file);
    }
  });
}

// Skips a leading column named exactly "count" when another follows it, so the scored quantity is
// drawn. The choice hangs on that name; a table with count alone still draws it.
size_t table_column_drawn(const distribution_table& t) {
  return t.columns.size() > 1 && t.columns[0].name == "count" ? 1 : 0;
}

// Builds three lines: the distribution and its source, the selection, and how the values are
// normalised together with what the error bars mean.
std::string distribution_title(const beam_analysis& a, const distribution_table& t,
                               const std::string& selection) {
  std::string last = !a.scoring.per_incident ? "not per incident particle"
                     : a.scoring.cosine
                         ? "particle fluence (1/|w|, |w| >= cos " +
                               short_number(cosine_floor_degrees) + " deg) per incident particle"
                         : "planar fluence per incident particle";
  last += t.errors ? "; error bars: one standard error" : "; no errors (no history marks)";
  return t.title + ": " + a.source_name + "\nselection: " + selection + "\n" + last;
}

int render_distribution_png(const distribution_table& t, const std::string& data_file,
                            const std::string& png_file, const std::string& title, bool log_axes) {
  using namespace marovex_viewer;
  // The axis range below uses the first and last edge, and the drawn column is indexed without a
  // check, so an empty table has to stop here.
  if (t.low.empty() || t.columns.empty()) {
    fprintf(stderr, "The distribution in %s has no bins to draw\n", data_file.c_str());
    return -1;
  }
  // The data file's name goes into the gnuplot script, so it is checked before an image is opened.
  if (!passable_name(data_file)) return -1;
  replacing_file image;
  if (open_image(image, png_file) != 0) return -1;
  const size_t drawn = table_column_drawn(t);
  const table_column& column = t.columns[drawn];
  const bool something = any_above_zero(column);
  // A logarithmic y axis needs something above zero. When all bins are empty the scale stays
  // linear and the fixed range 0 to 1 further down applies.
  const bool log_values = log_axes && something;
  // The x axis goes logarithmic just for bins that are themselves logarithmic, even when log axes
  // were asked for.
  const bool log_bins = log_axes && t.logarithmic;
  std::string script = png_terminal(png_width, png_height, image_path(image));
  script += "set title " + gnuplot_text(something ? title : title + "\nnothing in the bins") + "\n";
  script += "set xlabel " + gnuplot_text(with_unit(t.variable, t.unit)) + "\n";
  script += "set ylabel " + gnuplot_text(with_unit(column.name, column.unit)) + "\n";
  script +=
      "set xrange [" + gnuplot_number(t.low.front()) + ":" + gnuplot_number(t.high.back()) + "]\n";
  if (log_values) script += "set logscale y\n";
  if (log_bins) script += "set logscale x\n";
  if (!something) script += "set yrange [0:1]\n";  // gnuplot refuses an empty range
  script += "set grid\n";
  const std::string v = std::to_string(value_field(t, drawn));
  const std::string e = std::to_string(value_field(t, drawn) + 1);
  // The arithmetic middle of the bin, also on a logarithmic axis: a bin from 1 to 10 has its point
  // at 5.5.
  const std::string centre = "(($1+$2)/2)";
  // Fields 1 and 2 serve as the ends of the horizontal bar, which thus spans the bin's width.
  script += "plot " + gnuplot_name(data_file) + " using " + centre + ":" + v + ":1:2";
  // gnuplot takes the vertical bar as its two ends, not as a half-length, so value minus error and
  // value plus error are computed in the script. For column 1 of a table with errors these are
  // $5-$6 and $5+$6.
  script += t.errors ? ":($" + v + "-$" + e + "):($" + v + "+$" + e + ") with xyerrorbars"
                     : " with xerrorbars";
  // Unsetting the output makes gnuplot close the picture before finish_image deals with it.
  script += " notitle\nunset output\n";
  return finish_image(image, script, data_file);
}

int save_precise_grid(const matrix& m, const std::string& file_name) {
  // The layout of matrix::save_matrix, cells with more digits.
  return marovex_viewer::save_file(file_name, [&](FILE* file) {
    fprintf(file, "#  PHSP DATA FROM %s \n", marovex_viewer::comment_text(file_name).c_str());
    for (const std::string& note : m.notes)
      fprintf(file, note_format, marovex_viewer::comment_text(note).c_str());
    // With a negative spacing the positions run downwards, so each listed coordinate is the right
    // or top edge of its cell instead of the left or bottom one.
    fprintf(file,
            "#  The # x list gives the %s edge of each column, the # y list the %s edge of each "
            "row \n",
            m.x_spacing < 0 ? "right" : "left", m.y_spacing < 0 ? "top" : "bottom");
    std::string line;
    for (int r = 0; r < m.rows; ++r) {
      line.clear();
      // Each cell is followed by a space, the last one included, so a line ends in a space before
      // its newline.
      for (int c = 0; c < m.columns; ++c) line += number(m.cells[r][c]) + " ";
      line += "\n";
      fputs(line.c_str(), file);
    }
    fputs("#  GRID DATA \n# x\n", file);
    // The positions are computed in float and widened for printing. With a minimum of -10 and a
    // spacing of 0.5, column 2 is listed as -9.000000.
    for (int i = 0; i < m.columns; ++i)
      fprintf(file, "# %f\n",
              static_cast<double>(static_cast<float>(i) * m.x_spacing + m.x_minimum));
    fputs("# y\n", file);
    // The y offset is stored with the opposite sign to x_minimum: it is subtracted, so row 0 is
    // listed at minus y_shift.
    for (int i = 0; i < m.rows; ++i)
      fprintf(file, "# %f\n", static_cast<double>(static_cast<float>(i) * m.y_spacing - m.y_shift));
  });
}
