// SPDX-License-Identifier: MIT
// A header and records written by the IAEA routines open as a phase-space
// source, and both readers give the same records.
#include <cmath>
#include <memory>

#include "marovex/egsclass.h"
#include "marovex/iaeaHeader.h"
#include "marovex/iaeaRecord.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Writes five particles and their header with iaea_record_type and iaea_header_type, then reads
// them back in two ways. The table below feeds the writing loop, where each record is written
// first and then counted into the header, and it also gives the expected counts and energy ranges.
// Once both files are closed, phspheader opens the header and its particle reads the data side by
// side with a second iaea_record_type, field against field.
struct written_particle {
  int16_t type;
  float energy;
  int16_t new_history;
  float x, y, u, v;
  bool w_negative;
  float weight, extra_float;
  int32_t extra_long;
};

// The photons of 1.25 and 6 and the electrons of 3.5 and 0.5 set the energy limits checked below.
// In the third row u and v leave nothing for w (0.0784 + 0.9216 = 1), and in the fourth they are
// zero, so w is -1.
const written_particle particles[] = {
    {1, 1.25f, 1, 0.5f, -1.5f, 0.6f, 0.0f, false, 0.5f, 7.5f, 11},
    {2, 3.5f, 0, -2.0f, 4.0f, 0.0f, 0.8f, true, 1.0f, -1.0f, -12},
    {3, 0.75f, 0, 9.0f, -9.0f, -0.28f, 0.96f, false, 0.25f, 0.0f, 13},
    {1, 6.0f, 1, 0.0f, 0.0f, 0.0f, 0.0f, true, 2.0f, 2.5f, 14},
    {2, 0.5f, 0, 1.0f, 1.0f, 0.3f, -0.4f, false, 0.75f, 1e-3f, 0},
};

// Shared by the writing and the reading record, because the reading one never sees the header and
// must be told the same layout. The constant z is set after initialize(), so that the defaults
// cannot replace it.
void set_flags(iaea_record_type& record) {
  record.initialize();
  record.iz = 0;
  record.z = 75.0f;  // a constant of the header
}

}  // namespace

class IaeaInterop : public TempDirTest {};

TEST_F(IaeaInterop, HeaderAndRecordsOfTheIaeaRoutinesOpenAsASource) {
  iaea_record_type record{};
  // The file is attached before set_flags, which relies on initialize() leaving phsp_file alone.
  record.phsp_file = fopen("beam.IAEAphsp", "wb");
  ASSERT_NE(record.phsp_file, nullptr);
  set_flags(record);
  auto header = std::make_unique<iaea_header_type>();
  header->initialize_counters();
  for (const written_particle& p : particles) {
    record.particle = p.type;
    record.energy = p.energy;
    record.new_history = p.new_history;
    record.x = p.x, record.y = p.y, record.u = p.u, record.v = p.v;
    // Only the sign of w matters here; its size is not compared later, as a reader works it out
    // from u and v.
    record.w = p.w_negative ? -0.5f : 0.5f;
    record.weight = p.weight;
    record.extra_float[0] = p.extra_float;
    record.extra_long[0] = p.extra_long;
    ASSERT_EQ(record.write_particle(), 0);
    record.energy = p.energy;  // the writer negated it for a new history
    header->update_counters(&record);
  }
  // Closing flushes the buffered records, which the source needs to find complete when it opens.
  fclose(record.phsp_file);
  // Gives the header the record's layout, from which the record_length compared below comes.
  header->set_record_contents(&record);
  header->file_type = 0;
  header->byte_order = 1234;
  header->iaea_index = 1001;
  snprintf(header->title, iaea_text_capacity, "%s", "Interoperability beam");
  header->header_file = fopen("beam.IAEAheader", "w");
  ASSERT_NE(header->header_file, nullptr);
  capture([&] { ASSERT_EQ(header->write_header(), 0); });
  fclose(header->header_file);

  std::unique_ptr<phspheader> source;
  Captured opened = capture([&] { source.reset(new phspheader("beam.IAEAheader")); });
  ASSERT_EQ(source->source_status, 0) << opened.out << opened.err;
  EXPECT_EQ(source->title, "Interoperability beam ");  // the whole line, as that writer ends it
  EXPECT_EQ(source->iaea_index, 1001);
  EXPECT_EQ(source->particles, 5);
  EXPECT_EQ(source->photons, 2);
  EXPECT_EQ(source->electrons, 2);
  EXPECT_EQ(source->positrons, 1);
  EXPECT_EQ(source->record_length, header->record_length);
  EXPECT_EQ(source->byte_order, 1234);
  EXPECT_EQ(source->photon_cutoff, 0.001f);  // that writer's fixed cut-offs
  EXPECT_EQ(source->particle_cutoff, 0.1f);
  EXPECT_EQ(source->photon_emin, 1.25f);
  EXPECT_EQ(source->photon_emax, 6.0f);
  EXPECT_EQ(source->electron_emin, 0.5f);
  EXPECT_EQ(source->electron_emax, 3.5f);
  // A reference to the source's own particle, so each refresh in the loop below changes what it
  // shows.
  const phspparticle& mine = *source->particle;
  EXPECT_EQ(
      std::vector<int>({mine.x_stored, mine.y_stored, mine.z_stored, mine.u_stored, mine.v_stored,
                        mine.weight_stored, mine.extra_floats_stored, mine.extra_longs_stored}),
      std::vector<int>({1, 1, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(mine.iaea_record_bytes(), header->record_length);

  iaea_record_type theirs{};
  theirs.phsp_file = fopen("beam.IAEAphsp", "rb");
  set_flags(theirs);
  Captured read = capture([&] {
    // Each reader has its own file handle and takes one record a turn, so both stay on the same
    // particle.
    for (const written_particle& p : particles) {
      ASSERT_EQ(source->particle->refresh_phspparticle(source->iaea_file, 1, "IAEA"), 0);
      ASSERT_GT(theirs.read_particle(), 0);
      // One reader keeps the sign of w in the type, the other splits it off into w, hence the
      // absolute value here and the sign check next.
      EXPECT_EQ(std::abs(mine.iaea_type), theirs.particle);
      EXPECT_EQ(mine.iaea_type < 0, theirs.w < 0);
      // Both stacks read the same particle: kinetic |E|, its history mark, w's sign.
      EXPECT_EQ(mine.energy, theirs.energy);
      EXPECT_EQ(mine.new_history, theirs.new_history);
      EXPECT_EQ(mine.x, theirs.x);
      EXPECT_EQ(mine.y, theirs.y);
      EXPECT_EQ(mine.u, theirs.u);
      EXPECT_EQ(mine.v, theirs.v);
      EXPECT_EQ(mine.w, theirs.w);
      EXPECT_EQ(mine.weight, theirs.weight);
      EXPECT_EQ(mine.extra_floats, std::vector<float>{theirs.extra_float[0]});
      EXPECT_EQ(mine.extra_longs, std::vector<int32_t>{theirs.extra_long[0]});
      // Ties the readers to the table as well, since two that erred alike would still agree with
      // each other.
      EXPECT_EQ(mine.weight, p.weight);
    }
  });
  fclose(theirs.phsp_file);
  EXPECT_EQ(read.out, "");
}
