// SPDX-License-Identifier: MIT
// Opening a source: the suffix, the EGS header, the IAEA keyword lookup, the
// printed header, and sources that cannot be opened or are cut short.
#include <cstring>
#include <stdexcept>

#include "marovex/egsclass.h"
#include "marovex/iaeaHeader.h"
#include "marovex/matrix.h"
#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

// Opens small EGS and IAEA sources written to a temporary directory and compares the members
// filled and the text printed with fixed values. The helpers build one set of IAEA header values
// and, where records matter, a data file laid out by the same contents. Tests go from the suffix
// check, through header reading and printing, to sources that fail to open. A failed source still
// exists: its status is -1, its members keep their empty values, and later passes and exports must
// refuse it without writing data. Messages are mostly compared whole, so a change of wording or
// order fails here.
iaea_header_values three_particle_header() {
  iaea_header_values v;
  v.particles = 3;
  v.photons = 1;
  v.electrons = 2;
  // Three records of 29 bytes: one for the type, then 4 each for energy, x, y, z, u, v and weight.
  // w takes no bytes of its own, so 3 * 29 = 87.
  v.checksum = 87;
  // The fifth and sixth numbers of a row come back as the least and greatest energy of that kind:
  // 0.5 and 2.5 for photons, 3 and 3 for electrons.
  v.rows = {"          2.00 1.00000   1.00       1.50    0.50000        2.50   PHOTONS",
            "          1.00 1.00000   1.00       3.00    3.00000        3.00   ELECTRONS"};
  return v;
}

// Writes the header and data file as a pair. Both are made from the same contents flags, because
// the reader finds its way through the records by what the header says is stored.
void write_three_particle_source(const std::string& base) {
  iaea_header_values v = three_particle_header();
  write_text(base + ".IAEAheader", iaea_header_text(v));
  std::vector<iaea_record> records(3);
  records[0].type = 1, records[0].energy = 0.5f;
  // The two signs are separate marks in the IAEA format: a negative type means that w is negative,
  // a negative energy that the record begins a new history.
  records[1].type = -2, records[1].energy = -3.0f;
  records[2].type = 1, records[2].energy = 2.5f;
  write_iaea_data(base + ".IAEAphsp", records, v.contents);
}

}  // namespace

class Source : public TempDirTest {};

TEST_F(Source, FindsTheFormatAndBaseNameFromTheSuffix) {
  // The constructor opens a file, so one real source is needed before check_inputfile can be
  // called by itself.
  write_egs("beam.egsphsp1", {});
  auto source = open_source("beam.egsphsp1");
  struct row {
    const char* name;
    const char* type;
    const char* base;
  } rows[] = {
      {"beam.egsphsp1", "EGS", "beam"},    {"runs.old/beam.egsphsp3", "EGS", "runs.old/beam"},
      {"run.1.egsphsp2", "EGS", "run.1"},  {".egsphsp1", "EGS", ""},
      {"beam.IAEAheader", "IAEA", "beam"}, {"/data/a.b/beam.IAEAheader", "IAEA", "/data/a.b/beam"},
      {".IAEAheader", "IAEA", ""},
  };
  for (const row& r : rows) {
    // The other names in the table do not exist on disk, so this step must go by the text alone.
    // The base is the name less its suffix, with earlier dots kept: run.1.egsphsp2 gives run.1,
    // and a bare suffix gives an empty base.
    source->check_inputfile(r.name);
    EXPECT_EQ(source->phsp_type, r.type) << r.name;
    EXPECT_EQ(source->base_name, r.base) << r.name;
  }
}

