// SPDX-License-Identifier: MIT
#ifndef MAROVEX_THREADED_PASS_H
#define MAROVEX_THREADED_PASS_H

// Internal (not installed): a pass's records scored by several threads
// (phspheader::pass_threads). The records are cut into chunks of a fixed
// length, which depends on the grid but not on the number of threads; each
// thread takes the next chunk not taken, reads it itself (positioned reads of
// a regular file) and scores it with the group kernels into a grid of its
// own in double precision. The chunks' grids are added to the pass's grid in
// double precision in chunk order, their counts and their particles
// (phspheader::on_chunk) handed over in chunk order on the calling thread:
// the result is the same for every number of threads. The pass's analysis
// (phspheader::analysis) is scored by the thread that decodes a chunk, into
// a part kept with the chunk's grid, and the parts are merged into it in
// chunk order likewise.
//
// A rewrite beside the grid (phspheader::rewrite_beside) is written by a
// single such thread, in record order; the grid is still the one of chunks.
//
// The threads stop at the first record the group kernels leave to the
// one-record step (a record that is not a particle, the last few records, a
// read that fails); the chunks before it count and the pass goes on there.

#include <functional>

#include "marovex/egsclass.h"
#include "phasespace/chunk_feed.h"
#include "phasespace/group_kernels.h"
#include "phasespace/pass_histograms.h"
#include "phasespace/record_format.h"

namespace marovex_pass {

struct threaded_pass {
  phspheader& h;
  int plot_mode;
  const marovex_format::iaea_layout& layout;
  const held_values& held;
  const marovex_rules::frame_move& move;
  marovex_groups::kernel_choice choice;
  marovex_groups::group_job job;  // the grid's fields are replaced by each thread's
  marovex_io::positioned_records records;  // record 0: the pass's first
  marovex_groups::iaea_held iaea;          // for IAEA records
  // The counts of a rewrite beside the grid, whose records go to
  // job.rewrite: one thread then scores, chunk after chunk, so that they
  // are written in record order. Null: no rewrite.
  pass_counts* written;
  pass_histograms* histograms;  // where the chunks' histogram counts are added
};

// Adds what the group kernels counted over `scored` records.
void count_tally(pass_counts& counts, const marovex_groups::group_tally& tally, long long scored);

// The records a chunk holds, for the grid of `h`.
long long thread_chunk_records(const phspheader& h);

// Scores the records from number `first` (counting from 0) to the pass's
// end, or to where the threads stop, with up to h.pass_threads threads;
// their particles go through `feed` when there is one. The counts, the grid
// and the particle are then as if the records had been scored one by one
// (the grid's sums by the rule above); `progress` hears the records done.
// Returns the records scored, or -1 where no thread could start.
long long score_in_threads(const threaded_pass& pass, long long first, pass_counts& counts,
                           chunk_feed* feed, const std::function<void(long long)>& progress);

}  // namespace marovex_pass

#endif
