// SPDX-License-Identifier: MIT
// The IAEA writer: its records against byte-built ones, its header read back
// by the source, and the outputs it refuses, leaving earlier files whole.
#include <sys/stat.h>

#include "marovex/writers.h"
#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

// Sends five particles through iaea_writer and compares what reaches the disk with records laid
// out by hand. Each entry of particles() pairs the values given to the writer with the record they
// must become, and write_beam takes the entries through open, write and finish, giving -1 at the
// first step that fails. One test compares the data file byte for byte, one opens the header as a
// source, and the last makes calls that must fail while earlier files of the same name lie in
// place.
class IaeaWriter : public TempDirTest {};

// x, y, u, v and the weight stored, z the constant 100, one extra float (ZLAST)
// and one extra long (the history number).
iaea_record_type beam_contents() {
  iaea_record_type contents{};
  contents.ix = contents.iy = contents.iu = contents.iv = contents.iweight = 1;
  contents.iz = 0;
  contents.z = 100.0f;
  // With one type byte and eight four-byte values (E, x, y, u, v, the weight and these two extras)
  // a record takes 33 bytes, the length the header test expects.
  contents.n_extra_float = 1;
  contents.n_extra_long = 1;
  return contents;
}

struct written_particle {
  int type;  // the code given, or 0 to go by the charge
  float charge;
  float kinetic;
  int new_history;
  float w;
  iaea_record expected;  // the record it must become
};

std::vector<written_particle> particles() {
  auto record = [](int8_t type, float energy, float x, float weight, float extra, int32_t n) {
    iaea_record r;
    r.type = type, r.energy = energy, r.x = x, r.y = -x, r.u = 0.1f, r.v = -0.2f;
    r.weight = weight;
    r.extra_floats = {extra};
    r.extra_longs = {n};
    return r;
  };
  return {
      {0, 0.0f, 1.25f, 1, 0.9f, record(1, -1.25f, 1.0f, 0.5f, 7.0f, 1)},
      {0, -1.0f, 2.5f, 0, -0.9f, record(-2, 2.5f, 2.0f, 1.0f, 8.0f, 2)},
      {0, 1.0f, 0.75f, 0, 0.9f, record(3, 0.75f, -3.0f, 2.0f, 9.0f, 3)},
      {4, 0.0f, 10.0f, 1, -0.0f, record(-4, -10.0f, 4.0f, 0.25f, 10.0f, 4)},
      {-5, 1.0f, 20.0f, 0, 0.5f, record(5, 20.0f, 5.0f, 1.0f, 11.0f, 5)},
  };
}

int write_beam(const std::string& base, const std::string& title = "beam") {
  iaea_writer out;
  // The lists are the type codes of the extra float and the extra long; the header test reads both
  // back.
  if (out.open(base, beam_contents(), {3}, {1}) != 0) return -1;
  phspparticle p(nullptr, iaea_format_text);
  for (const written_particle& w : particles()) {
    const iaea_record& r = w.expected;
    p.iaea_type = static_cast<signed char>(w.type);
    p.charge = w.charge;
    p.kinetic_energy = w.kinetic;
    p.energy = 99.0f;  // not what an IAEA record stores
    p.new_history = w.new_history;
    // z is -7 here while the contents fix it at 100: since z is not stored, this value must reach
    // neither the records nor the header's constant.
    p.x = r.x, p.y = r.y, p.z = -7.0f, p.u = r.u, p.v = r.v, p.w = w.w, p.weight = r.weight;
    p.extra_floats = r.extra_floats;
    p.extra_longs = r.extra_longs;
    if (out.write(p) != 0) return -1;
  }
  // The history count needs more than 32 bits, so a narrowing on its way to the source's
  // orig_histories would show.
  return out.finish(title, 1234567890123LL);
}

TEST_F(IaeaWriter, RecordsAreTheFormatsBytes) {
  Captured c = capture([&] { EXPECT_EQ(write_beam("beam"), 0); });
  EXPECT_EQ(c.err, "");
  iaea_contents contents;
  // These contents must match beam_contents(), or the expected file would have records of another
  // length.
  contents.z = 0;
  contents.extra_floats = contents.extra_longs = 1;
  std::vector<iaea_record> expected;
  for (const written_particle& w : particles()) expected.push_back(w.expected);
  write_iaea_data("expected.IAEAphsp", expected, contents);
  EXPECT_EQ(read_bytes("beam.IAEAphsp"), read_bytes("expected.IAEAphsp"));
}

TEST_F(IaeaWriter, HeaderTellsTheRecordsWritten) {
  capture([&] { ASSERT_EQ(write_beam("beam", "a beam of five"), 0); });
  std::unique_ptr<phspheader> source = open_source("beam.IAEAheader");
  ASSERT_EQ(source->source_status, 0);
  EXPECT_EQ(source->title, "a beam of five ");  // the header writer's blank
  EXPECT_EQ(source->orig_histories, 1234567890123ULL);
  EXPECT_EQ(source->particles, 5);
  // The particles of types 4 and 5 are among the five but in none of the next three counts.
  EXPECT_EQ(source->photons, 1);
  EXPECT_EQ(source->electrons, 1);
  EXPECT_EQ(source->positrons, 1);
  EXPECT_EQ(source->record_length, 1 + 4 * 8);
  EXPECT_EQ(source->record_constants[2], 100.0f);
  EXPECT_EQ(source->particle->z_stored, 0);
  EXPECT_EQ(source->particle->w_stored, 1);
  EXPECT_EQ(source->extra_float_types, std::vector<int>{3});
  EXPECT_EQ(source->extra_long_types, std::vector<int>{1});
  // The one photon is stored with E = -1.25 as it starts a history, so the maximum is taken
  // without that mark.
  EXPECT_EQ(source->photon_emax, 1.25f);
}

// The title goes only to finish, so the two-line one is refused after open and five writes have
// succeeded; the earlier files must survive until finish accepts.
TEST_F(IaeaWriter, RefusesWhatItCannotWriteAndKeepsEarlierFiles) {
  write_text("beam.IAEAheader", "earlier header");
  write_text("beam.IAEAphsp", "earlier data");
  struct refusal {
    const char* what;
    std::function<int()> write;
    const char* message;
  };
  const refusal refusals[] = {
      {"a title of two lines", [] { return write_beam("beam", "two\nlines"); },
       "ERROR: an IAEA title is one line of at most 3600 characters, not beam.IAEAheader\n"},
      {"four extra floats",
       [] {
         iaea_record_type contents = beam_contents();
         contents.n_extra_float = 4;
         return iaea_writer().open("beam", contents);
       },
       "ERROR: beam.IAEAheader: the records hold 0 to 3 extra floats and 0 to 3 extra longs, "
       "not 4 and 1\n"},
      {"a missing directory", [] { return write_beam("missing/beam"); },
       "ERROR: cannot create a file beside missing/beam.IAEAphsp: No such file or directory\n"},
      {"a write before the files are open",
       [] { return iaea_writer().write(phspparticle(nullptr, iaea_format_text)); },
       "ERROR: no IAEA phase space open to write \n"},
  };
  for (const refusal& r : refusals) {
    int result = 0;
    Captured c = capture([&] { result = r.write(); });
    EXPECT_EQ(result, -1) << r.what;
    EXPECT_EQ(c.err, r.message) << r.what;
  }
  EXPECT_EQ(read_file("beam.IAEAheader"), "earlier header");
  EXPECT_EQ(read_file("beam.IAEAphsp"), "earlier data");
  EXPECT_EQ(read_file("missing"), "");
}

}  // namespace
