// SPDX-License-Identifier: MIT
// Particles read in chunks into columns against the record-at-a-time reader:
// every column of every particle, for both formats, both byte orders, MODE2,
// IAEA records without some values and with extras, records that are not
// particles, chunks of every size, each choice of group kernels and several
// threads.
#include "marovex/reader.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

// Writes synthetic data sets and checks that read_particles returns the same columns as reading
// the records singly. Record contents are computed from the record index, so a data set is
// reproducible. A set has to be written just before it is read, because sets of one format share
// their file names. one_at_a_time then gives the expected columns, read_all joins the chunks, and
// expect_same_particles compares the two bit by bit. The last test instead shortens a file that is
// already open and checks the failure.
const float nan_value = std::numeric_limits<float>::quiet_NaN();

// How many records a data set has, and which of them are not particles:
// every `gap`-th from record number `first_bad` + 1.
struct data_shape {
  long long count = 5000;
  long long first_bad = 500;
  // With the defaults the records that are not particles are numbers 501, 1498, 2495, 3492 and
  // 4489, counted from 1.
  long long gap = 997;
};

// The fields cycle with different periods, so charges, signs and marks meet in many combinations.
// Index i counts from 0, while the readers number records from 1.
egs_record egs_at(long long i, const data_shape& shape) {
  egs_record r;
  const uint32_t charges[] = {0, positron_bit, electron_bit, electron_bit | positron_bit};
  // For i = 6 this gives the electron bit, low bits 6 and NPASS.
  r.latch = charges[i % 4] | static_cast<uint32_t>(i % 11) | (i % 3 == 0 ? npass_bit : 0u);
  // The magnitude runs from 0.05 to 7.04, so it is never zero; the minus sign on every fifth
  // record marks a new history.
  r.energy = (i % 5 == 0 ? -1.0f : 1.0f) * (0.05f + 0.01f * static_cast<float>(i % 700));
  r.x = -20.0f + 0.013f * static_cast<float>(i % 3000);
  r.y = 15.0f - 0.007f * static_cast<float>(i % 4000);
  r.u = 0.1f * static_cast<float>(i % 9) - 0.4f;
  r.v = 0.05f * static_cast<float>(i % 13) - 0.3f;
  // Here u * u + v * v is 1.62. In the other records it stays at or below 0.25, as u is within 0.4
  // of zero and v within 0.3.
  if (i % 101 == 7) r.u = 0.9f, r.v = 0.9f;  // longer than 1: normalised
  r.weight = (i % 7 == 0 ? -1.0f : 1.0f) * (0.25f + 0.25f * static_cast<float>(i % 4));
  r.zlast = 0.5f * static_cast<float>(i % 17);
  // The NaN in y is what makes the record not a particle.
  if (i >= shape.first_bad && (i - shape.first_bad) % shape.gap == 0) r.y = nan_value;
  return r;
}

// The values come from egs_at, so both formats carry the same particles and the same bad records;
// z takes the place of ZLAST.
iaea_record iaea_at(long long i, const iaea_contents& contents, const data_shape& shape) {
  egs_record e = egs_at(i, shape);
  iaea_record r;
  // The sign of the type carries the direction along z, and magnitudes 4 and 5 go beyond photon,
  // electron and positron.
  const int8_t types[] = {1, -2, 3, -1, 2, 4, -5, 1, -3};
  r.type = types[i % 9];
  r.energy = e.energy;
  // An EGS record keeps the sign of w in its weight. Here the type holds that sign, so the weight
  // is made positive.
  r.x = e.x, r.y = e.y, r.z = e.zlast, r.u = e.u, r.v = e.v, r.weight = std::fabs(e.weight);
  // The lengths follow the contents, which append relies on when it indexes the extras.
  r.extra_floats.assign(contents.extra_floats, 0.5f * static_cast<float>(i));
  r.extra_longs.assign(contents.extra_longs, static_cast<int32_t>(i * 3));
  return r;
}

