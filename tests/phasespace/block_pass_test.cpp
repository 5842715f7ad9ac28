// SPDX-License-Identifier: MIT
// The block pass against the record-at-a-time reader: for every kind of data
// file, plot mode and pass (scoring, rewrite), with and without a particle
// hook, the same grid bit for bit, the same messages in the same order, the
// same hook calls, counters, reading position, rewritten bytes and particle
// members after the pass. A rewrite written by the grid's pass gives the
// files and counts of the grid's pass followed by a rewrite of its own. The files hold NaN records
// (both signs), negative energies, every LATCH combination, particles on every window and cell
// edge, and more records than one block.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "marovex/convert.h"
#include "marovex/egsclass.h"
#include "marovex/matrix.h"
#include "marovex/merge.h"
#include "marovex/pass_statistics.h"
#include "marovex/reader.h"
#include "marovex/writers.h"
#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

const float nan_value = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Cuts of every pass: x and y -2 to 2 by 0.5, weight 0.25 to 1, energy 0.5 to 4.
struct cuts {
  int n = 0;
  void set(phspheader& h) const {
    ASSERT_EQ(h.set_cuts(n, -2, 2, -2, 2, 0.5f, 0.5f, 0.25f, 1, 0.5f, 4), 0);
  }
};

const float positions[] = {-2.0f,
                           2.0f,
                           std::nextafter(-2.0f, -3.0f),
                           std::nextafter(2.0f, 3.0f),
                           std::nextafter(-2.0f, 0.0f),
                           std::nextafter(2.0f, 0.0f),
                           -1.5f,
                           -0.5f,
                           0.0f,
                           -0.0f,
                           0.5f,
                           1.25f,
                           1.5f,
                           100.0f,
                           -inf,
                           inf};
const float weights[] = {
    0.25f, 1.0f, std::nextafter(0.25f, 0.0f), std::nextafter(1.0f, 2.0f), 0.5f, 0.0f, 0.3f, inf};
const float energies[] = {0.5f, 4.0f,   -0.5f,   -4.0f, std::nextafter(4.0f, 5.0f), 0.0f, -0.0f,
                          1.7f, -2.25f, 0.4999f, 3.0f};
const float cosines[] = {0.0f, 0.6f, -0.8f, 0.8f, 0.1f, -0.3f};
const uint32_t latch_bits[] = {0, positron_bit, electron_bit, electron_bit | positron_bit};
const uint32_t low_bits[] = {0, 5, 0x1FFFFFFFu};

// Record i of every data set: the value pools cycled at different strides, so
// that the combinations vary; some records carry a NaN in one field.
egs_record record_at(long long i) {
  egs_record r;
  auto pick = [i](const auto& pool, long long stride) {
    const size_t size = sizeof(pool) / sizeof(pool[0]);
    return pool[static_cast<size_t>((i * stride + i / 7) % static_cast<long long>(size))];
  };
  r.x = pick(positions, 1);
  r.y = pick(positions, 5);
  r.weight = pick(weights, 3);
  r.energy = pick(energies, 7);
  r.u = pick(cosines, 1);
  r.v = pick(cosines, 5);
  r.latch = pick(latch_bits, 1) | pick(low_bits, 2) | ((i % 3 == 0) ? npass_bit : 0u);
  r.zlast = 0.25f * static_cast<float>(i % 9);
  float* fields[] = {&r.x, &r.y, &r.u, &r.v, &r.weight, &r.energy};
  if (i % 97 == 3) *fields[(i / 97) % 6] = nan_value;
  if (i % 89 == 4) *fields[(i / 89) % 6] = -nan_value;
  return r;
}

iaea_record iaea_at(long long i, const iaea_contents& contents) {
  egs_record e = record_at(i);
  iaea_record r;
  const int8_t types[] = {1, -2, 3, -1, 2, 4, -5, 0, 7};
  r.type = types[i % 9];
  r.energy = e.energy;
  r.x = e.x;
  r.y = e.y;
  r.z = e.zlast;
  r.u = e.u;
  r.v = e.v;
  r.weight = e.weight;
  r.extra_floats.assign(contents.extra_floats, 0.5f * static_cast<float>(i));
  r.extra_longs.assign(contents.extra_longs, static_cast<int32_t>(i * 3));
  return r;
}

// More records than one block of the pass holds, in every layout.
const long long record_count = 160000;

struct data_set {
  const char* name;
  const char* file;  // what the source is opened by
  int n;             // records asked for (0: all)
  std::function<void()> write;
};

void write_egs_set(int record_length, bool big_endian) {
  std::vector<egs_record> records;
  for (long long i = 0; i < record_count; ++i) records.push_back(record_at(i));
  egs_header header{'0', 0, 7, 6.5f, 0.5f, 1e6f, record_length, big_endian};
  write_egs("beam.egsphsp1", records, header);
}

void write_iaea_set(const iaea_contents& contents, int byte_order, long long header_particles,
                    int trailing_bytes) {
  std::vector<iaea_record> records;
  for (long long i = 0; i < record_count; ++i) records.push_back(iaea_at(i, contents));
  Bytes bytes;
  for (const iaea_record& r : records) append(bytes, r, contents);
  bytes.zeros(trailing_bytes);
  write_file("beam.IAEAphsp", bytes);
  iaea_header_values v;
  v.contents = contents;
  v.byte_order = byte_order;
  v.particles = header_particles;
  v.checksum = static_cast<long long>(bytes.size());
  write_text("beam.IAEAheader", iaea_header_text(v));
}

