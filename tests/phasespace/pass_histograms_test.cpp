// SPDX-License-Identifier: MIT
// Histograms filled by the pass itself (phspheader::weight_histogram and
// energy_histogram): with every choice of group kernels and any number of
// threads, the same counts, underflow and overflow as putin_values and
// putin_histogram over the particles the record-at-a-time reader gives and
// the cuts accept. The files hold values on every edge of the bins and one
// step either side, infinities, NaN records, records the kernels leave to
// the one-record step, and several chunks of a threaded pass.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "marovex/egsclass.h"
#include "marovex/histogram.h"
#include "marovex/matrix.h"
#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

const float nan_value = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// More than three chunks of a threaded pass, and a tail shorter than a group.
const long long record_count = 200005;

// The bins of a case: a histogram as the caller makes it (`change` may then
// move its edges off the arithmetic the fast counting assumes).
struct bins {
  float minimum, maximum, binsize;
  std::function<void(histogram&)> change;
};

struct histogram_case {
  const char* name;
  bins weight, energy;
  // The windows of the cuts: closed ones, or everything but NaN.
  bool open_windows;
  bool kinetic;  // the windows on the kinetic energy, else the energy as stored
};

// Edges that arithmetic on the bin size misses by more than one step: bins
// narrower than the floats' spacing at the minimum, many edges the same.
const bins crowded{3.0f, 3.0001f, 1e-7f, nullptr};

std::vector<histogram_case> cases() {
  const auto nudge_edge = [](histogram& h) { h.edge[3] = std::nextafter(h.edge[3], 0.0f); };
  return {
      {"the tool's default bins", {0, 1, 0.1f, nullptr}, {0, 6, 0.25f, nullptr}, false, true},
      {"open windows, energies as stored",
       {0, 1, 0.1f, nullptr},
       {0.5f, 6, 0.25f, nullptr},
       true,
       false},
      {"many bins, and crowded edges", {0, 1, 1e-5f, nullptr}, crowded, true, true},
      {"edges moved by the caller",
       {0, 1, 0.1f, nudge_edge},
       {0.5f, 6, 0.25f, nudge_edge},
       false,
       false},
  };
}

std::unique_ptr<histogram> made(const bins& b, int kind) {
  std::unique_ptr<histogram> h(new histogram(b.minimum, b.maximum, b.binsize, kind));
  h->fill_histogram();
  if (b.change) b.change(*h);
  return h;
}

// Every edge of the case's bins, the top, and a float either side of each.
std::vector<float> edge_values(const bins& b) {
  std::unique_ptr<histogram> h = made(b, 0);
  std::vector<float> values;
  for (int i = 0; i <= h->bins; ++i) {
    const float edge = i < h->bins ? h->edge[i] : h->upper_edge();
    values.insert(values.end(), {edge, std::nextafter(edge, -inf), std::nextafter(edge, inf)});
  }
  return values;
}

// The weights and energies the records take, by turns at different strides.
struct value_pools {
  std::vector<float> weights, energies;
};

value_pools pools_for(const histogram_case& c) {
  value_pools pools;
  const std::vector<float> outside = {0.0f, -0.0f, -0.5f, 0.75f, 2.0f, 1e30f, inf, -inf, nan_value};
  pools.weights = edge_values(c.weight);
  pools.weights.insert(pools.weights.end(), outside.begin(), outside.end());
  pools.energies = edge_values(c.energy);
  pools.energies.insert(pools.energies.end(), outside.begin(), outside.end());
  for (float step = 0; step < 40; ++step) pools.energies.push_back(3.0f + 2.4e-7f * step);
  return pools;
}

// Records the kernels leave to the one-record step: EGS records with a NaN
// (no particles), scattered so that the threads run several chunks between them.
bool left_to_one_record(long long i) {
  return i == 3 || i == 70001 || i == 140010 || i == record_count - 3;
}

egs_record egs_at(long long i, const value_pools& pools) {
  egs_record r;
  const uint32_t charges[] = {0, electron_bit, positron_bit};
  r.latch = charges[i % 3];
  r.weight = pools.weights[static_cast<size_t>(i * 7 + i / 11) % pools.weights.size()];
  r.energy = pools.energies[static_cast<size_t>(i * 3 + i / 13) % pools.energies.size()];
  if (i % 5 == 0) r.energy = -r.energy;  // a new history
  r.x = static_cast<float>(i % 17) - 8.0f;
  r.y = static_cast<float>(i % 19) - 9.0f;
  r.u = 0.1f;
  r.v = -0.2f;
  r.zlast = 0.5f;
  if (left_to_one_record(i)) r.x = nan_value;
  return r;
}

struct data_set {
  const char* name;
  const char* file;
  std::function<void(const value_pools&)> write;
};

