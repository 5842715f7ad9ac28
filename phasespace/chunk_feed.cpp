// SPDX-License-Identifier: MIT
#include "phasespace/chunk_feed.h"

#include <algorithm>
#include <cstring>

#include "marovex/matrix.h"
#include "phasespace/record_codec.h"

namespace marovex_pass {

using namespace marovex_rules;
using marovex_format::iaea_layout;

chunk_feed::chunk_feed(phspheader& h, int plot_mode, const iaea_layout& layout,
                       const held_values& held, const frame_move& move,
                       std::vector<kept_chunk>* keep, beam_analysis* analysis)
    : h_(h),
      plot_mode_(plot_mode),
      layout_(layout),
      held_(held),
      move_(move),
      select_(selection_test_of(h.selection)),
      keep_(keep),
      analysis_(analysis),
      egs_(h.phsp_type == egs_format_text) {
  const marovex_codec::iaea_egs_extras extras = marovex_codec::egs_extras_of(h);
  if (!egs_ && extras.latch >= 0) latch_at_ = layout.extra_longs_at + 4 * extras.latch;
  if (!egs_ && extras.zlast >= 0) zlast_at_ = layout.extra_floats_at + 4 * extras.zlast;
  const int extra_floats = egs_ ? 0 : layout.extra_floats;
  const int extra_longs = egs_ ? 0 : layout.extra_longs;
  columns_.resize(chunk_particles, extra_floats, extra_longs);
  accepted_.resize(chunk_particles);
  history_.resize(chunk_particles);
}

void chunk_feed::add_particle(const phspparticle& p, bool accepted) {
  if (size_ == chunk_particles) flush();
  const size_t i = size_;
  marovex_groups::column_pointers to = marovex_groups::pointers_into(columns_, i);
  if (egs_) {
    const int type = p.charge == 0 ? 1 : p.charge < 0 ? 2 : 3;
    marovex_groups::store_particle(p, marovex_codec::stored_latch(p.latch, p.charge, p.npass), type,
                                   p.zlast, to);
  } else {
    const auto extra = [](const auto& values, int at, int first) {
      return at >= 0 ? values[static_cast<size_t>((at - first) / 4)] : 0;
    };
    const float zlast = extra(p.extra_floats, zlast_at_, layout_.extra_floats_at);
    const auto latch =
        static_cast<uint32_t>(extra(p.extra_longs, latch_at_, layout_.extra_longs_at));
    marovex_groups::store_particle(p, latch, p.iaea_type < 0 ? -p.iaea_type : p.iaea_type, zlast,
                                   to);
  }
  accepted_[i] = accepted ? 1 : 0;
  if (p.new_history != 0) ++histories_;
  history_[i] = histories_;
  ++size_;
}

void chunk_feed::add_records(const unsigned char* records, long long count) {
  const auto choice = static_cast<marovex_groups::kernel_choice>(h_.pass_kernels);
  const size_t length = egs_ ? static_cast<size_t>(h_.particle->egs_record_length)
                             : static_cast<size_t>(layout_.length);
  const marovex_groups::iaea_held held{held_.x, held_.y,      held_.z,   held_.u,
                                       held_.v, held_.weight, latch_at_, zlast_at_};
  const long long group = marovex_groups::group_records;
  while (count > 0) {
    // Whole groups only: the one-record step's particles may have left the
    // chunk at any length.
    if (chunk_particles - size_ < static_cast<size_t>(group)) flush();
    const long long room = static_cast<long long>(chunk_particles - size_) / group * group;
    const long long piece = std::min(count, room);
    marovex_groups::column_pointers to = marovex_groups::pointers_into(columns_, size_);
    const long long done =
        egs_ ? marovex_groups::decode_egs_groups(choice, records, piece, length, to)
             : marovex_groups::decode_iaea_groups(choice, records, piece, layout_, held, to);
    if (done <= 0) break;  // the kernels decode whatever they scored
    decoded(size_, size_ + static_cast<size_t>(done));
    size_ += static_cast<size_t>(done);
    records += done * static_cast<long long>(length);
    count -= done;
  }
}

namespace {

// What the pass's rules make of the particle at `i` of the columns: moved
// by the transform, taken by the selection, accepted by the windows and the
// plot mode's score (the one-particle form of accept_columns).
void accept_one(const marovex_groups::group_job& job, particle_columns& c, size_t i,
                const pass_cuts<1>& cuts, uint8_t* accepted) {
  floats<1> x = {c.x[i]}, y = {c.y[i]};
  if (job.move.active) {
    floats<1> u = {c.u[i]}, v = {c.v[i]};
    move_positions<1>(job.move, x, y);
    move_directions<1>(job.move, u, v);
    c.x[i] = x[0], c.y[i] = y[0], c.u[i] = u[0], c.v[i] = v[0];
    if (job.move.dz != 0) c.z[i] += job.move.dz;
  }
  const ints<1> take = job.select.active
                           ? selected<1>(job.select, ints<1>{c.type[i]}, words<1>{c.latch[i]}, x, y)
                           : all_ints<1>(-1);
  const floats<1> weight = {c.weight[i]};
  const floats<1> energy = {job.kinetic ? c.kinetic_energy[i] : c.energy[i]};
  windows<1> in;
  window_masks<1>(weight, energy, cuts, in);
  in.weight &= take;
  accepted[i] = accepts<1>(mode_score<1>(job.plot_mode, weight, energy, in))[0] != 0 ? 1 : 0;
}

}  // namespace

void chunk_feed::decoded(size_t from, size_t to) {
  const int rows = h_.grid != nullptr ? h_.grid->rows : 0;
  const int columns = h_.grid != nullptr ? h_.grid->columns : 0;
  marovex_groups::group_job job{};
  job.plot_mode = plot_mode_;
  job.kinetic = h_.pass_energy == energy_kinetic;
  job.wmin = h_.wmin, job.wmax = h_.wmax, job.emin = h_.emin, job.emax = h_.emax;
  job.xmin = h_.xmin, job.ymin = h_.ymin, job.dx = h_.dx, job.dy = h_.dy, job.ny = h_.ny;
  job.rows = rows, job.columns = columns;
  job.move = move_;
  job.select = select_;
  const auto choice = static_cast<marovex_groups::kernel_choice>(h_.pass_kernels);
  size_t i =
      from + marovex_groups::accept_columns(choice, job, columns_, from, to, accepted_.data());
  pass_cuts<1> cuts;
  broadcast_cuts<1>(h_, rows, columns, cuts);
  for (; i < to; ++i) accept_one(job, columns_, i, cuts, accepted_.data());
  long long histories = histories_;  // (a member would be stored each time)
  for (i = from; i < to; ++i) {
    histories += columns_.new_history[i] != 0 ? 1 : 0;
    history_[i] = histories;
  }
  histories_ = histories;
}

void chunk_feed::flush() {
  if (size_ == 0) return;
  // The columns keep their chunk's length; the chunk says how many are used.
  const particle_chunk chunk{&columns_, accepted_.data(), history_.data(), size_};
  if (analysis_ != nullptr) analysis_->consume(chunk);
  if (keep_ != nullptr) {
    keep_->push_back(kept_chunk{columns_, accepted_, history_, size_});
  } else if (h_.on_chunk) {
    h_.on_chunk(chunk);
  }
  size_ = 0;
}

void hand_over(phspheader& h, kept_chunk& chunk, long long histories_before) {
  for (size_t i = 0; i < chunk.size; ++i) chunk.history[i] += histories_before;
  const particle_chunk handed{&chunk.columns, chunk.accepted.data(), chunk.history.data(),
                              chunk.size};
  h.on_chunk(handed);
}

}  // namespace marovex_pass
