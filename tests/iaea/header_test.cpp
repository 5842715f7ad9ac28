// SPDX-License-Identifier: MIT
// The IAEA header: block reading in any order, mandatory keywords, the text
// the writer puts out, round trips, the record description, counters and
// the two printers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "marovex/iaeaHeader.h"
#include "marovex/iaeaUtilities.h"
#include "test_support.h"

using namespace testsupport;

namespace {

using Blocks = std::vector<std::pair<std::string, std::string>>;  // name, body

// A complete phase-space header: x, y, u, v, w stored, z and weight constant,
// one extra long.
Blocks base_blocks() {
  // The order matters to the tests, which reach some blocks by position: index 1 is TITLE, 2 is
  // FILE_TYPE, 3 is CHECKSUM, and back() is BEAM_NAME. New blocks are best pushed on by the test
  // that needs them. The length 25 is 1 type byte plus 4 bytes for the energy, x, y, u, v and the
  // extra long: 1 + 4 x 6. The W flag is set but adds no bytes.
  return {
      {"IAEA_INDEX", "1000\n"},
      {"TITLE", "Test beam\n"},
      {"FILE_TYPE", "0\n"},
      {"CHECKSUM", "/* records x length */ 210\n"},
      {"RECORD_CONTENTS",
       "   1     // X is stored ?\n 1\n 0\n 1\n 1\n 1\n 0\n 0\n 1  // Extra longs stored ?\n"},
      {"RECORD_CONSTANT", "5.5   // Constant Z\n0.75\n"},
      {"RECORD_LENGTH", "25\n"},
      {"BYTE_ORDER", "1234\n"},
      {"COORDINATE_SYSTEM_DESCRIPTION", "line one\n\n  line three\n"},
      {"ORIG_HISTORIES", "1000\n"},
      {"PARTICLES", "10\n"},
      {"PHOTONS", "7\n"},
      {"ELECTRONS", "3\n"},
      {"MACHINE_TYPE", "Linac\n"},
      {"MONTE_CARLO_CODE_VERSION", "Code 1\n"},
      {"GLOBAL_PHOTON_ENERGY_CUTOFF", "0.01\n"},
      {"GLOBAL_PARTICLE_ENERGY_CUTOFF", "0.7\n"},
      {"TRANSPORT_PARAMETERS", "defaults\n"},
      {"BEAM_NAME", "6 MV\n"},
  };
}

// Builds a name line "$NAME:" followed by the body as it stands. A body has to end in a newline,
// otherwise the next "$" would land in the middle of a line and not start a block.
std::string text_of(const Blocks& blocks) {
  std::string text;
  for (const auto& block : blocks) text += "$" + block.first + ":\n" + block.second;
  return text;
}

// Takes the list by value, so the caller's copy stays whole and calls can be nested to drop
// several blocks. Just the first block of that name goes, and an unknown name returns the list
// unchanged.
Blocks without(Blocks blocks, const std::string& name) {
  for (auto it = blocks.begin(); it != blocks.end(); ++it) {
    if (it->first == name) {
      // erase invalidates the iterator that the loop would advance next, so the loop has to end
      // here.
      blocks.erase(it);
      break;
    }
  }
  return blocks;
}

// What read_header prints for the base header: the optional blocks it lacks.
const char* const base_read_output =
    "ERROR reading FIELD_SIZE\n"
    "ERROR reading NOMINAL_SSD\n"
    "VARIANCE_REDUCTION_TECHNIQUES\n"
    "INITIAL_SOURCE_DESCRIPTION:\n"
    "MC_INPUT_FILENAME\n"
    "PUBLISHED_REFERENCE\n"
    "AUTHORS\n"
    "INSTITUTION\n"
    "LINK_VALIDATION\n"
    "ADDITIONAL_NOTES\n"
    " HEADER RETURN OK \n";

// Printed by both write_header and check_byte_order, so the tests of either compare against this
// one text, spelling included. It names the byte order of the machine and not the one the header
// asks for.
const char* const little_endian_message = "\n\n Byte order: INTEL / ALPHA,LINUX -> LITLE_ENDIAN \n";

// Zeroed headers are large: keep them off the stack.
std::unique_ptr<iaea_header_type> new_header() {
  // The empty parentheses ask for value-initialization. Tests count on the zeros: a particle type
  // without a block must read as 0, and a title that was not found must compare equal to "".
  std::unique_ptr<iaea_header_type> h(new iaea_header_type());
  return h;
}

// Hands out a record with flags, extra counts and values at zero and no file attached. A test then
// sets just the members it is about, and can tell afterwards which ones a call has touched.
iaea_record_type new_record() {
  iaea_record_type r;
  memset(&r, 0, sizeof r);
  return r;
}

// These two fixtures add nothing to their base class. They give the counter and printer tests
// suite names of their own.
class IaeaCounters : public TempDirTest {};
class IaeaPrinters : public TempDirTest {};

// Runs the two directions of the header code on real files. The fixture opens and closes the
// stream; the header merely borrows the pointer during the call, and it is set back to null
// afterwards so that no later call uses a closed stream.
class IaeaHeaderFile : public TempDirTest {
 protected:
  // Reads `text` as a header file; returns read_header's result.
  int read(iaea_header_type& h, const std::string& text, std::string* out = nullptr) {
    write_text("h.IAEAheader", text);
    FILE* f = fopen("h.IAEAheader", "r");
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and this
    // one returns the result of read_header.
    EXPECT_NE(f, nullptr);
    h.header_file = f;
    int result = 0;
    // The printed text is captured along with the result, since read_header reports missing blocks
    // on the output and the tests compare that text exactly.
    std::string printed = capture([&] { result = h.read_header(); }).out;
    fclose(f);
    h.header_file = nullptr;
    if (out != nullptr) *out = printed;
    return result;
  }

  // Writes h to a header file; returns its text.
  std::string write(iaea_header_type& h, std::string* out = nullptr) {
    FILE* f = fopen("w.IAEAheader", "w");
    EXPECT_NE(f, nullptr);
    h.header_file = f;
    // Starts as a failure, so the check below passes only if write_header really ran and returned
    // 0.
    int result = -1;
    std::string printed = capture([&] { result = h.write_header(); }).out;
    EXPECT_EQ(result, 0);
    // The stream has to be closed before the file is read back; until then part of the text may
    // still sit in its buffer.
    fclose(f);
    h.header_file = nullptr;
    if (out != nullptr) *out = printed;
    return read_file("w.IAEAheader");
  }
};

}  // namespace

