// SPDX-License-Identifier: MIT
// Rewriting as EGS, merging IAEA record files, and the IAEA header export.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>

#include "marovex/egsclass.h"
#include "marovex/writers.h"
#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

// Checks phase-space output byte by byte: each test writes small sources into its working
// directory, opens them, runs a writer and compares the files, counters and messages left behind.
// The EGS and IAEA rewrites need cuts set on the source first, and the expected bytes come from
// the same in-memory records that made the input. The merge tests run several sources through one
// output file and one statistics object, then write a header from that object and read the result
// back. Failure cases look mainly at what must stay unchanged: the source, an earlier output and
// the directory listing.
int32_t i32_at(const std::vector<uint8_t>& b, size_t at) {
  // Bytes are joined lowest first, so 28 00 00 00 (hex) gives 40 on a host of either byte order.
  // The top byte is cast before the shift because, promoted to int, a value of 128 or more shifted
  // by 24 would not fit.
  uint32_t v = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  return static_cast<int32_t>(v);
}
// Reinterprets the four bytes as a float through memcpy, since reading an int32_t through a float
// pointer would break the aliasing rules.
float f32_at(const std::vector<uint8_t>& b, size_t at) {
  int32_t bits = i32_at(b, at);
  float v;
  memcpy(&v, &bits, 4);
  return v;
}

// 100 records, of which those with i % 5 < 2 pass the weight cut (40); the
// first 15 of those are photons, the others charged; some lie off the grid.
std::vector<egs_record> hundred_records() {
  std::vector<egs_record> records;
  // Counts the passing records only: the && below skips the increment for the others. The
  // sixteenth passing record, the first charged one, is i = 36.
  int accepted = 0;
  for (int i = 0; i < 100; ++i) {
    egs_record r;
    bool pass = i % 5 < 2;
    r.weight = pass ? 0.5f : 2.0f;
    r.energy = 0.1f * (i + 1);
    // Multiples of 7 get x = 50, outside the -10 to 10 grid the tests use; the rest run from -4.9
    // to 4.9. Passing records such as i = 0 and i = 21 are off the grid and must still be written,
    // so position alone does not reject a record.
    r.x = (i % 7 == 0) ? 50.0f : 0.1f * i - 5;
    r.y = -0.05f * i;
    r.u = 0.3f;
    r.v = -0.4f;
    // Odd i becomes an electron and even i a positron, so both charge bits reach the output. The
    // 11 puts further bits in the latch, which must survive the copy.
    if (pass && accepted++ >= 15) r.latch = (i % 2 ? electron_bit : positron_bit) | 11;
    if (i % 3 == 0) r.latch |= npass_bit;
    records.push_back(r);
  }
  return records;
}

// EKMAX and EKMINE of records as BEAMnrc writes them: the largest kinetic
// energy of any particle, the smallest of an electron or positron.
struct header_energies {
  // Both stay 0 when there are no records, the same values a rewrite that accepts nothing puts in
  // its header.
  float max_kinetic = 0, min_charged_kinetic = 0;
};
header_energies energies_of(const std::vector<egs_record>& records) {
  header_energies e;
  // The minimum starts at 0, which no kinetic energy is below, so the first charged record has to
  // replace it unconditionally.
  bool any_charged = false;
  for (const egs_record& r : records) {
    const bool charged = (r.latch & (electron_bit | positron_bit)) != 0;
    // The sign of an EGS energy is a marker and not part of its size, so the magnitude is taken
    // first.
    const float total = std::fabs(r.energy);
    // EGS stores the total energy of charged particles, so the 0.511 MeV rest energy comes off,
    // with a floor of 0. For the 40 passing records the maximum is about 9.7 - 0.511 = 9.189 and
    // the charged minimum about 3.7 - 0.511 = 3.189.
    const float kinetic = charged ? std::max(total - 0.511f, 0.0f) : total;
    e.max_kinetic = std::max(e.max_kinetic, kinetic);
    if (charged && (!any_charged || kinetic < e.min_charged_kinetic))
      e.min_charged_kinetic = kinetic;
    any_charged = any_charged || charged;
  }
  return e;
}

// Encodes a record with the same append helper type the fixtures offer, so an expected record can
// be compared as raw bytes, with no rounding or field-by-field tolerance.
std::vector<uint8_t> record_bytes(const egs_record& r) {
  Bytes b;
  append(b, r);
  return b.data();
}

}  // namespace

// The tests use relative names and compare the complete directory listing, so they depend on
// starting in a directory that holds nothing else.
class EgsRewrite : public TempDirTest {};

