// SPDX-License-Identifier: MIT
// Passes with several threads: every number of threads above one gives the
// same grid bit for bit, and the same counts, particles handed to on_chunk,
// progress, particle and position as one thread; one thread's grid differs
// from theirs by rounding only (and not at all where the sums are whole
// numbers). Files hold several chunks of records, records that are not
// particles, and a tail shorter than a group.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "marovex/egsclass.h"
#include "marovex/matrix.h"
#include "marovex/reader.h"
#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

class Threads : public TempDirTest {};

// More than four chunks of the smallest chunk length (2^18 records).
const long long record_count = 1100005;

uint32_t next_random(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}
float uniform(uint32_t& state, float low, float high) {
  return low + (high - low) * static_cast<float>(next_random(state)) / 16777216.0f;
}

egs_record egs_at(uint32_t& state) {
  egs_record r;
  const uint32_t charges[] = {0, electron_bit, positron_bit};
  r.latch = charges[next_random(state) % 3] | (next_random(state) % 7);
  r.energy = uniform(state, 0.1f, 6.0f) * (next_random(state) % 5 == 0 ? -1.0f : 1.0f);
  r.x = uniform(state, -12, 12);
  r.y = uniform(state, -12, 12);
  r.u = uniform(state, -0.6f, 0.6f);
  r.v = uniform(state, -0.6f, 0.6f);
  r.weight = uniform(state, 0.05f, 1.5f);
  r.zlast = uniform(state, 0, 80);
  return r;
}

// An EGS file; records at `not_particles` have a NaN energy.
void write_egs_file(int record_length, bool big_endian, std::vector<long long> not_particles) {
  std::vector<egs_record> records;
  uint32_t state = 7;
  for (long long i = 0; i < record_count; ++i) records.push_back(egs_at(state));
  for (long long i : not_particles) records[static_cast<size_t>(i)].energy = NAN;
  egs_header header{'0', 0, 7, 6.5f, 0.1f, 1e6f, record_length, big_endian};
  write_egs("beam.egsphsp1", records, header);
}

// An IAEA file of every type, neutrons and protons among them (which keep
// the charge of the record before them), with one extra float.
void write_iaea_file() {
  iaea_contents contents{1, 1, 1, 1, 1, 1, 1, 1, 0};
  std::vector<iaea_record> records;
  uint32_t state = 11;
  const int8_t types[] = {1, -2, 3, 4, 5, -1, 2, 4};
  Bytes bytes;
  for (long long i = 0; i < record_count; ++i) {
    const egs_record e = egs_at(state);
    iaea_record r;
    r.type = types[next_random(state) % 8];
    r.energy = e.energy;
    r.x = e.x, r.y = e.y, r.z = e.zlast, r.u = e.u, r.v = e.v, r.weight = e.weight;
    r.extra_floats = {e.zlast};
    append(bytes, r, contents);
  }
  write_file("beam.IAEAphsp", bytes);
  iaea_header_values v;
  v.contents = contents;
  v.particles = record_count;
  v.checksum = static_cast<long long>(bytes.size());
  write_text("beam.IAEAheader", iaea_header_text(v));
}

struct outcome {
  std::string err;
  std::vector<float> cells;
  pass_counts counts;
  std::vector<std::string> progress;
  uint64_t particles = 14695981039346656037ull;  // what on_chunk saw
  long long handed = 0;
  uint64_t particle = 14695981039346656037ull;   // the particle after the pass
  long long position = 0;
};

void mix(uint64_t& hash, const void* value, size_t size) {
  uint64_t bits = 0;
  memcpy(&bits, value, size);
  hash = (hash ^ bits) * 1099511628211ull;
}