// The file is the one to open, which for IAEA is the header, while write creates whatever files
// the set needs.
struct data_set {
  const char* name;
  const char* file;
  std::function<void()> write;
};

std::vector<data_set> data_sets(const data_shape& shape = data_shape()) {
  // The shape and contents are captured by value because the returned functions run after
  // data_sets has ended.
  auto egs = [shape](int length, bool big_endian) {
    std::vector<egs_record> records;
    for (long long i = 0; i < shape.count; ++i) records.push_back(egs_at(i, shape));
    egs_header header;
    header.record_length = length;
    header.big_endian = big_endian;
    write_egs("beam.egsphsp1", records, header);
  };
  auto iaea = [shape](const iaea_contents& contents, int byte_order) {
    std::vector<iaea_record> records;
    for (long long i = 0; i < shape.count; ++i) records.push_back(iaea_at(i, contents, shape));
    write_iaea_data("beam.IAEAphsp", records, contents);
    iaea_header_values v;
    v.contents = contents;
    v.byte_order = byte_order;
    // The count matches the data, but the checksum stays 0. The warning about it comes at opening,
    // where the readers below discard the output, so it does not reach their checks on err.
    v.particles = shape.count;
    write_text("beam.IAEAheader", iaea_header_text(v));
  };
  // The numbers follow the member order x, y, z, u, v, w, weight, extra floats, extra longs. The
  // three layouts have records of 41, 21 and 37 bytes.
  iaea_contents extras{1, 1, 1, 1, 1, 1, 1, 2, 1};
  iaea_contents no_z_no_weight{1, 1, 0, 1, 1, 1, 0, 0, 0};
  iaea_contents swapped{1, 1, 1, 1, 1, 1, 1, 1, 1, true};
  return {
      {"EGS mode 0", "beam.egsphsp1", [=] { egs(28, false); }},
      {"EGS MODE2", "beam.egsphsp1", [=] { egs(32, false); }},
      {"EGS MODE2, other byte order", "beam.egsphsp1", [=] { egs(32, true); }},
      {"IAEA with extras", "beam.IAEAheader", [=] { iaea(extras, 1234); }},
      {"IAEA without z and weight", "beam.IAEAheader", [=] { iaea(no_z_no_weight, 1234); }},
      {"IAEA, other byte order", "beam.IAEAheader", [=] { iaea(swapped, 4321); }},
  };
}

// The columns the record-at-a-time reader gives, one particle at a time.
particle_columns one_at_a_time(const char* file) {
  particle_columns c;
  std::unique_ptr<phspheader> h;
  capture([&] { h.reset(new phspheader(file)); });
  const bool egs = h->phsp_type == "EGS";
  // The particle belongs to h, so the reference is good only while h lives.
  phspparticle& p = *h->particle;
  capture([&] {
    for (long long i = 1; i <= h->record_count(); ++i) {
      // Records that are not particles leave no row, so the columns may be shorter than the record
      // count.
      if (p.read_phspparticle(egs ? h->egs_file : h->iaea_file, i, h->phsp_type) != phsp_read_ok) {
        continue;
      }
      c.x.push_back(p.x), c.y.push_back(p.y), c.z.push_back(p.z);
      c.u.push_back(p.u), c.v.push_back(p.v), c.w.push_back(p.w);
      c.energy.push_back(p.energy), c.kinetic_energy.push_back(p.kinetic_energy);
      c.weight.push_back(p.weight), c.charge.push_back(p.charge);
      c.zlast.push_back(egs ? p.zlast : 0.0f);
      const int kind = std::abs(static_cast<int>(p.iaea_type));
      // EGS records have no type, so it is taken from the charge: 0 gives 1, negative 2, positive
      // 3. For IAEA the sign is dropped, as it shows in w.
      c.type.push_back(static_cast<int8_t>(egs ? (p.charge == 0  ? 1
                                                  : p.charge < 0 ? 2
                                                                 : 3)
                                               : kind));
      // The particle keeps charge and NPASS apart from its low LATCH bits, so encoding it again is
      // the way to get the whole word back, in the first 4 bytes. The buffer has room for the
      // longer, 32-byte record.
      unsigned char bytes[32];
      p.encode_egs_record(bytes);
      uint32_t word;
      memcpy(&word, bytes, 4);
      c.latch.push_back(egs ? word : 0u);
      c.new_history.push_back(static_cast<uint8_t>(p.new_history));
      c.extra_floats.insert(c.extra_floats.end(), p.extra_floats.begin(), p.extra_floats.end());
      c.extra_longs.insert(c.extra_longs.end(), p.extra_longs.begin(), p.extra_longs.end());
    }
  });
  return c;
}

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The bits of every float, so that signs of 0 and NaNs compare too.
std::vector<uint32_t> bits(const std::vector<float>& values) {
  std::vector<uint32_t> out(values.size());
  // An empty vector may return a null pointer, which memcpy must not be given even for 0 bytes.
  if (!values.empty()) memcpy(out.data(), values.data(), 4 * values.size());
  return out;
}