TEST_F(EgsRewrite, KeepsTheAcceptedRecordsAndCountsThem) {
  std::vector<egs_record> records = hundred_records();
  // A mode text other than MODE2 keeps 28-byte records, and a rewrite writes MODE0.
  write_egs("beam.egsphsp1", records, egs_header{'1', 100, 60, 6.5f, 0.7f, 1e6f});
  auto source = open_source("beam.egsphsp1");
  // The last four arguments are the weight window 0 to 1 and the energy window 0 to 100. Weight
  // 0.5 passes and 2.0 does not, while energies of 0.1 to 10 all fit, so weight alone decides
  // here.
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  // Starts at a failing value, so the check below cannot pass unless the lambda ran and stored its
  // result.
  int result = -1;
  capture([&] { result = source->write_EGSphsp("out.egsphsp1"); });
  EXPECT_EQ(result, 0);
  // The source's own counters now describe the accepted records and no longer the 100 and 60 of
  // its header.
  EXPECT_EQ(source->total_particles, 40);
  EXPECT_EQ(source->photon_particles, 15);
  EXPECT_EQ(source->incident_particles, 1e6f);  // every record was read: NINC is kept
  EXPECT_EQ(source->egs_file, nullptr);
  EXPECT_EQ(source->out_file, nullptr);

  std::vector<egs_record> written;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i % 5 < 2) written.push_back(records[i]);
  }
  const header_energies energies = energies_of(written);
  std::vector<uint8_t> out = read_bytes("out.egsphsp1");
  // One 28-byte header record plus 40 records of 28 bytes: 41 * 28 = 1148.
  ASSERT_EQ(out.size(), 1148u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "MODE0");
  // The header fields follow the five mode characters without alignment, hence the odd offsets 5,
  // 9, 13, 17 and 21.
  EXPECT_EQ(i32_at(out, 5), 40);
  EXPECT_EQ(i32_at(out, 9), 15);
  // EKMAX and EKMINE of the records written, not the source's 6.5 and 0.7.
  EXPECT_EQ(f32_at(out, 13), energies.max_kinetic);
  EXPECT_EQ(f32_at(out, 17), energies.min_charged_kinetic);
  EXPECT_EQ(f32_at(out, 21), 1e6f);
  // The fields end at byte 25; the remaining three bytes fill the header up to one record length
  // and must be zero.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 25, out.begin() + 28), std::vector<uint8_t>(3, 0));
  size_t k = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i % 5 >= 2) continue;
    // Raised before use because slot 0 is the header: records[0] is expected at bytes 28 to 55,
    // and records[5], the third accepted, at 84 to 111.
    ++k;
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 28 * k, out.begin() + 28 * (k + 1)),
              record_bytes(records[i]))
        << "record " << i;
  }
  // The exact listing also shows that no temporary file outlives a successful rewrite.
  EXPECT_EQ(list_dir("."), (std::vector<std::string>{"beam.egsphsp1", "out.egsphsp1"}));

  auto again = open_source("out.egsphsp1");
  EXPECT_EQ(again->mode, 0);
  EXPECT_EQ(again->total_particles, 40);
}

