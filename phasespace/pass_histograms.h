// SPDX-License-Identifier: MIT
#ifndef MAROVEX_PASS_HISTOGRAMS_H
#define MAROVEX_PASS_HISTOGRAMS_H

// Internal (not installed): the histograms a pass fills as it scores
// (phspheader::weight_histogram and energy_histogram). The one-record step
// counts into the histograms themselves; the group kernels count into
// tallies of their own (eight side by side where the bins are few, so that
// values landing in one bin do not wait on each other), a threaded pass's
// chunks into tallies of each chunk, added in chunk order. Counts are whole
// numbers: the histograms are the same however the records were counted.

#include <vector>

#include "marovex/egsclass.h"
#include "marovex/histogram.h"
#include "phasespace/group_kernels.h"

namespace marovex_pass {

// One histogram's kernel tallies.
class kernel_tally {
 public:
  // Tallies for about `values` values into `target` (none for a null target
  // or one without bins). False where the memory cannot be had.
  bool make(histogram* target, long long values);
  // What the kernels count into, or null for no histogram (pointing into
  // this object's own tallies, also after a copy).
  marovex_groups::histogram_counts* counts() {
    if (target_ == nullptr) return nullptr;
    counts_.parts = parts_.data();
    return &counts_;
  }
  // Adds the counts of `other` (made for the same histogram) to these, and empties it.
  void take(kernel_tally& other);
  // Adds the counts to the histogram, brings its float counts up to date, and empties them.
  void add_to_histogram();

  static double bytes_for(const histogram* target, long long values);

 private:
  void clear();
  // The tallies' counts, without the spare ones.
  size_t counted() const { return static_cast<size_t>(counts_.spares); }

  histogram* target_ = nullptr;
  std::vector<long long> parts_;
  marovex_groups::histogram_counts counts_{};
};

// The weight and the energy histograms of a pass.
struct pass_histograms {
  kernel_tally weights, energies;

  bool make(const phspheader& h, long long values) {
    return weights.make(h.weight_histogram, values) && energies.make(h.energy_histogram, values);
  }
  void point(marovex_groups::group_job& job) {
    job.weights = weights.counts();
    job.energies = energies.counts();
  }
  void take(pass_histograms& other) {
    weights.take(other.weights);
    energies.take(other.energies);
  }
  void add_to_histograms() {
    weights.add_to_histogram();
    energies.add_to_histogram();
  }
  static double bytes_for(const phspheader& h, long long values) {
    return kernel_tally::bytes_for(h.weight_histogram, values) +
           kernel_tally::bytes_for(h.energy_histogram, values);
  }
};

// Counts the particle just read, accepted by the cuts, into the histograms.
void count_particle(const phspheader& h, const phspparticle& p);

}  // namespace marovex_pass

#endif
