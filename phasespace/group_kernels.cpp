// SPDX-License-Identifier: MIT
#include "phasespace/group_kernels.h"

#include <algorithm>
#include <cstring>

#include "common/byteio.h"
#include "phasespace/particle_rules.h"
#include "phasespace/record_codec.h"

#if defined(__x86_64__)
#include <immintrin.h>
// Scores, rewrites and decodes phase-space records a group of lanes at a time, leaving to its
// caller whatever it does not take. Each entry point picks an AVX2 or a portable kernel; both run
// the same templates and differ only in how a Loads type brings stored bytes into lanes. Scoring
// moves positions if asked, applies selection and cuts, adds to the grid, counts histograms and
// appends accepted records to a rewrite, while the counts gather in a run tally that is added to
// the caller's at the end. Decoding stores lanes into columns and advances the caller's pointers
// once. The return value is the number of records handled, from which the caller must go on record
// by record.
#define MAROVEX_AVX2 __attribute__((target("avx2")))
#endif

namespace marovex_groups {

namespace {

using namespace marovex_lanes;
using namespace marovex_rules;
using marovex_format::iaea_layout;
// The number of records in a group and of lanes in a vector. The AVX2 loads below fill exactly
// eight lanes from records 0 to 7, so they hold only for a group of eight.
constexpr int G = group_records;

// The values of a group come in lane by lane: the portable loads.
struct portable_loads {
  // Lane k takes the four bytes at offset `at` of record k, so neighbouring lanes lie `length`
  // bytes apart in memory.
  static MAROVEX_LANES_INLINE void word(const unsigned char* records, size_t length, int at,
                                        words<G>& out) {
    for (int k = 0; k < G; ++k) out[k] = marovex_io::load_u32(records + k * length + at);
  }
  static MAROVEX_LANES_INLINE void value(const unsigned char* records, size_t length, int at,
                                         floats<G>& out) {
    for (int k = 0; k < G; ++k) out[k] = marovex_io::load_f32(records + k * length + at);
  }
  // Leaves s.zlast unset, since only the longer EGS record stores it. egs_columns fills it in
  // itself; the scoring path does not read it.
  static MAROVEX_LANES_INLINE void egs(const unsigned char* records, size_t length,
                                       egs_stored<G>& s) {
    using namespace marovex_format;
    word(records, length, egs_latch_at, s.word);
    value(records, length, egs_energy_at, s.energy);
    value(records, length, egs_x_at, s.x);
    value(records, length, egs_y_at, s.y);
    value(records, length, egs_u_at, s.u);
    value(records, length, egs_v_at, s.v);
    value(records, length, egs_weight_at, s.weight);
  }
  // Energy, x and y of IAEA records (x and y where stored, else held).
  static MAROVEX_LANES_INLINE void iaea_front(const unsigned char* records, size_t length,
                                              const iaea_layout& layout, const iaea_held& held,
                                              floats<G>& energy, floats<G>& x, floats<G>& y) {
    value(records, length, layout.energy_at, energy);
    optional(records, length, layout.x_at, held.x, x);
    optional(records, length, layout.y_at, held.y, y);
  }
  // A negative offset means that the records do not store the field; every lane then gets the one
  // held value.
  static MAROVEX_LANES_INLINE void optional(const unsigned char* records, size_t length, int at,
                                            float held, floats<G>& out) {
    if (at >= 0) {
      value(records, length, at, out);
    } else {
      out = all<G>(held);
    }
  }
  // Packs a lane mask into an integer with bit k for lane k, the form that the popcounts and the
  // append functions work on.
  static MAROVEX_LANES_INLINE unsigned bits(const ints<G>& mask) { return lane_bits<G>(mask); }
};

// The cuts in every lane, and the index of each lane's spare cell after the grid.
inline void broadcast(const group_job& job, pass_cuts<G>& c, ints<G>& spares) {
  // The values are in the order of pass_cuts' members, so a member added or moved there must be
  // matched here.
  c = {all<G>(job.wmin), all<G>(job.wmax),      all<G>(job.emin),        all<G>(job.emax),
       all<G>(job.xmin), all<G>(job.ymin),      all<G>(job.dx),          all<G>(job.dy),
       all<G>(job.ny),   all_ints<G>(job.rows), all_ints<G>(job.columns)};
  // With 3 rows of 4 columns the spares are cells 12, 13, 14 and so on, one per lane, so the block
  // must hold rows * columns + G cells.
  for (int k = 0; k < G; ++k) spares[k] = job.rows * job.columns + k;
}

// Adds the scores in record order, each to its cell or, refused or off the
// grid, to its lane's spare cell: no branch on a particle's values, for cuts
// that refuse particles at random defeat branch prediction.
MAROVEX_LANES_INLINE void add_scores(const group_job& job, const ints<G>& use,
                                     const grid_cell<G>& cell, const ints<G>& spares,
                                     const floats<G>& score) {
  // The grid is either one contiguous block, of doubles or of floats, or a table of row pointers.
  // The double block is preferred when both blocks are set.
  if (job.one_block != nullptr || job.double_block != nullptr) {
    // The spare cells follow the last row; below 2^31 cells an index fits.
    // The indexes go through memory, from where each is one load.
    alignas(32) int32_t index[G];
    // A used lane in row 2, column 1 of a grid with 4 columns gets index 9. An unused lane's row
    // and column are never used as an index, so they may hold anything.
    const ints<G> lanes = use ? cell.row * job.columns + cell.column : spares;
    memcpy(index, &lanes, sizeof index);
    if (job.double_block != nullptr) {
      double* const block = job.double_block;
#pragma GCC unroll 8
      // The additions are made one after another, not as a vector, so two lanes that hit the same
      // cell both count.
      for (int k = 0; k < G; ++k) block[index[k]] += static_cast<double>(score[k]);
      return;
    }
    float* const block = job.one_block;
#pragma GCC unroll 8
    for (int k = 0; k < G; ++k) block[index[k]] += score[k];
    return;
  }
  // Subtracting rows * columns turns the spare index back into the lane number, so a refused lane
  // k goes to row rows + k, column 0. The table therefore needs G more row pointers after the
  // grid's, each to at least one cell.
  const ints<G> row = use ? cell.row : job.rows + (spares - job.rows * job.columns);
  const ints<G> column = use ? cell.column : all_ints<G>(0);
  float* const* rows = job.rows_and_spares;
#pragma GCC unroll 8
  for (int k = 0; k < G; ++k) rows[row[k]][column[k]] += score[k];
}

// The counts of a run, in lanes where they are sums.
struct run_tally {
  // Starts at zero for each run and is merged once, so the loop over groups never touches the
  // caller's tally.
  long long accepted = 0, photons = 0, refused_by_selection = 0, refused_by_weight = 0;
  long long refused_by_energy = 0;
  long long scored_zero = 0, off_grid = 0, left_out = 0;
  // One double sum per lane. Adding by lanes takes another order than adding record by record, so
  // the last digits of the total can differ from such a sum.
  doubles<G> accepted_weight = {};