// The rewrite after a plotting pass gets no set_cuts call of its own: the limits given to
// load_limits have to serve. Comparing with a direct rewrite shows that the earlier pass leaves no
// trace in the output.
TEST_F(EgsRewrite, WorksAfterAPlottingPassAndReplacesAnOldOutput) {
  write_egs("beam.egsphsp1", hundred_records());
  auto direct = open_source("beam.egsphsp1");
  ASSERT_EQ(direct->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  capture([&] { EXPECT_EQ(direct->write_EGSphsp("direct.egsphsp1"), 0); });

  // An existing file at the target must be replaced as a whole, which the byte comparison at the
  // end confirms.
  write_text("after.egsphsp1", "old contents");
  auto plotted = open_source("beam.egsphsp1");
  plotted->start_viewers = false;
  capture([&] { plotted->load_limits(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100); });
  ASSERT_EQ(plotted->pass_status, 0);
  capture([&] { EXPECT_EQ(plotted->write_EGSphsp("after.egsphsp1"), 0); });
  EXPECT_EQ(read_bytes("after.egsphsp1"), read_bytes("direct.egsphsp1"));
}

// A rewrite beside a pass writes only when that pass, a plotting one, ran
// to its end between start and finish; otherwise finish fails with a
// message, the earlier output stays and no temporary file is left.
TEST_F(EgsRewrite, ARewriteBesideAPassNeedsThatPass) {
  write_egs("beam.egsphsp1", hundred_records());
  struct row {
    const char* name;
    bool cuts;
    // A null function means that start is not called at all, which differs from an empty one,
    // where start runs but no pass follows.
    std::function<void(phspheader&, pass_rewrite&)> between;  // start to finish
    int finishes;
    std::string err;  // of the last finish
  };
  const std::string not_written = "ERROR: could not write out.egsphsp1\n";
  // The second argument of load_particles separates the cases: 0 runs the plotting pass that a
  // rewrite can accompany, 2 a pass that only scores. In the "no cuts" row start already reports
  // its error, and finish must still fail afterwards.
  const row rows[] = {
      {"never started", true, nullptr, 1, "ERROR: a rewrite beside a pass was not started\n"},
      {"no pass", true, [](phspheader&, pass_rewrite&) {}, 1, not_written},
      {"a pass that only scores", true,
       [](phspheader& h, pass_rewrite&) { h.load_particles(0, 2); }, 1, not_written},
      {"finished twice", true, [](phspheader& h, pass_rewrite&) { h.load_particles(0, 0); }, 2,
       not_written},
      {"no cuts", false, [](phspheader& h, pass_rewrite&) { h.load_particles(0, 0); }, 1,
       not_written},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_text("out.egsphsp1", "earlier");
    auto h = open_source("beam.egsphsp1");
    h->start_viewers = false;
    if (r.cuts) {
      ASSERT_EQ(h->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
    }
    // Declared after h, so it is destroyed first, while the source it is attached to still exists.
    pass_rewrite rewrite;
    if (r.between) {
      Captured started = capture([&] { rewrite.start(*h, "out.egsphsp1"); });
      EXPECT_EQ(started.err, r.cuts ? "" : "ERROR: no cuts set for the rewrite of out.egsphsp1\n");
      capture([&] { r.between(*h, rewrite); });
    }
    Captured last;
    // Starts at success so that the -1 expected below has to come from finish.
    int status = 0;
    // Each round overwrites last, so only the message of the final finish is compared; in the
    // "finished twice" row the first call is the one that succeeds.
    for (int k = 0; k < r.finishes; ++k) last = capture([&] { status = rewrite.finish(); });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(last.err, r.err);
    EXPECT_EQ(h->rewrite_beside, nullptr);
    // With two finishes the first has already replaced the output, so the earlier text is expected
    // only in the rows with a single finish.
    if (r.finishes == 1) {
      EXPECT_EQ(read_file("out.egsphsp1"), "earlier");
    }
    std::vector<std::string> files = list_dir(".");
    // Temporary files are recognised by a leading dot in their name.
    EXPECT_TRUE(
        std::none_of(files.begin(), files.end(), [](const std::string& f) { return f[0] == '.'; }));
  }
  // A rewrite given up before the pass: the pass writes nothing of it.
  write_text("out.egsphsp1", "earlier");
  auto h = open_source("beam.egsphsp1");
  h->start_viewers = false;
  ASSERT_EQ(h->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  {
    // The inner block ends the rewrite's life without finish; its destructor must detach it from
    // the source, or the pass below would use a dangling pointer.
    pass_rewrite rewrite;
    capture([&] { ASSERT_EQ(rewrite.start(*h, "out.egsphsp1"), 0); });
    EXPECT_NE(h->rewrite_beside, nullptr);
  }
  EXPECT_EQ(h->rewrite_beside, nullptr);
  capture([&] { h->load_particles(0, 0); });
  EXPECT_EQ(h->pass_status, 0);
  EXPECT_EQ(read_file("out.egsphsp1"), "earlier");
}

TEST_F(EgsRewrite, WithNothingAcceptedLeavesOnlyTheHeader) {
  write_egs("beam.egsphsp1", hundred_records(), egs_header{'0', 100, 60, 6.5f, 0.7f, 1e6f});
  auto source = open_source("beam.egsphsp1");
  // The weight window 5 to 6 excludes both weights in the data, 0.5 and 2.0.
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 5, 6, 0, 100), 0);
  capture([&] { EXPECT_EQ(source->write_EGSphsp("none.egsphsp1"), 0); });
  // The whole header record, so that the empty file still reads as EGS.
  std::vector<uint8_t> out = read_bytes("none.egsphsp1");
  ASSERT_EQ(out.size(), 28u);
  EXPECT_EQ(i32_at(out, 5), 0);
  EXPECT_EQ(i32_at(out, 9), 0);
  // Both energies drop to 0 and do not keep the source's 6.5 and 0.7, because they describe the
  // records written. The history count below is kept, since the source was still read to its end.
  EXPECT_EQ(f32_at(out, 13), 0.0f);
  EXPECT_EQ(f32_at(out, 17), 0.0f);
  EXPECT_EQ(f32_at(out, 21), 1e6f);
}

TEST_F(EgsRewrite, RefusesToOverwriteItsSourceOrToRunWithoutCuts) {
  write_egs("beam.egsphsp1", hundred_records());
  // A hard link is a second name for the same file, so the refusal cannot rest on comparing path
  // text; the "./" row tests the same point.
  ASSERT_EQ(link("beam.egsphsp1", "alias.egsphsp1"), 0);
  const std::vector<uint8_t> original = read_bytes("beam.egsphsp1");
  struct row {
    bool cuts;
    const char* output;
    const char* message;
  } rows[] = {
      {false, "out.egsphsp1", "ERROR: no cuts set for the rewrite of out.egsphsp1\n"},
      {true, "beam.egsphsp1",
       "ERROR: refusing to overwrite the phase space being read: beam.egsphsp1\n"},
      {true, "./beam.egsphsp1",
       "ERROR: refusing to overwrite the phase space being read: ./beam.egsphsp1\n"},
      {true, "alias.egsphsp1",
       "ERROR: refusing to overwrite the phase space being read: alias.egsphsp1\n"},
  };
  for (const row& r : rows) {
    auto source = open_source("beam.egsphsp1");
    if (r.cuts) {
      ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
    }
    int result = 0;
    Captured c = capture([&] { result = source->write_EGSphsp(r.output); });
    EXPECT_NE(result, 0) << r.output;
    EXPECT_EQ(c.err, r.message);
    EXPECT_EQ(c.out, "") << r.output;
    EXPECT_EQ(read_bytes("beam.egsphsp1"), original);
    // Refusal has to come before any file is created: even the row without cuts, whose target is
    // harmless, leaves no out.egsphsp1.
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"alias.egsphsp1", "beam.egsphsp1"}));
  }
}