// Names that end in none of the suffixes, those too short to hold one among
// them: the fatal-error line on standard error, then phsp_name_error naming
// the file and the suffixes accepted; nothing is opened or created.
TEST_F(Source, RefusesNamesWithoutAPhaseSpaceSuffix) {
  // The match is case-sensitive and includes the dot. The IAEA data file is refused too, since
  // that format is opened by its header. The shortest names check that comparing the end of a name
  // never reaches before its start.
  for (const char* name : {"beam.EGSPHSP1", "beam.egsphsp4", "beam.IAEAphsp", "beam.iaeaheader",
                           "beam.txt", "a.b", "x.egsphsp", "xy.IAEAhe", "IAEAheader", ""}) {
    std::string what;
    bool name_error = false;
    Captured c = capture([&] {
      try {
        phspheader source(name);
        ADD_FAILURE() << "opened " << name;
      } catch (const std::invalid_argument& e) {
        what = e.what();
        // The handler takes the base class, which shows that phsp_name_error derives from
        // std::invalid_argument. A cast of a pointer gives null for another type instead of
        // throwing, so a wrong type shows up as a failed check.
        name_error = dynamic_cast<const phsp_name_error*>(&e) != nullptr;
      }
    });
    EXPECT_EQ(what, std::string("Unknown suffix type of file ") + name +
                        ": a phase-space file name ends in .egsphsp1, .egsphsp2, .egsphsp3 or "
                        ".IAEAheader");
    EXPECT_TRUE(name_error) << name;
    EXPECT_EQ(c.out, "") << name;
    // The line on standard error is shorter than the exception's message: the list of accepted
    // suffixes is in the exception alone.
    EXPECT_EQ(c.err, std::string("!!! FATAL ERROR: Unknown suffix type of file ") + name + "\n");
    // This test writes no file of its own, so anything found in the directory would have come from
    // the refused constructor.
    EXPECT_TRUE(list_dir(".").empty());
  }
}

// The refusal leaves a source's format as it was, and callers that catch
// std::exception, as the tool and older programs do, still catch it.
TEST_F(Source, TheRefusalIsAStdException) {
  write_egs("beam.egsphsp1", {});
  auto source = open_source("beam.egsphsp1");
  for (const char* name : {"beam.txt", "a.b"}) {
    bool caught = false;
    Captured c = capture([&] {
      try {
        source->check_inputfile(name);
      } catch (const std::exception& e) {
        // Set only if the message also names the file, so an unrelated exception does not pass for
        // the refusal.
        caught = std::string(e.what()).find(name) != std::string::npos;
      }
    });
    EXPECT_TRUE(caught) << name;
    EXPECT_EQ(c.err, std::string("!!! FATAL ERROR: Unknown suffix type of file ") + name + "\n");
    // check_inputfile must not touch the type or base before it has recognised the suffix; a
    // half-changed source would look for its files under a wrong name.
    EXPECT_EQ(source->phsp_type, "EGS");
    EXPECT_EQ(source->base_name, "beam");
  }
}

TEST_F(Source, ReadsTheEgsHeader) {
  struct row {
    char digit;
    int mode;
    const char* err;
  } rows[] = {{'0', 0, ""},
              {'X', 2,
               "WARNING: beam.egsphsp1 does not begin with MODE0 or MODE2; it is probably not an "
               "EGS phase space\n"}};
  for (const row& r : rows) {
    // The records are identical, so counting them could give only 0 or 1234 photons. The 56
    // expected below therefore has to come from the header.
    write_egs("beam.egsphsp1", std::vector<egs_record>(1234),
              egs_header{r.digit, 1234, 56, 6.5f, 0.7f, 1e6f});
    Captured c;
    auto source = open_source("beam.egsphsp1", &c);
    EXPECT_EQ(c.out, "Opening phase space contained in     beam.egsphsp1 of type EGS\n");
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(source->source_status, 0);
    // An unknown digit does not stop the opening: X gives the warning, is taken as mode 2, and
    // leaves the status at 0.
    EXPECT_EQ(source->mode, r.mode) << r.digit;
    EXPECT_EQ(source->total_particles, 1234);
    EXPECT_EQ(source->photon_particles, 56);
    EXPECT_EQ(source->max_energy, 6.5f);
    EXPECT_EQ(source->min_energy, 0.7f);
    EXPECT_EQ(source->incident_particles, 1e6f);
    EXPECT_EQ(source->title, "beam.egsphsp1");
    ASSERT_NE(source->particle, nullptr);
    // The first record follows a header padded to one record length: 5 bytes of mode text, five
    // 4-byte numbers and 3 bytes of padding make 28. The row taken as mode 2 expects the same
    // offset.
    EXPECT_EQ(source->particle->read_offset, 28);
  }
}

