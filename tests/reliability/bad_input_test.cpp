// SPDX-License-Identifier: MIT
// Bad inputs, through the marovex tool and through the library: truncated and
// lying EGS files, NaN and infinite fields, IAEA headers with keywords
// missing or counts that cannot be, data files shorter than their headers,
// impossible cuts and unusable output paths. Every case pins what the user
// sees (message, exit status or result) and that every input file is
// byte-identical afterwards, with no temporary file left beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "marovex/egsclass.h"
#include "test_support.h"
#include "tests/phasespace/phsp_fixtures.h"

using namespace testsupport;

namespace {

// Feeds tables of bad files and bad command lines to the tool, and the bad files also to the
// library, then compares the results with the expectations in each row. The helpers write EGS and
// IAEA fixtures under fixed names in the working directory, and the warning builders repeat those
// names. A test first writes its inputs, then takes a snapshot(), then runs, and changed_since()
// compares the directory with that snapshot. A snapshot taken before the writing would not cover
// the inputs.
const std::string tool = MAROVEX_TOOL;
const float nan_value = std::numeric_limits<float>::quiet_NaN();
const float infinity = std::numeric_limits<float>::infinity();

// Every file of the working directory with its bytes.
std::map<std::string, std::vector<uint8_t>> snapshot() {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const std::string& name : list_dir(".")) files[name] = read_bytes(name);
  return files;
}

// The inputs that changed or vanished, and the temporary files left behind.
std::vector<std::string> changed_since(const std::map<std::string, std::vector<uint8_t>>& before) {
  // Asking file_exists as well as comparing bytes reports a vanished file whatever read_bytes
  // gives for it. A new file without a leading dot is not reported, so a test that forbids an
  // output has to ask for it by name.
  std::vector<std::string> changed;
  for (const auto& file : before)
    if (read_bytes(file.first) != file.second || !file_exists(file.first))
      changed.push_back(file.first);
  for (const std::string& name : list_dir("."))
    if (name[0] == '.') changed.push_back(name + " (left behind)");
  return changed;
}

// An EGS file whose header counts `total` records, holding `records`.
void write_egs(const std::string& name, int32_t total,
               const std::vector<phspfix::egs_record>& records) {
  phspfix::egs_header header;
  // The count is stored as given and not compared with the number of records. That is how rows
  // build a header that lies, such as 1000 counted with two records held, or -1 with one.
  header.total = total;
  header.photons = 0;
  header.max_energy = 2.0f;
  header.min_energy = 0.1f;
  header.incident = 100.0f;
  Bytes bytes;
  phspfix::append(bytes, header);
  for (const phspfix::egs_record& r : records) phspfix::append(bytes, r);
  write_file(name, bytes);
}

// The first `size` bytes of an EGS file whose header counts three records
// (zeros past its end).
void write_egs_bytes(const std::string& name, size_t size) {
  write_egs(name, 3, {});
  std::vector<uint8_t> bytes = read_bytes(name);
  bytes.resize(size, 0);
  write_file(name, bytes);
}

phspfix::egs_record egs_at(float x, float y) {
  // The other fields keep the fixture's defaults. The positions used, 0.5 and 1.5, lie well inside
  // the -10 to 10 cuts, so a record is not lost for its position.
  phspfix::egs_record r;
  r.x = x, r.y = y;
  return r;
}

// Shared by the data writer, the checksum and the expected record length, so all three agree on
// the layout. It has to stand above record_length, because objects in one source file are
// initialised in the order they are defined.
const phspfix::iaea_contents plain_contents;

phspfix::iaea_header_values iaea_values(long long particles) {
  phspfix::iaea_header_values v;
  // Every particle is counted as a photon, to go with the single PHOTONS row below. The text of
  // that row stays the same whatever the count.
  v.particles = v.photons = particles;
  v.rows = {"  2.00 1.00000 1.00 1.00    1.00000  1.00   PHOTONS"};
  return v;
}