TEST_F(EgsRewrite, AnOutputThatCannotBeCreatedFails) {
  write_egs("beam.egsphsp1", hundred_records());
  auto source = open_source("beam.egsphsp1");
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  int result = 0;
  Captured c = capture([&] { result = source->write_EGSphsp("no/such/dir/out.egsphsp1"); });
  EXPECT_NE(result, 0);
  EXPECT_NE(c.err.find("no/such/dir/out.egsphsp1"), std::string::npos) << c.err;
  EXPECT_NE(source->egs_file, nullptr);  // the source is still open and unread
  // The read position is still just past the 28-byte header record, so the failed creation
  // consumed no particle.
  EXPECT_EQ(source->particle->read_offset, 28);
}

TEST_F(EgsRewrite, AFailedWriteKeepsThePreviousOutput) {
  write_egs("beam.egsphsp1", hundred_records());
  write_text("out.egsphsp1", "old contents");
  auto source = open_source("beam.egsphsp1");
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  // A file-size limit below the 1148 bytes of the output (and above what the
  // captured messages need) makes its writes fail.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error the code can handle.
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, since a process without privileges could not raise a lowered
  // hard limit again.
  small.rlim_cur = 1024;
  int result = 0;
  Captured c = capture([&] {
    // A failed ASSERT in a lambda leaves only the lambda; result would then stay 0 and the check
    // after it would fail the test.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    result = source->write_EGSphsp("out.egsphsp1");
    // Restored inside the lambda, so that the limit covers little more than the rewrite itself.
    setrlimit(RLIMIT_FSIZE, &saved);
  });
  signal(SIGXFSZ, previous);
  EXPECT_NE(result, 0);
  EXPECT_NE(c.err.find("out.egsphsp1"), std::string::npos) << c.err;
  // The old text survives a write that breaks off partway, so the target cannot have been
  // truncated at the start.
  EXPECT_EQ(read_file("out.egsphsp1"), "old contents");
  EXPECT_EQ(list_dir("."), (std::vector<std::string>{"beam.egsphsp1", "out.egsphsp1"}));
}

class IaeaRewrite : public TempDirTest {};

namespace {

// The counts agree with four_particles: two photons, one electron and one positron. The statistics
// row is fixed text and is not computed from those records.
iaea_header_values four_particle_values() {
  iaea_header_values v;
  v.particles = 4;
  v.photons = 2;
  v.electrons = 1;
  v.positrons = 1;
  v.orig_histories = 5000;
  v.rows = {"          2.00 1.00000   1.00       1.50    0.50000        2.50   PHOTONS"};
  return v;
}

// Two signs carry extra meaning: a negative type marks a direction with w < 0, and a negative
// energy marks the first particle of a new history. With the usual cuts only the first two records
// pass.
std::vector<iaea_record> four_particles() {
  std::vector<iaea_record> records(4);
  records[0].type = 1, records[0].energy = 0.5f, records[0].x = 1, records[0].u = 0.6f;
  records[1].type = -2, records[1].energy = 3.0f, records[1].y = -2, records[1].weight = 0.75f;
  records[2].type = 1, records[2].energy = 1.0f, records[2].weight = 2.0f;  // weight cut
  records[3].type = 3, records[3].energy = -200.0f;  // energy cut (a new history of 200 MeV)
  return records;
}

}  // namespace

TEST_F(IaeaRewrite, WritesTheAcceptedParticlesAsEgs) {
  iaea_header_values v = four_particle_values();
  write_text("beam.IAEAheader", iaea_header_text(v));
  write_iaea_data("beam.IAEAphsp", four_particles(), v.contents);
  auto source = open_source("beam.IAEAheader");
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
  capture([&] { EXPECT_EQ(source->write_EGSphsp("out.egsphsp1"), 0); });
  EXPECT_EQ(source->particles, 2);
  EXPECT_EQ(source->photons, 1);
  EXPECT_EQ(source->iaea_file, nullptr);
  std::vector<uint8_t> out = read_bytes("out.egsphsp1");
  // The header record and two accepted particles, 28 bytes each.
  ASSERT_EQ(out.size(), 28u * 3);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "MODE0");
  EXPECT_EQ(i32_at(out, 5), 2);
  EXPECT_EQ(i32_at(out, 9), 1);
  // EKMAX and EKMINE of the records written: the electron's kinetic 3 MeV.
  EXPECT_EQ(f32_at(out, 13), 3.0f);
  EXPECT_EQ(f32_at(out, 17), 3.0f);
  // The history count becomes a float here, as the EGS header field requires.
  EXPECT_EQ(f32_at(out, 21), 5000.0f);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 25, out.begin() + 28), std::vector<uint8_t>(3, 0));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 28, out.begin() + 56),
            record_bytes(egs_record{0, 0.5f, 1, 0, 0.6f, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 56, out.end()),
            // the total energy, and WT negative for w < 0
            record_bytes(egs_record{electron_bit, 3.0f + 0.511f, 0, -2, 0, 0, -0.75f}));
}