TEST_F(Source, PrintsTheEgsHeader) {
  // The suffix ends in 2 while the header says MODE0, so the printed mode shows that it is read
  // from the file and not from the name.
  write_egs("beam.egsphsp2", std::vector<egs_record>(1234),
            egs_header{'0', 1234, 56, 6.5f, 0.25f, 1e6f});
  auto source = open_source("beam.egsphsp2");
  Captured c = capture([&] { source->print_phspheader(); });
  // The closing print_phspheader line comes after the values here, whereas the IAEA form prints
  // its own line first.
  EXPECT_EQ(c.out,
            "EGS FILE\n"
            "\n"
            "Mode                         0\n"
            "Total N of particles         1234\n"
            "N of photons                 56\n"
            "Minimal energy               0.25\n"
            "Maximal energy               6.5\n"
            "Particles from org source    1e+06\n"
            " print_phspheader EGS\n");
}

TEST_F(Source, ASourceThatCannotBeReadIsEmptyAndReadsNothing) {
  // The header fields take 25 bytes, 5 of text and 20 of numbers, so 24 bytes stop one short of
  // the last field.
  write_file("short.egsphsp1", Bytes().text("MODE0").zeros(19));  // 24 bytes
  struct row {
    const char* name;
    const char* message;
  } rows[] = {
      {"missing.egsphsp1", "ERROR: cannot open the phase space file missing.egsphsp1\n"},
      {"short.egsphsp1", "ERROR: the phase space header is short in short.egsphsp1\n"},
  };
  for (const row& r : rows) {
    Captured c;
    auto source = open_source(r.name, &c);
    EXPECT_EQ(c.err, r.message);
    EXPECT_EQ(source->source_status, -1);
    EXPECT_EQ(source->egs_file, nullptr);
    EXPECT_EQ(source->total_particles, 0);
    EXPECT_EQ(source->title, "");
    // The particle exists even after a failed opening, so code that reaches through the pointer
    // needs no check for null.
    ASSERT_NE(source->particle, nullptr);
    Captured pass = capture([&] {
      source->start_viewers = false;
      // The limits are ordinary ones, so the refusal expected below comes from the source and not
      // from a bad argument.
      source->load_limits(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100);
    });
    EXPECT_EQ(source->pass_status, -1);
    EXPECT_EQ(pass.out, "");
    Captured export_header = capture([&] {
      EXPECT_EQ(source->write_IAEAheader("out.IAEAheader", nullptr), -1);
      EXPECT_EQ(source->write_EGSphsp("out.egsphsp1"), -1);
    });
    // Position 0 means that the text starts with this message. The second export may add its own
    // line after it, which is not compared.
    EXPECT_EQ(export_header.err.find("ERROR: no phase space open to describe in out.IAEAheader\n"),
              0u);
    // Neither export may leave an output file behind, and opening the missing name must not create
    // it.
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"short.egsphsp1"}));
  }
}

class IaeaSource : public TempDirTest {};