std::vector<phspfix::iaea_record> iaea_records(int count) {
  std::vector<phspfix::iaea_record> records(count);
  for (phspfix::iaea_record& r : records) r.x = r.y = 0.5f, r.z = 100.0f;
  return records;
}

// A header text with one keyword's block (its line and the lines up to the
// next keyword) taken out.
std::string without_block(const std::string& text, const std::string& keyword) {
  // The dollar sign and the colon make this match a whole keyword, not part of a longer one.
  size_t start = text.find("$" + keyword + ":");
  // A keyword that was not found passes its npos on, so the one test below catches both a missing
  // block and a block with no keyword after it.
  size_t end = start == std::string::npos ? start : text.find("\n$", start);
  if (end == std::string::npos) {
    ADD_FAILURE() << "the fixture text holds no block " << keyword;
    return text;
  }
  // The cut ends after the newline, which keeps the next dollar sign. Taking A out of
  // "$A:\n1\n$B:\n2" finds start 0 and end 5, and leaves "$B:\n2".
  return text.substr(0, start) + text.substr(end + 1);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is replaced, so `from` must be long enough to be found first at the right
  // place. A text that is absent fails the test; otherwise a row could quietly run on an unaltered
  // header.
  size_t at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "the fixture text holds no " << from;
    return text;
  }
  return text.replace(at, from.size(), to);
}

// A beam.IAEAheader made from `text`, beside a beam.IAEAphsp of `records` records.
void write_iaea(const std::string& text, int records,
                const phspfix::iaea_contents& contents = plain_contents) {
  // The header text and the number of records come in separately, so a row can make the two files
  // disagree.
  write_text("beam.IAEAheader", text);
  phspfix::write_iaea_data("beam.IAEAphsp", iaea_records(records), contents);
}

// A header counting `particles` records of a data file of `held` records.
std::string iaea_text(long long particles = 2, long long held = -1) {
  phspfix::iaea_header_values values = iaea_values(particles);
  // A negative `held` means the data file holds as many records as the header counts. With (-1, 2)
  // the checksum is that of two records, so only the particle count is wrong. With (3) and a
  // single record written, both the count and the checksum are wrong.
  values.checksum = (held < 0 ? particles : held) * plain_contents.record_length();
  return phspfix::iaea_header_text(values);
}

// What opening a source and running a pass with the default cuts shows.
struct outcome {
  // One expectation serves two runs: err and out are checked against the tool and again against
  // the library, so both must print the same messages.
  int status;                    // the tool's exit status
  int source;                    // the library's source_status
  int pass;                      // its pass_status after the pass (-1 when it did not open)
  long long read;                // particles the pass read
  std::string err;               // standard error, whole
  std::vector<std::string> out;  // texts standard output holds
};

// The files are made by a function, not when the table is built, because the test empties the
// directory before each row. An IAEA row writes two files but opens the header.
struct bad_file {
  const char* name;
  std::function<void()> write;
  const char* file;  // the source to open
  outcome expected;
};

// The size of the file wins over the header, so `held` appears twice: as what was found and as
// what is read. The file name is fixed, and rows that expect this text must write e.egsphsp1.
std::string egs_count_warning(long long counted, long long held) {
  return "WARNING: the header of e.egsphsp1 counts " + std::to_string(counted) +
         " particles but the file size gives " + std::to_string(held) + " records; reading " +
         std::to_string(held) + "\n";
}

std::string iaea_count_warning(long long counted, long long held) {
  return "WARNING: the header of beam.IAEAheader counts " + std::to_string(counted) +
         " particles but beam.IAEAphsp holds " + std::to_string(held) + " records; reading " +
         std::to_string(held) + "\n";
}

// Here the record contents win over the stated length, and the file is still read to its end.
std::string record_length_warning(int stated, int contents) {
  return "WARNING: the RECORD_LENGTH " + std::to_string(stated) +
         " of beam.IAEAheader disagrees with its record contents, " + std::to_string(contents) +
         " bytes a record; the records are read as the contents say\n";
}

