#ifndef MAROVEX_BATCH_SCORING_H
#define MAROVEX_BATCH_SCORING_H

// Internal (not installed): scoring of records eight at a time with vector
// instructions, for the runs of a pass that show no message and call no
// hook. The arithmetic is the pass's own, in single precision and in the
// same order, and the cells receive their scores in record order, so grids,
// counts and rewritten bytes are those of the one-record step bit for bit.
// Where the processor lacks the instructions (or is not x86-64) nothing is
// scored here and the caller's scalar step does all the work.

#include <cstddef>

#include "common/block_io.h"

namespace marovex_batch {

// Records scored together: one a lane of the vectors.
constexpr int group_records = 8;

// What a run of records needs of the pass, held by value for the whole run.
struct run_cuts {
  float wmin, wmax, emin, emax;
  float xmin, ymin, dx, dy, ny;
  int rows, columns;  // both at least 1
  float** cells;
  bool one_block;  // the rows lie one after another from cells[0], as a matrix makes them
};

struct run_tally {
  long long accepted = 0;
  long long photons = 0;
};

// Whether this processor runs the kernels below.
bool available();

// Scores the leading groups of eight records of a run of `count` EGS records
// of `record_length` bytes (28 or 32) in the machine's byte order, stopping
// before the first group with a not-a-number in a field or when fewer than
// eight records remain. With `rewrite`, each accepted record is appended as
// the one-record step writes it. Returns the number of records scored (0
// when not available or the grid's rows are not one block).
long long score_egs_groups(int plot_mode, size_t record_length, const unsigned char* records,
                           long long count, const run_cuts& cuts, run_tally& tally,
                           marovex_io::block_writer* rewrite);

// Where the values of a pass lie in an IAEA record, whose x and y follow
// the energy, and what a rewrite takes from the particle.
struct iaea_run_layout {
  size_t record_length;
  int u_at, v_at;     // stored
  int weight_at;      // -1: not stored
  float kept_weight;  // the particle's weight, used when it is not stored
  // A rewrite's EGS records.
  size_t egs_record_length;
  int new_history;
  float zlast;
};

// Scores the leading groups of eight of `count` IAEA records in the
// machine's byte order; `charge` carries the charge a neutron or proton
// keeps from the records before it. With `rewrite`, each accepted record is
// appended as the one-record step writes the decoded particle. Returns the
// number of records scored.
long long score_iaea_groups(int plot_mode, const iaea_run_layout& layout,
                            const unsigned char* records, long long count, const run_cuts& cuts,
                            float& charge, run_tally& tally, marovex_io::block_writer* rewrite);

}  // namespace marovex_batch

#endif