TEST_F(IaeaSource, ReadsTheKeywordsAndTheRecordContents) {
  iaea_header_values v = three_particle_header();
  v.iaea_index = 1001;
  v.title = "Linac 6 MV  field 10x10";
  v.file_type = "0";
  // This checksum and the 7000000000 histories below are both above 4294967295, so a reader that
  // went through 32 bits would return other numbers.
  v.checksum = 5000000000LL;
  // z is the one variable marked as not stored, so its value has to come from the record constant.
  // Two extra floats and one extra long make the record longer.
  v.contents = iaea_contents{1, 1, 0, 1, 1, 1, 1, 2, 1};
  v.record_constant = 100.5f;
  v.orig_histories = 7000000000LL;
  v.positrons = 4;
  write_text("beam.IAEAheader", iaea_header_text(v));
  // An empty data file is enough, as no record is read here. It also forces both size warnings,
  // which must not stop the opening.
  write_text("beam.IAEAphsp", "");
  Captured c;
  auto source = open_source("beam.IAEAheader", &c);
  EXPECT_EQ(c.out, "Opening phase space contained in     beam.IAEAheader of type IAEA\n");
  // The data file's size gives the count; the header's is named beside it.
  EXPECT_EQ(c.err,
            "WARNING: the header of beam.IAEAheader counts 3 particles but beam.IAEAphsp holds 0 "
            "records; reading 0\n"
            "WARNING: the CHECKSUM 5000000000 of beam.IAEAheader is not the size of "
            "beam.IAEAphsp, 0 bytes\n");
  EXPECT_EQ(source->source_status, 0);
  EXPECT_NE(source->iaea_file, nullptr);
  EXPECT_EQ(source->iaea_index, 1001);
  EXPECT_EQ(source->title, "Linac 6 MV  field 10x10");
  EXPECT_EQ(source->file_type, "0");
  EXPECT_EQ(source->checksum, 5000000000LL);
  const phspparticle& p = *source->particle;
  EXPECT_EQ(
      std::vector<int>({p.x_stored, p.y_stored, p.z_stored, p.u_stored, p.v_stored, p.w_stored,
                        p.weight_stored, p.extra_floats_stored, p.extra_longs_stored}),
      std::vector<int>({1, 1, 0, 1, 1, 1, 1, 2, 1}));
  EXPECT_EQ(source->record_constant, 100.5f);
  EXPECT_EQ(source->record_constants[2], 100.5f);  // z, the one variable not stored
  EXPECT_EQ(source->record_constants[0], iaea_unset);
  // The constant is put into the particle at opening, before any record is read, since no record
  // will supply z.
  EXPECT_EQ(p.z, 100.5f);
  // One byte of type, then 4 bytes for energy, five stored variables (x, y, u, v, weight) and
  // three extras: 1 + 4 * 9 = 37. w is flagged as stored but adds nothing.
  EXPECT_EQ(source->record_length, 1 + 4 * (1 + 5 + 3));
  EXPECT_EQ(source->byte_order, 1234);
  EXPECT_EQ(source->orig_histories, 7000000000ULL);
  // The data file's size replaces the header's total of 3, while the counts by type below stay as
  // the header gives them.
  EXPECT_EQ(source->particles, 0);
  EXPECT_EQ(source->photons, 1);
  EXPECT_EQ(source->electrons, 2);
  EXPECT_EQ(source->positrons, 4);
  EXPECT_EQ(source->photon_cutoff, 0.01f);
  EXPECT_EQ(source->particle_cutoff, 0.7f);
  EXPECT_EQ(source->photon_emin, 0.5f);
  EXPECT_EQ(source->photon_emax, 2.5f);
  EXPECT_EQ(source->electron_emin, 3.0f);
  EXPECT_EQ(source->electron_emax, 3.0f);
  EXPECT_EQ(source->total_particles, 0);  // no EGS member is set
}

TEST_F(IaeaSource, PrintsTheIaeaHeader) {
  // The data matches the header in size, 87 bytes. The constant 100 is printed although z is
  // stored, so that line does not mean the constant is used.
  write_three_particle_source("beam");
  auto source = open_source("beam.IAEAheader");
  Captured c = capture([&] { source->print_phspheader(); });
  EXPECT_EQ(c.out,
            " print_phspheader IAEA\n"
            "IAEA FILE \n"
            "Title                  Test beam\n"
            "File type              0\n"
            "Checksum               87\n"
            "Record contents        \n"
            "X stored               1\n"
            "Y stored               1\n"
            "Z stored               1\n"
            "U stored               1\n"
            "V stored               1\n"
            "W stored               1\n"
            "Weight stored          1\n"
            "Extra floats stored    0\n"
            "Extra longs stored     0\n"
            "Record constant        100\n"
            "Record length          29\n"
            "Byte order             1234\n"
            "Original histories     5000\n"
            "Particles              3\n"
            "Photons                1\n"
            "Electrons              2\n"
            "Positrons              0\n"
            "Photons Emin           0.5 MeV\n"
            "Photons Emax           2.5 MeV\n"
            "Electrons Emin         3 MeV\n"
            "Electrons Emax         3 MeV\n");
}