outcome run_pass(const char* file, int threads, int mode, bool chunks, int n = 0,
                 const particle_selection& selection = particle_selection()) {
  outcome o;
  std::unique_ptr<phspheader> h = open_source(file);
  h->selection = selection;
  EXPECT_EQ(h->set_cuts(n, -10, 10, -10, 10, 0.25f, 0.5f, 0.1f, 1.2f, 0.2f, 5.5f), 0);
  h->pass_threads = threads;
  h->progress_interval = 100000;
  h->progress = [&o](long long done, long long wanted) {
    o.progress.push_back(std::to_string(done) + "/" + std::to_string(wanted));
  };
  if (chunks) {
    h->on_chunk = [&o](const particle_chunk& c) {
      const particle_columns& q = *c.particles;
      for (size_t i = 0; i < c.size; ++i) {
        for (float value : {q.x[i], q.y[i], q.z[i], q.u[i], q.v[i], q.w[i], q.energy[i],
                            q.weight[i], q.charge[i], q.zlast[i]})
          mix(o.particles, &value, 4);
        mix(o.particles, &c.accepted[i], 1);
        mix(o.particles, &c.history[i], 8);
      }
      o.handed += static_cast<long long>(c.size);
    };
  }
  o.err = capture([&] { h->load_particles(mode, 2); }).err;
  EXPECT_EQ(h->pass_status, 0);
  for (int r = 0; r < h->grid->rows; ++r)
    o.cells.insert(o.cells.end(), h->grid->cells[r], h->grid->cells[r] + h->grid->columns);
  o.counts = h->last_pass;
  const phspparticle& p = *h->particle;
  for (float value : {p.x, p.y, p.z, p.u, p.v, p.w, p.weight, p.energy, p.charge, p.zlast})
    mix(o.particle, &value, 4);
  mix(o.particle, &p.read_offset, 8);
  mix(o.particle, &p.new_history, sizeof p.new_history);
  o.position = ftello(h->phsp_type == "EGS" ? h->egs_file : h->iaea_file);
  return o;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

void expect_same_counts(const pass_counts& a, const pass_counts& b) {
  EXPECT_EQ(a.done, b.done);
  EXPECT_EQ(a.accepted, b.accepted);
  EXPECT_EQ(a.photons, b.photons);
  EXPECT_EQ(a.refused_by_selection, b.refused_by_selection);
  EXPECT_EQ(a.refused_by_weight, b.refused_by_weight);
  EXPECT_EQ(a.refused_by_energy, b.refused_by_energy);
  EXPECT_EQ(a.scored_zero, b.scored_zero);
  EXPECT_EQ(a.off_grid, b.off_grid);
  EXPECT_NEAR(a.accepted_weight, b.accepted_weight, 1e-9 * std::fabs(b.accepted_weight));
}

struct data_case {
  const char* name;
  const char* file;
  int n;
  std::function<void()> write;
};

}  // namespace

TEST_F(Threads, EveryNumberOfThreadsGivesTheSameResult) {
  const data_case cases[] = {
      {"EGS", "beam.egsphsp1", 0, [] { write_egs_file(28, false, {}); }},
      // Records that are not particles stop the threads; one thread takes them
      // and a chunk after, then the threads go on.
      {"EGS MODE2, other byte order, not particles", "beam.egsphsp1", 0,
       [] { write_egs_file(32, true, {3, 300001, 300002, 888888}); }},
      {"EGS, first 1000003 records", "beam.egsphsp1", 1000003,
       [] { write_egs_file(28, false, {}); }},
      {"IAEA", "beam.IAEAheader", 0, write_iaea_file},
  };
  for (const data_case& set : cases) {
    set.write();
    for (bool chunks : {false, true}) {
      for (int mode : {0, 3}) {
        SCOPED_TRACE(std::string(set.name) + ", mode " + std::to_string(mode) +
                     (chunks ? ", chunk hook" : ""));
        const outcome one = run_pass(set.file, 1, mode, chunks, set.n);
        const outcome two = run_pass(set.file, 2, mode, chunks, set.n);
        EXPECT_GT(one.counts.accepted, 0);
        EXPECT_LT(one.counts.accepted, one.counts.done);
        for (int threads : {2, 3, 8}) {
          SCOPED_TRACE(std::to_string(threads) + " threads");
          const outcome many = threads == 2 ? two : run_pass(set.file, threads, mode, chunks, set.n);
          EXPECT_TRUE(same_bits(many.cells, two.cells));
          EXPECT_EQ(many.counts.accepted_weight, two.counts.accepted_weight);
          expect_same_counts(many.counts, one.counts);
          EXPECT_EQ(many.err, one.err);
          EXPECT_EQ(many.progress, one.progress);
          EXPECT_EQ(many.particles, one.particles);
          EXPECT_EQ(many.handed, one.handed);
          EXPECT_EQ(many.particle, one.particle);
          EXPECT_EQ(many.position, one.position);
          // Counts are whole numbers, summed exactly either way.
          if (mode == 0) {
            EXPECT_TRUE(same_bits(many.cells, one.cells));
          }
          ASSERT_EQ(many.cells.size(), one.cells.size());
          for (size_t i = 0; i < one.cells.size(); ++i) {
            if (std::fabs(many.cells[i] - one.cells[i]) > 1e-4f * std::fabs(one.cells[i])) {
              ADD_FAILURE() << "cell " << i << ": " << many.cells[i] << " against "
                            << one.cells[i];
              break;
            }
          }
        }
      }
    }
  }
}