// A wrong checksum is only a warning. Rows that expect it still have exit status 0 and read the
// whole records present.
std::string checksum_warning(long long checksum, long long size) {
  return "WARNING: the CHECKSUM " + std::to_string(checksum) +
         " of beam.IAEAheader is not the size of beam.IAEAphsp, " + std::to_string(size) +
         " bytes\n";
}

const int record_length = plain_contents.record_length();
// Also what a directory in place of the file leads to, since no header can be read from it.
const char* const short_egs_header = "ERROR: the phase space header is short in e.egsphsp1\n";

// Each entry becomes a row of bad_files() with that keyword's block removed. without_block() needs
// another keyword after the block, so an entry that came last in the fixture text would fail the
// test.
const char* const mandatory_iaea_keywords[] = {"IAEA_INDEX",
                                               "TITLE",
                                               "FILE_TYPE",
                                               "CHECKSUM",
                                               "RECORD_CONTENTS",
                                               "RECORD_CONSTANT",
                                               "RECORD_LENGTH",
                                               "BYTE_ORDER",
                                               "ORIG_HISTORIES",
                                               "PARTICLES",
                                               "GLOBAL_PHOTON_ENERGY_CUTOFF",
                                               "GLOBAL_PARTICLE_ENERGY_CUTOFF"};

std::string missing_note(const std::string& keyword, const std::string& taken) {
  return "NOTE: beam.IAEAheader has no " + keyword + " keyword; " + taken + "\n";
}

// What each missing keyword leads to: a note naming it and what is taken
// instead; without its record contents a header cannot be read.
outcome missing_keyword_outcome(const std::string& keyword) {
  struct taken {
    const char* keyword;
    const char* instead;
  } defaults[] = {{"IAEA_INDEX", "taking 0"},
                  {"TITLE", "the title is empty"},
                  {"FILE_TYPE", "taking 0, a phase space"},
                  {"CHECKSUM", "the data size is not checked"},
                  {"RECORD_LENGTH", "the record contents give the record length"},
                  {"BYTE_ORDER", "taking 1234"},
                  {"ORIG_HISTORIES", "taking 0: no fluence per incident particle"},
                  {"PARTICLES", "the data file's size gives the particle count"},
                  {"GLOBAL_PHOTON_ENERGY_CUTOFF", "taking 0"},
                  {"GLOBAL_PARTICLE_ENERGY_CUTOFF", "taking 0"}};
  // The only missing keyword that stops the reading: the source does not open, so the pass stays
  // at -1 and no particle is read.
  if (keyword == "RECORD_CONTENTS") {
    return {1,
            -1,
            -1,
            0,
            "ERROR: the IAEA header has no $RECORD_CONTENTS: block of nine values: "
            "beam.IAEAheader\n",
            {}};
  }
  for (const taken& t : defaults) {
    // Everything else is survivable, and both records are read. A keyword with no entry in the
    // table falls through to the last return and is expected to pass without a note, so a new
    // default needs its entry here.
    if (keyword == t.keyword) return {0, 0, 0, 2, missing_note(keyword, t.instead), {}};
  }
  return {0, 0, 0, 2, "", {}};  // RECORD_CONSTANT: every variable is stored
}