// Both the joining and the comparing loop go through this list, so a float column missing here
// would go unchecked. The extra floats are handled separately, as their length differs.
std::vector<float> particle_columns::*const float_columns[] = {
    &particle_columns::x,      &particle_columns::y,
    &particle_columns::z,      &particle_columns::u,
    &particle_columns::v,      &particle_columns::w,
    &particle_columns::energy, &particle_columns::kinetic_energy,
    &particle_columns::weight, &particle_columns::zlast,
    &particle_columns::charge};

// Every particle of `file` through read_particles in chunks of `chunk`.
particle_columns read_all(const char* file, int kernels, int threads, long long chunk,
                          Captured& said) {
  std::unique_ptr<phspheader> h;
  capture([&] { h.reset(new phspheader(file)); });
  h->pass_kernels = kernels;
  h->pass_threads = threads;
  particle_columns all, part;
  said = capture([&] {
    long long n;
    // A return of 0 has to mean the end of the data. With chunks of 1, a bad record that gave 0
    // would stop this loop at record 501 and leave the columns short.
    while ((n = read_particles(*h, chunk, part)) > 0) {
      EXPECT_LE(n, chunk);
      for (auto member : float_columns) append(all.*member, part.*member);
      append(all.type, part.type);
      append(all.latch, part.latch);
      append(all.new_history, part.new_history);
      append(all.extra_floats, part.extra_floats);
      append(all.extra_longs, part.extra_longs);
    }
    // The loop also stops on the -1 of a failed read; this tells the two endings apart.
    EXPECT_EQ(n, 0);
  });
  return all;
}

void expect_same_particles(const particle_columns& all, const particle_columns& expected) {
  for (auto member : float_columns) {
    const std::vector<uint32_t> got = bits(all.*member), want = bits(expected.*member);
    EXPECT_EQ(got.size(), want.size());
    // Columns of unequal length are still compared over their common part, and the break keeps one
    // shifted column from reporting thousands of differences.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
      if (got[i] != want[i]) {
        ADD_FAILURE() << "a column, particle " << i << ": " << (all.*member)[i] << " against "
                      << (expected.*member)[i];
        break;
      }
    }
  }
  EXPECT_EQ(all.type, expected.type);
  EXPECT_EQ(all.latch, expected.latch);
  EXPECT_EQ(all.new_history, expected.new_history);
  EXPECT_TRUE(bits(all.extra_floats) == bits(expected.extra_floats));
  EXPECT_EQ(all.extra_longs, expected.extra_longs);
}

}  // namespace

class ReadParticles : public TempDirTest {};

