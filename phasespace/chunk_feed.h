// SPDX-License-Identifier: MIT
#ifndef MAROVEX_CHUNK_FEED_H
#define MAROVEX_CHUNK_FEED_H

// Internal (not installed): what a pass holds between reads, and the chunks
// of particles it hands to phspheader::on_chunk: the records the group
// kernels scored are decoded eight at a time into columns, the particles of
// the one-record step added one by one, in record order either way.

#include <vector>

#include "marovex/analysis.h"
#include "marovex/egsclass.h"
#include "marovex/reader.h"
#include "phasespace/group_kernels.h"
#include "phasespace/held_values.h"
#include "phasespace/particle_rules.h"
#include "phasespace/record_format.h"

namespace marovex_pass {

// A chunk's particles kept to be handed over later, in record order (what a
// threaded pass's worker decodes). Histories count from the worker's first
// record.
struct kept_chunk {
  particle_columns columns;
  std::vector<uint8_t> accepted;
  std::vector<long long> history;
  size_t size = 0;
};

// Hands a kept chunk to phspheader::on_chunk, its histories following the
// `histories_before` already counted.
void hand_over(phspheader& h, kept_chunk& chunk, long long histories_before);

class chunk_feed {
 public:
  // Particles a chunk holds: their columns stay in the core's cache.
  static constexpr size_t chunk_particles = 4096;

  // The chunks go to h.on_chunk, or, with `keep`, are kept there; and to
  // `analysis` where it is not null (h.analysis, or a threaded pass's part
  // of it: the part is scored where the chunk is decoded).
  chunk_feed(phspheader& h, int plot_mode, const marovex_format::iaea_layout& layout,
             const held_values& held, const marovex_rules::frame_move& move,
             std::vector<kept_chunk>* keep, beam_analysis* analysis);

  // The particle the one-record step has just scored.
  void add_particle(const phspparticle& p, bool accepted);
  // `count` records the group kernels have scored (machine order, every one
  // a particle, a multiple of eight).
  void add_records(const unsigned char* records, long long count);
  // Hands over the particles not handed over yet.
  void finish() { flush(); }

  // The new histories counted so far; those of chunks handed over elsewhere are added.
  long long histories() const { return histories_; }
  void count_histories(long long more) { histories_ += more; }

 private:
  void flush();
  void decoded(size_t from, size_t to);  // moves, accepts and numbers the histories of a range

  phspheader& h_;
  int plot_mode_;
  const marovex_format::iaea_layout& layout_;
  const held_values& held_;
  const marovex_rules::frame_move& move_;
  marovex_rules::selection_test select_;
  std::vector<kept_chunk>* keep_;
  beam_analysis* analysis_;
  bool egs_;
  int latch_at_ = -1, zlast_at_ = -1;  // of an IAEA record's LATCH and ZLAST extras
  particle_columns columns_;
  std::vector<uint8_t> accepted_;
  std::vector<long long> history_;
  size_t size_ = 0;
  long long histories_ = 0;
};

}  // namespace marovex_pass

#endif