std::vector<data_set> data_sets() {
  return {
      {"EGS mode 0", "beam.egsphsp1",
       [](const value_pools& pools) {
         std::vector<egs_record> records;
         for (long long i = 0; i < record_count; ++i) records.push_back(egs_at(i, pools));
         write_egs("beam.egsphsp1", records, egs_header{'0', 0, 7, 6.5f, 0.1f, 1e6f, 28, false});
       }},
      {"EGS MODE2, other byte order", "beam.egsphsp1",
       [](const value_pools& pools) {
         std::vector<egs_record> records;
         for (long long i = 0; i < record_count; ++i) records.push_back(egs_at(i, pools));
         write_egs("beam.egsphsp1", records, egs_header{'0', 0, 7, 6.5f, 0.1f, 1e6f, 32, true});
       }},
      // Types that are no particles (0, 7) and NaN values among the particles.
      {"IAEA", "beam.IAEAheader",
       [](const value_pools& pools) {
         const iaea_contents contents{1, 1, 1, 1, 1, 1, 1, 1, 0};
         const int8_t types[] = {1, -2, 3, 4, 5, -1, 2};
         Bytes bytes;
         for (long long i = 0; i < record_count; ++i) {
           const egs_record e = egs_at(i, pools);
           iaea_record r;
           r.type = left_to_one_record(i) ? (i % 2 == 0 ? 0 : 7) : types[i % 7];
           r.energy = e.energy;
           r.x = left_to_one_record(i) ? 1.0f : e.x;
           r.y = e.y, r.z = 1.0f, r.u = e.u, r.v = e.v, r.weight = e.weight;
           r.extra_floats = {e.zlast};
           append(bytes, r, contents);
         }
         write_file("beam.IAEAphsp", bytes);
         iaea_header_values v;
         v.contents = contents;
         v.particles = record_count;
         v.checksum = static_cast<long long>(bytes.size());
         write_text("beam.IAEAheader", iaea_header_text(v));
       }},
  };
}

void set_cuts(phspheader& h, const histogram_case& c) {
  h.pass_energy = c.kinetic ? energy_kinetic : energy_as_stored;
  if (c.open_windows) {
    ASSERT_EQ(h.set_cuts(0, -10, 10, -10, 10, 1, 1, -inf, inf, -inf, inf), 0);
  } else {
    ASSERT_EQ(h.set_cuts(0, -10, 10, -10, 10, 1, 1, 0.1f, 1.5f, 0.2f, 5.5f), 0);
  }
}

// What a histogram holds, bit for bit.
struct filled {
  std::vector<long long> tally;
  std::vector<uint32_t> count_bits;
  long long underflow = 0, overflow = 0;

  explicit filled(const histogram& h) : underflow(h.underflow), overflow(h.overflow) {
    for (int i = 0; i < h.bins; ++i) {
      tally.push_back(h.tally[i]);
      uint32_t bits;
      memcpy(&bits, &h.count[i], sizeof bits);
      count_bits.push_back(bits);
    }
  }
  bool operator==(const filled& o) const {
    return tally == o.tally && count_bits == o.count_bits && underflow == o.underflow &&
           overflow == o.overflow;
  }
};

void expect_same(const filled& got, const filled& wanted, const std::string& what) {
  EXPECT_EQ(got.underflow, wanted.underflow) << what;
  EXPECT_EQ(got.overflow, wanted.overflow) << what;
  EXPECT_EQ(got.tally, wanted.tally) << what;
  EXPECT_EQ(got.count_bits, wanted.count_bits) << what;
}

struct histogram_pair {
  std::unique_ptr<histogram> weights, energies;
  histogram_pair(const histogram_case& c)
      : weights(made(c.weight, 1)), energies(made(c.energy, 2)) {}
};

// The reference: the records read one at a time, accepted by the closed
// windows (mode 0), the accepted weights and kinetic energies counted by
// putin_values and, value by value, by putin_histogram.
struct reference {
  filled weights_by_values, energies_by_values, weights_by_value, energies_by_value;
  long long accepted;
};

reference reference_of(const data_set& set, const histogram_case& c) {
  std::unique_ptr<phspheader> h = open_source(set.file);
  set_cuts(*h, c);
  std::vector<float> weights, energies;
  const bool egs = h->phsp_type == "EGS";
  capture([&] {
    FILE* data = egs ? h->egs_file : h->iaea_file;
    for (long long attempt = 1; attempt <= h->nread; ++attempt) {
      phspparticle& p = *h->particle;
      if (p.read_phspparticle(data, egs ? attempt : 1, h->phsp_type) != phsp_read_ok) continue;
      const float energy = c.kinetic ? p.kinetic_energy : p.energy;
      if (p.weight >= h->wmin && p.weight <= h->wmax && energy >= h->emin && energy <= h->emax) {
        weights.push_back(p.weight);
        energies.push_back(p.kinetic_energy);
      }
    }
  });
  histogram_pair by_values(c), by_value(c);
  by_values.weights->putin_values(weights.data(), nullptr, weights.size());
  by_values.energies->putin_values(energies.data(), nullptr, energies.size());
  for (float w : weights) by_value.weights->putin_histogram(w);
  for (float e : energies) by_value.energies->putin_histogram(e);
  return {filled(*by_values.weights), filled(*by_values.energies), filled(*by_value.weights),
          filled(*by_value.energies), static_cast<long long>(weights.size())};
}