// The expected values and the expected output are the same for the three rows. That holds because
// read_header looks its blocks up by keyword in its own order, and because the first of two blocks
// with one name wins: the title stays "Test beam" and the particle count 10, not 99.
TEST_F(IaeaHeaderFile, ReadsEveryKeywordWhateverTheBlockOrder) {
  const Blocks base = base_blocks();
  Blocks reversed(base.rbegin(), base.rend());
  Blocks duplicated = base_blocks();
  duplicated.push_back({"TITLE", "Second title\n"});
  duplicated.push_back({"PARTICLES", "99\n"});
  const std::pair<const char*, Blocks> rows[] = {
      {"as written", base_blocks()}, {"reversed", reversed}, {"duplicates", duplicated}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    auto h = new_header();
    std::string out;
    ASSERT_EQ(read(*h, text_of(row.second), &out), 0);
    EXPECT_EQ(out, base_read_output);
    EXPECT_EQ(h->file_type, 0);
    // 210 is not the record length times the particle count (25 x 10 = 250), yet the read
    // succeeds: the number is stored as given and not compared with the others.
    EXPECT_EQ(h->checksum, 210);
    EXPECT_EQ(h->record_length, 25);
    EXPECT_EQ(h->byte_order, 1234);
    // Seven stored flags for x, y, z, u, v, w and weight, then the number of extra floats and of
    // extra longs.
    const std::vector<int32_t> contents = {1, 1, 0, 1, 1, 1, 0, 0, 1};
    EXPECT_EQ(std::vector<int32_t>(h->record_contents, h->record_contents + 9), contents);
    // The constant block has one line per variable that is not stored, taken in order. Here z and
    // weight have flag 0, so 5.5 goes to slot 2 and 0.75 to slot 6, while stored variables get the
    // filler 32000.
    const std::vector<float> constants = {32000.0f, 32000.0f, 5.5f, 32000.0f,
                                          32000.0f, 32000.0f, 0.75f};
    EXPECT_EQ(std::vector<float>(h->record_constant, h->record_constant + 7), constants);
    // A text block keeps its empty lines and the leading spaces of a line, and ends with the
    // newline of its last line.
    EXPECT_STREQ(h->coordinate_system_description, "line one\n\n  line three\n");
    EXPECT_EQ(h->orig_histories, 1000);
    EXPECT_EQ(h->particles, 10);
    EXPECT_EQ(h->photons, 7);
    EXPECT_EQ(h->electrons, 3);
    // The base header has no blocks for these three types. Their counts stay 0, and their absence
    // is not reported in the output compared above.
    EXPECT_EQ(h->positrons + h->neutrons + h->protons, 0);
    EXPECT_EQ(h->iaea_index, 1000);
    EXPECT_STREQ(h->title, "Test beam\n");
    EXPECT_STREQ(h->machine_type, "Linac\n");
    EXPECT_STREQ(h->monte_carlo_code_version, "Code 1\n");
    EXPECT_EQ(h->global_photon_energy_cutoff, 0.01f);
    EXPECT_EQ(h->global_particle_energy_cutoff, 0.7f);
    EXPECT_STREQ(h->transport_parameters, "defaults\n");
    EXPECT_STREQ(h->beam_name, "6 MV\n");
  }
}

// Takes one keyword away per pass and expects -1 with a message naming it. The message is the
// whole output, so reading stops there, before the notes on absent optional blocks that a complete
// read prints.
TEST_F(IaeaHeaderFile, EveryMandatoryKeywordIsRequired) {
  const char* const mandatory[] = {"FILE_TYPE",
                                   "CHECKSUM",
                                   "RECORD_LENGTH",
                                   "BYTE_ORDER",
                                   "RECORD_CONTENTS",
                                   "RECORD_CONSTANT",
                                   "COORDINATE_SYSTEM_DESCRIPTION",
                                   "ORIG_HISTORIES",
                                   "PARTICLES",
                                   "IAEA_INDEX",
                                   "TITLE",
                                   "MACHINE_TYPE",
                                   "MONTE_CARLO_CODE_VERSION",
                                   "GLOBAL_PHOTON_ENERGY_CUTOFF",
                                   "GLOBAL_PARTICLE_ENERGY_CUTOFF",
                                   "TRANSPORT_PARAMETERS"};
  for (const char* keyword : mandatory) {
    SCOPED_TRACE(keyword);
    auto h = new_header();
    std::string out;
    EXPECT_EQ(read(*h, text_of(without(base_blocks(), keyword)), &out), -1);
    EXPECT_EQ(out, std::string("\nMandatory keyword ") + keyword + " is not defined in input\n");
  }

  // An event generator needs its input file and no particle counts.
  Blocks generator = without(without(base_blocks(), "ORIG_HISTORIES"), "PARTICLES");
  // Index 2 is still FILE_TYPE here, because the two blocks removed above stand behind it in the
  // list. File type 1 changes which keywords are mandatory.
  generator[2].second = "1\n";
  auto h = new_header();
  std::string out;
  EXPECT_EQ(read(*h, text_of(generator), &out), -1);
  EXPECT_EQ(out, "\nMandatory keyword INPUT_FILE_FOR_EVENT_GENERATOR is not defined in input\n");
  generator.push_back({"INPUT_FILE_FOR_EVENT_GENERATOR", "gen.in\n"});
  // The same header object is read again after the failed attempt, and the missing counts no
  // longer matter for this file type.
  EXPECT_EQ(read(*h, text_of(generator), &out), 0);
  EXPECT_EQ(h->file_type, 1);
  EXPECT_STREQ(h->input_file_for_event_generator, "gen.in\n");
}