TEST_F(IaeaSource, TakesTheLeadingNumberOfAValueLine) {
  struct row {
    // This text takes the place of the value below $PHOTONS:. Comment and blank lines are skipped
    // until a number is found, and reading stops at the first character that cannot belong to it,
    // so 12abc 99 gives 12. With no number before the next keyword the result is 0.
    const char* lines;
    long long photons;
  } rows[] = {{"   250   // photons in the file", 250},
              {"-17", -17},
              {"// no number\n 12", 12},
              {"", 0},
              {"\n\n  7", 7},
              {"12abc 99", 12}};
  for (const row& r : rows) {
    std::string text = iaea_header_text(iaea_header_values());
    std::string keyword = "$PHOTONS:\n0\n";
    // The searched text includes the default value 0, so the old number is removed with the
    // keyword. If the fixture wrote another default, find would fail and replace would throw.
    text.replace(text.find(keyword), keyword.size(), std::string("$PHOTONS:\n") + r.lines + "\n");
    write_text("beam.IAEAheader", text);
    write_text("beam.IAEAphsp", "");
    auto source = open_source("beam.IAEAheader");
    EXPECT_EQ(source->photons, r.photons) << r.lines;
  }
}

// A keyword is found by its own line only: never in a title, never on
// another keyword's line, never by reading the lines of another block.
TEST_F(IaeaSource, FindsAKeywordOnlyOnItsOwnLine) {
  iaea_header_values v = three_particle_header();
  // If the title were searched, the histories would come out as 7 instead of 5000.
  v.title = "beam_PARTICLES and $ORIG_HISTORIES: 7";
  std::string text = iaea_header_text(v);
  // The 12 is the length of $BYTE_ORDER: with its colon. As 1234 is also the default, the value
  // alone would not show that the keyword was found; the empty standard error does, since a
  // missing keyword gives a note.
  text.replace(text.find("$BYTE_ORDER:"), 12, "$BYTE_ORDER");  // a keyword without its colon
  write_text("beam.IAEAheader", text);
  // 87 zero bytes agree with both the count of 3 and the checksum, so no size warning gets into
  // the text compared.
  write_file("beam.IAEAphsp", Bytes().zeros(29 * 3));
  Captured c;
  auto source = open_source("beam.IAEAheader", &c);
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(source->title, "beam_PARTICLES and $ORIG_HISTORIES: 7");
  EXPECT_EQ(source->particles, 3);
  EXPECT_EQ(source->orig_histories, 5000u);
  EXPECT_EQ(source->byte_order, 1234);
}

// Headers as other codes write them leave keywords out: each missing one is
// named once with what is taken instead, and nothing is read from another line.
TEST_F(IaeaSource, AMissingKeywordIsNamedAndTakesItsDefault) {
  // The added first line starts with a number, which must not be taken as the value of a keyword
  // that is missing.
  std::string text =
      "42 a first line that is not a keyword\n" + iaea_header_text(three_particle_header());
  for (const char* keyword :
       {"$CHECKSUM:\n87 \n", "$BYTE_ORDER:\n1234\n", "$FILE_TYPE:\n0\n", "$PARTICLES:\n3\n"}) {
    // Each block must match the fixture's text exactly, down to the space after 87. Otherwise find
    // returns npos and erase throws.
    text.erase(text.find(keyword), strlen(keyword));
  }
  write_text("beam.IAEAheader", text);
  write_file("beam.IAEAphsp", Bytes().zeros(29 * 3));
  Captured c;
  auto source = open_source("beam.IAEAheader", &c);
  EXPECT_EQ(c.out, "Opening phase space contained in     beam.IAEAheader of type IAEA\n");
  // Comparing the whole text also fixes the order of the notes, which differs from the order in
  // which the blocks are erased above.
  EXPECT_EQ(c.err,
            "NOTE: beam.IAEAheader has no FILE_TYPE keyword; taking 0, a phase space\n"
            "NOTE: beam.IAEAheader has no CHECKSUM keyword; the data size is not checked\n"
            "NOTE: beam.IAEAheader has no BYTE_ORDER keyword; taking 1234\n"
            "NOTE: beam.IAEAheader has no PARTICLES keyword; the data file's size gives the "
            "particle count\n");
  EXPECT_EQ(source->source_status, 0);
  EXPECT_EQ(source->checksum, 0);
  EXPECT_EQ(source->file_type, "0");
  EXPECT_EQ(source->byte_order, 1234);
  // Without the keyword the count is the data size over the record length: 87 / 29 = 3.
  EXPECT_EQ(source->particles, 3);
}