struct pass_result {
  filled weights, energies;
  long long accepted;
};

pass_result filled_by_pass(const data_set& set, const histogram_case& c, int kernels, int threads,
                           bool particle_hook = false) {
  std::unique_ptr<phspheader> h = open_source(set.file);
  set_cuts(*h, c);
  histogram_pair bins(c);
  h->weight_histogram = bins.weights.get();
  h->energy_histogram = bins.energies.get();
  h->pass_kernels = kernels;
  h->pass_threads = threads;
  if (particle_hook) h->on_particle = [](const phspparticle&, bool) {};
  capture([&] { h->load_particles(0, 2); });
  EXPECT_EQ(h->pass_status, 0);
  return {filled(*bins.weights), filled(*bins.energies), h->last_pass.accepted};
}

class PassHistograms : public TempDirTest {};

// The passes compared: each choice of kernels (the fastest this processor
// runs, the portable ones, none) on one thread, and threads with kernels.
struct pass_choice {
  int kernels, threads;
  bool particle_hook;
};
const pass_choice pass_choices[] = {{0, 1, false}, {1, 1, false}, {2, 1, false}, {0, 1, true},
                                    {0, 2, false}, {0, 3, false}, {0, 8, false}, {1, 3, false}};

TEST_F(PassHistograms, CountAsPutinValuesOverTheRecordAtATimeReader) {
  for (const histogram_case& c : cases()) {
    const value_pools pools = pools_for(c);
    for (const data_set& set : data_sets()) {
      set.write(pools);
      const reference wanted = reference_of(set, c);
      // The two ways of the histogram itself agree, and the cases mean something.
      ASSERT_TRUE(wanted.weights_by_values == wanted.weights_by_value) << c.name;
      ASSERT_TRUE(wanted.energies_by_values == wanted.energies_by_value) << c.name;
      ASSERT_GT(wanted.accepted, record_count / 4) << c.name;
      ASSERT_GT(wanted.weights_by_value.underflow + wanted.energies_by_value.underflow +
                    wanted.weights_by_value.overflow,
                0)
          << c.name;
      for (const pass_choice& choice : pass_choices) {
        const std::string what = std::string(c.name) + ", " + set.name + ", kernels " +
                                 std::to_string(choice.kernels) + ", threads " +
                                 std::to_string(choice.threads) +
                                 (choice.particle_hook ? ", particle hook" : "");
        const pass_result got =
            filled_by_pass(set, c, choice.kernels, choice.threads, choice.particle_hook);
        EXPECT_EQ(got.accepted, wanted.accepted) << what;
        expect_same(got.weights, wanted.weights_by_value, what + ": weights");
        expect_same(got.energies, wanted.energies_by_value, what + ": energies");
      }
    }
  }
}

// A pass adds to what the histograms held; one histogram alone is filled,
// the other left as it was; a histogram without bins is no failure.
TEST_F(PassHistograms, AddToTheHistogramsAndFillOnlyThoseGiven) {
  const histogram_case c = cases()[0];
  const value_pools pools = pools_for(c);
  const data_set set = data_sets()[0];
  set.write(pools);
  const reference wanted = reference_of(set, c);
  for (int threads : {1, 3}) {
    std::unique_ptr<phspheader> h = open_source(set.file);
    set_cuts(*h, c);
    histogram_pair bins(c);
    std::unique_ptr<histogram> empty;
    h->weight_histogram = bins.weights.get();
    h->pass_threads = threads;
    capture([&] {
      h->load_particles(0, 2);
      ASSERT_EQ(h->rewind_source(), 0);
      empty.reset(new histogram(1, 0, 0.5f, 2));  // maximum below the minimum: no bins
      h->energy_histogram = empty.get();
      h->load_particles(0, 2);
    });
    ASSERT_EQ(h->pass_status, 0);
    filled twice = wanted.weights_by_value;
    for (long long& t : twice.tally) t *= 2;
    twice.underflow *= 2;
    twice.overflow *= 2;
    for (size_t i = 0; i < twice.tally.size(); ++i) {
      const float count = static_cast<float>(twice.tally[i]);
      memcpy(&twice.count_bits[i], &count, sizeof count);
    }
    expect_same(filled(*bins.weights), twice, "two passes, threads " + std::to_string(threads));
    expect_same(filled(*bins.energies), filled(*histogram_pair(c).energies),
                "the energies, not asked for");
  }
}

}  // namespace