TEST_F(IaeaRewrite, WithNothingAcceptedWritesTheWholeHeaderRecord) {
  iaea_header_values v = four_particle_values();
  write_text("beam.IAEAheader", iaea_header_text(v));
  write_iaea_data("beam.IAEAphsp", four_particles(), v.contents);
  auto source = open_source("beam.IAEAheader");
  // The energy window 50 to 100 rejects all four particles: 0.5, 3 and 1 lie below it and the
  // magnitude 200 above it.
  ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 50, 100), 0);
  capture([&] { EXPECT_EQ(source->write_EGSphsp("out.egsphsp1"), 0); });
  EXPECT_EQ(read_bytes("out.egsphsp1").size(), 28u);
}

TEST_F(IaeaRewrite, RefusesTheSourcesOwnFiles) {
  iaea_header_values v = four_particle_values();
  write_text("beam.IAEAheader", iaea_header_text(v));
  write_iaea_data("beam.IAEAphsp", four_particles(), v.contents);
  const std::string header = read_file("beam.IAEAheader");
  const std::string data = read_file("beam.IAEAphsp");
  // An IAEA source consists of two files, and both are protected, also under a different spelling
  // of the path.
  for (const char* name : {"beam.IAEAheader", "beam.IAEAphsp", "./beam.IAEAphsp"}) {
    auto source = open_source("beam.IAEAheader");
    ASSERT_EQ(source->set_cuts(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100), 0);
    headerstats stats;
    stats.initialise();
    Captured c = capture([&] {
      EXPECT_NE(source->write_EGSphsp(name), 0);
      EXPECT_NE(source->write_IAEAheader(name, &stats), 0);
    });
    const std::string message =
        std::string("ERROR: refusing to overwrite the phase space being read: ") + name + "\n";
    // Each writer reports the refusal once, so the same message is expected twice.
    EXPECT_EQ(c.err, message + message);
    EXPECT_EQ(read_file("beam.IAEAheader"), header);
    EXPECT_EQ(read_file("beam.IAEAphsp"), data);
  }
}

class Merge : public TempDirTest {};