std::vector<data_set> data_sets() {
  iaea_contents all{1, 1, 1, 1, 1, 1, 1, 2, 1};
  iaea_contents no_z{1, 1, 0, 1, 1, 1, 1, 0, 0};
  iaea_contents swapped{1, 1, 1, 1, 1, 1, 1, 1, 1, true};
  return {
      {"EGS mode 0", "beam.egsphsp1", 0, [] { write_egs_set(28, false); }},
      {"EGS MODE2", "beam.egsphsp1", 0, [] { write_egs_set(32, false); }},
      {"EGS mode 0, other byte order", "beam.egsphsp1", 0, [] { write_egs_set(28, true); }},
      {"EGS MODE2, other byte order", "beam.egsphsp1", 0, [] { write_egs_set(32, true); }},
      {"EGS, first 1000 records", "beam.egsphsp1", 1000, [] { write_egs_set(28, false); }},
      // Record 683 has a NaN: what the particle keeps of record 682 (NPASS 1) shows.
      {"EGS, ending on an unreadable record", "beam.egsphsp1", 683,
       [] { write_egs_set(28, false); }},
      {"IAEA with extras", "beam.IAEAheader", 0,
       [all] { write_iaea_set(all, 1234, record_count, 0); }},
      {"IAEA without z, first 5000", "beam.IAEAheader", 5000,
       [no_z] { write_iaea_set(no_z, 1234, record_count, 0); }},
      // Record 906 is a neutron, which keeps the charge of record 905, an electron.
      {"IAEA, first 906, ending on a neutron", "beam.IAEAheader", 906,
       [no_z] { write_iaea_set(no_z, 1234, record_count, 0); }},
      {"IAEA, other byte order", "beam.IAEAheader", 0,
       [swapped] { write_iaea_set(swapped, 4321, record_count, 0); }},
      {"IAEA ending inside a record", "beam.IAEAheader", 0,
       [no_z] { write_iaea_set(no_z, 1234, record_count + 10, 9); }},
  };
}

// Everything a pass leaves behind that a caller can see.
struct pass_outcome {
  std::string out, err;
  std::vector<uint32_t> cell_bits;
  long long hook_calls = 0;
  uint64_t hook_hash = 14695981039346656037ull;
  uint64_t final_hash = 14695981039346656037ull;  // the particle's members after the pass
  std::vector<std::string> progress;
  long long accepted = 0, photons = 0;
  long long left_out = 0;  // accepted particles a rewrite into EGS has no record for
  long long read_offset = 0;
  long long position = -2;  // of the data file after a scoring pass
  std::vector<uint8_t> rewritten;
};

std::vector<uint32_t> cell_bits(const matrix& grid) {
  std::vector<uint32_t> bits;
  for (int r = 0; r < grid.rows; ++r) {
    for (int c = 0; c < grid.columns; ++c) {
      uint32_t b;
      memcpy(&b, &grid.cells[r][c], 4);
      bits.push_back(b);
    }
  }
  return bits;
}

// Every member of the particle, folded into `hash` value by value. A NaN that
// arithmetic made (a transform of a direction that is not a number) has no
// defined sign or payload: with `any_nan`, every NaN counts as one.
bool any_nan = false;
void mix_members(uint64_t& hash, const phspparticle& p, bool accepted) {
  auto mix = [&hash](const void* value, size_t size) { fold_value(hash, value, size, any_nan); };
  for (float value : {p.x, p.y, p.z, p.u, p.v, p.w, p.weight, p.energy, p.charge, p.zlast}) {
    mix(&value, sizeof value);
  }
  for (long long value : {p.record, static_cast<long long>(p.latch),
                          static_cast<long long>(p.npass), static_cast<long long>(p.new_history),
                          static_cast<long long>(p.iaea_type), accepted ? 1LL : 0LL}) {
    mix(&value, sizeof value);
  }
  for (float value : p.extra_floats) mix(&value, sizeof value);
  for (int32_t value : p.extra_longs) mix(&value, sizeof value);
}

// The pass without a particle hook takes other paths than with one.
void record_hooks(phspheader& h, pass_outcome& o, bool particle_hook) {
  h.progress_interval = 1000;
  h.progress = [&o](long long done, long long wanted) {
    o.progress.push_back(std::to_string(done) + "/" + std::to_string(wanted));
  };
  if (!particle_hook) return;
  h.on_particle = [&o](const phspparticle& p, bool accepted) {
    mix_members(o.hook_hash, p, accepted);
    o.hook_calls += 1;
  };
}

FILE* data_file(phspheader& h) { return h.phsp_type == "EGS" ? h.egs_file : h.iaea_file; }

// Grids as set_cuts makes them, or rearranged by the caller first.
using grid_change = std::function<void(matrix&)>;

// The source with the cuts, hooks and output file of a pass.
std::unique_ptr<phspheader> source_for_pass(const data_set& set, pass_outcome& o,
                                            bool particle_hook, const grid_change& change_grid,
                                            const char* output, const phsp_transform& transform) {
  std::unique_ptr<phspheader> h;
  capture([&] { h.reset(new phspheader(set.file)); });
  h->transform = transform;
  cuts{set.n}.set(*h);
  if (change_grid) change_grid(*h->grid);
  record_hooks(*h, o, particle_hook);
  if (output != nullptr) h->out_file = fopen(output, "wb");
  return h;
}

// The documented score of a particle: closed weight and energy windows, the
// score of the plot mode, accepted unless 0 or not a number; cells from
// single-precision quotients, rows counting down from ymax.
struct reference_scoring {
  const phspheader& h;
  int mode;

  float score(const phspparticle& p) const {
    const float in_windows =
        (p.weight >= h.wmin && p.weight <= h.wmax && p.energy >= h.emin && p.energy <= h.emax)
            ? 1.0f
            : 0.0f;
    const float scores[] = {in_windows, p.weight * in_windows, p.energy * in_windows,
                            p.energy * p.weight * in_windows};
    return scores[mode];
  }
  static bool accepts(float score) { return score != 0 && !std::isnan(score); }
  void add(matrix& grid, const phspparticle& p, float score) const {
    const float row = h.ny - (p.y - h.ymin) / h.dy;
    const float column = (p.x - h.xmin) / h.dx;
    if (!(row >= 0 && column >= 0 && row < grid.rows && column < grid.columns)) return;
    grid.cells[static_cast<int>(row)][static_cast<int>(column)] += score;
  }
};