// Pins down what counts as a block. Its name line needs "$", the exact upper-case keyword and a
// colon, and at least one line must remain after comments are removed. A block with no such line
// is treated just like a missing one, which for TITLE makes the read fail.
TEST_F(IaeaHeaderFile, NameLinesAndEmptyBlocks) {
  struct Row {
    const char* what;
    std::string title_text;  // appended to a header without TITLE
    int result;
    std::string title;
    std::string out;
  };
  const std::string missing = "\nMandatory keyword TITLE is not defined in input\n";
  // The second and third rows mark the border: an empty line gives the title "\n" and succeeds,
  // while a name line straight after the first leaves nothing and fails.
  const Row rows[] = {
      {"text after the colon is ignored", "$TITLE: My beam\nBeam A\n", 0, "Beam A\n",
       base_read_output},
      {"one empty line is a block", "$TITLE:\n\n$NEXT:\n", 0, "\n", base_read_output},
      {"directly followed by a name line", "$TITLE:\n$NEXT:\nx\n", -1, "", missing},
      {"no colon is no block", "$TITLE\nBeam B\n", -1, "", missing},
      {"case matters", "$title:\nBeam C\n", -1, "", missing},
      {"comment-only lines are not lines", "$TITLE:\n// none\n/* nor\n this */\n$NEXT:\n", -1, "",
       missing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto h = new_header();
    std::string out;
    // The title text goes behind a header whose own TITLE was removed, so what the read finds can
    // come from the row alone.
    EXPECT_EQ(read(*h, text_of(without(base_blocks(), "TITLE")) + row.title_text, &out),
              row.result);
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(h->title, row.title);
  }

  // A name line without a colon still ends the block before it.
  auto h = new_header();
  Blocks blocks = base_blocks();
  // The stray "$TITLE" sits inside the last block, BEAM_NAME. The regular TITLE block earlier in
  // the list is still there, so the mandatory check passes and the test can look at where the beam
  // name ends.
  blocks.back().second = "6 MV\n$TITLE\nnot the beam name\n";
  ASSERT_EQ(read(*h, text_of(blocks)), 0);
  EXPECT_STREQ(h->beam_name, "6 MV\n");
}

// A block longer than its member is cut with a warning and the read still succeeds. The limit
// depends on the block: 127 characters for the CHECKSUM number, 3600 for the TITLE text.
TEST_F(IaeaHeaderFile, OverlongBlocksAreTruncatedToTheirMember) {
  std::string long_title;
  for (int i = 0; i < 40; ++i)
    long_title += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  Blocks blocks = base_blocks();
  blocks[1].second = long_title;
  blocks[3].second = "210\n" + std::string(30 * 5, ' ');
  // Turns every fifth blank into a newline, at positions 8, 13 up to 153. The block becomes "210"
  // and 30 lines of four blanks, 154 characters in total and past the limit of 127, with the
  // number safely in the part that is kept.
  for (int i = 0; i < 30; ++i) blocks[3].second[4 + 5 * i + 4] = '\n';
  auto h = new_header();
  std::string out;
  ASSERT_EQ(read(*h, text_of(blocks), &out), 0);
  // The CHECKSUM warning comes first although TITLE stands earlier in the file: warnings follow
  // the order in which read_header asks for blocks.
  EXPECT_EQ(out,
            "\n WARNING: block CHECKSUM truncated to 127 characters\n"
            "\n WARNING: block TITLE truncated to 3600 characters\n" +
                std::string(base_read_output));
  // The number survives because it stands at the front of the block, ahead of the cut.
  EXPECT_EQ(h->checksum, 210);
  EXPECT_EQ(std::string(h->title), long_title.substr(0, 3600));
}

// These two blocks are read line by line, with a number of lines known beforehand. The first row
// stops after 2 of the 9 content lines. The second has nine zeros, which call for seven constants,
// and gives one.
TEST_F(IaeaHeaderFile, EndOfFileInsideALineBlockFails) {
  const std::string rows[] = {
      "$RECORD_CONTENTS:\n1\n1\n",
      "$RECORD_CONTENTS:\n0\n0\n0\n0\n0\n0\n0\n0\n0\n$RECORD_CONSTANT:\n1.0\n",
  };
  for (const std::string& tail : rows) {
    // Both blocks are removed from the base so that the row's tail is the last thing in the file
    // and the end of file really falls inside the block.
    Blocks blocks = without(without(base_blocks(), "RECORD_CONTENTS"), "RECORD_CONSTANT");
    auto h = new_header();
    std::string out;
    EXPECT_EQ(read(*h, text_of(blocks) + tail, &out), -1);
    // This failure prints nothing. The keyword was found, so there is no message about a missing
    // one, and the optional blocks have not been reached.
    EXPECT_EQ(out, "");
  }
}

TEST_F(IaeaHeaderFile, StatisticsRowsFindTheirTypes) {
  // No photons: the rows belong to electrons and positrons.
  Blocks blocks = without(base_blocks(), "PHOTONS");
  // With electrons at 3, positrons at 1 and no photons, a row without a name goes to the next type
  // that has particles: the first to slot 1, the second to slot 2. A name at the end of a row
  // overrides its position.
  blocks.push_back({"POSITRONS", "1\n"});
  struct Row {
    const char* what;
    std::string rows;
  };
  // The four rows carry the same numbers in different layouts, so one set of expected values
  // serves them. Columns are total, smallest and largest weight, then mean, smallest and largest
  // energy. Empty lines between or after the rows are passed over.
  const Row rows[] = {
      {"by name",
       "  2.00 0.5 1.5 3.0 0.1 6.0  ELECTRONS\n\n  1.0 0.25 0.75 2.0 0.2 4.0  POSITRONS\n"},
      {"by position", "  2.00 0.5 1.5 3.0 0.1 6.0\n  1.0 0.25 0.75 2.0 0.2 4.0\n\n"},
      {"names out of order",
       "  1.0 0.25 0.75 2.0 0.2 4.0  POSITRONS\n  2.00 0.5 1.5 3.0 0.1 6.0  ELECTRONS\n"},
      {"a leading token is passed over",
       "e 2.00 0.5 1.5 3.0 0.1 6.0\np 1.0 0.25 0.75 2.0 0.2 4.0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto h = new_header();
    ASSERT_EQ(read(*h, text_of(blocks) + "$STATISTICAL_INFORMATION_PARTICLES:\n// columns\n" +
                           row.rows + "$STATISTICAL_INFORMATION_GEOMETRY:\n -1 2\n -3 4.5\n"),
              0);
    // Slots run photons, electrons, positrons, neutrons, protons from 0 to 4. The mean energy in
    // the fourth column lands in sum_energy unchanged: 3.0 is not multiplied back by the weight
    // 2.0.
    const float electrons[6] = {h->sum_weight[1], h->min_weight[1], h->max_weight[1],
                                h->sum_energy[1], h->min_energy[1], h->max_energy[1]};
    const float positrons[6] = {h->sum_weight[2], h->min_weight[2], h->max_weight[2],
                                h->sum_energy[2], h->min_energy[2], h->max_energy[2]};
    EXPECT_EQ(std::vector<float>(electrons, electrons + 6),
              (std::vector<float>{2.0f, 0.5f, 1.5f, 3.0f, 0.1f, 6.0f}));
    EXPECT_EQ(std::vector<float>(positrons, positrons + 6),
              (std::vector<float>{1.0f, 0.25f, 0.75f, 2.0f, 0.2f, 4.0f}));
    // The photon slot must stay empty. A reader that gave the first row to slot 0 regardless of
    // the counts would put 2.0 here.
    EXPECT_EQ(h->sum_weight[0], 0.0f);
    EXPECT_EQ(h->min_x, -1.0f);
    EXPECT_EQ(h->max_x, 2.0f);
    EXPECT_EQ(h->min_y, -3.0f);
    EXPECT_EQ(h->max_y, 4.5f);
    EXPECT_EQ(h->min_z, 32000.0f);  // z is constant: no line
    // The pair 32000 and 0 is the start state of the bounds. new_header left both at 0, so the
    // 32000 above was set during the read.
    EXPECT_EQ(h->max_z, 0.0f);
  }
}

namespace {

// The header of three written records: two photons and a positron; x .. w
// stored, weight constant 1.0, one extra long.
void count_three_records(iaea_header_type& h) {
  // One record is reused for the three samples. Z and the direction stay at 0, and the extra long
  // keeps type 0.
  iaea_record_type r = new_record();
  // The weight flag stays 0, so weight is described as a constant with the value 1.0 set next,
  // even though the samples below vary it. The counters use the weight in the record.
  r.ix = r.iy = r.iz = r.iu = r.iv = r.iw = 1;
  r.weight = 1.0f;
  r.n_extra_long = 1;
  // Takes flags, constants and extra counts over from the record and works out the length: 1 + 4 x
  // (energy, x, y, z, u, v, one long) = 29. A failed ASSERT leaves only this helper, not the test
  // that called it.
  ASSERT_EQ(h.set_record_contents(&r), 0);
  // Has to come before the first update. It sets the minima to 32000, so that the first sample
  // lowers them.
  h.initialize_counters();
  h.orig_histories = 100;
  h.iaea_index = 1000;
  strcpy(h.title, "My beam");
  struct Sample {
    int particle;
    float energy, weight, x, y;
  };
  // The photons give x from -1 to 3, y from -2 to 2 and a weighted energy of 2 x 1 + 4 x 1 = 6.
  // The energy -4 counts as 4, since the counters use its absolute value.
  const Sample samples[] = {
      {1, 2.0f, 1.0f, -1.0f, 2.0f}, {1, -4.0f, 1.0f, 3.0f, -2.0f}, {3, 1.0f, 0.5f, 0.5f, 0.5f}};
  for (const Sample& s : samples) {
    r.particle = static_cast<int16_t>(s.particle);
    r.energy = s.energy;
    r.weight = s.weight;
    r.x = s.x;
    r.y = s.y;
    h.update_counters(&r);
  }
}

// The full text expected from write_header for count_three_records. The checksum is the length
// times the particles, 29 x 3 = 87. Types without particles get neither a count block nor a
// statistics row. The two cutoffs and the additional notes appear although the helper sets none of
// them, so they do not come from its values.
const char* const three_records_header =
    "$IAEA_INDEX:\n1000   // Test header\n\n"
    "$TITLE:\nMy beam \n\n"
    "$FILE_TYPE:\n0\n\n"
    "$CHECKSUM:\n87 \n\n"
    "$RECORD_CONTENTS:\n"
    "    1     // X is stored ?\n"
    "    1     // Y is stored ?\n"
    "    1     // Z is stored ?\n"
    "    1     // U is stored ?\n"
    "    1     // V is stored ?\n"
    "    1     // W is stored ?\n"
    "    0     // Weight is stored ?\n"
    "    0     // Extra floats stored ?\n"
    "    1     // Extra longs stored ?\n"
    "    0     // Type of extra long 1\n"
    "\n"
    "$RECORD_CONSTANT:\n"
    "     1.0000     // Constant Weight\n"
    "\n"
    "$RECORD_LENGTH:\n29\n\n"
    "$BYTE_ORDER:\n1234\n\n"
    "$ORIG_HISTORIES:\n100\n\n"
    "$PARTICLES:\n3\n\n"
    "$PHOTONS:\n2\n\n"
    "$POSITRONS:\n1\n\n"
    "$TRANSPORT_PARAMETERS:\n\n"
    "$MACHINE_TYPE:\n\n"
    "$MONTE_CARLO_CODE_VERSION:\n\n"
    "$GLOBAL_PHOTON_ENERGY_CUTOFF:\n0.001\n"
    "$GLOBAL_PARTICLE_ENERGY_CUTOFF:\n0.100\n"
    "$COORDINATE_SYSTEM_DESCRIPTION:\n\n"
    "//  OPTIONAL INFORMATION\n\n"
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
    "report IAEA(NDS)-0484, Vienna, 2006\n"
    "\n"
    "$STATISTICAL_INFORMATION_PARTICLES:\n"
    "//    Weight     Wmin    Wmax       <E>       Emin        Emax    Particle\n"
    "          2.00 1.00000   1.00       3.00    2.00000        4.00   PHOTONS\n"
    "          0.50 0.50000   0.50       1.00    1.00000        1.00   POSITRONS\n"
    "\n"
    "$STATISTICAL_INFORMATION_GEOMETRY:\n"
    " -1.000000  3.000000\n"
    " -2.000000  2.000000\n"
    " 0.000000  0.000000\n"
    "\n";

}  // namespace

// An exact comparison, so a changed blank, width or number of decimals in the writer fails here.
// Keep in mind that writing also changes the header object: the checksum is filled in and the
// energy sums are replaced.
TEST_F(IaeaHeaderFile, WritesTheHeaderTextByteForByte) {
  auto h = new_header();
  count_three_records(*h);
  std::string out;
  EXPECT_EQ(write(*h, &out), three_records_header);
  EXPECT_EQ(out, little_endian_message);
  EXPECT_EQ(h->checksum, 87);
  // Before the write this slot held the weighted sum 6; divided by the photon weight 2 it is 3.
  // Code that needs the sum must take it before calling write_header.
  EXPECT_EQ(h->sum_energy[0], 3.0f);  // now the mean energy

  // Without z the geometry block has two lines and no empty line after them.
  h->record_contents[2] = 0;
  // Clearing the flag is not enough. While z was stored, its constant slot held the filler 32000,
  // which would now be written as the constant.
  h->record_constant[2] = 0.0f;
  std::string text = write(*h);
  const std::string tail =
      "$STATISTICAL_INFORMATION_GEOMETRY:\n -1.000000  3.000000\n -2.000000  2.000000\n";
  // Fatal on purpose: with a shorter text the unsigned subtraction below would wrap around, and
  // substr would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(text.find("$RECORD_CONSTANT:\n     0.0000     // Constant Z\n     1.0000     // "
                      "Constant Weight\n\n"),
            std::string::npos);

  h->header_file = nullptr;
  // Begins at 0 so that the -1 expected below can come only from the call.
  int result = 0;
  EXPECT_EQ(capture([&] { result = h->write_header(); }).out,
            "\n ERROR: Opening header file to write \n");
  EXPECT_EQ(result, -1);
}