std::vector<bad_file> bad_files() {
  // The first rows step through the size of a header. Its mode word and five 4-byte values take 5
  // + 20 = 25 bytes, so files of 0 and 5 bytes fail, while those of 27, 28 and 29 open and hold no
  // whole record.
  std::vector<bad_file> rows = {
      {"EGS file of 0 bytes",
       [] { write_egs_bytes("e.egsphsp1", 0); },
       "e.egsphsp1",
       {1, -1, -1, 0, short_egs_header, {}}},
      {"EGS file of 5 bytes",
       [] { write_egs_bytes("e.egsphsp1", 5); },
       "e.egsphsp1",
       {1, -1, -1, 0, short_egs_header, {}}},
      {"EGS file of 27 bytes",
       [] { write_egs_bytes("e.egsphsp1", 27); },
       "e.egsphsp1",
       {0, 0, 0, 0, egs_count_warning(3, 0), {}}},
      {"EGS file of 28 bytes",
       [] { write_egs_bytes("e.egsphsp1", 28); },
       "e.egsphsp1",
       {0, 0, 0, 0, egs_count_warning(3, 0), {}}},
      {"EGS file of 29 bytes",
       [] { write_egs_bytes("e.egsphsp1", 29); },
       "e.egsphsp1",
       {0, 0, 0, 0, egs_count_warning(3, 0), {}}},
      {"EGS count above the records held",
       [] {
         write_egs("e.egsphsp1", 1000, {egs_at(0.5f, 0.5f), egs_at(1.5f, 1.5f)});
       },
       "e.egsphsp1",
       {0, 0, 0, 2, egs_count_warning(1000, 2), {}}},
      {"EGS count 2^31-1",
       [] { write_egs("e.egsphsp1", INT_MAX, {egs_at(0.5f, 0.5f)}); },
       "e.egsphsp1",
       {0, 0, 0, 1, egs_count_warning(INT_MAX, 1), {}}},
      {"EGS count -1",
       [] { write_egs("e.egsphsp1", -1, {egs_at(0.5f, 0.5f)}); },
       "e.egsphsp1",
       {0, 0, 0, 1, egs_count_warning(-1, 1), {}}},
      {"EGS records with NaN and infinite fields",
       [] {
         // Six good records, each then spoiled in one field, so that no record has two reasons to
         // be turned away. Messages count from 1, so index 0 is record 1. The expected output
         // names records 1, 3 and 5, the ones with NaN, and three of the six are read.
         std::vector<phspfix::egs_record> records(6, egs_at(0.5f, 0.5f));
         records[0].energy = nan_value;
         records[1].x = infinity;
         records[2].y = nan_value;
         records[3].weight = infinity;
         records[4].u = nan_value;
         records[5].v = -infinity;
         write_egs("e.egsphsp1", 6, records);
       },
       "e.egsphsp1",
       {0,
        0,
        0,
        3,
        "",
        {"energy in record number 1\nPhase space problem on record 1!\n",
         "y coord in record number 3\nPhase space problem on record 3!\n",
         "u direction in record number 5\nPhase space problem on record 5!\n"}}},
      {"EGS file from a big-endian machine",
       [] {
         Bytes bytes;
         // The header comes to 5 + 5 * 4 + 3 = 28 bytes, as long as one record of seven 4-byte
         // values. Read in little-endian order, the count 2 would be 33554432, far more than the
         // two records present.
         bytes.text("MODE0").u32be(2).u32be(0).f32be(2.0f).f32be(0.1f).f32be(100.0f).zeros(3);
         for (int i = 0; i < 2; ++i)
           bytes.u32be(0).f32be(1.0f).f32be(0.5f).f32be(0.5f).f32be(0).f32be(0).f32be(1.0f);
         write_file("e.egsphsp1", bytes);
       },
       "e.egsphsp1",
       {0,
        0,
        0,
        2,
        "NOTE: e.egsphsp1 was written in the other byte order; reading it byte-swapped\n",
        {"Total N of particles         2\n"}}},
      {"EGS name of a directory",
       [] { mkdir("e.egsphsp1", 0755); },
       "e.egsphsp1",
       {1, -1, -1, 0, short_egs_header, {}}},
      {"IAEA header without its data file",
       [] {
         // A complete pair is written first and the data file then removed, so the header has no
         // fault of its own.
         write_iaea(iaea_text(), 2);
         remove("beam.IAEAphsp");
       },
       "beam.IAEAheader",
       {1, -1, -1, 0, "ERROR: cannot open the IAEA data file beam.IAEAphsp\n", {}}},
      {"IAEA header with a record length its contents disagree with",
       [] {
         // The keyword is part of the text to replace because the bare number could occur earlier
         // in the header.
         write_iaea(replaced(iaea_text(), "$RECORD_LENGTH:\n" + std::to_string(record_length),
                             "$RECORD_LENGTH:\n40"),
                    2);
       },
       "beam.IAEAheader",
       {0, 0, 0, 2, record_length_warning(40, record_length), {}}},
      {"IAEA header with -1 extra floats",
       [] {
         // The trailing remark in the pattern tells this line from the one for extra longs, which
         // holds the same 0. The value is printed as it stands, and both records are still read.
         write_iaea(
             replaced(iaea_text(), "    0     // Extra floats", "    -1     // Extra floats"), 2);
       },
       "beam.IAEAheader",
       {0, 0, 0, 2, "", {"Extra floats stored    -1"}}},
      {"IAEA header with 10^9 extra longs",
       [] {
         write_iaea(
             replaced(iaea_text(), "    0     // Extra longs", "    1000000000     // Extra longs"),
             2);
       },
       "beam.IAEAheader",
       {1,
        -1,
        -1,
        0,
        "ERROR: more than 64 extra floats or extra longs per record are asked for by "
        "beam.IAEAheader\n",
        {}}},
      {"IAEA header with a title of 10^5 characters",
       [] { write_iaea(replaced(iaea_text(), "Test beam", std::string(100000, 't')), 2); },
       "beam.IAEAheader",
       {0, 0, 0, 2, "", {"Title                  " + std::string(100000, 't')}}},
      {"IAEA header with a line of 10^5 characters",
       [] { write_iaea(iaea_text() + std::string(100000, '9'), 2); },
       "beam.IAEAheader",
       {0, 0, 0, 2, "", {}}},
      {"IAEA header without a trailing newline",
       [] {
         // Dropping the last character removes the newline that ends the text, so the last line
         // has to be accepted without one.
         std::string text = iaea_text();
         write_iaea(text.substr(0, text.size() - 1), 2);
       },
       "beam.IAEAheader",
       {0, 0, 0, 2, "", {}}},
      {"IAEA header with -1 particles",
       [] { write_iaea(iaea_text(-1, 2), 2); },
       "beam.IAEAheader",
       {0, 0, 0, 2, iaea_count_warning(-1, 2), {}}},
      {"IAEA header with 10^9 particles",
       [] { write_iaea(iaea_text(1000000000, 2), 2); },
       "beam.IAEAheader",
       {0, 0, 0, 2, iaea_count_warning(1000000000, 2), {}}},
      {"IAEA data file shorter than its header says",
       [] { write_iaea(iaea_text(3), 1); },
       "beam.IAEAheader",
       {0,
        0,
        0,
        1,
        iaea_count_warning(3, 1) + checksum_warning(3 * record_length, record_length),
        {}}},
      {"IAEA data file cut inside a record",
       [] {
         write_iaea(iaea_text(2), 2);
         std::vector<uint8_t> data = read_bytes("beam.IAEAphsp");
         // Two records less 3 bytes leave one whole record. The count warning therefore says 1,
         // while the checksum warning gives the exact size, 2 * record_length - 3.
         data.resize(data.size() - 3);
         write_file("beam.IAEAphsp", data);
       },
       "beam.IAEAheader",
       {0,
        0,
        0,
        1,
        iaea_count_warning(2, 1) + checksum_warning(2 * record_length, 2 * record_length - 3),
        {}}},
  };
  for (const char* keyword : mandatory_iaea_keywords) {
    std::string key = keyword;
    // The row keeps the pointer `keyword` as its name, which is valid because it points to a
    // string literal. The function holds its own copy of the text, as it runs after this loop has
    // ended.
    rows.push_back({keyword, [key] { write_iaea(without_block(iaea_text(), key), 2); },
                    "beam.IAEAheader", missing_keyword_outcome(key)});
  }
  return rows;
}