TEST_F(Merge, ConcatenatesSourcesAndGathersStatistics) {
  iaea_contents contents;
  // Without a stored z the record is shorter, and the value has to come from the constant in the
  // header.
  contents.z = 0;
  contents.extra_floats = 1;
  contents.extra_longs = 1;
  struct source_rows {
    const char* base;
    std::vector<iaea_record> records;
  };
  auto rec = [](int8_t type, float energy, float x, float y, float weight) {
    iaea_record r;
    r.type = type, r.energy = energy, r.x = x, r.y = y, r.weight = weight;
    // The extra values are derived from energy and type, so a record read back at the wrong offset
    // would show up as a mismatch.
    r.extra_floats = {energy * 2};
    r.extra_longs = {type * 100};
    return r;
  };
  std::vector<source_rows> sources = {
      {"a", {rec(1, 1.0f, -3, 1, 0.5f), rec(-2, -2.0f, -1, 2, 1.0f), rec(-1, 4.0f, -2, 3, 0.25f)}},
      {"b", {rec(3, 0.5f, -4, -5, 2.0f), rec(-3, -1.5f, -0.5f, 4, 1.0f)}},
      {"c",
       {rec(4, 10, -1, 0, 1), rec(5, 20, -1, 0, 1), rec(6, 30, -9, 7, 1), rec(-5, 5, -1, 0, 3)}},
  };
  std::string concatenated;
  for (const source_rows& s : sources) {
    iaea_header_values v;
    v.contents = contents;
    v.particles = static_cast<long long>(s.records.size());
    write_text(std::string(s.base) + ".IAEAheader", iaea_header_text(v));
    write_iaea_data(std::string(s.base) + ".IAEAphsp", s.records, contents);
    concatenated += read_file(std::string(s.base) + ".IAEAphsp");
  }
  headerstats stats;
  // Initialised once before the loop: the sources add to the same totals, and a reset between them
  // would lose the earlier files.
  stats.initialise();
  FILE* out = fopen("merged.IAEAphsp", "wb");
  ASSERT_NE(out, nullptr);
  Captured c = capture([&] {
    for (const source_rows& s : sources) {
      auto source = open_source(std::string(s.base) + ".IAEAheader");
      // Appends at the current position of the open file, so the order of the sources fixes the
      // order of the merged records.
      source->get_and_append(out, &stats);
      EXPECT_EQ(source->pass_status, 0) << s.base;
    }
  });
  // Closing flushes the buffered records, so it must come before the merged file is read.
  fclose(out);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(read_file("merged.IAEAphsp"), concatenated);

  // 3 + 2 + 4 records. The kind counts below add up to 8, because the record with code 6 has no
  // slot of its own.
  EXPECT_EQ(stats.total, 9);
  // Kinds by the magnitude of the code; code 6 only counts in total and the extremes.
  EXPECT_EQ(std::vector<int>(stats.kind_count, stats.kind_count + 5),
            (std::vector<int>{2, 1, 2, 1, 2}));
  EXPECT_EQ(stats.weight_sum[0], 0.75f);
  EXPECT_EQ(stats.energy_sum[0], 1.5f);  // 0.5 * 1 + 0.25 * 4
  EXPECT_EQ(stats.weight_min[0], 0.25f);
  EXPECT_EQ(stats.weight_max[0], 0.5f);
  EXPECT_EQ(stats.energy_min[0], 1.0f);
  EXPECT_EQ(stats.energy_max[0], 4.0f);
  EXPECT_EQ(stats.energy_sum[1], 2.0f);  // |-2| * 1
  EXPECT_EQ(stats.energy_min[1], 2.0f);
  EXPECT_EQ(stats.energy_sum[2], 2.5f);   // 0.5 * 2 + 1.5 * 1
  EXPECT_EQ(stats.energy_sum[4], 35.0f);  // 20 * 1 + 5 * 3
  EXPECT_EQ(stats.weight_max[4], 3.0f);
  // Both this -9 and the highest y of 7 come from the code 6 record.
  EXPECT_EQ(stats.x_lowest, -9);
  EXPECT_EQ(stats.x_highest, 0);  // every x is negative: the maximum starts at 0
  EXPECT_EQ(stats.y_lowest, -5);
  EXPECT_EQ(stats.y_highest, 7);
  EXPECT_EQ(stats.z_lowest, 100);  // z is not stored: the header's constant is taken

  // A header written for the merged file opens as a source and reads the same records.
  auto first = open_source("a.IAEAheader");
  // The object was opened from the header of "a", which counts three records, so the merged totals
  // are set by hand before the header is written.
  first->particles = 9;
  first->photons = 2;
  first->electrons = 1;
  first->positrons = 2;
  first->title = "Merged";
  first->record_length = contents.record_length();
  capture([&] { EXPECT_EQ(first->write_IAEAheader("merged.IAEAheader", &stats), 0); });
  auto merged = open_source("merged.IAEAheader");
  ASSERT_EQ(merged->source_status, 0);
  EXPECT_EQ(merged->title, "Merged");
  EXPECT_EQ(merged->particles, 9);
  EXPECT_EQ(merged->photons, 2);
  EXPECT_EQ(merged->positrons, 2);
  // The checksum is the size of the data in bytes, the particle count times the record length.
  EXPECT_EQ(merged->checksum, 9LL * contents.record_length());
  EXPECT_EQ(merged->particle->z_stored, 0);
  EXPECT_EQ(merged->particle->extra_longs_stored, 1);
  // These limits come back from the statistics rows of the written header, so this checks that
  // rows are written in a form the reader understands.
  EXPECT_EQ(merged->photon_emin, 1.0f);
  EXPECT_EQ(merged->photon_emax, 4.0f);
  EXPECT_EQ(merged->electron_emin, 2.0f);
  std::vector<iaea_record> all;
  for (const source_rows& s : sources) all.insert(all.end(), s.records.begin(), s.records.end());
  capture([&] {
    for (const iaea_record& r : all) {
      ASSERT_EQ(merged->particle->refresh_phspparticle(merged->iaea_file, 1, "IAEA"), 0);
      // The type keeps its sign when read, while the sign of the energy is split off into
      // new_history.
      EXPECT_EQ(merged->particle->iaea_type, r.type);
      EXPECT_EQ(merged->particle->energy, std::fabs(r.energy));
      EXPECT_EQ(merged->particle->new_history, r.energy < 0 ? 1 : 0);
      EXPECT_EQ(merged->particle->x, r.x);
      EXPECT_EQ(merged->particle->extra_longs, r.extra_longs);
    }
  });
}

TEST_F(Merge, CopiesTheRecordsOfADataFileShorterThanItsHeader) {
  iaea_header_values v = four_particle_values();
  write_text("beam.IAEAheader", iaea_header_text(v));
  std::vector<iaea_record> records = four_particles();
  // The header still counts 4 particles but the data holds 3. Opening must warn and lower the
  // count, so the merge then ends normally and not with a read error.
  records.pop_back();
  write_iaea_data("beam.IAEAphsp", records, v.contents);
  Captured opening;
  auto source = open_source("beam.IAEAheader", &opening);
  EXPECT_NE(opening.err.find("counts 4 particles but beam.IAEAphsp holds 3 records; reading 3"),
            std::string::npos);
  headerstats stats;
  stats.initialise();
  FILE* out = fopen("merged.IAEAphsp", "wb");
  Captured c = capture([&] { source->get_and_append(out, &stats); });
  fclose(out);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(source->pass_status, 0);
  EXPECT_EQ(stats.total, 3);
  EXPECT_EQ(read_file("merged.IAEAphsp"), read_file("beam.IAEAphsp"));
}