TEST_F(IaeaHeaderFile, WrittenHeaderReadsBack) {
  auto w = new_header();
  count_three_records(*w);
  // Electrons and positrons but no photons: the statistics rows must still
  // reach their own types.
  iaea_record_type r = new_record();
  // Throws away the three samples counted by the helper while its record description stays in use.
  // The count read back below is therefore 4 and not 7.
  w->initialize_counters();
  w->orig_histories = 40;
  struct Sample {
    int particle;
    float energy, weight;
  };
  // The values fit the decimals the writer prints, two for totals, means and maxima and five for
  // minima, so they come back equal. Electrons have total weight 2 and weighted energy 2 x 0.5 + 4
  // x 1.5 = 7, a mean of 3.5.
  const Sample samples[] = {{2, 2.0f, 0.5f}, {2, 4.0f, 1.5f}, {3, 1.25f, 0.25f}, {5, 10.0f, 2.0f}};
  for (const Sample& s : samples) {
    r.particle = static_cast<int16_t>(s.particle);
    r.energy = s.energy;
    r.weight = s.weight;
    r.x = 1.5f;
    r.y = -2.5f;
    r.z = 0.25f;
    w->update_counters(&r);
  }
  // Replaces the energy sums in w by means, which is what the file carries. The comparison of h
  // with w further down relies on this call having been made.
  write(*w);

  auto h = new_header();
  std::string out;
  ASSERT_EQ(read(*h, read_file("w.IAEAheader"), &out), 0);
  // No absent blocks are listed here, unlike for the base header: the writer puts out the optional
  // names too, each followed by at least an empty line, and that counts as a block.
  EXPECT_EQ(out, " HEADER RETURN OK \n");
  EXPECT_EQ(h->file_type, 0);
  EXPECT_EQ(h->checksum, 29 * 4);
  EXPECT_EQ(h->record_length, 29);
  EXPECT_EQ(h->byte_order, 1234);
  EXPECT_EQ(std::vector<int32_t>(h->record_contents, h->record_contents + 9),
            std::vector<int32_t>(w->record_contents, w->record_contents + 9));
  EXPECT_EQ(std::vector<float>(h->record_constant, h->record_constant + 7),
            std::vector<float>(w->record_constant, w->record_constant + 7));
  EXPECT_EQ(h->orig_histories, 40);
  EXPECT_EQ(h->particles, 4);
  const int64_t counts[5] = {h->photons, h->electrons, h->positrons, h->neutrons, h->protons};
  // Counts of 0 were not written at all; the zeros for photons and neutrons are what remains when
  // the block is absent.
  EXPECT_EQ(std::vector<int64_t>(counts, counts + 5), (std::vector<int64_t>{0, 2, 1, 0, 1}));
  for (int j = 1; j < 5; ++j) {
    // No neutrons were counted, so the file has no row from which their values could be read.
    // Photons are left out for the same reason by starting at 1.
    if (j == 3) continue;
    SCOPED_TRACE(j);
    EXPECT_EQ(h->sum_weight[j], w->sum_weight[j]);
    EXPECT_EQ(h->min_weight[j], w->min_weight[j]);
    EXPECT_EQ(h->max_weight[j], w->max_weight[j]);
    EXPECT_EQ(h->sum_energy[j], w->sum_energy[j]);
    EXPECT_EQ(h->min_energy[j], w->min_energy[j]);
    EXPECT_EQ(h->max_energy[j], w->max_energy[j]);
  }
  EXPECT_EQ(h->sum_energy[1], 3.5f);
  EXPECT_EQ(h->min_x, 1.5f);
  EXPECT_EQ(h->max_x, 1.5f);
  EXPECT_EQ(h->min_y, -2.5f);
  // The y values are all -2.5, but a maximum starts at 0 and can only grow, so 0 is written and
  // read back. The minimum is the true value.
  EXPECT_EQ(h->max_y, 0.0f);
  EXPECT_EQ(h->min_z, 0.25f);
  EXPECT_EQ(h->max_z, 0.25f);
  // The text does not come back as it was set: the writer adds a blank and a newline, and the
  // empty separator line before the next name belongs to the block as well.
  EXPECT_STREQ(h->title, "My beam \n\n");
  EXPECT_STREQ(h->transport_parameters, "\n");
  EXPECT_STREQ(h->machine_type, "\n");
  EXPECT_STREQ(h->monte_carlo_code_version, "\n");
  // The comment line after it is dropped, the empty line after that kept.
  EXPECT_STREQ(h->coordinate_system_description, "\n\n");
  EXPECT_STREQ(h->beam_name, "\n");
  EXPECT_STREQ(h->link_validation, "\n");
  EXPECT_STREQ(h->additional_notes,
               "This is IAEA header as defined in the technical \n"
               "report IAEA(NDS)-0484, Vienna, 2006\n\n");
  EXPECT_EQ(h->global_photon_energy_cutoff, 0.001f);
  EXPECT_EQ(h->global_particle_energy_cutoff, 0.1f);
}