// The tests use relative names, and one removes whatever it finds in ".", so they count on the
// base class for a working directory of their own.
class BadInput : public TempDirTest {};

TEST_F(BadInput, FilesGetTheirMessageAndResultAndStayUntouched) {
  int tried = 0;
  for (const bad_file& row : bad_files()) {
    SCOPED_TRACE(row.name);
    // Leftovers would spoil the next row: mkdir, for one, cannot make the directory e.egsphsp1
    // while a file of that name is there.
    for (const std::string& name : list_dir("."))
      remove(name.c_str());  // files and empty directories
    row.write();
    // Taken after the row has written its files and before either run, so both runs are held to
    // the same bytes.
    const auto before = snapshot();
    ++tried;

    RunResult r = run({tool, "-file", row.file, "-noplot"});
    EXPECT_EQ(r.status, row.expected.status);
    EXPECT_EQ(r.err, row.expected.err);
    for (const std::string& text : row.expected.out)
      EXPECT_NE(r.out.find(text), std::string::npos) << text.substr(0, 80);
    EXPECT_EQ(changed_since(before), std::vector<std::string>{});

    // These are the values a source that does not open must end with, since the function below
    // then returns before the pass.
    int source = 0, pass = -1;
    long long read = 0;
    Captured c = capture([&] {
      phspheader h(row.file);
      source = h.source_status;
      if (source != 0) return;
      // Some expected texts, such as the title and the number of extra floats, belong to the
      // header, so the library run prints it too.
      h.print_phspheader();
      h.start_viewers = false;
      // Both this and start_viewers have to be set before load_limits, which runs the pass. The
      // counter then sees each particle as it is handed over.
      h.on_particle = [&](const phspparticle&, bool) { ++read; };
      // x and y run from -10 to 10 in steps of 1.
      h.load_limits(0, -10, 10, -10, 10, 1, 1, 0, 1, 0, 100);
      pass = h.pass_status;
    });
    EXPECT_EQ(source, row.expected.source);
    EXPECT_EQ(pass, row.expected.pass);
    EXPECT_EQ(read, row.expected.read);
    EXPECT_EQ(c.err, row.expected.err);
    for (const std::string& text : row.expected.out)
      EXPECT_NE(c.out.find(text), std::string::npos) << text.substr(0, 80);
    EXPECT_EQ(changed_since(before), std::vector<std::string>{});
  }
  printf("bad input files tried: %d\n", tried);
}