// The EGS record a rewrite writes for a particle, by the documented layout:
// the charge in LATCH bits 30 and 29, NPASS in bit 31, E negative for a new
// history, WT with the sign of w; ZLAST where the output is MODE2. An IAEA
// particle is written with its total energy (kinetic + 0.511 MeV for a
// charged one) and the charge bits of its type; EGS has no record for other
// types. Returns whether a record was written.
bool append_rewritten(Bytes& out, const phspparticle& p, bool iaea) {
  egs_record r;
  float energy = p.energy;
  if (iaea) {
    const int kind = std::abs(static_cast<int>(p.iaea_type));
    if (kind < 1 || kind > 3) return false;
    r.latch = kind == 2 ? electron_bit : (kind == 3 ? positron_bit : 0u);
    energy = kind == 1 ? p.kinetic_energy : p.kinetic_energy + 0.511f;
  } else {
    r.latch = p.latch;
    if (p.charge == -1) {
      r.latch |= electron_bit;
    } else if (p.charge == 0) {
      r.latch &= ~(electron_bit | positron_bit);
    } else {
      r.latch = (r.latch & ~electron_bit) | positron_bit;
    }
    r.latch = p.npass != 0 ? r.latch | npass_bit : r.latch & ~npass_bit;
  }
  r.energy = p.new_history != 0 ? -std::fabs(energy) : energy;
  r.x = p.x;
  r.y = p.y;
  r.u = p.u;
  r.v = p.v;
  r.weight = std::signbit(p.w) ? -p.weight : p.weight;
  r.zlast = p.zlast;
  egs_header layout;
  layout.record_length = iaea ? 28 : p.egs_record_length;
  append(out, r, layout);
  return true;
}

// The pass as one read per record through the record-at-a-time reader, with
// cells, acceptance, counts, hook calls and rewritten bytes worked out here.
pass_outcome one_at_a_time(const data_set& set, int mode, bool rewrite, bool particle_hook,
                           const grid_change& change_grid = nullptr,
                           const phsp_transform& transform = phsp_transform()) {
  pass_outcome o;
  std::unique_ptr<phspheader> h =
      source_for_pass(set, o, particle_hook, change_grid, nullptr, transform);
  const reference_scoring scoring{*h, mode};
  bool egs = h->phsp_type == "EGS";
  Bytes rewritten;
  const phspparticle held = *h->particle;  // an IAEA file's values it does not store
  Captured c = capture([&] {
    long long attempts = 0;
    while (attempts < h->nread) {
      ++attempts;
      phspparticle& p = *h->particle;
      if (!transform.is_identity()) {
        p.x = held.x, p.y = held.y, p.z = held.z, p.u = held.u, p.v = held.v;
      }
      phsp_read_result r = p.read_phspparticle(data_file(*h), egs ? attempts : 1, h->phsp_type);
      if (r == phsp_read_ended) break;
      if (r == phsp_read_ok) {
        move(p, transform);
        const float score = scoring.score(p);
        const bool accepted = reference_scoring::accepts(score);
        if (accepted) scoring.add(*h->grid, p, score);
        if (h->on_particle) h->on_particle(p, accepted);
        if (accepted) {
          o.accepted += 1;
          // Photons: EGS particles without charge, IAEA particles of type 1.
          o.photons += (egs ? p.charge == 0 : std::abs(static_cast<int>(p.iaea_type)) == 1) ? 1 : 0;
          if (rewrite && !append_rewritten(rewritten, p, !egs)) o.left_out += 1;
        }
      }
      if (attempts % h->progress_interval == 0) h->progress(attempts, h->nread);
    }
    if (attempts % h->progress_interval != 0) h->progress(attempts, h->nread);
  });
  o.out = c.out;
  o.err = c.err;
  mix_members(o.final_hash, *h->particle, false);
  o.cell_bits = cell_bits(*h->grid);
  o.read_offset = h->particle->read_offset;
  if (rewrite) {
    o.rewritten = rewritten.data();
  } else {
    o.position = ftello(data_file(*h));
  }
  return o;
}

pass_outcome block_pass(const data_set& set, int mode, bool rewrite, bool particle_hook,
                        int kernels, const grid_change& change_grid = nullptr,
                        const phsp_transform& transform = phsp_transform()) {
  pass_outcome o;
  std::unique_ptr<phspheader> h = source_for_pass(set, o, particle_hook, change_grid,
                                                  rewrite ? "block.out" : nullptr, transform);
  h->pass_kernels = kernels;
  Captured c = capture([&] { h->load_particles(mode, rewrite ? 1 : 2); });
  o.out = c.out;
  o.err = c.err;
  mix_members(o.final_hash, *h->particle, false);
  o.cell_bits = cell_bits(*h->grid);
  o.read_offset = h->particle->read_offset;
  if (rewrite) {
    EXPECT_EQ(h->pass_status, 0);
    EXPECT_EQ(data_file(*h), nullptr);  // a rewrite closes its source
    fclose(h->out_file);
    h->out_file = nullptr;
    o.rewritten = read_bytes("block.out");
    o.rewritten.erase(o.rewritten.begin(), o.rewritten.begin() + h->particle->egs_record_length);
    bool egs = h->phsp_type == "EGS";
    o.accepted = egs ? h->total_particles : h->particles;
    o.photons = egs ? h->photon_particles : h->photons;
    o.left_out = h->last_pass.left_out;
    EXPECT_EQ(h->incident_particles, static_cast<float>(h->nread));
  } else {
    o.position = ftello(data_file(*h));
  }
  return o;
}

}  // namespace

class BlockPass : public TempDirTest {};

// Every pass with each choice of group kernels: the fastest this processor
// runs, the portable ones, and none.
const int kernel_choices[] = {0, 1, 2};

