// SPDX-License-Identifier: MIT
#ifndef MAROVEX_ANALYSIS_OUTPUT_H
#define MAROVEX_ANALYSIS_OUTPUT_H

// The files of the beam analyses (marovex/analysis.h): each distribution as
// a text file of "#" lines stating what it is (source, selection, cuts,
// bins, units, normalisation, histories, what lay outside the bins) and
// one line per bin (its edges, then each column's value and error), the
// same as CSV, and as a PNG image drawn by gnuplot with error bars; the
// description the grid file carries (matrix::notes), and the grids of
// its cells' fluence and errors. Files are written to a temporary file beside them and
// renamed into place once complete.

#include <string>
#include <vector>

#include "marovex/analysis.h"
#include "marovex/egsclass.h"
#include "marovex/matrix.h"

// The lines every output of an analysis begins with ("source: ...",
// "selection: ...", "cuts: ...", "weighting: ...", "normalisation: ...",
// "histories: ..."), for the source the analysis was prepared and run on.
MAROVEX_API std::vector<std::string> analysis_notes(const beam_analysis& analysis,
                                                    const phspheader& source);

// The description of a grid file (for matrix::notes): the source, plot
// mode, cuts, selection, what the cells hold and in which units, the cell
// area and the normalisation. `cells` says which grid it is: the pass's
// sums, their fluence (grid_results), or the errors of one of these. A
// grid of values the analysis ran on (`analysis` not null) also states its
// histories, where its fluence is (`fluence_file`, for the sums; "" for
// none) and where its errors (or the fluence's) are (`errors_file`; "" for
// none).
enum grid_content { grid_sums, grid_fluence, grid_sum_errors, grid_fluence_errors };
MAROVEX_API std::vector<std::string> grid_notes(const phspheader& source, const std::string& name,
                                                const analysis_scoring& scoring,
                                                const beam_analysis* analysis, grid_content cells,
                                                const std::string& errors_file,
                                                const std::string& fluence_file = "");

// The lines of a distribution's own: what it is, its bins (and strip, or
// the area of `selection` a spectrum is per cm^2 of), its units, what lay
// outside the bins, and the column names.
MAROVEX_API std::vector<std::string> distribution_notes(const beam_analysis& analysis,
                                                        const distribution& d,
                                                        const distribution_table& table,
                                                        const particle_selection& selection);

// Writes the table to `file_name`: every note as a "# " line, then one
// line per bin: low edge, high edge, each column's value and (when the
// table has errors) error, blank separated; with `csv`, comma separated
// after a row of quoted column names. Returns 0, or -1 with a message
// naming the file when it cannot be written (an earlier file then stays).
MAROVEX_API int save_distribution(const distribution_table& table,
                                  const std::vector<std::string>& notes,
                                  const std::string& file_name, bool csv);

// Draws the text file `data_file` saved from `table` (not CSV) into the
// PNG `png_file` through gnuplot's pngcairo terminal: the drawn column
// (table_column_drawn) against the bins, each bin a horizontal bar across
// its width with its error bar, axes named with their units, `title`
// above; `log_axes` puts the values (and logarithmic bins) on log axes,
// unless nothing in the bins is above 0. Returns 0, or -1 with a message
// (gnuplot cannot start or fails, the image cannot be written; an earlier
// image then stays).
MAROVEX_API int render_distribution_png(const distribution_table& table,
                                        const std::string& data_file, const std::string& png_file,
                                        const std::string& title, bool log_axes);
// The column an image draws: a spectrum's fluence, otherwise the first.
MAROVEX_API size_t table_column_drawn(const distribution_table& table);

// The title of a distribution's image: what it is, the source, the
// selection and the normalisation, one line each.
MAROVEX_API std::string distribution_title(const beam_analysis& analysis,
                                           const distribution_table& table,
                                           const std::string& selection);

// Writes the grid `values` (its cells, notes and positions) in the layout
// of matrix::save_matrix, but each cell with eight significant digits: the
// fluence per incident particle and the errors are far below what six
// decimals show. Returns 0, or -1 with a message naming the file (an
// earlier file then stays).
MAROVEX_API int save_precise_grid(const matrix& values, const std::string& file_name);

#endif