// A directory that may not be written to, whatever the user running the test:
// root writes through permission bits, but not into /sys.
std::string read_only_directory() {
  if (geteuid() == 0) return "/sys";
  mkdir("ro", 0555);
  return "ro";
}

// Why a file cannot be made in `directory`: "Permission denied" here, but a
// read-only mount of /sys says "Read-only file system".
std::string refusal_of(const std::string& directory) {
  std::string probe = directory + "/marovex-probe";
  // O_EXCL makes the call fail if the probe's name is taken, so an existing file is never opened
  // and then unlinked.
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    close(fd);
    unlink(probe.c_str());
    // No error message has this text, so a directory that turns out to be writable makes the
    // read-only rows fail visibly.
    return "(writable)";
  }
  // errno still belongs to the failed open, as no other call comes between.
  return strerror(errno);
}

struct bad_command {
  const char* name;
  // Without the program and -noplot, which the test puts in front.
  std::vector<std::string> args;
  int status;
  std::string err;  // standard error, whole
};

// Cuts and output paths that cannot be used, on sources that are fine.
std::vector<bad_command> bad_commands(const std::string& ro) {
  const std::string egs = "b.egsphsp1";
  // Found once, before the rows are built, because several of the expected messages end with it.
  const std::string denied = refusal_of(ro);
  // Values that make no sense end with status 2, and files that cannot be used with status 1. The
  // input is also named as ./b.egsphsp1 and through a link, which comparing names alone would not
  // recognise. The -toiaea and -merge options take a name without its ending: missing/x is
  // reported as missing/x.IAEAphsp, and merging to beam would overwrite beam.IAEAheader.
  return {
      {"zero x spacing",
       {"-file", egs, "-x", "-10", "10", "0"},
       2,
       "marovex: -x: the grid spacing must be greater than 0; see marovex -help\n"},
      {"negative y spacing",
       {"-file", egs, "-y", "-10", "10", "-1"},
       2,
       "marovex: -y: the grid spacing must be greater than 0; see marovex -help\n"},
      {"NaN x spacing",
       {"-file", egs, "-x", "-10", "10", "nan"},
       2,
       "marovex: -x: 'nan' is not a number; see marovex -help\n"},
      {"zero histogram bin size",
       {"-file", egs, "-whist", "0", "1", "0"},
       2,
       "marovex: -whist: the bin size must be greater than 0; see marovex -help\n"},
      {"rewrite into a missing directory",
       {"-file", egs, "-rewrite", "-o", "missing/c.egsphsp1"},
       1,
       "ERROR: cannot create a file beside missing/c.egsphsp1: No such file or directory\n"},
      {"rewrite into a read-only directory",
       {"-file", egs, "-rewrite", "-o", ro + "/c.egsphsp1"},
       1,
       "ERROR: cannot create a file beside " + ro + "/c.egsphsp1: " + denied + "\n"},
      {"rewrite onto the input",
       {"-file", egs, "-rewrite", "-o", "./b.egsphsp1"},
       1,
       "marovex: -o: refusing to overwrite the input ./b.egsphsp1\n"},
      {"rewrite onto a link to the input",
       {"-file", egs, "-rewrite", "-o", "link.egsphsp1"},
       1,
       "marovex: -o: refusing to overwrite the input link.egsphsp1\n"},
      {"rewrite onto a directory",
       {"-file", egs, "-rewrite", "-o", "sub"},
       1,
       "ERROR: cannot open sub: Is a directory\n"},
      {"rewrite onto a full device",
       {"-file", egs, "-rewrite", "-o", "/dev/full"},
       1,
       "ERROR: could not write /dev/full\n"},
      {"header export into a missing directory",
       {"-file", egs, "-iaeaheader", "missing/h.IAEAheader"},
       1,
       "ERROR: cannot create a file beside missing/h.IAEAheader: No such file or directory\n"},
      {"header export into a read-only directory",
       {"-file", egs, "-iaeaheader", ro + "/h.IAEAheader"},
       1,
       "ERROR: cannot create a file beside " + ro + "/h.IAEAheader: " + denied + "\n"},
      {"header export onto the input",
       {"-file", "beam.IAEAheader", "-iaeaheader", "beam.IAEAheader"},
       1,
       "marovex: -iaeaheader: refusing to overwrite the input beam.IAEAheader\n"},
      {"header export onto a full device",
       {"-file", egs, "-iaeaheader", "/dev/full"},
       1,
       "ERROR: cannot write /dev/full: No space left on device\n"},
      {"conversion into a missing directory",
       {"-file", egs, "-toiaea", "missing/x"},
       1,
       "ERROR: cannot create a file beside missing/x.IAEAphsp: No such file or directory\n"},
      {"conversion into a read-only directory",
       {"-file", egs, "-toiaea", ro + "/x"},
       1,
       "ERROR: cannot create a file beside " + ro + "/x.IAEAphsp: " + denied + "\n"},
      {"merge onto its input",
       {"-merge", "beam", "beam.IAEAheader"},
       1,
       "marovex: -merge: refusing to overwrite the input beam.IAEAheader\n"},
      {"merge into a missing directory",
       {"-merge", "missing/m", "beam.IAEAheader"},
       1,
       "ERROR: cannot create a file beside missing/m.IAEAphsp: No such file or directory\n"},
  };
}