TEST_F(BlockPass, MatchesTheRecordAtATimeReaderInEveryModeAndLayout) {
  for (const data_set& set : data_sets()) {
    set.write();
    for (int mode = 0; mode <= 3; ++mode) {
      for (int variant = 0; variant < 4; ++variant) {
        const bool rewrite = variant % 2 == 1, particle_hook = variant < 2;
        pass_outcome one = one_at_a_time(set, mode, rewrite, particle_hook);
        for (int kernels : kernel_choices) {
          if (particle_hook && kernels != 0) continue;  // a hook takes the one-record step
          SCOPED_TRACE(std::string(set.name) + ", mode " + std::to_string(mode) +
                       (rewrite ? ", rewrite" : ", scoring") +
                       (particle_hook ? ", particle hook" : ", no particle hook") + ", kernels " +
                       std::to_string(kernels));
          pass_outcome block = block_pass(set, mode, rewrite, particle_hook, kernels);
          EXPECT_EQ(block.out, one.out);
          EXPECT_EQ(block.err, one.err);
          EXPECT_TRUE(block.cell_bits == one.cell_bits);
          EXPECT_EQ(block.hook_calls, one.hook_calls);
          EXPECT_EQ(block.hook_hash, one.hook_hash);
          EXPECT_EQ(block.final_hash, one.final_hash);
          EXPECT_EQ(block.read_offset, one.read_offset);
          EXPECT_EQ(block.position, one.position);
          EXPECT_TRUE(block.rewritten == one.rewritten);
          if (rewrite) {
            EXPECT_EQ(block.accepted, one.accepted);
            EXPECT_EQ(block.photons, one.photons);
          }
          EXPECT_EQ(block.progress, one.progress);
          if (rewrite) {  // the cuts refuse some particles and keep others
            EXPECT_GT(one.accepted, 0);
            if (particle_hook) {
              EXPECT_LT(one.accepted, one.hook_calls);
            }
          }
        }
      }
    }
  }
}

// The grid is public: a caller may point its rows elsewhere (here the rows
// after the first in reverse order), and the pass must still add each score
// to the cell the row pointers name.
TEST_F(BlockPass, ScoresThroughTheRowPointersOfARearrangedGrid) {
  const data_set set = data_sets()[0];
  set.write();
  auto reverse_rows = [](matrix& grid) {
    ASSERT_GT(grid.rows, 2);
    std::reverse(grid.cells + 1, grid.cells + grid.rows);
  };
  for (int mode : {0, 3}) {
    pass_outcome one = one_at_a_time(set, mode, false, false, reverse_rows);
    for (int kernels : kernel_choices) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", kernels " + std::to_string(kernels));
      pass_outcome block = block_pass(set, mode, false, false, kernels, reverse_rows);
      EXPECT_TRUE(block.cell_bits == one.cell_bits);
    }
  }
}

// Records equal 4 bytes at a time, every NaN counting as one (see any_nan).
bool same_records(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t at = 0; at + 4 <= a.size(); at += 4) {
    float x, y;
    memcpy(&x, a.data() + at, 4);
    memcpy(&y, b.data() + at, 4);
    if (memcmp(&x, &y, 4) != 0 && !(std::isnan(x) && std::isnan(y))) return false;
  }
  return true;
}

// A transform moves each particle before its cuts and its cell, in the
// kernels as in the one-record step, and a rewrite writes the moved values.
TEST_F(BlockPass, TransformsMoveEveryParticleAlike) {
  any_nan = true;
  phsp_transform t;
  t.reflect_x = true;
  t.rotate_degrees = 30;
  t.dx = 0.5f, t.dy = -0.25f, t.dz = 3;
  const std::vector<data_set> sets = data_sets();
  for (const data_set& set : {sets[0], sets[1], sets[7]}) {
    set.write();
    for (int mode : {0, 3}) {
      for (bool rewrite : {false, true}) {
        for (bool particle_hook : {false, true}) {
          pass_outcome one = one_at_a_time(set, mode, rewrite, particle_hook, nullptr, t);
          for (int kernels : kernel_choices) {
            if (particle_hook && kernels != 0) continue;
            SCOPED_TRACE(std::string(set.name) + ", mode " + std::to_string(mode) +
                         (rewrite ? ", rewrite" : ", scoring") +
                         (particle_hook ? ", particle hook" : "") + ", kernels " +
                         std::to_string(kernels));
            pass_outcome block = block_pass(set, mode, rewrite, particle_hook, kernels, nullptr, t);
            EXPECT_TRUE(block.cell_bits == one.cell_bits);
            EXPECT_EQ(block.hook_hash, one.hook_hash);
            EXPECT_EQ(block.final_hash, one.final_hash);
            EXPECT_TRUE(same_records(block.rewritten, one.rewritten));
          }
        }
      }
    }
  }
  any_nan = false;
}

namespace {

// What a chunk hook or a particle hook sees of each particle, in order.
struct seen_particle {
  std::vector<uint32_t> bits;  // every value's bits
  bool accepted;
  long long history;
  bool operator==(const seen_particle& o) const {
    return bits == o.bits && accepted == o.accepted && history == o.history;
  }
};

// Every value's bits; a NaN that a transform made has no defined sign or
// payload (see any_nan), so every NaN counts as one.
std::vector<uint32_t> value_bits(std::initializer_list<float> values) {
  std::vector<uint32_t> out;
  for (float value : values) {
    if (std::isnan(value)) value = nan_value;
    uint32_t b;
    memcpy(&b, &value, 4);
    out.push_back(b);
  }
  return out;
}

}  // namespace