TEST_F(Merge, NeedsAnOutputAndStatistics) {
  iaea_header_values v = four_particle_values();
  write_text("beam.IAEAheader", iaea_header_text(v));
  write_iaea_data("beam.IAEAphsp", four_particles(), v.contents);
  auto source = open_source("beam.IAEAheader");
  headerstats stats;
  stats.initialise();
  Captured c = capture([&] { source->get_and_append(nullptr, &stats); });
  // The missing output is reported through pass_status and a message, and the statistics stay at
  // their initial values.
  EXPECT_EQ(source->pass_status, -1);
  EXPECT_EQ(c.err, "ERROR: no output file or statistics to append beam.IAEAphsp\n");
  EXPECT_EQ(stats.total, 0);
}

class HeaderExport : public TempDirTest {};

// An EGS source needs no statistics. Its header holds only a total and a photon count, so all
// charged particles are listed as electrons, 40 - 15 = 25, and positrons as 0.
TEST_F(HeaderExport, DescribesAnEgsSource) {
  write_egs("beam.egsphsp1", std::vector<egs_record>(40),
            egs_header{'0', 40, 15, 6.5f, 0.7f, 100.0f});
  auto source = open_source("beam.egsphsp1");
  capture([&] { EXPECT_EQ(source->write_IAEAheader("beam.IAEAheader", nullptr), 0); });
  EXPECT_EQ(read_file("beam.IAEAheader"),
            "$IAEA_INDEX:\n0   // Test header\n \n"
            "$TITLE:\n IAEA phase space from EGS file beam.egsphsp1\n \n"
            "$FILE_TYPE:\n0\n\n"
            "$CHECKSUM:\n0\n\n"
            "$RECORD_CONTENTS:\n"
            "     1     // X is stored ?\n"
            "    1     // Y is stored ?\n"
            "    1     // Z is stored ?\n"
            "    1     // U is stored ?\n"
            "    1     // V is stored ?\n"
            "    1     // W is stored ?\n"
            "    1     // Weight is stored ?\n"
            "    1     // Extra floats stored ?\n"
            "    1     // Extra longs stored ?\n\n"
            "$RECORD_CONSTANT:\n   0.000000     // Constant Z\n\n"
            "$RECORD_LENGTH:\n0\n\n"
            "$B_ORDER:\n0\n\n"
            "$ORIG_HISTORIES:\n100.000000\n\n"
            "$PARTICLES:\n40\n\n"
            "$PHOTONS:\n15\n\n"
            "$ELECTRONS:\n25\n\n"
            "$POSITRONS:\n0\n\n"
            "$TRANSPORT_PARAMETERS:\n\n"
            "$MACHINE_TYPE:\n\n"
            "$MONTE_CARLO_CODE_VERSION:\n\n"
            "$GLOBAL_PHOTON_ENERGY_CUTOFF:\n\n"
            "$GLOBAL_PARTICLE_ENERGY_CUTOFF:\n\n"
            "$COORDINATE_SYSTEM_DESCRIPTION:\n\n");
}

namespace {

// Expected text up to the first statistics row, compared exactly, so spaces and blank lines
// matter. The checksum is 100000000 * 25 = 2500000000, which, like the 5000000000 histories, does
// not fit a signed 32-bit integer.
const char* const iaea_block_before_rows =
    "$IAEA_INDEX:\n1000   // Test header\n\n"
    "$TITLE:\nTest beam\n\n"
    "$FILE_TYPE:\n0\n\n"
    "$CHECKSUM:\n2500000000 \n\n"
    "$RECORD_CONTENTS:\n"
    "    1     // X is stored ?\n"
    "    1     // Y is stored ?\n"
    "    0     // Z is stored ?\n"
    "    1     // U is stored ?\n"
    "    1     // V is stored ?\n"
    "    1     // W is stored ?\n"
    "    1     // Weight is stored ?\n"
    "    0     // Extra floats stored ?\n"
    "    0     // Extra longs stored ?\n\n"
    "$RECORD_CONSTANT:\n   100.5000     // Constant Z\n\n"
    "$RECORD_LENGTH:\n25\n\n"
    "$BYTE_ORDER:\n1234\n\n"
    "$ORIG_HISTORIES:\n5000000000\n\n"
    "$PARTICLES:\n100000000\n\n"
    "$PHOTONS:\n60000000\n\n"
    "$ELECTRONS:\n39999999\n\n"
    "$POSITRONS:\n1\n\n"
    "$TRANSPORT_PARAMETERS:\n\n"
    "$MACHINE_TYPE:\n\n"
    "$MONTE_CARLO_CODE_VERSION:\n\n"
    "$GLOBAL_PHOTON_ENERGY_CUTOFF:\n0.010\n"
    "$GLOBAL_PARTICLE_ENERGY_CUTOFF:\n0.700\n"
    "$COORDINATE_SYSTEM_DESCRIPTION:\n\n//  OPTIONAL INFORMATION\n\n"
    "$BEAM_NAME:\n\n"
    "$FIELD_SIZE:\n\n"
    "$NOMINAL_SSD:\n\n"
    "$MC_INPUT_FILENAME:\n\n"
    "$VARIANCE_REDUCTION_TECHNIQUES:\n\n"
    "$INITIAL_SOURCE_DESCRIPTION:\n\n"
    "$PUBLISHED_REFERENCE:\n\n"
    "$AUTHORS:\n\n"
    "$INSTITUTION:\n\n"
    "$LINK_VALIDATION:\n\n"
    "$ADDITIONAL_NOTES:\n"
    "This is IAEA header as defined in the technical \n"
    "report IAEA(NDS)-0484, Vienna, 2006\n\n"
    "$STATISTICAL_INFORMATION_PARTICLES:\n"
    "//    Weight     Wmin    Wmax       <E>       Emin        Emax    Particle\n";

}  // namespace

