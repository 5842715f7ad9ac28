// SPDX-License-Identifier: MIT
#ifndef MAROVEX_PASS_H
#define MAROVEX_PASS_H

// Internal (not installed): the cut-and-score pass behind phspheader's
// set_cuts, load_particles and score_particle.

#include "common/block_io.h"
#include "marovex/egsclass.h"

namespace marovex_pass {

// Stores the cuts and makes the grid; 0, or -1 with a message.
int set_cuts(phspheader& h, int n, float xmin, float xmax, float ymin, float ymax, float dx,
             float dy, float wmin, float wmax, float emin, float emax);

// One pass over `nread` records (see phspheader::load_particles). A
// rewrite appends its records to `rewrite_records` when given (the caller
// flushes it), else to the source's out_file.
void run(phspheader& h, int plot_mode, int rewrite,
         marovex_io::block_writer* rewrite_records = nullptr);

// The record length of the EGS file a rewrite of `h` writes: the source's
// for EGS; MODE2 for an IAEA source that keeps ZLAST, MODE0 otherwise.
int rewrite_record_length(const phspheader& h);

// The general step for the particle just read (see phspheader::score_particle).
bool score_particle(phspheader& h, int plot_mode, int rewrite, pass_counts& counts);

// Whether a rewrite beside the grid (phspheader::rewrite_beside) takes the
// particle just read: the selection and both windows take it, whatever the
// plot mode scores. Counts it into `written` as accepted (with its photon,
// weight and place off the grid) when it does.
bool rewrite_beside_takes(const phspheader& h, pass_counts& written);

// A rewrite's counts of the refusals, which are those of the grid's pass
// beside it: the windows and the selection refuse the same records.
void share_refusals(const pass_counts& grid, pass_counts& written);

// What a rewrite leaves of its source: the data file closed, the counts
// those of the particles written, the incident count the records read.
void end_rewrite(phspheader& h, const pass_counts& counts);

}  // namespace marovex_pass

#endif