// A chunk hook sees every particle of a pass in record order, as a particle
// hook does, with the same acceptance and the history numbered by the marks:
// in the kernels' runs and in the one-record step alike.
TEST_F(BlockPass, ChunksHoldEveryParticleAsTheParticleHookSeesIt) {
  phsp_transform moved;
  moved.rotate_degrees = 90;
  moved.dy = 1;
  for (const data_set& set : data_sets()) {
    set.write();
    for (const phsp_transform& t : {phsp_transform(), moved}) {
      std::vector<seen_particle> expected;
      long long histories = 0;
      {
        pass_outcome o;
        auto h = source_for_pass(set, o, false, nullptr, nullptr, t);
        h->on_particle = [&](const phspparticle& p, bool accepted) {
          if (p.new_history != 0) ++histories;
          expected.push_back({value_bits({p.x, p.y, p.z, p.u, p.v, p.w, p.energy,
                                          p.kinetic_energy, p.weight, p.charge}),
                              accepted, histories});
        };
        capture([&] { h->load_particles(3, 2); });
      }
      for (int kernels : kernel_choices) {
        SCOPED_TRACE(std::string(set.name) + (t.is_identity() ? "" : ", moved") + ", kernels " +
                     std::to_string(kernels));
        pass_outcome o;
        auto h = source_for_pass(set, o, false, nullptr, nullptr, t);
        h->pass_kernels = kernels;
        std::vector<seen_particle> seen;
        h->on_chunk = [&](const particle_chunk& c) {
          const particle_columns& q = *c.particles;
          for (size_t i = 0; i < c.size; ++i) {
            seen.push_back({value_bits({q.x[i], q.y[i], q.z[i], q.u[i], q.v[i], q.w[i],
                                        q.energy[i], q.kinetic_energy[i], q.weight[i],
                                        q.charge[i]}),
                            c.accepted[i] != 0, c.history[i]});
          }
        };
        capture([&] { h->load_particles(3, 2); });
        ASSERT_EQ(seen.size(), expected.size());
        for (size_t i = 0; i < seen.size(); ++i) {
          if (!(seen[i] == expected[i])) {
            ADD_FAILURE() << "particle " << i << " differs";
            break;
          }
        }
      }
    }
  }
}

namespace {

// What a run that asks for the grid and a rewrite leaves: the files (empty
// when none was put in place), the counts the grid's and the rewrite's
// "Cuts" lines show, the messages of each part and the results.
struct grid_and_rewrite {
  std::string grid;
  std::vector<uint8_t> rewritten;
  pass_counts grid_counts, rewrite_counts;
  Captured grid_messages, rewrite_messages;
  int grid_status = 0, rewrite_status = 0;
};

struct beside_case {
  const char* name;
  int threads;
  int kernels;
  bool from_zero;  // windows from weight 0 and energy 0: a score of 0 is in them
  phsp_energy energy;
  particle_selection selection;
  phsp_transform transform;
};

const char* const earlier_output = "an earlier file of that name";

std::unique_ptr<phspheader> source_with(const data_set& set, const beside_case& c) {
  std::unique_ptr<phspheader> h;
  capture([&] { h.reset(new phspheader(set.file)); });
  h->transform = c.transform;
  h->selection = c.selection;
  h->pass_kernels = c.kernels;
  h->pass_threads = c.threads;
  h->pass_energy = c.energy;
  h->start_viewers = false;
  h->grid_file = "grid";
  if (c.from_zero) {
    EXPECT_EQ(h->set_cuts(set.n, -2, 2, -2, 2, 0.5f, 0.5f, 0, 1, 0, 4), 0);
  } else {
    cuts{set.n}.set(*h);
  }
  write_text("cut.egsphsp1", earlier_output);
  remove("grid");
  return h;
}

void collect_files(grid_and_rewrite& o) {
  o.grid = file_exists("grid") ? read_file("grid") : "";
  o.rewritten = read_bytes("cut.egsphsp1");
}

// The grid's pass, then write_EGSphsp as a pass of its own (unless the
// first failed).
grid_and_rewrite two_passes(const data_set& set, const beside_case& c, int mode) {
  grid_and_rewrite o;
  std::unique_ptr<phspheader> h = source_with(set, c);
  o.grid_messages = capture([&] { h->load_particles(mode, 0); });
  o.grid_status = h->pass_status;
  o.grid_counts = h->last_pass;
  o.rewrite_status = -1;
  if (o.grid_status == 0) {
    o.rewrite_messages = capture([&] { o.rewrite_status = h->write_EGSphsp("cut.egsphsp1"); });
    o.rewrite_counts = h->last_pass;
  }
  collect_files(o);
  return o;
}

grid_and_rewrite one_pass(const data_set& set, const beside_case& c, int mode) {
  grid_and_rewrite o;
  std::unique_ptr<phspheader> h = source_with(set, c);
  pass_rewrite rewrite;
  EXPECT_EQ(rewrite.start(*h, "cut.egsphsp1"), 0);
  o.grid_messages = capture([&] { h->load_particles(mode, 0); });
  o.grid_status = h->pass_status;
  o.grid_counts = h->last_pass;
  o.rewrite_messages = capture([&] { o.rewrite_status = rewrite.finish(); });
  o.rewrite_counts = h->last_pass;
  EXPECT_EQ(h->rewrite_beside, nullptr);
  collect_files(o);
  return o;
}

std::vector<double> fields(const pass_counts& c) {
  return {static_cast<double>(c.done),
          static_cast<double>(c.accepted),
          static_cast<double>(c.photons),
          static_cast<double>(c.refused_by_selection),
          static_cast<double>(c.refused_by_weight),
          static_cast<double>(c.refused_by_energy),
          static_cast<double>(c.scored_zero),
          static_cast<double>(c.off_grid),
          static_cast<double>(c.left_out),
          c.accepted_weight};
}

// Sums in another order (the chunks of threads) differ by rounding only.
void expect_same_counts(const pass_counts& a, const pass_counts& b, bool exact_sum) {
  std::vector<double> x = fields(a), y = fields(b);
  EXPECT_NEAR(x.back(), y.back(), exact_sum ? 0.0 : 1e-9 * std::fabs(y.back()));
  x.pop_back(), y.pop_back();
  EXPECT_EQ(x, y);
}

std::vector<beside_case> beside_cases() {
  particle_selection chosen;
  chosen.types = 1u << 1 | 1u << 2;
  chosen.latch_mode = particle_selection::latch_any;
  chosen.latch_bits = 5 | electron_bit;
  chosen.radius_window = true;
  chosen.rmin = 0.3f, chosen.rmax = 1.9f;
  particle_selection region;
  region.region = true;
  region.region_xmin = -1, region.region_xmax = 1.5f;
  region.region_ymin = -1.75f, region.region_ymax = 1;
  phsp_transform moved;
  moved.reflect_y = true;
  moved.rotate_degrees = 45;
  moved.dx = 0.25f, moved.dz = 2;
  const phsp_transform none;
  const particle_selection all;
  return {
      {"fastest kernels", 1, 0, false, energy_kinetic, all, none},
      {"portable kernels", 1, 1, false, energy_kinetic, all, none},
      {"one record at a time", 1, 2, false, energy_kinetic, all, none},
      {"windows from 0", 1, 0, true, energy_kinetic, all, none},
      {"windows from 0, one record at a time", 1, 2, true, energy_kinetic, all, none},
      {"windows from 0, energies as stored", 1, 1, true, energy_as_stored, all, none},
      {"types, LATCH and radius", 1, 0, true, energy_kinetic, chosen, none},
      {"region and transform", 1, 0, true, energy_kinetic, region, moved},
      {"three threads", 3, 0, true, energy_kinetic, all, none},
      {"three threads, types, LATCH and radius", 3, 0, true, energy_kinetic, chosen, none},
  };
}

// Sets of many chunks of records without one the kernels leave to the
// one-record step, where the threads do the work.
void write_particles_only(bool iaea) {
  std::vector<egs_record> records;
  for (long long i = 0; i < 2 * record_count + 13; ++i) {
    egs_record r = record_at(i);
    for (float* f : {&r.x, &r.y, &r.u, &r.v, &r.weight, &r.energy})
      if (std::isnan(*f)) *f = 0.75f;
    records.push_back(r);
  }
  if (!iaea) {
    write_egs("beam.egsphsp1", records, egs_header{'0', 0, 7, 6.5f, 0.5f, 1e6f, 32, false});
    return;
  }
  iaea_contents contents{1, 1, 0, 1, 1, 1, 1, 1, 1};
  iaea_header_values v;
  v.contents = contents;
  v.particles = static_cast<long long>(records.size());
  Bytes bytes;
  const int8_t types[] = {1, -2, 3, -1, 2, 4};
  for (size_t i = 0; i < records.size(); ++i) {
    const egs_record& e = records[i];
    iaea_record r;
    r.type = types[i % 6];
    r.energy = e.energy, r.x = e.x, r.y = e.y, r.u = e.u, r.v = e.v, r.weight = e.weight;
    r.extra_floats = {e.zlast};
    r.extra_longs = {static_cast<int32_t>(e.latch)};
    append(bytes, r, contents);
  }
  write_file("beam.IAEAphsp", bytes);
  v.checksum = static_cast<long long>(bytes.size());
  write_text("beam.IAEAheader", with_zlast_and_latch_types(iaea_header_text(v)));
}

}  // namespace