TEST_F(IaeaSource, RefusesHeadersItCannotUse) {
  std::string full = iaea_header_text(three_particle_header());
  // The text ends inside the block, before the note on Z, so fewer than nine values are left to
  // read.
  std::string cut = full.substr(0, full.find("// Z is stored"));
  std::string no_contents = full;
  // The nine values stay in place under a keyword that is not known, so they must not be accepted
  // by their position or form.
  no_contents.replace(no_contents.find("$RECORD_CONTENTS:"), 17, "$CONTENTS:");
  iaea_header_values many = three_particle_header();
  // One above the limit of 64 that the message names; AcceptsTheLargestExtraCounts opens a header
  // at the limit itself.
  many.contents.extra_floats = max_extra_values + 1;
  struct row {
    const char* what;
    std::string text;
    bool data;
    std::string message;
  } rows[] = {
      {"missing header", "", true, "ERROR: cannot read the IAEA header beam.IAEAheader\n"},
      {"missing data", full, false, "ERROR: cannot open the IAEA data file beam.IAEAphsp\n"},
      {"header cut inside its record contents", cut, true,
       "ERROR: the IAEA header has no $RECORD_CONTENTS: block of nine values: "
       "beam.IAEAheader\n"},
      {"no record contents", no_contents, true,
       "ERROR: the IAEA header has no $RECORD_CONTENTS: block of nine values: "
       "beam.IAEAheader\n"},
      {"too many extras", iaea_header_text(many), true,
       "ERROR: more than 64 extra floats or extra longs per record are asked for by "
       "beam.IAEAheader\n"},
  };
  for (const row& r : rows) {
    // Each case starts from an empty directory. Without this the data file of the first case would
    // still be there for the one that needs it missing.
    for (const std::string& name : list_dir(".")) remove(name.c_str());
    if (!r.text.empty()) write_text("beam.IAEAheader", r.text);
    if (r.data) write_file("beam.IAEAphsp", Bytes().zeros(29 * 3));
    Captured c;
    auto source = open_source("beam.IAEAheader", &c);
    EXPECT_EQ(c.err, r.message) << r.what;
    EXPECT_EQ(source->source_status, -1) << r.what;
    EXPECT_EQ(source->iaea_file, nullptr) << r.what;
    EXPECT_EQ(source->particles, 0) << r.what;
    // In the missing data case the header itself is readable, yet its title must not remain in the
    // refused source.
    EXPECT_EQ(source->title, "") << r.what;
    EXPECT_EQ(source->particle->extra_floats_stored, 0) << r.what;
    Captured pass = capture([&] {
      source->start_viewers = false;
      source->load_limits(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100);
    });
    EXPECT_EQ(source->pass_status, -1) << r.what;
    EXPECT_FALSE(file_exists("beamMATRIX")) << r.what;
    headerstats stats;
    stats.initialise();
    FILE* out = fopen("merged.IAEAphsp", "wb");
    // The output is open and the statistics are initialised, so the source is the one thing left
    // that can make the merge fail.
    Captured merge = capture([&] { source->get_and_append(out, &stats); });
    // The file is closed before it is read back, so that bytes still in the stream's buffer would
    // be seen as well.
    fclose(out);
    EXPECT_EQ(source->pass_status, -1) << r.what;
    EXPECT_EQ(merge.err, "ERROR: no phase space data open to read from beam.IAEAphsp\n");
    EXPECT_EQ(read_file("merged.IAEAphsp"), "") << r.what;
  }
}

TEST_F(IaeaSource, AcceptsTheLargestExtraCounts) {
  iaea_header_values v = three_particle_header();
  v.contents.extra_floats = max_extra_values;
  // Both counts are at the limit together. By the sum used for the record length above, a record
  // is then 1 + 4 * (1 + 6 + 128) = 541 bytes.
  v.contents.extra_longs = max_extra_values;
  write_text("beam.IAEAheader", iaea_header_text(v));
  write_text("beam.IAEAphsp", "");
  auto source = open_source("beam.IAEAheader");
  EXPECT_EQ(source->source_status, 0);
  EXPECT_EQ(source->particle->extra_longs_stored, max_extra_values);
}