  void add_to(group_tally& tally) const {
    tally.accepted += accepted;
    tally.photons += photons;
    tally.refused_by_selection += refused_by_selection;
    tally.refused_by_weight += refused_by_weight;
    tally.refused_by_energy += refused_by_energy;
    tally.scored_zero += scored_zero;
    tally.off_grid += off_grid;
    tally.left_out += left_out;
    // The lanes are folded into one sum only here, in lane order.
    for (int k = 0; k < G; ++k) tally.accepted_weight += accepted_weight[k];
  }
};

// The records of a group, one bit each, that its score accepts and that a
// rewrite writes (see group_job::rewrite_tally).
struct group_acceptance {
  // Bit k stands for record k. The two masks differ only when the rewrite has a tally of its own,
  // for then a particle within both windows is written even if it scores zero.
  unsigned scored, written;
};

// Scores a group of particles given their weight, energy, position, type
// and LATCH word, and counts what the selection and the cuts did, and into
// `written` (when not null) what a rewrite beside the grid takes.
template <class Loads>
inline group_acceptance score_group(const group_job& job, const pass_cuts<G>& cuts,
                                    const ints<G>& spares, const floats<G>& weight,
                                    const floats<G>& energy, const floats<G>& x, const floats<G>& y,
                                    const ints<G>& kind, const words<G>& latch, run_tally& t,
                                    run_tally* written) {
  // The complement of a lane mask also sets the bits above the lanes; this mask removes them
  // before a popcount.
  const unsigned all_lanes = (1u << G) - 1;
  // Without an active selection every lane passes, and the refused_by_selection count stays at
  // zero.
  const ints<G> take =
      job.select.active ? selected<G>(job.select, kind, latch, x, y) : all_ints<G>(-1);
  windows<G> in;
  window_masks<G>(weight, energy, cuts, in);
  // Folding the selection into the weight window makes a deselected particle fail that window, so
  // the score and the rewrite refuse it without a test of their own.
  in.weight &= take;
  const floats<G> score = mode_score<G>(job.plot_mode, weight, energy, in);
  const ints<G> accepts_it = accepts<G>(score);
  const ints<G> photon = kind == 1;
  const unsigned taken = Loads::bits(take);
  // Each refused particle is counted under the first test that it fails: selection, then weight,
  // then energy. If lanes 0 to 3 are taken, 0 to 2 pass the weight window and 0, 1 and 3 the
  // energy window, lane 3 counts as refused by weight and lane 2 by energy.
  t.refused_by_selection += __builtin_popcount(~taken & all_lanes);
  grid_cell<G> cell;
  cell_of<G>(x, y, cuts, cell);
  // Only lanes that are both accepted and inside reach a grid cell; the others add to their spare
  // cells, which no count here reads.
  add_scores(job, accepts_it & cell.inside, cell, spares, score);
  const unsigned accepted = Loads::bits(accepts_it), in_weight = Loads::bits(in.weight);
  const unsigned in_both = in_weight & Loads::bits(in.energy);
  t.accepted += __builtin_popcount(accepted);
  t.photons += __builtin_popcount(accepted & Loads::bits(photon));
  // in_weight already lacks the deselected lanes, so they must be excluded through `taken` here,
  // or they would be counted a second time.
  t.refused_by_weight += __builtin_popcount(taken & ~in_weight & all_lanes);
  t.refused_by_energy += __builtin_popcount(in_weight & ~in_both);
  // These particles pass selection and both windows but are not accepted by their score, so they
  // belong to no refusal count.
  t.scored_zero += __builtin_popcount(in_both & ~accepted);
  // An accepted particle off the grid stays in `accepted`, in `photons` and in the accepted
  // weight; off_grid is a part of `accepted`, not a further refusal.
  t.off_grid += __builtin_popcount(accepted & ~Loads::bits(cell.inside));
  // Refused lanes add 0.0 instead of being skipped, which keeps the sum free of branches. The
  // weights are widened first, so the sum is formed in double precision.
  t.accepted_weight += widened<G>(accepts_it ? weight : all<G>(0.0f));
  // Without a tally of its own the rewrite takes exactly the particles that were scored.
  if (written == nullptr) return {accepted, accepted};
  const unsigned photons = Loads::bits(photon), on_grid = Loads::bits(cell.inside);
  // Only the acceptance counts are kept for the rewrite; the refusals of selection, weight and
  // energy are recorded in the grid's tally alone.
  written->accepted += __builtin_popcount(in_both);
  written->photons += __builtin_popcount(in_both & photons);
  written->off_grid += __builtin_popcount(in_both & ~on_grid);
  written->accepted_weight += widened<G>((in.weight & in.energy) ? weight : all<G>(0.0f));
  return {accepted, in_both};
}

// The values of the lanes `wanted` counted into a histogram's tallies: by
// the lanes' rule where it settles every lane, else value by value by the
// rule of one value.
template <class Loads>
MAROVEX_LANES_INLINE void count_values(histogram_counts& c, const ints<G>& wanted,
                                       const floats<G>& value) {
  // The lane rule computes bins from c.rule; where c.arithmetic is not set, the values are looked
  // up one at a time in the edges.
  if (c.arithmetic) {
    marovex_bins::placed_lanes<G> at;
    marovex_bins::place<G>(c.rule, value, wanted, at);
    ints<G> unsettled = {};
    // The search for unsettled lanes runs only if placing stepped at least one lane, so the usual
    // group skips it.
    if (Loads::bits(at.stepped) != 0) marovex_bins::find_unsettled<G>(c.rule, at, unsettled);
    // One unsettled lane sends the whole group to the loop below. No counter may change before
    // this test, or the settled lanes would be counted twice.
    if (Loads::bits(unsettled) == 0) {
      c.underflow += __builtin_popcount(Loads::bits(at.below));
      c.overflow += __builtin_popcount(Loads::bits(at.above));
      ints<G> lane;
      for (int k = 0; k < G; ++k) lane[k] = k;
      // The indexes go through memory, from where each is one load.
      alignas(32) int32_t index[G];
      // Each lane has its own stretch of `stride` counters: with a stride of 100, bin 5 of lane 2
      // is counter 205. Equal values in one group thus increment different counters, and a bin's
      // count is the sum over the lanes' stretches. A lane that is not counted increments its own
      // spare.
      const ints<G> lanes = at.counted ? at.bin + lane * c.stride : lane + c.spares;
      memcpy(index, &lanes, sizeof index);
      long long* const parts = c.parts;
#pragma GCC unroll 8
      for (int k = 0; k < G; ++k) ++parts[index[k]];
      return;
    }
  }
  for (int k = 0; k < G; ++k) {
    if (wanted[k] == 0) continue;
    // A negative index means that the value has no bin. The lane's own stretch is used here too,
    // so both paths fill the same layout.
    const int i = marovex_bins::bin_of(c.edges, value[k], c.underflow, c.overflow);
    if (i >= 0) ++c.parts[k * c.stride + i];
  }
}

// The job's histograms of the accepted records of a group.
template <class Loads>
MAROVEX_LANES_INLINE void count_histograms(const group_job& job, unsigned accepted,
                                           const floats<G>& weight, const floats<G>& kinetic) {
  if (job.weights == nullptr && job.energies == nullptr) return;
  // Spreads the bit mask back over the lanes: with `accepted` equal to 5, lanes 0 and 2 find their
  // bit and become all ones, and the others become zero.
  ints<G> lane_bit;
  for (int k = 0; k < G; ++k) lane_bit[k] = 1 << k;
  const ints<G> wanted = (all_ints<G>(static_cast<int32_t>(accepted)) & lane_bit) != 0;
  if (job.weights != nullptr) count_values<Loads>(*job.weights, wanted, weight);
  if (job.energies != nullptr) count_values<Loads>(*job.energies, wanted, kinetic);
}

// The accepted EGS records of a group as the one-record step writes them:
// the stored bytes, u and v as the direction rule leaves them (and, moved
// by a transform, x, y, u and v as it leaves them). Every record is copied
// and the accepted ones kept, without a branch.
template <size_t Length>
MAROVEX_LANES_INLINE void append_egs_records(const unsigned char* records, unsigned accepted,
                                             bool moved, const egs_stored<G>& s, const floats<G>& u,
                                             const floats<G>& v, marovex_io::block_writer& out) {
  // Room for a full group is needed even if few records are accepted, because a refused record is
  // also written before the next one overwrites it.
  unsigned char* to = out.reserve(G * Length);
  size_t used = 0;
#pragma GCC unroll 8
  for (int k = 0; k < G; ++k) {
    // For accepted records 0 and 2, record 1 is copied behind record 0, `used` does not move, and
    // record 2 lands on top of it. The copy never starts beyond k * Length, so it stays inside the
    // reserved room.
    memcpy(to + used, records + k * Length, Length);
    // Without a transform the copied bytes already hold the right x and y; u and v are stored in
    // either case because the direction rule may have changed them.
    if (moved) {
      marovex_io::store_f32(to + used + marovex_format::egs_x_at, s.x[k]);
      marovex_io::store_f32(to + used + marovex_format::egs_y_at, s.y[k]);
    }
    marovex_io::store_f32(to + used + marovex_format::egs_u_at, u[k]);
    marovex_io::store_f32(to + used + marovex_format::egs_v_at, v[k]);
    used += ((accepted >> k) & 1u) * Length;
  }
  // Hands over only the accepted records; the bytes of a refused one left after them are not part
  // of the output.
  out.commit(used);
}
// Brings u and v to the values to be written, then picks the copy for the record length. s.x and
// s.y must already have been moved by the caller.
MAROVEX_LANES_INLINE void append_egs(const frame_move& move, const unsigned char* records,
                                     size_t length, unsigned accepted, const egs_stored<G>& s,
                                     marovex_io::block_writer& out) {
  floats<G> u = s.u, v = s.v, w;
  // No lane is marked as backward and w is dropped, since only u and v go back into the copied
  // record.
  direction<G>(u, v, all_ints<G>(0), w);
  if (move.active) move_directions<G>(move, u, v);
  // Any length other than egs_record_bytes is taken as the longer one, so the caller must pass one
  // of the two.
  if (length == egs_record_bytes) {
    append_egs_records<egs_record_bytes>(records, accepted, move.active, s, u, v, out);
  } else {
    append_egs_records<egs_mode2_record_bytes>(records, accepted, move.active, s, u, v, out);
  }
}

// A run of EGS groups; `Loads` brings each group's values into lanes, and
// the record length is a constant, so that the groups' offsets are too.
template <class Loads, size_t Length>
inline long long egs_groups(const group_job& job, const unsigned char* records, long long count,
                            group_tally& tally) {
  // The cuts and spare indexes are set up once and serve the whole run. A remainder smaller than a
  // group is not touched.
  const size_t length = Length;
  pass_cuts<G> cuts;
  ints<G> spares;
  broadcast(job, cuts, spares);
  long long scored = 0;
  run_tally t, written;
  // Null when the rewrite has no tally of its own, which tells score_group to write what it
  // scores.
  run_tally* const beside = job.rewrite_tally != nullptr ? &written : nullptr;
  for (; count - scored >= G; scored += G, records += G * length) {
    egs_stored<G> s;
    Loads::egs(records, length, s);
    // One unreadable record stops the run before anything of its group is scored, counted or
    // written. The return value then points to the first record of that group, so the one-record
    // step can repeat it without counting anything twice.
    if (Loads::bits(egs_readable<G>(s)) != (1u << G) - 1) break;  // the one-record step reports it
    // The energy that the cuts and the score see, kinetic or total, is the job's choice.
    const floats<G> energy = job.kinetic ? egs_kinetic<G>(s) : egs_energy<G>(s);
    // The move comes before scoring because selection, grid and rewrite must all see the moved
    // position; it changes s.x and s.y in place, where append_egs finds them.
    if (job.move.active) move_positions<G>(job.move, s.x, s.y);
    const group_acceptance taken = score_group<Loads>(job, cuts, spares, egs_weight<G>(s), energy,
                                                      s.x, s.y, egs_kind<G>(s), s.word, t, beside);
    // The energy histogram takes kinetic energy whatever the cuts use, so it is computed here when
    // `energy` holds the total.
    count_histograms<Loads>(job, taken.scored, egs_weight<G>(s),
                            job.kinetic ? energy : egs_kinetic<G>(s));
    if (job.rewrite != nullptr)
      append_egs(job.move, records, length, taken.written, s, *job.rewrite);
  }
  t.add_to(tally);
  // The rewrite's counts go to their own tally and are not part of the one above.
  if (beside != nullptr) written.add_to(*job.rewrite_tally);
  return scored;
}

// The accepted IAEA records of a group as EGS records, each as the
// one-record step writes the decoded particle (see egs_values_of_iaea).
// Returns the accepted particles that have no EGS form.
template <class Loads>
inline int append_iaea(const frame_move& move, const unsigned char* records, size_t length,
                       const iaea_layout& layout, const iaea_held& held, unsigned accepted,
                       const floats<G>& stored_energy, const ints<G>& type, const floats<G>& x,
                       const floats<G>& y, const floats<G>& weight, int egs_length,
                       marovex_io::block_writer& out) {
  // The accepted particles are converted one by one, since an EGS record cannot be made by copying
  // the IAEA bytes.
  floats<G> u, v, w;
  Loads::optional(records, length, layout.u_at, held.u, u);
  Loads::optional(records, length, layout.v_at, held.v, v);
  // w is settled from the stored u and v and the backward mark before the transform is applied; a
  // moved u or v must not enter the direction rule.
  direction<G>(u, v, iaea_backward<G>(type), w);
  if (move.active) move_directions<G>(move, u, v);
  const floats<G> energy = iaea_energy<G>(stored_energy);
  const ints<G> new_history = iaea_new_history<G>(stored_energy);
  const bool mode2 = marovex_format::is_mode2_length(egs_length);
  int left_out = 0;
  for (int k = 0; k < G; ++k) {
    if (((accepted >> k) & 1u) == 0) continue;
    const unsigned char* record = records + k * length;
    // Zero is only a placeholder: without a stored LATCH the conversion below gets a null pointer
    // and can tell the two cases apart.
    const uint32_t latch = held.latch_at >= 0 ? marovex_io::load_u32(record + held.latch_at) : 0;
    const float zlast = held.zlast_at >= 0 ? marovex_io::load_f32(record + held.zlast_at) : 0.0f;
    marovex_codec::egs_values f;
    // The conversion is tried before any output is claimed, so a particle without an EGS form
    // leaves no gap among the records.
    if (!marovex_codec::egs_values_of_iaea(type[k], energy[k], new_history[k] != 0, x[k], y[k],
                                           u[k], v[k], w[k], weight[k],
                                           held.latch_at >= 0 ? &latch : nullptr, zlast, f)) {
      ++left_out;
      continue;
    }
    marovex_codec::store_egs(out.append(static_cast<size_t>(egs_length)), f, mode2);
  }
  return left_out;
}

// Follows the same path as egs_groups, but the record length is known only at run time and no
// group is refused. It therefore handles all full groups: of 21 records it takes 16 and leaves 5
// to the caller.
template <class Loads>
inline long long iaea_groups(const group_job& job, const unsigned char* records, long long count,
                             const iaea_layout& layout, const iaea_held& held, group_tally& tally) {
  pass_cuts<G> cuts;
  ints<G> spares;
  broadcast(job, cuts, spares);
  const size_t length = static_cast<size_t>(layout.length);
  long long scored = 0;
  run_tally t, written;
  run_tally* const beside = job.rewrite_tally != nullptr ? &written : nullptr;
  for (; count - scored >= G; scored += G, records += G * length) {
    ints<G> type;
    // The type byte is read as signed because its sign carries information of its own:
    // iaea_backward reads it, while scoring uses the magnitude.
    for (int k = 0; k < G; ++k) type[k] = static_cast<signed char>(records[k * length]);
    floats<G> stored_energy, x, y, weight;
    Loads::iaea_front(records, length, layout, held, stored_energy, x, y);
    Loads::optional(records, length, layout.weight_at, held.weight, weight);
    if (job.move.active) move_positions<G>(job.move, x, y);
    // Records without a LATCH are selected as if the word were zero.
    words<G> latch = {};
    if (held.latch_at >= 0) Loads::word(records, length, held.latch_at, latch);
    // The stored energy is kept beside the derived one, because append_iaea also reads the
    // new-history mark from it.
    const floats<G> energy = iaea_energy<G>(stored_energy);
    const group_acceptance taken = score_group<Loads>(job, cuts, spares, weight, energy, x, y,
                                                      type < 0 ? -type : type, latch, t, beside);
    count_histograms<Loads>(job, taken.scored, weight, energy);
    if (job.rewrite != nullptr) {
      (beside != nullptr ? written : t).left_out +=
          append_iaea<Loads>(job.move, records, length, layout, held, taken.written, stored_energy,
                             type, x, y, weight, job.egs_length, *job.rewrite);
    }
  }
  t.add_to(tally);
  if (beside != nullptr) written.add_to(*job.rewrite_tally);
  return scored;
}

// Turns the run-time length into a template argument, so that each of the two EGS lengths gets a
// loop of its own with constant offsets.
template <class Loads>
inline long long egs_groups_of_length(const group_job& job, const unsigned char* records,
                                      long long count, size_t length, group_tally& tally) {
  if (length == egs_record_bytes) {
    return egs_groups<Loads, egs_record_bytes>(job, records, count, tally);
  }
  return egs_groups<Loads, egs_mode2_record_bytes>(job, records, count, tally);
}

// Stores the lanes of a group into a column: 4-byte values as they are,
// narrower ones lane by lane.
template <class T, class Lanes>
MAROVEX_LANES_INLINE void store_lanes(T* column, const Lanes& lanes) {
  // The copy makes no demand on the column's alignment. A one-byte column such as `type` takes the
  // other branch, where each lane is narrowed by a cast.
  if (sizeof(T) == sizeof(lanes[0])) {
    memcpy(column, &lanes, sizeof lanes);
  } else {
    for (int k = 0; k < G; ++k) column[k] = static_cast<T>(lanes[k]);
  }
}

// Decodes groups of EGS records into columns by the particle rules.
template <class Loads, size_t Length>
inline long long egs_columns(const unsigned char* records, long long count, column_pointers& out) {
  const size_t length = Length;
  // A copy the stores into the columns cannot alias, indexed rather than
  // moved: the pointers stay in registers.
  const column_pointers c = out;
  // Known at compile time through Length, so the test in the loop costs nothing per group.
  const bool mode2 = marovex_format::is_mode2_length(static_cast<int>(Length));
  long long decoded = 0;
  for (; count - decoded >= G; decoded += G, records += G * length) {
    egs_stored<G> s;
    Loads::egs(records, length, s);
    // The group is left before any of its columns are written, and `decoded` then counts only the
    // complete groups before it.
    if (Loads::bits(egs_readable<G>(s)) != (1u << G) - 1) break;  // the one-record step reports it
    // The shorter record has no zlast, and its column is filled with zeros.
    if (mode2) {
      Loads::value(records, length, marovex_format::egs_zlast_at, s.zlast);
    } else {
      s.zlast = all<G>(0.0f);
    }
    floats<G> u = s.u, v = s.v, w;
    // Unlike the rewrite, decoding needs w, so the backward mark of each record must go in here.
    direction<G>(u, v, egs_backward<G>(s), w);
    egs_latch_fields<G> latch;
    egs_decode_latch<G>(s.word, latch);
    // Type codes follow the charge: 0 gives 1, negative gives 2 and positive gives 3, the same
    // numbering as the IAEA types, where 1 is a photon.
    const ints<G> type = latch.charge == 0.0f  ? all_ints<G>(1)
                         : latch.charge < 0.0f ? all_ints<G>(2)
                                               : all_ints<G>(3);
    store_lanes(c.x + decoded, s.x);
    store_lanes(c.y + decoded, s.y);
    // An EGS record stores no z, so the column is set to zero rather than left with old values.
    store_lanes(c.z + decoded, all<G>(0.0f));
    store_lanes(c.u + decoded, u);
    store_lanes(c.v + decoded, v);
    store_lanes(c.w + decoded, w);
    store_lanes(c.energy + decoded, egs_energy<G>(s));
    store_lanes(c.kinetic + decoded, egs_kinetic<G>(s));
    store_lanes(c.weight + decoded, egs_weight<G>(s));
    store_lanes(c.zlast + decoded, s.zlast);
    store_lanes(c.charge + decoded, latch.charge);
    store_lanes(c.type + decoded, type);
    store_lanes(c.latch + decoded, s.word);
    // A lane mask is 0 or -1; the bit operation makes it 0 or 1 before it is narrowed to a byte.
    store_lanes(c.new_history + decoded, egs_new_history<G>(s) & 1);
  }
  // The caller's pointers move once, past all decoded rows, so the one-record step can store the
  // next particle directly. The zeros say that EGS records have no extra values.
  out.advance(decoded, 0, 0);
  return decoded;
}

// Like egs_groups_of_length, this relies on the caller to pass one of the two EGS lengths.
template <class Loads>
inline long long egs_columns_of_length(const unsigned char* records, long long count, size_t length,
                                       column_pointers& out) {
  if (length == egs_record_bytes) return egs_columns<Loads, egs_record_bytes>(records, count, out);
  return egs_columns<Loads, egs_mode2_record_bytes>(records, count, out);
}

// Decodes groups of IAEA records into columns by the particle rules.
template <class Loads>
inline long long iaea_columns(const unsigned char* records, long long count,
                              const iaea_layout& layout, const iaea_held& held,
                              column_pointers& out) {
  // No group is refused here, so only a remainder smaller than a group is left over.
  const size_t length = static_cast<size_t>(layout.length);
  const column_pointers c = out;  // as for EGS
  long long decoded = 0;
  for (; count - decoded >= G; decoded += G, records += G * length) {
    ints<G> type;
    for (int k = 0; k < G; ++k) type[k] = static_cast<signed char>(records[k * length]);
    floats<G> stored_energy, x, y, z, u, v, w, weight, charge, zlast;
    Loads::iaea_front(records, length, layout, held, stored_energy, x, y);
    Loads::optional(records, length, layout.z_at, held.z, z);
    Loads::optional(records, length, layout.u_at, held.u, u);
    Loads::optional(records, length, layout.v_at, held.v, v);
    Loads::optional(records, length, layout.weight_at, held.weight, weight);
    // There is no held value for zlast; records without it give zero.
    Loads::optional(records, length, held.zlast_at, 0.0f, zlast);
    charge = charge_of_type<G>(type);
    // Needs the signed type, so the sign is dropped only later, when the type column is stored.
    direction<G>(u, v, iaea_backward<G>(type), w);
    const floats<G> energy = iaea_energy<G>(stored_energy);
    store_lanes(c.x + decoded, x);
    store_lanes(c.y + decoded, y);
    store_lanes(c.z + decoded, z);
    store_lanes(c.u + decoded, u);
    store_lanes(c.v + decoded, v);
    store_lanes(c.w + decoded, w);
    // One value fills both energy columns, as the IAEA records give a single energy.
    store_lanes(c.energy + decoded, energy);
    store_lanes(c.kinetic + decoded, energy);
    store_lanes(c.weight + decoded, weight);
    store_lanes(c.zlast + decoded, zlast);
    store_lanes(c.charge + decoded, charge);
    store_lanes(c.type + decoded, type < 0 ? -type : type);
    words<G> latch = {};
    if (held.latch_at >= 0) Loads::word(records, length, held.latch_at, latch);
    store_lanes(c.latch + decoded, latch);
    store_lanes(c.new_history + decoded, iaea_new_history<G>(stored_energy) & 1);
    // The extra values are stored row by row, not in a column per value: with 2 extra floats, row
    // 5 fills elements 10 and 11. The number per record varies with the layout, so they are read
    // without lanes.
    for (int k = 0; k < G; ++k) {
      const unsigned char* record = records + k * length;
      for (int i = 0; i < layout.extra_floats; ++i) {
        c.extra_floats[(decoded + k) * layout.extra_floats + i] =
            marovex_io::load_f32(record + layout.extra_floats_at + 4 * i);
      }
      for (int i = 0; i < layout.extra_longs; ++i) {
        c.extra_longs[(decoded + k) * layout.extra_longs + i] =
            marovex_io::load_i32(record + layout.extra_longs_at + 4 * i);
      }
    }
  }
  // The extra pointers must move by the layout's counts, or the next row would start in the wrong
  // place.
  out.advance(decoded, layout.extra_floats, layout.extra_longs);
  return decoded;
}

// The rules of a pass over particles already decoded into columns (what
// the chunks handed to on_chunk say of each), eight at a time.
inline size_t accept_groups(const group_job& job, particle_columns& c, size_t from, size_t to,
                            uint8_t* accepted) {
  pass_cuts<G> cuts;
  ints<G> spares;
  broadcast(job, cuts, spares);
  const frame_move& move = job.move;
  // Works on rows from `from` up to but not including `to` and returns how many it did. A
  // remainder smaller than a group is neither moved nor judged, so the caller must do both for it.
  size_t i = from;
  for (; i + G <= to; i += G) {
    floats<G> x = load<G>(&c.x[i]), y = load<G>(&c.y[i]);
    if (move.active) {
      floats<G> u = load<G>(&c.u[i]), v = load<G>(&c.v[i]);
      move_positions<G>(move, x, y);
      move_directions<G>(move, u, v);
      // The moved values replace those in the columns, so running the same rows twice would move
      // them twice. Storing them before the selection also means that refused particles are moved.
      store(&c.x[i], x);
      store(&c.y[i], y);
      store(&c.u[i], u);
      store(&c.v[i], v);
      // z has no part in selection or cuts, so it is touched only when there is a shift to add.
      if (move.dz != 0) store(&c.z[i], load<G>(&c.z[i]) + move.dz);
    }
    ints<G> take = all_ints<G>(-1);
    if (job.select.active) {
      ints<G> type = {};
      // The type column is narrower than a lane, so it is widened value by value; the LATCH words
      // have the width of a lane and are copied whole.
      for (int k = 0; k < G; ++k) type[k] = c.type[i + k];
      words<G> latch;
      memcpy(&latch, &c.latch[i], sizeof latch);
      take = selected<G>(job.select, type, latch, x, y);
    }
    const floats<G> weight = load<G>(&c.weight[i]);
    const floats<G> energy = load<G>(job.kinetic ? &c.kinetic_energy[i] : &c.energy[i]);
    windows<G> in;
    window_masks<G>(weight, energy, cuts, in);
    // As in score_group, a deselected particle is made to fail the weight window, so mode_score
    // refuses it.
    in.weight &= take;
    // The grid plays no part here: a particle that lies off it is still marked as accepted.
    const ints<G> taken = accepts<G>(mode_score<G>(job.plot_mode, weight, energy, in));
    for (int k = 0; k < G; ++k) accepted[i + k] = taken[k] != 0 ? 1 : 0;
  }
  return i - from;
}

// With flatten the compiler inlines the calls made in this function, so the whole loop over groups
// becomes one body without a call per group.
__attribute__((flatten)) size_t portable_accept(const group_job& job, particle_columns& c,
                                                size_t from, size_t to, uint8_t* accepted) {
  return accept_groups(job, c, from, to, accepted);
}

// Uses the portable loads on any processor; the decoding rules are those of the AVX2 kernel.
__attribute__((flatten)) long long portable_egs_columns(const unsigned char* records,
                                                        long long count, size_t length,
                                                        column_pointers& out) {
  return egs_columns_of_length<portable_loads>(records, count, length, out);
}

__attribute__((flatten)) long long portable_iaea_columns(const unsigned char* records,
                                                         long long count, const iaea_layout& layout,
                                                         const iaea_held& held,
                                                         column_pointers& out) {
  return iaea_columns<portable_loads>(records, count, layout, held, out);
}

// Compiled without the AVX2 attribute, so this kernel can run where avx2_available is false.
__attribute__((flatten)) long long portable_egs(const group_job& job, const unsigned char* records,
                                                long long count, size_t length,
                                                group_tally& tally) {
  return egs_groups_of_length<portable_loads>(job, records, count, length, tally);
}

__attribute__((flatten)) long long portable_iaea(const group_job& job, const unsigned char* records,
                                                 long long count, const iaea_layout& layout,
                                                 const iaea_held& held, group_tally& tally) {
  return iaea_groups<portable_loads>(job, records, count, layout, held, tally);
}

#if defined(__x86_64__)

// AVX2: four consecutive values of eight records by two 4 x 4 transpositions
// of unaligned quad loads, no gathers.
struct avx2_loads : portable_loads {
  // Puts the four floats at `low` into the lower half and those at `high` into the upper half;
  // neither address has to be aligned.
  static MAROVEX_AVX2 inline __m256 two_quads(const unsigned char* low, const unsigned char* high) {
    return _mm256_insertf128_ps(
        _mm256_castps128_ps256(_mm_loadu_ps(reinterpret_cast<const float*>(low))),
        _mm_loadu_ps(reinterpret_cast<const float*>(high)), 1);
  }
  // The values at `at`, at + 4, at + 8 and at + 12 of eight records.
  static MAROVEX_AVX2 inline void quad(const unsigned char* records, size_t length, int at,
                                       floats<G> out[4]) {
    // Reads 16 bytes from each record, so at + 16 must not exceed the record length, or the last
    // record of a buffer would be read past its end.
    const unsigned char* r = records + at;
    // Records 0 and 4 share a register, as do 1 and 5, 2 and 6, 3 and 7, because the unpack
    // instructions work within each half. Their results then come out in the order of the records,
    // with no permutation across the halves.
    const __m256 a = two_quads(r, r + 4 * length), b = two_quads(r + length, r + 5 * length);
    const __m256 c = two_quads(r + 2 * length, r + 6 * length);
    const __m256 d = two_quads(r + 3 * length, r + 7 * length);
    const __m256d ab_low = _mm256_castps_pd(_mm256_unpacklo_ps(a, b));
    const __m256d ab_high = _mm256_castps_pd(_mm256_unpackhi_ps(a, b));
    const __m256d cd_low = _mm256_castps_pd(_mm256_unpacklo_ps(c, d));
    const __m256d cd_high = _mm256_castps_pd(_mm256_unpackhi_ps(c, d));
    // ab_low begins with the first values of records 0 and 1, cd_low with those of records 2 and
    // 3. Joining their lower pairs gives the first value of records 0 to 3, and the upper half
    // gives records 4 to 7.
    out[0] = (floats<G>)_mm256_castpd_ps(_mm256_unpacklo_pd(ab_low, cd_low));
    out[1] = (floats<G>)_mm256_castpd_ps(_mm256_unpackhi_pd(ab_low, cd_low));
    out[2] = (floats<G>)_mm256_castpd_ps(_mm256_unpacklo_pd(ab_high, cd_high));
    out[3] = (floats<G>)_mm256_castpd_ps(_mm256_unpackhi_pd(ab_high, cd_high));
  }
  static MAROVEX_AVX2 inline void egs(const unsigned char* records, size_t length,
                                      egs_stored<G>& s) {
    floats<G> first[4], second[4];
    // Seven values need two quads, which overlap at y. Starting the second at y makes it end with
    // the weight, so it reads nothing beyond the fields wanted; its first lane set is y again and
    // is not used.
    quad(records, length, marovex_format::egs_latch_at, first);  // LATCH, E, x, y
    quad(records, length, marovex_format::egs_y_at, second);     // y, u, v, weight
    s.word = (words<G>)first[0];
    s.energy = first[1];
    s.x = first[2];
    s.y = first[3];
    s.u = second[1];
    s.v = second[2];
    s.weight = second[3];
  }
  static MAROVEX_AVX2 inline void iaea_front(const unsigned char* records, size_t length,
                                             const iaea_layout& layout, const iaea_held& held,
                                             floats<G>& energy, floats<G>& x, floats<G>& y) {
    // A quad from the energy on stays inside records of 17 bytes or more.
    if (layout.x_at == layout.energy_at + 4 && layout.y_at == layout.x_at + 4 &&
        layout.length >= layout.energy_at + 16) {
      // The fourth value of the quad is whatever follows y in the record, and it is ignored. A
      // layout that omits x or y, or spaces them differently, takes the portable path below.
      floats<G> front[4];
      quad(records, length, layout.energy_at, front);
      energy = front[0];
      x = front[1];
      y = front[2];
      return;
    }
    portable_loads::iaea_front(records, length, layout, held, energy, x, y);
  }
  // A stored value that ends a quad inside the record comes by transposition.
  static MAROVEX_AVX2 inline void optional(const unsigned char* records, size_t length, int at,
                                           float held, floats<G>& out) {
    // The quad is laid so that the wanted value is its last: for offset 21 it covers bytes 9 to 24
    // of the record. It thus never reads past the value itself, and from offset 13 on it starts no
    // earlier than byte 1. Smaller offsets, and the negative one of a field not stored, take the
    // portable path.
    if (at >= 12 + 1) {
      floats<G> values[4];
      quad(records, length, at - 12, values);
      out = values[3];
      return;
    }
    portable_loads::optional(records, length, at, held, out);
  }
  static MAROVEX_AVX2 inline unsigned bits(const ints<G>& mask) {
    // Takes the top bit of each lane, which is enough because a mask lane is all ones or all
    // zeros.
    return static_cast<unsigned>(_mm256_movemask_ps((__m256)mask));
  }
};

// The target attribute covers only this function, and flatten brings the shared templates into it,
// so that they are compiled with AVX2 too. It may be called only after avx2_available has returned
// true.
MAROVEX_AVX2 __attribute__((flatten)) long long avx2_egs(const group_job& job,
                                                         const unsigned char* records,
                                                         long long count, size_t length,
                                                         group_tally& tally) {
  return egs_groups_of_length<avx2_loads>(job, records, count, length, tally);
}

// The same templates as portable_iaea, with the quad loads in place of the lane-by-lane ones.
MAROVEX_AVX2 __attribute__((flatten)) long long avx2_iaea(
    const group_job& job, const unsigned char* records, long long count, const iaea_layout& layout,
    const iaea_held& held, group_tally& tally) {
  return iaea_groups<avx2_loads>(job, records, count, layout, held, tally);
}

MAROVEX_AVX2 __attribute__((flatten)) long long avx2_egs_columns(const unsigned char* records,
                                                                 long long count, size_t length,
                                                                 column_pointers& out) {
  return egs_columns_of_length<avx2_loads>(records, count, length, out);
}

// Narrow fields such as the type byte, and the extra values, are still read one record at a time;
// only the four-byte fields gain from the quads.
MAROVEX_AVX2 __attribute__((flatten)) long long avx2_iaea_columns(const unsigned char* records,
                                                                  long long count,
                                                                  const iaea_layout& layout,
                                                                  const iaea_held& held,
                                                                  column_pointers& out) {
  return iaea_columns<avx2_loads>(records, count, layout, held, out);
}

// Needs no Loads type, since the columns already hold each field side by side.
MAROVEX_AVX2 __attribute__((flatten)) size_t avx2_accept(const group_job& job, particle_columns& c,
                                                         size_t from, size_t to,
                                                         uint8_t* accepted) {
  return accept_groups(job, c, from, to, accepted);
}

#endif

}  // namespace

// Points at row i of the columns. The extra arrays hold a whole row of values per particle, so
// their start is i times the count: row 3 with 2 extra floats starts at element 6. The columns
// must already be long enough for what is stored through these pointers.
column_pointers pointers_into(particle_columns& c, size_t i) {
  return {c.x.data() + i,
          c.y.data() + i,
          c.z.data() + i,
          c.u.data() + i,
          c.v.data() + i,
          c.w.data() + i,
          c.energy.data() + i,
          c.kinetic_energy.data() + i,
          c.weight.data() + i,
          c.zlast.data() + i,
          c.charge.data() + i,
          c.type.data() + i,
          c.latch.data() + i,
          c.new_history.data() + i,
          c.extra_floats.data() + i * static_cast<size_t>(c.extra_float_count),
          c.extra_longs.data() + i * static_cast<size_t>(c.extra_long_count)};
}

// Stores one particle as the next row and steps the pointers on, so it can be mixed with the group
// decoders. The type, LATCH word and zlast are taken from the arguments, not from the particle.
void store_particle(const phspparticle& p, uint32_t stored_latch, int type, float zlast,
                    column_pointers& out) {
  *out.x = p.x, *out.y = p.y, *out.z = p.z, *out.u = p.u, *out.v = p.v, *out.w = p.w;
  *out.energy = p.energy, *out.kinetic = p.kinetic_energy, *out.weight = p.weight;
  *out.zlast = zlast, *out.charge = p.charge;
  *out.type = static_cast<int8_t>(type);
  *out.latch = stored_latch;
  *out.new_history = static_cast<uint8_t>(p.new_history != 0);
  // The sizes of the particle's own lists decide how far the extra pointers move, so they must
  // equal the columns' counts per row for later rows to line up.
  std::copy(p.extra_floats.begin(), p.extra_floats.end(), out.extra_floats);
  std::copy(p.extra_longs.begin(), p.extra_longs.end(), out.extra_longs);
  out.advance(1, static_cast<int>(p.extra_floats.size()), static_cast<int>(p.extra_longs.size()));
}

// Moves every pointer past n rows. The extra pointers move by n times the values per row: 16 rows
// with 2 extra floats advance that pointer by 32.
void column_pointers::advance(long long n, int extra_float_count, int extra_long_count) {
  for (float** column : {&x, &y, &z, &u, &v, &w, &energy, &kinetic, &weight, &zlast, &charge}) {
    *column += n;
  }
  type += n;
  latch += n;
  new_history += n;
  extra_floats += n * extra_float_count;
  extra_longs += n * extra_long_count;
}

long long decode_egs_groups(kernel_choice choice, const unsigned char* records, long long count,
                            size_t length, column_pointers& out) {
  // Zero records done leaves `out` where it was, and the caller decodes everything with the
  // one-record step.
  if (choice == kernels_none) return 0;
#if defined(__x86_64__)
  // Only kernels_fastest may lead to AVX2, and only where the processor has it; any other choice
  // apart from kernels_none runs the portable kernel.
  if (choice == kernels_fastest && avx2_available()) {
    return avx2_egs_columns(records, count, length, out);
  }
#endif
  return portable_egs_columns(records, count, length, out);
}

long long decode_iaea_groups(kernel_choice choice, const unsigned char* records, long long count,
                             const iaea_layout& layout, const iaea_held& held,
                             column_pointers& out) {
  // Returning before the pointers are touched lets the one-record step start at the first row.
  if (choice == kernels_none) return 0;
#if defined(__x86_64__)
  if (choice == kernels_fastest && avx2_available()) {
    return avx2_iaea_columns(records, count, layout, held, out);
  }
#endif
  return portable_iaea_columns(records, count, layout, held, out);
}

size_t accept_columns(kernel_choice choice, const group_job& job, particle_columns& columns,
                      size_t from, size_t to, uint8_t* accepted) {
  // No row has been moved or marked at this point, so the caller must apply the transform as well
  // as the cuts.
  if (choice == kernels_none) return 0;
#if defined(__x86_64__)
  if (choice == kernels_fastest && avx2_available()) {
    return avx2_accept(job, columns, from, to, accepted);
  }
#endif
  return portable_accept(job, columns, from, to, accepted);
}

bool avx2_available() {
#if defined(__x86_64__)
  // Initialised here too, for a pass run from another library's constructor.
  static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return supported;
#else
  return false;
#endif
}

long long score_egs_groups(kernel_choice choice, const group_job& job, const unsigned char* records,
                           long long count, size_t length, group_tally& tally) {
  // The tally, the grid and the rewrite are all untouched here, so the one-record step can score
  // the run from its first record.
  if (choice == kernels_none) return 0;
#if defined(__x86_64__)
  if (choice == kernels_fastest && avx2_available()) {
    return avx2_egs(job, records, count, length, tally);
  }
#endif
  // Both kernels add scores in record order from the same templates, and they return early at the
  // same unreadable group.
  return portable_egs(job, records, count, length, tally);
}

long long score_iaea_groups(kernel_choice choice, const group_job& job,
                            const unsigned char* records, long long count,
                            const iaea_layout& layout, const iaea_held& held, group_tally& tally) {
  if (choice == kernels_none) return 0;
#if defined(__x86_64__)
  if (choice == kernels_fastest && avx2_available()) {
    return avx2_iaea(job, records, count, layout, held, tally);
  }
#endif
  // Also reached with kernels_fastest on a processor without AVX2, so a caller need not ask
  // avx2_available first.
  return portable_iaea(job, records, count, layout, held, tally);
}

}  // namespace marovex_groups