// The grid's pass writing the rewrite gives the grid file, the rewritten
// file and both passes' counts of the two passes it replaces, bit for bit,
// in every plot mode: the rewrite takes the particles of the windows and the
// selection (a weight or energy of 0 among them), the grid those its score
// accepts. Messages of the records come once instead of twice. A source
// that ends early writes neither, and the earlier rewrite stays.
TEST_F(BlockPass, ARewriteBesideTheGridWritesWhatTwoPassesWrite) {
  std::vector<data_set> sets = data_sets();
  sets.push_back(
      {"EGS MODE2, particles only", "beam.egsphsp1", 0, [] { write_particles_only(false); }});
  sets.push_back({"IAEA with LATCH, particles only", "beam.IAEAheader", 0,
                  [] { write_particles_only(true); }});
  bool differed = false;  // some run where the two acceptances part
  for (const data_set& set : sets) {
    set.write();
    for (const beside_case& c : beside_cases()) {
      if (set.n == 0 && c.kernels == 2 && std::string(set.name).find("only") != std::string::npos)
        continue;  // (the large sets are there for the threads)
      for (int mode = 0; mode <= 3; ++mode) {
        SCOPED_TRACE(std::string(set.name) + ", " + c.name + ", mode " + std::to_string(mode));
        const grid_and_rewrite two = two_passes(set, c, mode);
        const grid_and_rewrite one = one_pass(set, c, mode);
        EXPECT_EQ(one.grid_status, two.grid_status);
        EXPECT_EQ(one.rewrite_status, two.rewrite_status);
        EXPECT_EQ(one.grid, two.grid);
        EXPECT_TRUE(one.rewritten == two.rewritten);
        EXPECT_EQ(one.grid_messages.out, two.grid_messages.out);
        EXPECT_EQ(one.grid_messages.err, two.grid_messages.err);
        expect_same_counts(one.grid_counts, two.grid_counts, true);
        if (two.grid_status != 0) {
          EXPECT_EQ(one.grid, "");
          EXPECT_EQ(std::string(one.rewritten.begin(), one.rewritten.end()), earlier_output);
          EXPECT_EQ(one.rewrite_messages.err, "ERROR: could not write cut.egsphsp1\n");
          continue;
        }
        EXPECT_NE(one.grid, "");
        expect_same_counts(one.rewrite_counts, two.rewrite_counts, c.threads == 1);
        // The second pass's record messages, then what the rewrite says.
        EXPECT_EQ(two.grid_messages.out + one.rewrite_messages.out, two.rewrite_messages.out);
        EXPECT_EQ(two.grid_messages.err + one.rewrite_messages.err, two.rewrite_messages.err);
        // (IAEA files without LATCH words test 0 against -latch any.)
        const bool latch_untested = set.file == std::string("beam.IAEAheader") &&
                                    std::string(set.name).find("LATCH") == std::string::npos;
        if (c.selection.latch_mode == particle_selection::latch_untested || !latch_untested) {
          EXPECT_GT(one.rewrite_counts.accepted, 0);
        }
        if (one.rewrite_counts.accepted != one.grid_counts.accepted) differed = true;
      }
    }
  }
  EXPECT_TRUE(differed);
}