// Checks that three views of a record agree: the length computed from the flags, the bytes
// write_particle puts out, and the description handed back to a second header. The length is 5 for
// type and energy plus 4 for each of x, y, z, u, v and weight that is stored and for each extra.
// The full row gives 5 + 24 + 24 = 53.
TEST_F(IaeaHeaderFile, RecordDescriptionAndLength) {
  struct Row {
    const char* what;
    std::vector<int32_t> contents;
    int length;
  };
  const Row rows[] = {
      {"x, y, u, v stored with the W flag", {1, 1, 0, 1, 1, 1, 0, 0, 0}, 21},
      {"the same without the W flag", {1, 1, 0, 1, 1, 0, 0, 0, 0}, 21},
      {"nothing stored", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 5},
      {"everything and all extras", {1, 1, 1, 1, 1, 1, 1, 3, 3}, 53},
      {"a flag other than 1 is a constant", {2, 1, 1, 1, 1, 1, 1, 0, 0}, 25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto h = new_header();
    std::copy(row.contents.begin(), row.contents.end(), h->record_contents);
    // Constants run from 0.5 to 6.5, one value per slot, so a constant copied to the wrong
    // variable would be noticed.
    for (int k = 0; k < 7; ++k) h->record_constant[k] = 0.5f + k;
    FILE* f = fopen("r.phsp", "wb");
    iaea_record_type r = new_record();
    r.phsp_file = f;
    // A marker that no constant in this test equals. It shows whether get_record_contents writes
    // over a variable that is stored.
    r.x = r.weight = -9.0f;
    // Works in both directions: it fills the flags, constants and extra counts of the record, and
    // sets record_length in the header, which was 0 until now.
    ASSERT_EQ(h->get_record_contents(&r), 0);
    EXPECT_EQ(h->record_length, row.length);
    const int32_t flags[7] = {r.ix, r.iy, r.iz, r.iu, r.iv, r.iw, r.iweight};
    const float values[7] = {r.x, r.y, r.z, r.u, r.v, r.w, r.weight};
    for (int k = 0; k < 7; ++k) {
      EXPECT_EQ(flags[k], row.contents[k] == 1 ? 1 : 0) << k;
      if (row.contents[k] != 1) {
        EXPECT_EQ(values[k], 0.5f + k) << k;
      }
    }
    EXPECT_EQ(r.x, row.contents[0] == 1 ? -9.0f : 0.5f);  // a stored value is left alone
    EXPECT_EQ(r.n_extra_float, row.contents[7]);
    EXPECT_EQ(r.n_extra_long, row.contents[8]);
    // The record length is what a record really occupies.
    r.particle = 1;
    ASSERT_EQ(r.write_particle(), 0);
    // One record written from the start of the file, so the position is its size in bytes.
    EXPECT_EQ(ftell(f), row.length);
    fclose(f);

    // Handing the description back gives the same header description.
    auto back = new_header();
    ASSERT_EQ(back->set_record_contents(&r), 0);
    EXPECT_EQ(back->record_length, row.length);
    for (int k = 0; k < 7; ++k) {
      // The flag 2 from the last row comes back as 0. The record keeps just "stored" or
      // "constant", and only exactly 1 means stored.
      EXPECT_EQ(back->record_contents[k], row.contents[k] == 1 ? 1 : 0) << k;
      EXPECT_EQ(back->record_constant[k], row.contents[k] == 1 ? 32000.0f : 0.5f + k) << k;
    }
  }
}

// With four bytes per extra, 2^29 floats need 2^31 bytes, more than a signed 32-bit length holds.
// For 2^30 the product is 2^32, whose low 32 bits are 0, so a length computed in 32 bits would
// look like that of a record without extras. The sum must be formed in a wider type before it is
// checked.
TEST_F(IaeaHeaderFile, RefusesExtraCountsNoRecordLengthCanHold) {
  // Rows: a length just past 2^31 - 1, one that wraps to 29 in 32 bits, both at their largest.
  const std::pair<int32_t, int32_t> rows[] = {{1 << 29, 0}, {1 << 30, 0}, {INT32_MAX, INT32_MAX}};
  for (const auto& row : rows) {
    auto h = new_header();
    iaea_record_type r = new_record();
    r.n_extra_float = row.first;
    r.n_extra_long = row.second;
    int result = 0;
    std::string out = capture([&] { result = h->set_record_contents(&r); }).out;
    EXPECT_EQ(result, -1) << row.first;
    // A length that is too large is refused with the same message as a length of zero.
    EXPECT_EQ(out, "\nRECORD LENGTH IS ZERO, CHECK HEADER BLOCK RECORD_CONTENTS\n");
  }
}

// A record has room for three extras of each kind, so larger counts must be refused before
// anything is copied. Negative counts are first taken as 0, which is why the third row fails for
// its 4 longs alone and reports 0 floats.
TEST_F(IaeaHeaderFile, RefusesExtraCountsTheRecordCannotHold) {
  struct Row {
    int floats, longs;
    const char* message;  // the counts as read: a negative one is none
  } rows[] = {
      {4, 0, "4 extra floats and 0 extra longs"},
      {0, 7, "0 extra floats and 7 extra longs"},
      {-1, 4, "0 extra floats and 4 extra longs"},
      {INT32_MAX, INT32_MIN, "2147483647 extra floats and 0 extra longs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto h = new_header();
    // The seven variables are marked as stored, which is valid, so the extra counts are the sole
    // reason for the refusal.
    for (int k = 0; k < 7; ++k) h->record_contents[k] = 1;
    h->record_contents[7] = row.floats;
    h->record_contents[8] = row.longs;
    iaea_record_type r = new_record();
    int result = 0;
    std::string out = capture([&] { result = h->get_record_contents(&r); }).out;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, std::string("\nWRONG DEFINED HEADER BLOCK RECORD_CONTENTS: ") + row.message +
                       " (0 to 3 of each)\n");
    // The header has the x flag set, so a method that copied flags before checking the counts
    // would leave ix at 1.
    EXPECT_EQ(r.ix + r.n_extra_float + r.n_extra_long, 0);  // untouched
  }
}

// Follows negative counts from the header text to the record bytes. If a negative count entered
// the length as it is, -1 would make it 4 bytes too short and the second record would be read from
// the wrong place. The smallest 32-bit number is among the rows because its sign cannot be flipped
// without overflow.
TEST_F(IaeaHeaderFile, NegativeExtraCountsAreReadAsNone) {
  struct Row {
    const char* floats;  // the two RECORD_CONTENTS lines as a header gives them
    const char* longs;
    int n_float, n_long;  // what the records then hold
  } rows[] = {
      {"-1", "0", 0, 0},
      {"0", "-1", 0, 0},
      {"-1", "-1", 0, 0},
      {"-2147483648", "2", 0, 2},
      {"2", "-3", 2, 0},
      {"1", "1", 1, 1},
      {"-1 // no extras", "3", 0, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.floats) + " / " + row.longs);
    Blocks blocks = base_blocks();
    for (auto& block : blocks) {
      if (block.first == "RECORD_CONTENTS")
        block.second = std::string("1\n1\n1\n1\n1\n1\n1\n") + row.floats + "\n" + row.longs + "\n";
      // With the seven variables stored there are no constants to list. The block must still hold
      // an empty line, because the keyword is mandatory and a block without lines counts as
      // missing.
      if (block.first == "RECORD_CONSTANT") block.second = "\n";
    }
    auto h = new_header();
    ASSERT_EQ(read(*h, text_of(blocks)), 0);

    iaea_record_type r = new_record();
    // Neither 0 nor -1, so a call that did not run cannot pass for a success or a refusal.
    int result = -7;
    std::string out = capture([&] { result = h->get_record_contents(&r); }).out;
    ASSERT_EQ(result, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(r.n_extra_float, row.n_float);
    EXPECT_EQ(r.n_extra_long, row.n_long);
    // The type byte, then four bytes each for the energy, the six stored values x, y, z, u, v and
    // weight, and the extras. With no floats and 3 longs that is 1 + 4 x 10 = 41. The W flag is
    // set but adds nothing.
    const int length = 1 + 4 * (1 + 6 + row.n_float + row.n_long);
    EXPECT_EQ(h->record_length, length);

    // Two records of that length read one after the other: the second starts
    // where the header says the first ends.
    Bytes bytes;
    // The values depend on the particle and, for extras, on the slot: the second record's longs
    // are 200, 201 and so on. A read that is off by one field or one record gives a number that
    // does not match.
    for (int particle : {1, 2}) {
      bytes.i8(static_cast<int8_t>(particle)).f32(2.0f * particle);
      for (int k = 0; k < 6; ++k) bytes.f32(0.125f * particle);
      for (int k = 0; k < row.n_float; ++k) bytes.f32(10.0f * particle + k);
      for (int k = 0; k < row.n_long; ++k) bytes.i32(100 * particle + k);
    }
    // Guards the test's own data: if these bytes did not follow the length formula, the checks on
    // reading would prove nothing.
    ASSERT_EQ(bytes.size(), static_cast<size_t>(2 * length));
    write_file("r.phsp", bytes);
    FILE* f = fopen("r.phsp", "rb");
    ASSERT_NE(f, nullptr);
    r.phsp_file = f;
    for (int particle : {1, 2}) {
      EXPECT_EQ(r.read_particle(), length) << particle;
      EXPECT_EQ(r.particle, particle);
      EXPECT_EQ(r.energy, 2.0f * particle);
      EXPECT_EQ(r.weight, 0.125f * particle);
      // The last extra is the one closest to the next record. The guard is needed because a count
      // of 0 would give the index -1.
      if (row.n_float > 0) {
        EXPECT_EQ(r.extra_float[row.n_float - 1], 10.0f * particle + row.n_float - 1);
      }
      if (row.n_long > 0) {
        EXPECT_EQ(r.extra_long[row.n_long - 1], 100 * particle + row.n_long - 1);
      }
    }
    // Both records were consumed to the last byte and nothing beyond them was read.
    EXPECT_EQ(ftell(f), 2L * length);
    fclose(f);
  }
}

// Shows how update_counters sums. Energy is taken as an absolute value and weighted, so the
// photons give 2 x 0.5 + 4 x 1.5 = 7. Type 7 belongs to none of the five types: it raises the
// total to 3 and widens the bounds, but adds to no type's count, weight or energy.
TEST_F(IaeaCounters, GatherCountsAndStatistics) {
  auto h = new_header();
  h->initialize_counters();
  iaea_record_type r = new_record();
  struct Sample {
    int particle;
    float energy, weight, x;
  };
  const Sample samples[] = {
      {1, 2.0f, 0.5f, -3.0f}, {1, -4.0f, 1.5f, -1.0f}, {7, 50.0f, 9.0f, -8.0f}};
  for (const Sample& s : samples) {
    r.particle = static_cast<int16_t>(s.particle);
    r.energy = s.energy;
    r.weight = s.weight;
    r.x = s.x;
    // Puts y at 32004, 32002 and 32009, above the 32000 at which a minimum starts, to show that
    // such values cannot move it.
    r.y = 32001.0f - s.x;
    h->update_counters(&r);
  }
  EXPECT_EQ(h->particles, 3);
  EXPECT_EQ(h->photons, 2);
  EXPECT_EQ(h->sum_weight[0], 2.0f);
  EXPECT_EQ(h->sum_energy[0], 7.0f);
  EXPECT_EQ(h->min_weight[0], 0.5f);
  EXPECT_EQ(h->max_weight[0], 1.5f);
  EXPECT_EQ(h->min_energy[0], 2.0f);
  EXPECT_EQ(h->max_energy[0], 4.0f);
  // All x negative: the maximum stays 0; all y above 32000: the minimum stays.
  EXPECT_EQ(h->min_x, -8.0f);  // the unknown type still widens the bounds
  EXPECT_EQ(h->max_x, 0.0f);
  EXPECT_EQ(h->min_y, 32000.0f);
  EXPECT_EQ(h->max_y, 32009.0f);
  // The other four types must still be in their start state, with sums and maxima at 0 and minima
  // at 32000.
  for (int j = 1; j < 5; ++j) {
    EXPECT_EQ(h->sum_weight[j] + h->sum_energy[j] + h->max_weight[j] + h->max_energy[j], 0.0f);
    EXPECT_EQ(h->min_weight[j], 32000.0f);
  }
  EXPECT_EQ(h->electrons + h->positrons + h->neutrons + h->protons, 0);

  h->record_contents[0] = h->record_contents[1] = h->record_contents[2] = 1;
  // The text is of no interest here. The write is done for its effect on the energy sum, which
  // turns from 7 into the mean 7 / 2 = 3.5.
  h->header_file = fopen("/dev/null", "w");
  capture([&] { h->write_header(); });
  fclose(h->header_file);
  EXPECT_EQ(h->sum_energy[0], 3.5f);
}

// Printing takes the counters as they are. With nothing counted, the bounds show their start
// values, the smaller number on the right, and the particle types are left out.
TEST_F(IaeaPrinters, StatisticsAsTheyStand) {
  auto h = new_header();
  h->initialize_counters();
  for (int k = 0; k < 3; ++k) h->record_contents[k] = 1;
  const std::string banner =
      "\n *************************************** \n"
      "           IAEA PHSP STATISTICS          \n"
      " *************************************** \n";
  const std::string closing = "\n *************************************** \n\n";
  EXPECT_EQ(capture([&] { h->print_statistics(); }).out,
            banner +
                "\n Original number of histories: 0\n Total number of particles: 0\n\n"
                " GEOMETRY STATISTICS\n"
                "  32000.000 < X coordinate <   0.000\n"
                "  32000.000 < Y coordinate <   0.000\n"
                "  32000.000 < Z coordinate <   0.000\n" +
                closing);

  // x and z constant, protons and electrons counted.
  h->record_contents[0] = h->record_contents[2] = 0;
  // With a flag of 0 the printer shows this constant in place of the bounds gathered for x; the
  // same goes for z below.
  h->record_constant[0] = 1.5f;
  h->record_constant[2] = 0.0f;
  h->orig_histories = 5;
  iaea_record_type r = new_record();
  r.x = 1.5f;
  const float ys[] = {-1.0f, 4.0f};
  // 10 x 2 gives 20.00 in the <E> column: print_statistics shows sum_energy without dividing by
  // the weight, and write_header, which turns it into a mean, has not run here. The electron below
  // likewise shows 0.25 x 0.125 = 0.03.
  r.particle = 5, r.energy = 10.0f, r.weight = 2.0f, r.y = ys[0];
  h->update_counters(&r);
  r.particle = 2, r.energy = 0.25f, r.weight = 0.125f, r.y = ys[1];
  h->update_counters(&r);
  EXPECT_EQ(capture([&] { h->print_statistics(); }).out,
            banner +
                "\n Original number of histories: 5\n Total number of particles: 2\n\n"
                " ELECTRONS: 1\n"
                "  <E> =    0.03, Min.KE =  0.25000, Max.KE =    0.25\n"
                "  Total Weight =             0.1, Min.Weight = 0.12500, Max.Weight = 0.12500\n"
                "\n"
                " PROTONS: 1 \t\t: Sum of Weights          2.0000"
                "  <E> =   20.00, Min.KE = 10.00000, Max.KE =   10.00\n"
                "  Total Weight =             2.0, Min.Weight = 2.00000, Max.Weight = 2.00000\n"
                "\n"
                " GEOMETRY STATISTICS\n"
                "  X (constant) =   1.500   -1.000 < Y coordinate <   4.000\n"
                "  Z (constant) =   0.000" +
                closing);
}

// The file type decides the middle part of the listing: 0 prints the counts, 1 the generator's
// input file, and another value such as 7 prints neither and has no file type line.
TEST_F(IaeaPrinters, HeaderFieldsThenStatistics) {
  struct Row {
    int file_type;
    std::string type_lines;  // after the coordinate system description
    std::string file_line;
  };
  const Row rows[] = {
      {0, "ORIG_HISTORIES: 100 \nPARTICLES: 3 \nPHOTONS: 2 \nPOSITRONS: 1 \n",
       "FILE TYPE: PHASESPACE \n"},
      {1, "INPUT FILE for event generator: gen.in\n \n", "FILE TYPE: GENERATOR \n"},
      {7, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file_type);
    auto h = new_header();
    count_three_records(*h);
    h->file_type = row.file_type;
    // Set by hand because the checksum is computed when a header is written, and this test writes
    // none.
    h->checksum = 87;
    h->byte_order = 4321;
    // Works with the flag -1 set next. The contents list names a variable as constant only for a
    // flag of exactly 0, so it shows variable 7 alone, while the constants list includes flags
    // other than 1 and shows both 6 and 7.
    h->record_constant[5] = -0.5f;
    h->record_contents[5] = -1;  // w: a constant, but not "exactly 0"
    strcpy(h->coordinate_system_description, "Cartesian\n");
    strcpy(h->input_file_for_event_generator, "gen.in\n");
    strcpy(h->machine_type, "Linac");
    strcpy(h->monte_carlo_code_version, "Code 1");
    h->global_photon_energy_cutoff = 0.01f;
    h->global_particle_energy_cutoff = 0.7f;
    strcpy(h->beam_name, "6 MV");
    strcpy(h->authors, "A. Author\n");
    // print_header ends with the statistics. Capturing them separately first lets the expected
    // text reuse them, which works because printing leaves the counters unchanged.
    std::string statistics = capture([&] { h->print_statistics(); }).out;
    std::string out = capture([&] { EXPECT_EQ(h->print_header(), 0); }).out;
    EXPECT_EQ(out, "IAEA_INDEX: 1000\nTITLE: My beam \n" + row.file_line +
                       "CHECKSUM: 87\nRECORD LENGTH: 29\nBYTE_ORDER: 4321\n"
                       "\nRECORD_CONTENTS:\n"
                       " // Variable 7 is constant\n"
                       " // 1 extra LONG variable(s) defined\n"
                       "\nRECORD_CONSTANT:\n"
                       "  -0.5000 // Constant variable # 6\n"
                       "   1.0000 // Constant variable # 7\n"
                       "\nCOORDINATE_SYSTEM_DESCRIPTION: \nCartesian\n\n" +
                       row.type_lines +
                       "MACHINE_TYPE: Linac\n"
                       "MONTE_CARLO_CODE_VERSION: Code 1 \n"
                       "GLOBAL_PHOTON_ENERGY_CUTOFF:  0.01000 \n"
                       "GLOBAL_PARTICLE_ENERGY_CUTOFF:  0.70000 \n"
                       "\nTRANSPORT_PARAMETERS:\n\n"
                       "BEAM_NAME: 6 MV\n"
                       "FIELD_SIZE: \n"
                       "NOMINAL_SSD: \n"
                       "VARIANCE_REDUCTION_TECHNIQUES:\n\n"
                       "INITIAL_SOURCE_DESCRIPTION: \n\n"
                       "MC_INPUT_FILENAME: \n"
                       "PUBLISHED_REFERENCE: \n\n"
                       "AUTHORS: \nA. Author\n\n"
                       "INSTITUTION: \n\n"
                       "LINK_VALIDATION: \n\n"
                       "ADDITIONAL_NOTES: \n\n" +
                       statistics);
  }
}

// Tests the steps read_header is built from, first without a file, where both calls must report -1
// instead of using the null stream, and then on small files.
TEST_F(IaeaHeaderFile, BlockPrimitives) {
  auto h = new_header();
  char line[iaea_line_length + 1];
  char text[iaea_text_capacity] = "unchanged";
  int result = 0;
  EXPECT_EQ(capture([&] { result = h->get_blockname(line, "TITLE"); }).out,
            "\n ERROR: Opening header file to Get Block \n");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(capture([&] { result = h->read_header(); }).out,
            "\n ERROR: Unable to open header file \n");
  EXPECT_EQ(result, -1);

  write_text("b.IAEAheader", "$A: x\none\ntwo\n$B:\n$C:\nthree\n");
  h->header_file = fopen("b.IAEAheader", "r");
  EXPECT_EQ(h->read_block(text, "A"), 0);
  EXPECT_STREQ(text, "one\ntwo\n");
  // Two kinds of failure give -1 but differ in the buffer: a block that is found without lines
  // leaves it empty, and a block that is not found leaves it untouched.
  EXPECT_EQ(h->read_block(text, "B"), -1);
  EXPECT_STREQ(text, "");
  strcpy(text, "unchanged");
  EXPECT_EQ(h->read_block(text, "D"), -1);
  EXPECT_STREQ(text, "unchanged");
  // C is found although the search for D has just run through the file, so a search does not
  // depend on where the last one stopped. On success the position is right behind the name line.
  EXPECT_EQ(h->get_blockname(line, "C"), 0);
  EXPECT_STREQ(line, "$C:\n");
  // Reads from the current position, so it gives the body of C only because get_blockname was
  // called just before.
  EXPECT_EQ(h->get_block(text), 0);
  EXPECT_STREQ(text, "three\n");
  fclose(h->header_file);

  std::string body;
  for (int i = 0; i < 40; ++i) body += std::string(99, 'n') + "\n";
  // The body has 4000 characters against a limit of 3600. The buffer passed in must have room for
  // those 3600 and the terminating zero.
  write_text("long.IAEAheader", "$NOTES:\n" + body + "$END:\n");
  h->header_file = fopen("long.IAEAheader", "r");
  EXPECT_EQ(capture([&] { result = h->read_block(text, "NOTES"); }).out,
            "\n WARNING: block NOTES truncated to 3600 characters\n");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::string(text), body.substr(0, 3600));
  fclose(h->header_file);

  h->header_file = fopen("n.IAEAheader", "w");
  // The return value is the number of characters written: "$", five letters, ":" and the newline.
  EXPECT_EQ(h->write_blockname("TITLE"), 8);
  fclose(h->header_file);
  EXPECT_EQ(read_file("n.IAEAheader"), "$TITLE:\n");
  int order = 0;
  EXPECT_EQ(capture([&] { order = h->check_byte_order(); }).out, little_endian_message);
  EXPECT_EQ(order, 1234);
}

