// SPDX-License-Identifier: MIT
#include "phasespace/pass_histograms.h"

#include <algorithm>
#include <new>

namespace marovex_pass {

namespace {

// Tallies side by side pay where many values share few bins; past this many
// counts they would leave the core's cache.
const long long most_side_by_side = 1 << 16;

bool has_bins(const histogram* h) { return h != nullptr && h->bins > 0; }

// The tallies a histogram's kernels keep: one per lane, or one shared.
long long lanes_for(const histogram& h, long long values) {
  const long long lanes = marovex_groups::group_records;
  // With eight lanes and 100 bins, separate tallies need 800 counts, so 800 values get them and
  // 799 share one. Above 8192 bins the tally is always shared.
  return lanes * h.bins <= std::min(values, most_side_by_side) ? lanes : 1;
}

}  // namespace

double kernel_tally::bytes_for(const histogram* target, long long values) {
  if (!has_bins(target)) return 0;
  return static_cast<double>(lanes_for(*target, values)) * target->bins * sizeof(long long);
}

bool kernel_tally::make(histogram* target, long long values) {
  // Dropping the old target first leaves the object inert on an early return: counts() gives null,
  // and take and add_to_histogram do nothing.
  target_ = nullptr;
  parts_.clear();
  if (!has_bins(target)) return true;
  const long long lanes = lanes_for(*target, values);
  try {
    // The extra group_records entries lie past the last bin, from index lanes * bins on, and are
    // never added to the histogram.
    parts_.assign(static_cast<size_t>(lanes * target->bins + marovex_groups::group_records), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  target_ = target;
  const marovex_bins::bin_edges edges = marovex_bins::edges_of(*target);
  counts_ = {edges,
             marovex_bins::arithmetic_of(edges),
             marovex_bins::edges_are_arithmetic(edges),
             parts_.data(),
             lanes > 1 ? target->bins : 0,
             static_cast<int32_t>(lanes * target->bins),
             0,
             0};
  return true;
}

void kernel_tally::clear() {
  std::fill(parts_.begin(), parts_.end(), 0);
  counts_.underflow = 0;
  counts_.overflow = 0;
}

void kernel_tally::take(kernel_tally& other) {
  if (target_ == nullptr || other.target_ == nullptr) return;
  const size_t bins = static_cast<size_t>(target_->bins);
  // All lanes of the other tally fold into this one's first lane, which is enough because
  // add_to_histogram sums the lanes anyway. The two may differ in lanes but must have equal bins.
  for (size_t from = 0; from < other.counted(); from += bins)
    for (size_t b = 0; b < bins; ++b) parts_[b] += other.parts_[from + b];
  counts_.underflow += other.counts_.underflow;
  counts_.overflow += other.counts_.overflow;
  other.clear();
}

void kernel_tally::add_to_histogram() {
  if (target_ == nullptr) return;
  const size_t bins = static_cast<size_t>(target_->bins);
  for (size_t from = 0; from < counted(); from += bins)
    for (size_t b = 0; b < bins; ++b) target_->tally[b] += parts_[from + b];
  // Recomputed from the whole tally, not incremented, since a float stops holding every whole
  // number past 2^24 and adding ones would stall.
  for (size_t b = 0; b < bins; ++b) target_->count[b] = static_cast<float>(target_->tally[b]);
  target_->underflow += counts_.underflow;
  target_->overflow += counts_.overflow;
  // Emptied so that a second call adds nothing twice.
  clear();
}

void count_particle(const phspheader& h, const phspparticle& p) {
  // Either histogram may be null independently of the other.
  if (h.weight_histogram != nullptr) h.weight_histogram->putin_histogram(p.weight);
  if (h.energy_histogram != nullptr) h.energy_histogram->putin_histogram(p.kinetic_energy);
}

}  // namespace marovex_pass