namespace {

// What a run that asks for the grid and a conversion leaves: the files
// (an earlier file's text where none was put in place), the messages of the
// pass and of the conversion, the results and the particle the source is left with.
struct grid_and_conversion {
  std::string grid;
  std::vector<uint8_t> data, header;  // the converted files (no header for EGS)
  Captured grid_messages, conversion_messages;
  int grid_status = 0, conversion_status = -1;
  uint64_t particle = 14695981039346656037ull;  // the source's, at the end
};

bool is_egs_set(const data_set& set) { return set.file == std::string("beam.egsphsp1"); }

const float converted_z = 1.5f;

void write_earlier_conversions() {
  for (const char* name : {"conv.IAEAphsp", "conv.IAEAheader", "conv.egsphsp1"})
    write_text(name, earlier_output);
}

void collect_conversion(const data_set& set, const phspheader& h, grid_and_conversion& o) {
  o.grid = file_exists("grid") ? read_file("grid") : "";
  o.data = read_bytes(is_egs_set(set) ? "conv.IAEAphsp" : "conv.egsphsp1");
  if (is_egs_set(set)) o.header = read_bytes("conv.IAEAheader");
  if (o.grid_status == 0) mix_members(o.particle, *h.particle, false);
}

// The grid's pass, then the conversion reading the source again (unless
// the pass failed).
grid_and_conversion convert_after(const data_set& set, const beside_case& c, int mode) {
  grid_and_conversion o;
  write_earlier_conversions();
  std::unique_ptr<phspheader> h = source_with(set, c);
  o.grid_messages = capture([&] { h->load_particles(mode, 0); });
  o.grid_status = h->pass_status;
  if (o.grid_status == 0) {
    o.conversion_messages = capture([&] {
      o.conversion_status = is_egs_set(set) ? convert_egs_to_iaea(*h, "conv", converted_z)
                                            : convert_iaea_to_egs(*h, "conv.egsphsp1");
    });
  }
  collect_conversion(set, *h, o);
  return o;
}

grid_and_conversion convert_beside(const data_set& set, const beside_case& c, int mode) {
  grid_and_conversion o;
  write_earlier_conversions();
  std::unique_ptr<phspheader> h = source_with(set, c);
  pass_conversion conversion;
  EXPECT_EQ(is_egs_set(set) ? conversion.start_egs_to_iaea(*h, "conv", converted_z)
                            : conversion.start_iaea_to_egs(*h, "conv.egsphsp1"),
            0);
  o.grid_messages = capture([&] { h->load_particles(mode, 0); });
  o.grid_status = h->pass_status;
  EXPECT_EQ(h->conversion_beside, nullptr);
  uint64_t after_pass = o.particle;
  mix_members(after_pass, *h->particle, false);
  o.conversion_messages = capture([&] { o.conversion_status = conversion.finish(); });
  collect_conversion(set, *h, o);
  if (o.grid_status == 0) {
    EXPECT_EQ(o.particle, after_pass);  // the pass's, untouched
  }
  return o;
}

// More records that are not particles than a conversion beside a pass holds
// the lines of: it takes no more of the pass's records and reads the rest.
void write_many_unreadable() {
  std::vector<egs_record> records;
  for (long long i = 0; i < 12000; ++i) {
    egs_record r = record_at(i);
    if (i % 2 == 1) r.energy = nan_value;
    records.push_back(r);
  }
  write_egs("beam.egsphsp1", records, egs_header{'0', 0, 7, 6.5f, 0.5f, 1e6f, 28, false});
}

// An IAEA file whose x is a constant of the header: what the records do
// not store is moved with the stored values, once.
void write_x_constant() {
  const iaea_contents contents{0, 1, 1, 1, 1, 1, 1, 1, 1};
  Bytes bytes;
  for (long long i = 0; i < 3000; ++i) append(bytes, iaea_at(i, contents), contents);
  write_file("beam.IAEAphsp", bytes);
  iaea_header_values v;
  v.contents = contents;
  v.particles = 3000;
  v.record_constant = 0.75f;  // x
  v.checksum = static_cast<long long>(bytes.size());
  write_text("beam.IAEAheader", iaea_header_text(v));
}

}  // namespace