TEST_F(HeaderExport, DescribesAnIaeaSourceWithItsStatistics) {
  iaea_header_values v;
  v.contents.z = 0;
  write_text("beam.IAEAheader", iaea_header_text(v));
  // An empty data file is enough, because the fields to be exported are set directly on the opened
  // source.
  write_text("beam.IAEAphsp", "");
  auto source = open_source("beam.IAEAheader");
  source->record_constant = 100.5f;
  source->record_length = 25;
  source->particles = 100000000;
  source->photons = 60000000;
  source->electrons = 39999999;
  source->positrons = 1;
  source->orig_histories = 5000000000LL;
  headerstats stats;
  stats.initialise();
  // A row appears only for a kind with a nonzero count, so the three kinds left at 0 are absent
  // from the expected text.
  stats.kind_count[0] = 2;
  stats.weight_sum[0] = 2, stats.weight_min[0] = 0.5f, stats.weight_max[0] = 1.5f;
  stats.energy_sum[0] = 3, stats.energy_min[0] = 0.25f, stats.energy_max[0] = 2.75f;
  stats.kind_count[1] = 1;
  // A weight sum of 0 is the edge case of the mean: the division is skipped, the row shows 0.00
  // and energy_sum stays 7.
  stats.weight_sum[1] = 0, stats.weight_min[1] = 0, stats.weight_max[1] = 0;
  stats.energy_sum[1] = 7, stats.energy_min[1] = 1, stats.energy_max[1] = 1;
  stats.x_lowest = -1.5f, stats.x_highest = 2;
  stats.y_lowest = -3, stats.y_highest = 0.25f;
  capture([&] { EXPECT_EQ(source->write_IAEAheader("out.IAEAheader", &stats), 0); });
  const std::string geometry =
      "\n$STATISTICAL_INFORMATION_GEOMETRY:\n -1.500000  2.000000\n -3.000000  0.250000\n";
  EXPECT_EQ(read_file("out.IAEAheader"),
            std::string(iaea_block_before_rows) +
                "          2.00 0.50000   1.50       1.50    0.25000        2.75   PHOTONS\n"
                "          0.00 0.00000   0.00       0.00    1.00000        1.00   ELECTRONS\n" +
                geometry);
  // The writer replaces the energy sum by the weighted mean, 3 / 2 = 1.5, in the caller's object,
  // so the statistics are changed by the export.
  EXPECT_EQ(stats.energy_sum[0], 1.5f);
  EXPECT_EQ(stats.energy_sum[1], 7.0f);
  // Writing again divides again.
  capture([&] { EXPECT_EQ(source->write_IAEAheader("again.IAEAheader", &stats), 0); });
  // The mean is divided by the weight sum once more, 1.5 / 2 = 0.75, so one set of statistics
  // gives the true mean only on its first export.
  EXPECT_NE(read_file("again.IAEAheader").find("       0.75    0.25000"), std::string::npos);
}

TEST_F(HeaderExport, FreshStatisticsWriteNoRows) {
  write_text("beam.IAEAheader", iaea_header_text(iaea_header_values()));
  write_text("beam.IAEAphsp", "");
  auto source = open_source("beam.IAEAheader");
  headerstats stats;
  stats.initialise();
  capture([&] { EXPECT_EQ(source->write_IAEAheader("out.IAEAheader", &stats), 0); });
  const std::string text = read_file("out.IAEAheader");
  // The geometry block directly after the column titles shows that there are no rows. Its numbers
  // are the starting values, 32000 for the lowest and 0 for the highest.
  const std::string tail =
      "//    Weight     Wmin    Wmax       <E>       Emin        Emax    Particle\n"
      "\n$STATISTICAL_INFORMATION_GEOMETRY:\n 32000.000000  0.000000\n 32000.000000  0.000000\n";
  // Guards the subtraction below, which is unsigned and would wrap around if the text were shorter
  // than the tail.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(HeaderExport, AnIaeaSourceNeedsStatistics) {
  write_text("beam.IAEAheader", iaea_header_text(iaea_header_values()));
  write_text("beam.IAEAphsp", "");
  auto source = open_source("beam.IAEAheader");
  Captured c = capture([&] { EXPECT_NE(source->write_IAEAheader("out.IAEAheader", nullptr), 0); });
  EXPECT_EQ(c.err, "ERROR: no statistics given for the IAEA header out.IAEAheader\n");
  // The check for statistics comes before the file is created, so a refused export leaves nothing
  // behind.
  EXPECT_FALSE(file_exists("out.IAEAheader"));
}