// IAEA records whose extra long is the LATCH word (type 2), and ZLAST.
void write_iaea_with_latch() {
  iaea_contents contents{1, 1, 1, 1, 1, 1, 1, 1, 1};
  Bytes bytes;
  uint32_t state = 13;
  for (long long i = 0; i < record_count; ++i) {
    const egs_record e = egs_at(state);
    iaea_record r;
    r.type = static_cast<int8_t>(1 + next_random(state) % 3);
    r.energy = e.energy;
    r.x = e.x, r.y = e.y, r.z = e.zlast, r.u = e.u, r.v = e.v, r.weight = e.weight;
    r.extra_floats = {e.zlast};
    r.extra_longs = {static_cast<int32_t>(e.latch)};
    append(bytes, r, contents);
  }
  write_file("beam.IAEAphsp", bytes);
  iaea_header_values v;
  v.contents = contents;
  v.particles = record_count;
  v.checksum = static_cast<long long>(bytes.size());
  write_text("beam.IAEAheader", with_zlast_and_latch_types(iaea_header_text(v)));
}

// The threads test the LATCH words of IAEA records as one thread does.
TEST_F(Threads, TheLatchSelectionOfIaeaRecordsIsTheSameInThreads) {
  write_iaea_with_latch();
  particle_selection latch;
  latch.latch_mode = particle_selection::latch_any;
  latch.latch_bits = 3;
  const outcome one = run_pass("beam.IAEAheader", 1, 0, false, 0, latch);
  EXPECT_GT(one.counts.accepted, 0);
  EXPECT_GT(one.counts.refused_by_selection, 0);
  const outcome four = run_pass("beam.IAEAheader", 4, 0, false, 0, latch);
  expect_same_counts(four.counts, one.counts);
  EXPECT_TRUE(same_bits(four.cells, one.cells));
}

// Where the threads cannot serve (a rewrite), the pass is one thread's.
TEST_F(Threads, ARewriteIsOneThreadsPass) {
  write_egs_file(28, false, {});
  std::vector<uint8_t> written[2];
  for (int threads : {1, 4}) {
    std::unique_ptr<phspheader> h = open_source("beam.egsphsp1");
    ASSERT_EQ(h->set_cuts(0, -10, 10, -10, 10, 0.25f, 0.5f, 0.1f, 1.2f, 0.2f, 5.5f), 0);
    h->pass_threads = threads;
    const std::string name = "out" + std::to_string(threads);
    h->out_file = fopen(name.c_str(), "wb");
    capture([&] { h->load_particles(3, 1); });
    fclose(h->out_file);
    h->out_file = nullptr;
    written[threads == 1 ? 0 : 1] = read_bytes(name);
  }
  EXPECT_GT(written[0].size(), 28u * 1000);
  EXPECT_TRUE(written[0] == written[1]);
}