// The grid's pass writing a conversion gives the grid, the converted files
// (both of an IAEA pair, bit for bit), the messages in the same order and
// the particle left in the source of the pass followed by the conversion
// reading the source again, in every plot mode: the conversion takes every
// record the selection takes, whatever the windows and -n; its lines (the
// debug lines of the first records, the messages of records that are not
// particles) follow the pass's. A source that ends early writes neither,
// and the earlier files stay.
TEST_F(BlockPass, AConversionBesideTheGridWritesWhatTwoPassesWrite) {
  std::vector<data_set> sets = data_sets();
  sets.push_back(
      {"EGS, more unreadable records than lines held", "beam.egsphsp1", 0, write_many_unreadable});
  sets.push_back({"EGS, first 7000, more unreadable records than lines held", "beam.egsphsp1", 7000,
                  write_many_unreadable});
  sets.push_back({"IAEA with x a constant", "beam.IAEAheader", 0, write_x_constant});
  sets.push_back(
      {"EGS MODE2, particles only", "beam.egsphsp1", 0, [] { write_particles_only(false); }});
  sets.push_back({"IAEA with LATCH, particles only", "beam.IAEAheader", 0,
                  [] { write_particles_only(true); }});
  for (const data_set& set : sets) {
    set.write();
    for (const beside_case& c : beside_cases()) {
      if (set.n == 0 && c.kernels == 2 && std::string(set.name).find("only") != std::string::npos)
        continue;  // (the large sets are there for the threads)
      for (int mode = 0; mode <= 3; ++mode) {
        SCOPED_TRACE(std::string(set.name) + ", " + c.name + ", mode " + std::to_string(mode));
        const grid_and_conversion two = convert_after(set, c, mode);
        const grid_and_conversion one = convert_beside(set, c, mode);
        EXPECT_EQ(one.grid_status, two.grid_status);
        EXPECT_EQ(one.grid, two.grid);
        EXPECT_EQ(one.grid_messages.out, two.grid_messages.out);
        EXPECT_EQ(one.grid_messages.err, two.grid_messages.err);
        if (two.grid_status != 0) {
          const std::string earlier(earlier_output);
          EXPECT_EQ(one.grid, "");
          EXPECT_EQ(one.conversion_status, -1);
          EXPECT_EQ(std::string(one.data.begin(), one.data.end()), earlier);
          if (is_egs_set(set)) {
            EXPECT_EQ(std::string(one.header.begin(), one.header.end()), earlier);
          }
          EXPECT_EQ(one.conversion_messages.err,
                    "ERROR: could not write conv." +
                        std::string(is_egs_set(set) ? "IAEAphsp" : "egsphsp1") + "\n");
          continue;
        }
        EXPECT_EQ(one.conversion_status, two.conversion_status);
        EXPECT_EQ(two.conversion_status, 0);
        EXPECT_TRUE(one.data == two.data);
        EXPECT_TRUE(one.header == two.header);
        EXPECT_EQ(one.conversion_messages.out, two.conversion_messages.out);
        EXPECT_EQ(one.conversion_messages.err, two.conversion_messages.err);
      }
    }
  }
}

// A transform moves what the records do not store once: the conversion
// after a pass that moved the particle gives what it gives alone.
TEST_F(BlockPass, AConversionAfterAPassMovesTheConstantsOnce) {
  write_x_constant();
  phsp_transform moved;
  moved.dx = 0.25f, moved.rotate_degrees = 30;
  auto converted = [&moved](bool after_pass) {
    std::unique_ptr<phspheader> h;
    capture([&] { h.reset(new phspheader("beam.IAEAheader")); });
    h->transform = moved;
    h->start_viewers = false;
    h->grid_file = "grid";
    cuts{}.set(*h);
    if (after_pass) capture([&] { h->load_particles(0, 0); });
    capture([&] { EXPECT_EQ(convert_iaea_to_egs(*h, "conv.egsphsp1"), 0); });
    return read_bytes("conv.egsphsp1");
  };
  const std::vector<uint8_t> alone = converted(false);
  EXPECT_GT(alone.size(), 28u * 1000);
  EXPECT_TRUE(converted(true) == alone);
}

// A second plotting pass of a moved source scores what the first scored:
// the values its records do not store (IAEA x here, EGS z) are the
// source's, not the first pass's last particle's, moved once more.
TEST_F(BlockPass, ASecondPassOfAMovedSourceScoresAsTheFirst) {
  phsp_transform moved;
  moved.dx = 0.25f, moved.dz = 2.0f, moved.rotate_degrees = 30;
  const struct {
    const char* name;
    const char* file;
    std::function<void()> write;
  } sources[] = {{"IAEA with x a constant", "beam.IAEAheader", write_x_constant},
                 {"EGS", "beam.egsphsp1", [] { write_egs_set(28, false); }}};
  for (const auto& source : sources) {
    source.write();
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(source.name) + ", " + std::to_string(threads) + " threads");
      std::unique_ptr<phspheader> h = open_source(source.file);
      h->transform = moved;
      h->start_viewers = false;
      h->grid_file = "grid";
      h->pass_threads = threads;
      cuts{}.set(*h);
      capture([&] { h->load_particles(0, 0); });
      const std::string first = read_file("grid");
      const float z_after_first = h->particle->z;
      cuts{}.set(*h);  // a new grid
      ASSERT_EQ(h->rewind_source(), 0);
      capture([&] { h->load_particles(0, 0); });
      EXPECT_GT(first.size(), 100u);
      EXPECT_EQ(read_file("grid"), first);
      EXPECT_EQ(h->particle->z, z_after_first);
    }
  }
}

// The statistics of the header export gathered from the chunks of the
// grid's pass are those of a pass of their own, bit for bit, for any cuts
// and threads: every particle read counts, accepted or not.
TEST_F(BlockPass, TheHeaderStatisticsOfTheGridsPassAreThoseOfTheirOwnPass) {
  std::vector<data_set> sets = data_sets();
  sets.push_back(
      {"EGS MODE2, particles only", "beam.egsphsp1", 0, [] { write_particles_only(false); }});
  sets.push_back({"IAEA with LATCH, particles only", "beam.IAEAheader", 0,
                  [] { write_particles_only(true); }});
  for (const data_set& set : sets) {
    set.write();
    headerstats alone;
    alone.initialise();
    int alone_status = 0;
    {
      std::unique_ptr<phspheader> h = open_source(set.file);
      capture([&] { alone_status = gather_statistics(*h, alone); });
    }
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(set.name) + ", " + std::to_string(threads) + " threads");
      std::unique_ptr<phspheader> h = source_with(set, beside_cases()[6]);
      h->pass_threads = threads;
      EXPECT_EQ(pass_reads_all_statistics(*h), set.n == 0);
      if (set.n != 0) continue;
      headerstats gathered;
      gathered.initialise();
      const phspheader& source = *h;
      h->on_chunk = [&](const particle_chunk& c) { gather_chunk_statistics(source, c, gathered); };
      capture([&] { h->load_particles(3, 0); });
      EXPECT_EQ(h->pass_status, alone_status);
      if (alone_status != 0) continue;
      EXPECT_GT(gathered.total, 1000);
      EXPECT_EQ(memcmp(&gathered, &alone, sizeof alone), 0);
    }
  }
}