// The header's BYTE_ORDER decides whether records are swapped (the target
// machine is little-endian), and a header written for swapping records says so.
TEST_F(IaeaHeaderFile, ByteOrderOfTheRecordsFollowsTheHeader) {
  struct Row {
    const char* byte_order;
    int swap_bytes;
    const char* written;
    Bytes record;  // type, energy, x, y, u, v, one extra long
  };
  // The first two rows hold the same record in the two byte orders and must read alike. The third
  // has an order that is neither 1234 nor 4321: its records are taken in the machine's order, and
  // a header made from them says 1234.
  const Row rows[] = {
      {"1234\n", 0, "$BYTE_ORDER:\n1234\n\n",
       Bytes().i8(2).f32(-3.0f).f32(1.0f).f32(-2.0f).f32(0.0f).f32(0.6f).i32(7)},
      {"4321\n", 1, "$BYTE_ORDER:\n4321\n\n",
       Bytes().i8(2).f32be(-3.0f).f32be(1.0f).f32be(-2.0f).f32be(0.0f).f32be(0.6f).u32be(7)},
      {"0\n", 0, "$BYTE_ORDER:\n1234\n\n",
       Bytes().i8(2).f32(-3.0f).f32(1.0f).f32(-2.0f).f32(0.0f).f32(0.6f).i32(7)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.byte_order);
    Blocks blocks = base_blocks();
    for (auto& block : blocks)
      if (block.first == "BYTE_ORDER") block.second = row.byte_order;
    auto h = new_header();
    ASSERT_EQ(read(*h, text_of(blocks)), 0);
    // The header keeps the number from the file, even 0. How it is understood shows up in the
    // record's swap_bytes.
    EXPECT_EQ(h->byte_order, atoi(row.byte_order));  // kept as read

    write_file("r.phsp", row.record);
    FILE* f = fopen("r.phsp", "rb");
    iaea_record_type r = new_record();
    r.phsp_file = f;
    // Has to come before read_particle: it sets swap_bytes and the layout by which the bytes are
    // taken apart.
    ASSERT_EQ(h->get_record_contents(&r), 0);
    EXPECT_EQ(r.swap_bytes, row.swap_bytes);
    EXPECT_EQ(r.read_particle(), 25);
    fclose(f);
    EXPECT_EQ(r.energy, 3.0f);
    // The energy is stored as -3: its sign marks the start of a new history, and the value handed
    // out is positive.
    EXPECT_EQ(r.new_history, 1);
    EXPECT_EQ(r.x, 1.0f);
    EXPECT_EQ(r.y, -2.0f);
    EXPECT_EQ(r.v, 0.6f);
    EXPECT_EQ(r.extra_long[0], 7);

    // The record's order goes back into a header, which writes it; the
    // machine's order is announced as always.
    auto w = new_header();
    ASSERT_EQ(w->set_record_contents(&r), 0);
    EXPECT_EQ(w->byte_order, row.swap_bytes ? 4321 : 1234);
    std::string printed;
    std::string text = write(*w, &printed);
    EXPECT_EQ(printed, little_endian_message);
    // Searching for the length block together with the byte order block also fixes their order in
    // the file and the 25 bytes taken over from the record.
    EXPECT_NE(text.find(std::string("$RECORD_LENGTH:\n25\n\n") + row.written), std::string::npos)
        << text;
  }
}
