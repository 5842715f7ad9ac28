// SPDX-License-Identifier: MIT
#ifndef MAROVEX_GROUP_KERNELS_H
#define MAROVEX_GROUP_KERNELS_H

// Internal (not installed): a pass's records scored eight at a time, by the
// particle rules over lanes of eight, where no record of the group shows a
// message and no hook is called. Each cell receives its scores in record
// order and every value is computed as for one record alone, so grids,
// counts and rewritten bytes are those of the one-record step bit for bit.
//
// The kernels are compiled twice: for processors with AVX2 (the groups'
// values then come into the vectors by transposition) and portably (plain
// loads; the compiler's vectors of the target, or none). A pass chooses once.

#include <cstddef>

#include "common/block_io.h"
#include "marovex/reader.h"
#include "phasespace/particle_rules.h"
#include "phasespace/record_format.h"
#include "plot/histogram_bins.h"

namespace marovex_groups {

constexpr int group_records = 8;

// Which kernels a pass may use (phspheader::pass_kernels).
enum kernel_choice { kernels_fastest = 0, kernels_portable = 1, kernels_none = 2 };

// A histogram's counts that runs of groups add to (the accepted particles'
// weights, or their kinetic energies), by the histogram's own rule
// (plot/histogram_bins.h), in tallies apart from the histogram.
struct histogram_counts {
  marovex_bins::bin_edges edges;
  marovex_bins::arithmetic_bins rule;
  bool arithmetic;  // the edges are fill_histogram's, so the lanes' rule applies
  // The value of lane k goes into the tally at parts + k * stride, each of
  // edges.bins counts; a stride of 0 shares one tally between the lanes.
  // A value not counted goes to its lane's spare count at parts + spares + k
  // instead of taking a branch.
  long long* parts;
  int32_t stride, spares;
  long long underflow, overflow;
};

// What the cuts did to the records scored (see pass_counts).
struct group_tally {
  long long accepted = 0;
  long long photons = 0;
  long long refused_by_selection = 0;
  long long refused_by_weight = 0;
  long long refused_by_energy = 0;
  long long scored_zero = 0;
  long long off_grid = 0;
  double accepted_weight = 0;
  long long left_out = 0;  // accepted particles a rewrite has no EGS form for
};

// What a run of groups scores into, held for the run.
struct group_job {
  int plot_mode;  // 0 to 3
  bool kinetic;   // the windows and scores take the kinetic energy
  float wmin, wmax, emin, emax;
  float xmin, ymin, dx, dy, ny;
  int rows, columns;
  // The grid's rows, then one spare row a lane, each a single cell, where
  // refused scores and scores off the grid go instead of taking a branch.
  float* const* rows_and_spares;
  // The matrix's block when its rows lie in it one after another, followed
  // by its spare cells (the same work without the row table); null when a
  // caller has pointed the rows elsewhere.
  float* one_block;
  // The accepted records go here as EGS records of `egs_length` bytes, or
  // nowhere when null.
  marovex_io::block_writer* rewrite;
  int egs_length;
  marovex_rules::frame_move move;  // applied to each particle before it is scored
  marovex_rules::selection_test select;
  // When not null, the scores go to this block of rows * columns cells and
  // the spare cells after them, in double precision, instead (a threaded
  // pass's partial grid of one chunk of records).
  double* double_block = nullptr;
  // Where the accepted particles' weights and kinetic energies are counted,
  // or nowhere when null.
  histogram_counts* weights = nullptr;
  histogram_counts* energies = nullptr;
  // A rewrite beside a grid (phspheader::pass_rewrite) writes what the
  // selection and the windows take, whatever the plot mode scores (modes 1
  // to 3 do not accept a weight or energy of 0). When not null, the rewrite
  // takes those and counts here what that changes: accepted, photons,
  // accepted_weight, off_grid and left_out (its refusals are the grid's).
  // Null: the rewrite takes what the grid accepts.
  group_tally* rewrite_tally = nullptr;
};

// What an IAEA run takes from the particle: the values of the variables the
// records do not store, and where a rewrite finds the LATCH word and ZLAST
// of each record (or -1).
struct iaea_held {
  float x, y, z, u, v, weight;
  int latch_at, zlast_at;
};

// Scores the leading groups of eight of `count` EGS records of `length`
// bytes (machine order), stopping before a group that holds a record that is
// not a particle and before fewer than eight records. Returns the records
// scored (0 when `choice` allows no kernel).
long long score_egs_groups(kernel_choice choice, const group_job& job, const unsigned char* records,
                           long long count, size_t length, group_tally& tally);

// The same for IAEA records of `layout` (machine order).
long long score_iaea_groups(kernel_choice choice, const group_job& job,
                            const unsigned char* records, long long count,
                            const marovex_format::iaea_layout& layout, const iaea_held& held,
                            group_tally& tally);

// Where decoded particles go, one array a value (see particle_columns).
struct column_pointers {
  float *x, *y, *z, *u, *v, *w, *energy, *kinetic, *weight, *zlast, *charge;
  int8_t* type;
  uint32_t* latch;
  uint8_t* new_history;
  float* extra_floats;  // `extra_floats` of the layout per particle
  int32_t* extra_longs;

  void advance(long long n, int extra_float_count, int extra_long_count);
};

// Where the particle at `index` of the columns goes.
column_pointers pointers_into(particle_columns& columns, size_t index = 0);

// One particle the one-record step has decoded, into the columns `out`
// points to, which then point past it: its LATCH word as stored, its type
// code without sign and its ZLAST given.
void store_particle(const phspparticle& p, uint32_t stored_latch, int type, float zlast,
                    column_pointers& out);

// Decodes the leading groups of eight of `count` EGS records (machine
// order) into the columns, which then point past them; stops before a group
// with a record that is not a particle. Returns the records decoded.
long long decode_egs_groups(kernel_choice choice, const unsigned char* records, long long count,
                            size_t length, column_pointers& out);

// The same for IAEA records; `held` gives the unstored values (and its
// zlast_at where the records keep ZLAST).
long long decode_iaea_groups(kernel_choice choice, const unsigned char* records, long long count,
                             const marovex_format::iaea_layout& layout, const iaea_held& held,
                             column_pointers& out);

// The acceptance of the particles `from` to `to` of the columns by the
// job's rules, eight at a time: moved by its transform (the columns then
// hold the moved values), taken by its selection, accepted by its windows
// and plot mode (1 or 0 into `accepted`). Returns the particles decided, a
// multiple of eight; the rest take the one-particle rules.
size_t accept_columns(kernel_choice choice, const group_job& job, particle_columns& columns,
                      size_t from, size_t to, uint8_t* accepted);

// Whether this processor runs the AVX2 kernels.
bool avx2_available();

}  // namespace marovex_groups

#endif
