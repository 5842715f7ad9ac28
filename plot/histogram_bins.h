// SPDX-License-Identifier: MIT
#ifndef MAROVEX_HISTOGRAM_BINS_H
#define MAROVEX_HISTOGRAM_BINS_H

// Internal (not installed): the rule by which a histogram counts a value,
// kept here once for histogram::putin_values and for the pass's group
// kernels, which count their particles' values themselves. One value at a
// time the bin is settled against the stored edges; lanes of values take it
// by arithmetic on the edges as fill_histogram makes them, one step either
// way, and say where that does not settle a value (the one-value rule then
// decides it).

#include <cmath>
#include <cstdint>

#include "marovex/histogram.h"
#include "phasespace/lanes.h"

namespace marovex_bins {

// A histogram's bins held in locals for a run of values (the histogram's
// own members would be read again after every store).
struct bin_edges {
  const float* edge;
  float minimum, binsize, upper;
  int bins;
};

inline bin_edges edges_of(const histogram& h) {
  return {h.edge, h.minimum, h.binsize, h.upper_edge(), h.bins};
}

// The bin `value` belongs in, or -1 for none (NaN, below the first edge);
// a value beyond the bins is counted as underflow or overflow here. The
// bin is the one whose edge <= value < the next edge (the last bin takes
// everything beyond): found by arithmetic, then settled against the stored
// edges, which the arithmetic may miss by one where they were rounded.
inline int bin_of(const bin_edges& e, float value, long long& underflow, long long& overflow) {
  if (std::isnan(value)) return -1;
  if (value < e.edge[0]) {
    ++underflow;
    return -1;
  }
  if (value >= e.upper) ++overflow;
  const float guess = (value - e.minimum) / e.binsize;
  int i = guess < static_cast<float>(e.bins) ? static_cast<int>(guess) : e.bins - 1;
  while (i > 0 && e.edge[i] > value) --i;
  while (i + 1 < e.bins && e.edge[i + 1] <= value) ++i;
  return i;
}

// Whether the stored edges are those fill_histogram makes, which the lanes'
// arithmetic assumes.
inline bool edges_are_arithmetic(const bin_edges& e) {
  for (int i = 0; i < e.bins; ++i)
    if (!(e.edge[i] == static_cast<float>(i) * e.binsize + e.minimum)) return false;
  return true;
}

// The arithmetic of edges that edges_are_arithmetic accepts.
struct arithmetic_bins {
  float first_edge, top, low, binsize, per_bin, last_guess;
  int last;
};

inline arithmetic_bins arithmetic_of(const bin_edges& e) {
  return {e.edge[0], e.upper,          e.minimum,
          e.binsize, 1.0f / e.binsize, static_cast<float>(e.bins - 1),
          e.bins - 1};
}

// Where the lanes' values go: `bin` of each value `counted` (wanted, not
// NaN, not below the first edge; 0 for the others), and the values below
// the bins and at or above their top, among all lanes given. Where a lane
// `stepped` from the arithmetic's guess, one step may not have reached the
// value's bin: find_unsettled says whether it did.
template <int L>
struct placed_lanes {
  marovex_lanes::ints<L> bin, counted, below, above, stepped;
  marovex_lanes::ints<L> guess, down, up;
  marovex_lanes::floats<L> value;
};

template <int L>
MAROVEX_LANES_INLINE void edge_at(const arithmetic_bins& rule, const marovex_lanes::ints<L>& bin,
                                  marovex_lanes::floats<L>& edge) {
  edge = __builtin_convertvector(bin, marovex_lanes::floats<L>) * rule.binsize + rule.low;
}

// The bins of L values by the rule; `wanted` lanes (-1) are counted, the
// others go nowhere. No branch on the values.
template <int L>
MAROVEX_LANES_INLINE void place(const arithmetic_bins& rule, const marovex_lanes::floats<L>& value,
                                const marovex_lanes::ints<L>& wanted, placed_lanes<L>& out) {
  using marovex_lanes::all;
  using marovex_lanes::all_ints;
  using marovex_lanes::floats;
  using marovex_lanes::ints;
  const floats<L> first_edge = all<L>(rule.first_edge);
  const ints<L> zero = all_ints<L>(0), one = all_ints<L>(1), last = all_ints<L>(rule.last);
  const ints<L> below = value < first_edge;  // false for a NaN, as is value >= top
  const ints<L> counted = wanted & (value == value) & ~below;
  // Any value gives a guess among the bins (NaN the last, values below the
  // first edge 0), so the lanes not counted need not be replaced first.
  const floats<L> guessed = (value - rule.low) * rule.per_bin;
  const floats<L> last_guess = all<L>(rule.last_guess);
  ints<L> guess = __builtin_convertvector(guessed < last_guess ? guessed : last_guess, ints<L>);
  guess = guess > zero ? guess : zero;
  floats<L> edge, next_edge;
  edge_at<L>(rule, guess, edge);
  edge_at<L>(rule, guess + one, next_edge);
  const ints<L> down = (guess > zero) & (value < edge);
  const ints<L> up = (guess < last) & (value >= next_edge);
  out.bin = guess + down - up;
  out.counted = counted;
  out.below = wanted & below;
  out.above = wanted & (value >= all<L>(rule.top));
  out.stepped = down | up;
  out.guess = guess;
  out.down = down;
  out.up = up;
  out.value = value;
}

// The lanes whose step did not reach their bin (so rare that they are
// looked for only where a lane stepped): the one-value rule decides them.
// (Lanes come out through a reference, as everywhere in the lanes' code.)
template <int L>
MAROVEX_LANES_INLINE void find_unsettled(const arithmetic_bins& rule, const placed_lanes<L>& at,
                                         marovex_lanes::ints<L>& unsettled) {
  const marovex_lanes::ints<L> one = marovex_lanes::all_ints<L>(1);
  const marovex_lanes::ints<L> last = marovex_lanes::all_ints<L>(rule.last);
  marovex_lanes::floats<L> below_guess, past_next;
  edge_at<L>(rule, at.guess - one, below_guess);
  edge_at<L>(rule, at.guess + one + one, past_next);
  unsettled = ~((~at.down | (below_guess <= at.value)) &
                (~at.up | (at.guess + one == last) | (at.value < past_next)));
}

}  // namespace marovex_bins

#endif