TEST_F(ReadParticles, ChunksHoldWhatTheRecordAtATimeReaderReads) {
  for (const data_set& set : data_sets()) {
    set.write();
    const particle_columns expected = one_at_a_time(set.file);
    for (int kernels : {0, 1, 2}) {
      // 7 leaves a short last chunk, and 100000 takes the whole set in one call.
      for (long long chunk : {1LL, 7LL, 1000LL, 100000LL}) {
        SCOPED_TRACE(std::string(set.name) + ", kernels " + std::to_string(kernels) + ", chunk " +
                     std::to_string(chunk));
        Captured c;
        const particle_columns all = read_all(set.file, kernels, 1, chunk, c);
        // Only the record that is not a particle is named, once each.
        if (std::string(set.file) == "beam.egsphsp1") {
          EXPECT_NE(c.out.find("Phase space problem on record 501!"), std::string::npos);
        }
        EXPECT_EQ(c.out.find("# 1 Q"), std::string::npos);  // no debug lines
        EXPECT_EQ(c.err, "");
        expect_same_particles(all, expected);
      }
    }
  }
}

// Chunks large enough for several threads, a record that is not a particle
// in a later thread's share and a tail the group kernels leave.
TEST_F(ReadParticles, ThreadsReadWhatOneThreadReads) {
  data_shape shape;
  shape.count = 100003;
  shape.first_bad = 70000;
  // The gap is larger than the count, so record 70001 is the only bad one.
  shape.gap = 1000000;
  for (const data_set& set : data_sets(shape)) {
    set.write();
    const particle_columns expected = one_at_a_time(set.file);
    for (int threads : {2, 3, 8}) {
      for (long long chunk : {40000LL, 65536LL, 200000LL}) {
        SCOPED_TRACE(std::string(set.name) + ", threads " + std::to_string(threads) + ", chunk " +
                     std::to_string(chunk));
        Captured one, c;
        // The single-threaded run supplies the expected messages.
        read_all(set.file, 0, 1, chunk, one);
        const particle_columns all = read_all(set.file, 0, threads, chunk, c);
        EXPECT_EQ(c.out, one.out);  // the record that is not a particle named once
        EXPECT_EQ(c.err, "");
        expect_same_particles(all, expected);
      }
    }
  }
}

// Cut while the source is open, within a chunk that one thread and several
// threads read.
TEST_F(ReadParticles, DataThatEndEarlyFailWithAMessage) {
  struct Case {
    long long records, kept;
    int threads;
  };
  for (const Case& k : {Case{10, 4, 1}, Case{100000, 70001, 1}, Case{100000, 70001, 4}}) {
    SCOPED_TRACE(std::to_string(k.records) + " records, " + std::to_string(k.threads) + " threads");
    iaea_header_values v;
    v.particles = k.records;
    write_text("beam.IAEAheader", iaea_header_text(v));
    write_iaea_data("beam.IAEAphsp", std::vector<iaea_record>(static_cast<size_t>(k.records)),
                    v.contents);
    std::unique_ptr<phspheader> h;
    // The source is opened while the file is whole; opened after the cut, it would take its count
    // from the shorter file.
    capture([&] { h.reset(new phspheader("beam.IAEAheader")); });
    h->pass_threads = k.threads;
    // A default record has 29 bytes. Keeping 4 gives 119 bytes: four whole records and 3 bytes of
    // a fifth, which must not be counted.
    truncate("beam.IAEAphsp", 29 * k.kept + 3);
    particle_columns part;
    Captured c = capture([&] { EXPECT_EQ(read_particles(*h, 200000, part), -1); });
    EXPECT_EQ(c.err, "ERROR: the data of beam.IAEAheader end after " + std::to_string(k.kept) +
                         " of the " + std::to_string(k.records) + " records counted\n");
    // Particles read before the cut stay in the columns although the call fails.
    EXPECT_EQ(part.size(), static_cast<size_t>(k.kept));
  }
}