TEST_F(BadInput, CutsAndOutputPathsGetTheirMessageAndLeaveTheInputs) {
  write_egs("b.egsphsp1", 2, {egs_at(0.5f, 0.5f), egs_at(1.5f, 1.5f)});
  // A hard link is a second name for the same file. The test stops if it cannot be made, since
  // that row would then write an ordinary new file.
  ASSERT_EQ(link("b.egsphsp1", "link.egsphsp1"), 0);
  write_iaea(iaea_text(), 2);
  mkdir("sub", 0755);
  const std::string ro = read_only_directory();
  // One snapshot serves all the rows, as no command may alter the inputs. If one does, the rows
  // after it report the change as well, so the first failure is the one to look at.
  const auto before = snapshot();
  int tried = 0;
  for (const bad_command& row : bad_commands(ro)) {
    SCOPED_TRACE(row.name);
    ++tried;
    std::vector<std::string> argv = {tool, "-noplot"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    RunResult r = run(argv);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    std::vector<std::string> changed = changed_since(before);
    changed.erase(std::remove_if(changed.begin(), changed.end(),
                                 [](const std::string& name) {
                                   return name.find("MATRIX") != std::string::npos ||
                                          name == "colors" || name == "newmap";
                                 }),
                  changed.end());
    EXPECT_EQ(changed, std::vector<std::string>{});
    // A failed command must not create the missing directory on its way either.
    EXPECT_FALSE(file_exists("missing"));
  }
  printf("bad commands tried: %d\n", tried);
}

// An image file that cannot be opened fails; its PNG bytes must not reach the
// user's terminal instead.
TEST_F(BadInput, AnImageThatCannotBeOpenedStaysOffTheTerminal) {
  write_egs("b.egsphsp1", 2, {egs_at(0.5f, 0.5f), egs_at(1.5f, 1.5f)});
  // No -noplot here, because the image output is what is being tested.
  RunResult r = run({tool, "-file", "b.egsphsp1", "-png", "missing/p.png"});
  EXPECT_EQ(r.status, 1);
  // The letters PNG are part of the signature of every PNG file, so finding none shows that no
  // image reached standard output.
  EXPECT_EQ(r.out.find("PNG"), std::string::npos);
  const std::string last = "Cannot create the file missing/p.png\n";
  // Only the end of standard error is pinned. The sizes are unsigned, so without this check a
  // shorter text would wrap the subtraction below, and substr would throw.
  ASSERT_GE(r.err.size(), last.size());
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
}

// The library refuses the same cuts: no grid, no pass, a message with the values.
TEST_F(BadInput, CutsWithoutAUsableGridAreRefusedByTheLibrary) {
  write_egs("b.egsphsp1", 2, {egs_at(0.5f, 0.5f), egs_at(1.5f, 1.5f)});
  const auto before = snapshot();
  struct row {
    float dx, dy;
    const char* message;
  };
  // Zero and negative spacings are caught by a plain comparison with 0. NaN compares false with
  // everything and infinity is greater than 0, so those two need a test of their own.
  const row rows[] = {
      {0, 1, "ERROR: the cuts give no usable grid: x -10 to 10 by 0, y -10 to 10 by 1\n"},
      {1, -1, "ERROR: the cuts give no usable grid: x -10 to 10 by 1, y -10 to 10 by -1\n"},
      {nan_value, 1, "ERROR: the cuts give no usable grid: x -10 to 10 by nan, y -10 to 10 by 1\n"},
      {1, infinity, "ERROR: the cuts give no usable grid: x -10 to 10 by 1, y -10 to 10 by inf\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    // Each starts at a value the checks below reject, so a result that was never assigned cannot
    // pass.
    int cuts = 0, rewritten = 0, pass = 0;
    bool gridless = false;
    Captured c = capture([&] {
      phspheader h("b.egsphsp1");
      cuts = h.set_cuts(0, -10, 10, -10, 10, r.dx, r.dy, 0, 1, 0, 100);
      gridless = h.grid == nullptr;
      pass = h.pass_status;
      // Tried in spite of the refusal, to show that refused cuts leave nothing a rewrite could
      // work with.
      rewritten = h.write_EGSphsp("c.egsphsp1");
    });
    EXPECT_EQ(cuts, -1);
    EXPECT_TRUE(gridless);
    EXPECT_EQ(pass, -1);
    EXPECT_NE(rewritten, 0);
    // The two messages must come in this order with nothing between them: first the refused cuts,
    // then the rewrite that found none set.
    EXPECT_EQ(c.err, std::string(r.message) + "ERROR: no cuts set for the rewrite of c.egsphsp1\n");
    EXPECT_EQ(changed_since(before), std::vector<std::string>{});
    EXPECT_FALSE(file_exists("c.egsphsp1"));
  }
}

}  // namespace
