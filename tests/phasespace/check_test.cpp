// SPDX-License-Identifier: MIT
// The phase-space doctor on byte-built files: sound files of every layout
// pass; each disagreement, built into an otherwise sound file, is found
// alone with the numbers of both sides; files that cannot be examined say
// why; the text and JSON reports; and headers written anew that make the
// files sound without touching their records.
#include "marovex/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "phsp_fixtures.h"

using namespace testsupport;
using namespace phspfix;

namespace {

// Four particles, two of them the first of a history: a photon, an
// electron (kinetic 1 MeV), a backward positron (kinetic 3 MeV), a photon.
std::vector<egs_record> egs_beam() {
  // A negative energy marks the first particle of a history, so this photon (-2) and the positron
  // below (-3.511) give the two history marks the tests count. The size of the number is the
  // energy itself.
  egs_record photon;
  photon.energy = -2.0f, photon.x = 1, photon.y = 2, photon.u = 0.1f, photon.v = 0.2f;
  egs_record electron;
  // EGS energies of charged particles include the rest energy, 0.511 MeV: 1.511 total is 1 MeV
  // kinetic. The 5 in the low LATCH bits has nothing to do with the charge; it shows up again in
  // the message for both charge bits, 1610612741.
  electron.latch = electron_bit | 5, electron.energy = 1.511f, electron.u = -0.3f,
  electron.v = 0.4f, electron.weight = 0.5f;
  egs_record positron;
  // Two signs carry separate facts here: the negative energy starts a history, the negative weight
  // says that the particle travels backward. 3.511 less 0.511 gives the 3 MeV that EKMAX has to
  // state.
  positron.latch = positron_bit, positron.energy = -3.511f, positron.weight = -0.25f;
  egs_record soft;
  soft.energy = 0.5f, soft.weight = 2, soft.x = -4;
  return {photon, electron, positron, soft};
}

egs_header egs_beam_header() {
  // Agrees with egs_beam(): 2 photons, kinetic energies from 1 MeV (1.511 - 0.511) to 3 MeV (3.511
  // - 0.511), and 10 incident particles, which only have to be no fewer than the 2 history marks.
  // The total is left unset, which suits write_egs; tests that append a header by hand set it to 4
  // themselves.
  egs_header h;
  h.photons = 2, h.max_energy = 3, h.min_energy = 1, h.incident = 10;
  return h;
}

std::vector<iaea_record> iaea_beam() {
  // The same four particles as egs_beam() in IAEA terms, so that one set of expected values serves
  // both formats. Energies are kinetic here (1 and 3, not 1.511 and 3.511), the type code gives
  // the particle, and a negative code, not a negative weight, means backward.
  std::vector<iaea_record> r(4);
  r[0].type = 1, r[0].energy = -2.0f, r[0].x = 1, r[0].y = 2, r[0].z = 100, r[0].u = 0.1f,
  r[0].v = 0.2f;
  r[1].type = 2, r[1].energy = 1.0f, r[1].u = -0.3f, r[1].v = 0.4f, r[1].weight = 0.5f;
  r[2].type = -3, r[2].energy = -3.0f, r[2].weight = 0.25f;
  r[3].type = 1, r[3].energy = 0.5f, r[3].weight = 2;
  return r;
}

iaea_header_values iaea_beam_header(const iaea_contents& contents = iaea_contents(),
                                    long long records = 4) {
  iaea_header_values v;
  v.contents = contents;
  v.particles = 4, v.photons = 2, v.electrons = 1, v.positrons = 1;
  v.orig_histories = 10;
  // The checksum is the size of the data file in bytes: 4 records of 29 bytes make 116, and 4 of
  // 21 bytes, without z and weight, make 84. A test that adds bytes to the data has to change it
  // too.
  v.checksum = records * contents.record_length();
  return v;
}

// The header text with the block of `keyword` replaced by `body` (a block
// added at the end when there is none; removed for a null body).
std::string with_block(std::string text, const std::string& keyword, const char* body) {
  const std::string line = "$" + keyword + ":\n";
  // The search takes the "$", the colon and the line end along with the keyword, so a keyword that
  // is only part of a longer one does not match.
  size_t at = text.find(line);
  if (at == std::string::npos) {
    return body == nullptr ? text : text + line + body + "\n";
  }
  // The search starts at the line end of the keyword line itself, so that a block with no body,
  // followed at once by the next "$", is still seen to end there. Adding 1 keeps that "$" out of
  // the replaced range; the last block runs to the end of the text.
  size_t end = text.find("\n$", at + line.size() - 1);
  end = end == std::string::npos ? text.size() : end + 1;
  return text.replace(at, end - at, body == nullptr ? "" : line + body + "\n\n");
}

std::string md5_of(const std::string& file) {
  // The sum comes from the md5sum program, so the library's own MD5 is measured against something
  // independent. The output begins with the 32 digits, then the file name. On failure the text
  // returned can equal no sum, and the comparison in the test fails.
  RunResult r = run({"md5sum", file});
  return r.status == 0 ? r.out.substr(0, 32) : "md5sum failed";
}

void expect_sound(const std::string& name, const check_report& r) {
  EXPECT_EQ(r.status, 0) << name << ": " << r.error;
  EXPECT_TRUE(r.sound()) << name;
  // Each finding becomes a failure of its own, so that a file wrongly called unsound shows in the
  // log what was held against it, not just that sound() was false.
  for (const check_finding& f : r.findings) ADD_FAILURE() << name << ": " << f.message;
}

// A report of one finding: its name and message.
void expect_one_finding(const std::string& row, const check_report& r, const std::string& name,
                        const std::string& message) {
  // An ASSERT leaves only this helper, not the test that called it. Loops over rows therefore
  // carry on with the next row, and a caller that wants to index the findings afterwards must
  // check their number again.
  ASSERT_EQ(r.status, 0) << row << ": " << r.error;
  // Exactly one finding is the point of the rows: a fault must not set off a second message
  // elsewhere. A row whose change would upset another value has to adjust that value as well.
  ASSERT_EQ(r.findings.size(), 1u) << row;
  for (const check_finding& f : r.findings) {
    EXPECT_EQ(f.name, name) << row;
    EXPECT_EQ(f.message, message) << row;
  }
}

}  // namespace

class Check : public TempDirTest {};

TEST_F(Check, PassesSoundFilesOfEveryLayout) {
  const std::vector<egs_record> beam = egs_beam();
  egs_header mode2 = egs_beam_header();
  // A MODE2 record has one more 4-byte value than a MODE0 record, so 28 bytes become 32. The
  // header record has the same length as the particle records.
  mode2.record_length = 32;
  egs_header swapped = egs_beam_header();
  swapped.big_endian = true;
  write_egs("mode0.egsphsp1", beam, egs_beam_header());
  write_egs("mode2.egsphsp2", beam, mode2);
  write_egs("swapped.egsphsp3", beam, swapped);
  write_egs("empty.egsphsp1", {}, [] {
    egs_header h;
    // NINC of 0 is a disagreement in the rows of the EGS test below, so the file without records
    // states 1 to count as sound.
    h.incident = 1;
    return h;
  }());
  iaea_contents plain, big, constant_z;
  big.big_endian = true;
  // A record is 1 byte of type code and 4 bytes each for the energy, x, y, z, u, v and weight, 29
  // in all. Making z and weight constants of the header takes out 8 bytes and leaves the 21
  // expected below.
  constant_z.z = 0, constant_z.weight = 0;
  iaea_header_values big_header = iaea_beam_header(big);
  // The byte order is set in two places: big_endian in the contents decides how the data are
  // written, byte_order what the header claims. Both have to be changed for a sound file; changing
  // only the first makes the mismatch that later tests rely on.
  big_header.byte_order = 4321;
  write_text("plain.IAEAheader", iaea_header_text(iaea_beam_header(plain)));
  write_iaea_data("plain.IAEAphsp", iaea_beam(), plain);
  write_text("big.IAEAheader", iaea_header_text(big_header));
  write_iaea_data("big.IAEAphsp", iaea_beam(), big);
  write_text("flat.IAEAheader", iaea_header_text(iaea_beam_header(constant_z)));
  write_iaea_data("flat.IAEAphsp", iaea_beam(), constant_z);
  // A header of the two blocks the check needs, and an MD5 sum in capitals.
  write_text("bare.IAEAheader",
             "$RECORD_CONTENTS:\n1\n1\n1\n1\n1\n1\n1\n0\n0\n$ORIG_HISTORIES:\n2\n");
  // The header just written has no BYTE_ORDER, counts or checksum, and the check still has to
  // arrive at 1234 and the right particle numbers. Its 2 histories equal the 2 history marks, the
  // lowest count that passes.
  write_iaea_data("bare.IAEAphsp", iaea_beam(), plain);
  write_iaea_data("summed.IAEAphsp", iaea_beam(), plain);
  std::string sum = md5_of("summed.IAEAphsp");
  // Digits pass through toupper unchanged and a to f become capitals. The file is sound only if
  // the sums are compared without regard to case.
  for (char& c : sum) c = static_cast<char>(toupper(c));
  write_text("summed.IAEAheader",
             with_block(iaea_header_text(iaea_beam_header(plain)), "MD5SUM", sum.c_str()));

  const struct {
    const char* name;
    long long records;
    int record_length;
    int byte_order;
  } rows[] = {{"mode0.egsphsp1", 4, 28, 1234},   {"mode2.egsphsp2", 4, 32, 1234},
              {"swapped.egsphsp3", 4, 28, 4321}, {"empty.egsphsp1", 0, 28, 1234},
              {"plain.IAEAheader", 4, 29, 1234}, {"big.IAEAheader", 4, 29, 4321},
              {"flat.IAEAheader", 4, 21, 1234},  {"bare.IAEAheader", 4, 29, 1234},
              {"summed.IAEAheader", 4, 29, 1234}};
  for (const auto& row : rows) {
    Captured quiet;
    check_report r;
    // The check must say what it has to say in the report alone; anything it prints, on either
    // stream, fails the row.
    quiet = capture([&] { r = check_phase_space(row.name); });
    EXPECT_EQ(quiet.out + quiet.err, "") << row.name;
    expect_sound(row.name, r);
    EXPECT_EQ(r.records, row.records) << row.name;
    EXPECT_EQ(r.record_length, row.record_length) << row.name;
    EXPECT_EQ(r.byte_order, row.byte_order) << row.name;
    // Without records there are no particles or energies to compare with the beam, so only the
    // layout and the count of 0 are tested for the empty file.
    if (row.records == 0) continue;
    EXPECT_EQ(r.photons, 2) << row.name;
    EXPECT_EQ(r.electrons, 1) << row.name;
    EXPECT_EQ(r.positrons, 1) << row.name;
    EXPECT_EQ(r.history_marks, 2) << row.name;
    // EGS energies are floats with the rest energy taken off, and 3.511 - 0.511 need not come out
    // as exactly 3, hence the tolerance.
    EXPECT_NEAR(r.max_kinetic_energy, 3.0f, 1e-6) << row.name;
    EXPECT_NEAR(r.min_charged_kinetic_energy, 1.0f, 1e-6) << row.name;
  }
  // The report gives the sum found in the data, in small letters as md5sum prints it, and not the
  // capitals copied from the header.
  EXPECT_EQ(check_phase_space("summed.IAEAheader").md5, md5_of("summed.IAEAphsp"));
}

TEST_F(Check, FindsEachDisagreementOfAnEgsFileWithBothSides) {
  struct Row {
    const char* what;
    // Takes the records and the header together because some faults can only be built alone by
    // changing both, such as the energy below the rest energy, which needs a new EKMINE too.
    std::function<void(std::vector<egs_record>&, egs_header&)> change;
    const char* name;
    const char* message;
    // The values of both sides as text, apart from the message. They are more precise than the
    // message: EKMINE reads 1.511 there but 1.51100004 here, the nine digits that tell one float
    // from the next. Null stands for a fault of the records alone, with no header value to set
    // against it.
    const char* stated;
    const char* found;
  };
  const float nan = std::nanf("");
  // Where one fault implies another, only one is expected. A u of 1.5 with v 0.2 also makes u^2 +
  // v^2 2.29, yet the row expects direction_cosine alone; direction_length is for cosines that are
  // each in range, such as 0.8 and -0.8 with a sum of 1.28. Likewise the row with both charge bits
  // expects no word on EKMINE, although the only electron has lost its type.
  const Row rows[] = {
      {"mode text", [](auto&, egs_header& h) { h.mode_digit = 'X'; }, "mode",
       "the header record begins with \"MODEX\", not MODE0 or MODE2", "MODEX", "MODE0"},
      {"record count", [](auto&, egs_header& h) { h.total = 6; }, "particles",
       "NPPHSP is 6; the data hold 4 records", "6", "4"},
      {"photon count", [](auto&, egs_header& h) { h.photons = 3; }, "photons",
       "NPHOT is 3; the records hold 2 photons", "3", "2"},
      {"EKMAX", [](auto&, egs_header& h) { h.max_energy = 3.5f; }, "ekmax",
       "EKMAX is 3.5 MeV; the largest kinetic energy of a particle in the records is 3 MeV", "3.5",
       "3"},
      {"EKMINE as a total energy", [](auto&, egs_header& h) { h.min_energy = 1.511f; }, "ekmine",
       "EKMINE is 1.511 MeV; the smallest kinetic energy of an electron or positron in the "
       "records is 1 MeV",
       "1.51100004", "1"},
      {"no NINC", [](auto&, egs_header& h) { h.incident = 0; }, "incident",
       "NINC is 0, no count of incident particles; the records hold 2 history marks", "0", "2"},
      {"NINC below the histories", [](auto&, egs_header& h) { h.incident = 1; }, "incident",
       "NINC is 1, fewer than the 2 history marks in the records", "1", "2"},
      {"first record", [](std::vector<egs_record>& r, egs_header&) { r[0].energy = 2; },
       "first_history", "the first record does not start a history: its E is 2, not negative",
       nullptr, "2"},
      {"not a number", [nan](std::vector<egs_record>& r, egs_header&) { r[1].u = nan; },
       "not_a_number", "1 record holds values that are not numbers (the first: record 2, U nan)",
       nullptr, "1"},
      {"infinite",
       [](std::vector<egs_record>& r, egs_header&) {
         // Record 4 is changed before record 3, but the message has to name record 3: "the first"
         // goes by the place in the file. The two values lie in different fields, x and WT, and
         // still count under one finding.
         r[3].x = INFINITY;
         r[2].weight = -INFINITY;
       },
       "infinite", "2 records hold infinite values (the first: record 3, WT -inf)", nullptr, "2"},
      {"cosine", [](std::vector<egs_record>& r, egs_header&) { r[0].u = 1.5f; }, "direction_cosine",
       "1 record has |u| or |v| above 1 (the first: record 1, u 1.5)", nullptr, "1"},
      {"direction length",
       [](std::vector<egs_record>& r, egs_header&) { r[0].u = 0.8f, r[0].v = -0.8f; },
       "direction_length", "1 record has u^2 + v^2 above 1 (the first: record 1, u^2 + v^2 1.28)",
       nullptr, "1"},
      {"below the rest energy",
       [](std::vector<egs_record>& r, egs_header& h) {
         r[1].energy = 0.3f;
         // A total energy of 0.3 is 0.211 below the rest energy, so the header's 1 MeV no longer
         // describes the smallest kinetic energy. EKMINE goes to 0 to leave the rest energy as the
         // one finding.
         h.min_energy = 0;
       },
       "below_rest_energy",
       "1 charged particle has a total energy below the electron rest energy, 0.511 MeV (the "
       "first: record 2, E 0.3)",
       nullptr, "1"},
      {"both charge bits",
       [](std::vector<egs_record>& r, egs_header&) { r[1].latch |= positron_bit; }, "unknown_type",
       "1 record has a LATCH that sets both charge bits, 29 and 30 (the first: record 2, LATCH "
       "1610612741)",
       nullptr, "1"},
  };
  for (const Row& row : rows) {
    // Beam and header are built afresh for each row and the file is written over, so no row sees
    // the change of the one before.
    std::vector<egs_record> records = egs_beam();
    egs_header header = egs_beam_header();
    row.change(records, header);
    write_egs("beam.egsphsp1", records, header);
    check_report r = check_phase_space("beam.egsphsp1");
    expect_one_finding(row.what, r, row.name, row.message);
    // Guards the index below, since the helper's ASSERT does not end this loop's turn.
    if (r.findings.size() != 1) continue;
    EXPECT_EQ(r.findings[0].stated.text, row.stated ? row.stated : "") << row.what;
    EXPECT_EQ(r.findings[0].found.text, row.found) << row.what;
  }

  // Bytes after the last whole record.
  Bytes cut;
  append(cut, [] {
    egs_header h = egs_beam_header();
    // append writes the header as it stands, so the count is set by hand. With NPPHSP right at 4
    // the 5 extra bytes are the only fault: 145 bytes less the 28 of the header are 117, which is
    // 4 records of 28 and 5 left over.
    h.total = 4;
    return h;
  }());
  for (const egs_record& record : egs_beam()) append(cut, record);
  write_file("cut.egsphsp1", cut.zeros(5));
  expect_one_finding("trailing bytes", check_phase_space("cut.egsphsp1"), "trailing_bytes",
                     "the data end in 5 bytes that are not a whole record of 28 bytes");

  // A header of the machine's order before records of the other one.
  Bytes mixed;
  egs_header little = egs_beam_header(), big = egs_beam_header();
  little.total = 4, big.big_endian = true;
  append(mixed, little);
  // The third argument gives the record layout and byte order, here the big-endian one, while the
  // header above went in as little-endian. NPPHSP alone would therefore point to 1234; only the
  // record values can show the mismatch.
  for (const egs_record& record : egs_beam()) append(mixed, record, big);
  write_file("mixed.egsphsp1", mixed);
  check_report r = check_phase_space("mixed.egsphsp1");
  expect_one_finding("byte order", r, "byte_order",
                     "NPPHSP fits the file size in byte order 1234, but the record values read "
                     "as 4321: 4 of the first 4 records are plausible so, 0 as 1234");
  EXPECT_EQ(r.byte_order, 4321);
  EXPECT_EQ(r.photons, 2);  // the records were read in the order their values tell
}

TEST_F(Check, FindsEachDisagreementOfAnIaeaFileWithBothSides) {
  // Holds the same bytes as the beam.IAEAphsp that the MD5 row writes later, so the sum expected
  // in its message can be taken before the table is built.
  write_iaea_data("reference.IAEAphsp", iaea_beam(), iaea_contents());
  const std::string md5 = md5_of("reference.IAEAphsp");
  const std::string zeros(32, '0');
  struct Row {
    const char* what;
    std::function<std::string(std::string)> header;  // the text changed
    std::function<void(std::vector<iaea_record>&)> records;
    const char* name;
    std::string message;
  };
  auto same = [](std::vector<iaea_record>&) {};
  // Makes a header change for one row. The lambda keeps the pointers, not copies of the text, so
  // the body has to outlive the table: string literals do, and so does zeros, which is declared
  // before it.
  auto block = [](const char* keyword, const char* body) {
    return [keyword, body](std::string text) { return with_block(text, keyword, body); };
  };
  // Some rows depend on more than the value they change. The type code row turns the last photon
  // into code 7 and so lowers PHOTONS to 1, or the photon count would be a second finding. The
  // record length row must not upset anything else, which holds as long as records are read by
  // RECORD_CONTENTS, 29 bytes, and not by the 33 stated.
  const Row rows[] = {
      {"particles", block("PARTICLES", "5"), same, "particles",
       "PARTICLES is 5; the data hold 4 records"},
      {"photons", block("PHOTONS", "3"), same, "photons",
       "PHOTONS is 3; the records hold 2 photons"},
      {"electrons", block("ELECTRONS", "2"), same, "electrons",
       "ELECTRONS is 2; the records hold 1 electron"},
      {"positrons", block("POSITRONS", "0"), same, "positrons",
       "POSITRONS is 0; the records hold 1 positron"},
      {"neutrons", block("NEUTRONS", "1"), same, "neutrons",
       "NEUTRONS is 1; the records hold 0 neutrons"},
      {"record length", block("RECORD_LENGTH", "33"), same, "record_length",
       "RECORD_LENGTH is 33; RECORD_CONTENTS gives 29 bytes a record"},
      {"checksum", block("CHECKSUM", "100"), same, "checksum",
       "CHECKSUM is 100; beam.IAEAphsp holds 116 bytes"},
      {"MD5 sum", block("MD5SUM", zeros.c_str()), same, "md5sum",
       "MD5SUM is " + zeros + "; the MD5 sum of beam.IAEAphsp is " + md5},
      {"not an MD5 sum", block("MD5SUM", "d41d8cd98f00b204e9800998ecf8427"), same, "md5sum",
       "MD5SUM is \"d41d8cd98f00b204e9800998ecf8427\", not 32 hexadecimal digits"},
      {"no histories", block("ORIG_HISTORIES", nullptr), same, "incident",
       "ORIG_HISTORIES is missing, so there is no count of primary histories; the records hold 2 "
       "history marks"},
      {"no count of histories", block("ORIG_HISTORIES", "0"), same, "incident",
       "ORIG_HISTORIES is 0, no count of incident particles; the records hold 2 history marks"},
      {"histories below the marks", block("ORIG_HISTORIES", "1"), same, "incident",
       "ORIG_HISTORIES is 1, fewer than the 2 history marks in the records"},
      {"negative histories", block("ORIG_HISTORIES", "-5"), same, "incident",
       "ORIG_HISTORIES is \"-5\", not a count of 0 to 18446744073709551615"},
      {"byte order value", block("BYTE_ORDER", "1000"), same, "byte_order",
       "BYTE_ORDER is \"1000\", not 1234 or 4321"},
      {"first record", [](std::string t) { return t; },
       [](std::vector<iaea_record>& r) { r[0].energy = 2; }, "first_history",
       "the first record does not start a history: its E is 2, not negative"},
      {"not a number", [](std::string t) { return t; },
       [](std::vector<iaea_record>& r) { r[1].weight = std::nanf(""); }, "not_a_number",
       "1 record holds values that are not numbers (the first: record 2, weight nan)"},
      {"infinite", [](std::string t) { return t; },
       [](std::vector<iaea_record>& r) { r[2].z = INFINITY; }, "infinite",
       "1 record holds infinite values (the first: record 3, z inf)"},
      {"cosine", [](std::string t) { return t; },
       [](std::vector<iaea_record>& r) { r[1].v = -1.2f; }, "direction_cosine",
       "1 record has |u| or |v| above 1 (the first: record 2, v -1.2)"},
      {"direction length", [](std::string t) { return t; },
       [](std::vector<iaea_record>& r) { r[0].u = 0.9f, r[0].v = 0.6f; }, "direction_length",
       "1 record has u^2 + v^2 above 1 (the first: record 1, u^2 + v^2 1.17)"},
      {"type code", block("PHOTONS", "1"), [](std::vector<iaea_record>& r) { r[3].type = 7; },
       "unknown_type",
       "1 record has a type code that is not 1 to 5 or -1 to -5 (the first: record 4, code 7)"},
  };
  for (const Row& row : rows) {
    std::vector<iaea_record> records = iaea_beam();
    row.records(records);
    // Both files are written again for every row, since a row may have changed either of them.
    write_iaea_data("beam.IAEAphsp", records, iaea_contents());
    write_text("beam.IAEAheader", row.header(iaea_header_text(iaea_beam_header())));
    expect_one_finding(row.what, check_phase_space("beam.IAEAheader"), row.name, row.message);
  }

  // Bytes after the last whole record (the CHECKSUM counting them).
  Bytes cut;
  for (const iaea_record& record : iaea_beam()) append(cut, record, iaea_contents());
  // 4 records of 29 bytes and 3 more make 119 bytes, the CHECKSUM given below. Left at 116 it
  // would be a second finding.
  write_file("beam.IAEAphsp", cut.zeros(3));
  write_text("beam.IAEAheader",
             with_block(iaea_header_text(iaea_beam_header()), "CHECKSUM", "119"));
  expect_one_finding("trailing bytes", check_phase_space("beam.IAEAheader"), "trailing_bytes",
                     "the data end in 3 bytes that are not a whole record of 29 bytes");

  // Data of the other byte order than the header says.
  iaea_contents big;
  big.big_endian = true;
  // Only the data change order; the size stays 116 bytes, so neither the checksum nor the particle
  // count gives the mismatch away.
  write_iaea_data("beam.IAEAphsp", iaea_beam(), big);
  write_text("beam.IAEAheader", iaea_header_text(iaea_beam_header()));
  check_report swapped = check_phase_space("beam.IAEAheader");
  expect_one_finding("byte order", swapped, "byte_order",
                     "BYTE_ORDER is 1234, but the record values read as 4321: 4 of the first 4 "
                     "records are plausible so, 0 as 1234");
  EXPECT_EQ(swapped.byte_order, 4321);
  // The type code is a single byte and reads the same either way, so this count shows that the
  // records were still gone through after the mismatch was found.
  EXPECT_EQ(swapped.electrons, 1);

  // Extra values of types no writer defines.
  iaea_contents extras;
  extras.extra_floats = 1, extras.extra_longs = 1;
  std::vector<iaea_record> with_extras = iaea_beam();
  // Each record needs as many extra values as the contents declare, one float and one long here,
  // which makes it 29 + 4 + 4 = 37 bytes.
  for (iaea_record& record : with_extras) {
    record.extra_floats = {1.0f};
    record.extra_longs = {7};
  }
  write_iaea_data("beam.IAEAphsp", with_extras, extras);
  std::string text = iaea_header_text(iaea_beam_header(extras));
  const std::string longs = "     // Extra longs stored ?\n";
  // The type codes follow the line with the number of extra longs, first one for each extra float,
  // then one for each extra long: 7 goes to the float and 5 to the long. The marker must match the
  // fixture's header text to the letter, blanks included, for the codes to land there.
  text.insert(text.find(longs) + longs.size(), "    7\n    5\n");
  write_text("beam.IAEAheader", text);
  check_report typed = check_phase_space("beam.IAEAheader");
  ASSERT_EQ(typed.findings.size(), 2u) << typed.error;
  EXPECT_EQ(typed.findings[0].message, "extra float 1 has the type 7, not one of 0 to 3");
  EXPECT_EQ(typed.findings[1].message, "extra long 1 has the type 5, not one of 0 to 2");
}

// Many blocks of records: each fault counted wherever it lies, the first
// named by its record number.
TEST_F(Check, CountsFaultsAcrossBlocksOfRecords) {
  std::vector<egs_record> records;
  for (int k = 0; k < 100000; ++k) {
    egs_record r = egs_beam()[k % 4];
    r.x = static_cast<float>(k % 100);
    records.push_back(r);
  }
  // Records 70000 and 89999, counted from 0, are photons (remainders 0 and 3 by 4) and 49997 an
  // electron (remainder 1). The messages count from 1, hence 70001 and 49998.
  records[70000].y = std::nanf("");
  records[89999].u = std::nanf("");
  records[49997].latch |= positron_bit;  // an electron
  egs_header header = egs_beam_header();
  // Two of every four records are photons and two start a history, so both numbers are 50000. NINC
  // may equal the history marks, so it adds no finding.
  header.photons = 50000, header.incident = 50000;
  write_egs("many.egsphsp1", records, header);
  const check_report r = check_phase_space("many.egsphsp1");
  ASSERT_EQ(r.findings.size(), 2u) << (r.findings.empty() ? r.error : r.findings[0].message);
  // The findings come by kind of fault, not by place: the values that are not numbers are listed
  // first although the record with both charge bits lies earlier in the file.
  EXPECT_EQ(r.findings[0].message,
            "2 records hold values that are not numbers (the first: record 70001, Y nan)");
  EXPECT_EQ(r.findings[1].message,
            "1 record has a LATCH that sets both charge bits, 29 and 30 (the first: record 49998, "
            "LATCH 1610612741)");
  EXPECT_EQ(r.records, 100000);
  // The two records with a NaN are still counted as photons, while the one with both charge bits
  // leaves the electrons and is counted under unknown_types.
  EXPECT_EQ(r.photons, 50000);
  EXPECT_EQ(r.electrons, 25000 - 1);
  EXPECT_EQ(r.unknown_types, 1);
  EXPECT_EQ(r.history_marks, 50000);
}

TEST_F(Check, SaysWhyAFileCannotBeExamined) {
  write_text("notes.txt", "not a phase space\n");
  write_file("short.egsphsp1", Bytes().text("MODE0").zeros(5));
  // The folder's name ends in a proper suffix, so it gets past the test of the name and has to be
  // refused for what it is.
  mkdir("folder.egsphsp1", 0700);
  write_text("empty.IAEAheader", "");
  write_text("nocontents.IAEAheader", "$RECORD_CONTENTS:\n1\n1\n1\n");
  write_text("nodata.IAEAheader", iaea_header_text(iaea_beam_header()));
  iaea_header_values wide = iaea_beam_header();
  // One more than the 64 allowed. The empty data file written below keeps a missing file from
  // being the reason instead.
  wide.contents.extra_floats = 65;
  write_text("wide.IAEAheader", iaea_header_text(wide));
  write_iaea_data("wide.IAEAphsp", {}, iaea_contents());
  const struct {
    const char* name;
    const char* error;
  } rows[] = {
      {"missing.egsphsp1", "cannot open missing.egsphsp1 (No such file or directory)"},
      {"notes.txt",
       "Unknown suffix type of file notes.txt: a phase-space file name ends in .egsphsp1, "
       ".egsphsp2, .egsphsp3 or .IAEAheader"},
      {"short.egsphsp1", "short.egsphsp1 is shorter than its header record (10 of 28 bytes)"},
      {"folder.egsphsp1", "folder.egsphsp1 is not a regular file"},
      {"empty.IAEAheader", "cannot read the IAEA header"},
      {"nocontents.IAEAheader",
       "the IAEA header has no $RECORD_CONTENTS: block of nine values; its records cannot be "
       "read"},
      {"nodata.IAEAheader", "cannot open nodata.IAEAphsp (No such file or directory)"},
      {"wide.IAEAheader",
       "RECORD_CONTENTS asks for more than 64 extra floats or extra longs a record"},
  };
  for (const auto& row : rows) {
    check_report r = check_phase_space(row.name);
    // A file that could not be examined has no disagreement to show, so sound() must look at the
    // status as well and not only at an empty list of findings.
    EXPECT_EQ(r.status, -1) << row.name;
    EXPECT_FALSE(r.sound()) << row.name;
    EXPECT_EQ(r.error, row.error) << row.name;
  }
}

TEST_F(Check, PrintsTheReportAsText) {
  egs_header header = egs_beam_header();
  header.total = 6, header.incident = 1;
  write_egs("bad.egsphsp1", egs_beam(), header);
  write_egs("good.egsphsp1", egs_beam(), egs_beam_header());
  iaea_header_values v = iaea_beam_header();
  write_text("beam.IAEAheader", iaea_header_text(v));
  std::vector<iaea_record> records = iaea_beam();
  // Turns the last photon into a neutron. The expected text counts the neutron in its first line
  // and complains only of PHOTONS, 2 against 1.
  records[3].type = 4;
  write_iaea_data("beam.IAEAphsp", records, iaea_contents());
  Captured c = capture([] {
    // The missing file comes last and must not disturb the rest: its line belongs to the report on
    // stdout, and stderr stays empty.
    for (const char* name : {"bad.egsphsp1", "good.egsphsp1", "beam.IAEAheader", "gone.egsphsp1"})
      print_check_report(stdout, check_phase_space(name));
  });
  EXPECT_EQ(c.out,
            "bad.egsphsp1: EGS phase space, 4 records (2 photons, 1 electron, 1 positron), 2 "
            "history marks, byte order 1234\n"
            "  NPPHSP is 6; the data hold 4 records\n"
            "  NINC is 1, fewer than the 2 history marks in the records\n"
            "bad.egsphsp1: 2 disagreements found\n"
            "good.egsphsp1: EGS phase space, 4 records (2 photons, 1 electron, 1 positron), 2 "
            "history marks, byte order 1234\n"
            "good.egsphsp1: sound, no disagreement found\n"
            "beam.IAEAheader: IAEA phase space, 4 records (1 photon, 1 electron, 1 positron, 1 "
            "neutron), 2 history marks, byte order 1234\n"
            "  PHOTONS is 2; the records hold 1 photon\n"
            "beam.IAEAheader: 1 disagreement found\n"
            "gone.egsphsp1: not checked: cannot open gone.egsphsp1 (No such file or directory)\n");
  EXPECT_EQ(c.err, "");
}

// The JSON report read back by Python's json module: every value where it
// belongs, names with quotes and bytes that are not UTF-8 included.
TEST_F(Check, PrintsTheReportsAsJsonThatParsesBack) {
  egs_header header = egs_beam_header();
  header.incident = 1;
  write_egs("bad.egsphsp1", egs_beam(), header);
  // A quote, a backslash, bytes that are no UTF-8, a tab, and a valid e acute.
  const std::string odd = "we\"ird\\\xff\t\xf8\x80\x80\xc3\xa9.egsphsp1";
  // In the JSON each byte that is no UTF-8 becomes the character of the same number, \xff turning
  // into U+00FF, while the two bytes of the valid e acute stay one character, U+00E9. That keeps
  // the report readable as UTF-8 whatever the file is called.
  write_egs(odd, egs_beam(), egs_beam_header());
  write_text("beam.IAEAheader", with_block(iaea_header_text(iaea_beam_header()), "MD5SUM",
                                           std::string(32, 'f').c_str()));
  write_iaea_data("beam.IAEAphsp", iaea_beam(), iaea_contents());
  const std::string md5 = md5_of("beam.IAEAphsp");
  std::vector<check_report> reports;
  for (const std::string& name : {std::string("bad.egsphsp1"), odd, std::string("beam.IAEAheader"),
                                  std::string("gone.egsphsp1")}) {
    reports.push_back(check_phase_space(name));
  }
  FILE* json = fopen("report.json", "w");
  ASSERT_NE(json, nullptr);
  print_check_reports_json(json, reports);
  fclose(json);
  // ascii() keeps the script's output plain whatever characters the name holds, and get() prints
  // None for a key left out, such as md5 for an EGS file. repr() shows the type: counts come back
  // as numbers, MD5 sums as quoted strings. The loop needs a findings list even for the file that
  // could not be opened.
  RunResult parsed = run(
      {"python3", "-c",
       "import json, sys\n"
       "for r in json.load(open('report.json', encoding='utf-8')):\n"
       "  print(ascii(r['file']), r['format'], r['sound'], r.get('records'), r.get('photons'),\n"
       "        r.get('history_marks'), r.get('byte_order'), r.get('max_kinetic_energy'),\n"
       "        r.get('min_charged_kinetic_energy'), r.get('md5'), r.get('error'))\n"
       "  for f in r['findings']:\n"
       "    print(' ', f['check'], repr(f['stated']), repr(f['found']), f['message'])\n"});
  ASSERT_EQ(parsed.status, 0) << parsed.err << read_file("report.json");
  EXPECT_EQ(parsed.out,
            "'bad.egsphsp1' EGS False 4 2 2 1234 3 1 None None\n"
            "  incident 1 2 NINC is 1, fewer than the 2 history marks in the records\n"
            "'we\"ird\\\\\\xff\\t\\xf8\\x80\\x80\\xe9.egsphsp1' EGS True 4 2 2 1234 3 1 None None\n"
            "'beam.IAEAheader' IAEA False 4 2 2 1234 3 1 " +
                md5 +
                " None\n"
                "  md5sum 'ffffffffffffffffffffffffffffffff' '" +
                md5 +
                "' MD5SUM is ffffffffffffffffffffffffffffffff; the MD5 sum of beam.IAEAphsp is " +
                md5 +
                "\n"
                "'gone.egsphsp1' EGS False None None None None None None None cannot open "
                "gone.egsphsp1 (No such file or directory)\n")
      << read_file("report.json");
  // No reports still make a valid document, an empty list, rather than an empty file.
  FILE* none = fopen("none.json", "w");
  print_check_reports_json(none, {});
  fclose(none);
  EXPECT_EQ(read_file("none.json"), "[]\n");
}

TEST_F(Check, AFixedEgsHeaderSaysWhatTheRecordsHold) {
  egs_header wrong = egs_beam_header();
  // Every field that the records can correct is wrong. NINC stays at 10, since the records tell
  // only that there are at least 2 histories; the new header can do no more than carry it over.
  wrong.mode_digit = '9', wrong.total = 9, wrong.photons = 0, wrong.max_energy = 40,
  wrong.min_energy = 0.1f;
  Bytes original;
  append(original, wrong);
  for (const egs_record& record : egs_beam()) append(original, record);
  write_file("beam.egsphsp1", original.zeros(7));
  const check_report r = check_phase_space("beam.egsphsp1");
  ASSERT_EQ(r.findings.size(), 6u);  // mode, NPPHSP, trailing bytes, NPHOT, EKMAX, EKMINE
  ASSERT_EQ(write_fixed_header(r, "fixed.egsphsp1"), 0);
  expect_sound("fixed.egsphsp1", check_phase_space("fixed.egsphsp1"));
  Bytes expected;
  egs_header right = egs_beam_header();
  right.total = 4;
  append(expected, right);
  for (const egs_record& record : egs_beam()) append(expected, record);
  std::vector<uint8_t> fixed = read_bytes("fixed.egsphsp1");
  // 28 bytes of header and 4 records of 28 make 140; the 7 loose bytes at the end of the source
  // are not carried along.
  ASSERT_EQ(fixed.size(), expected.size());
  // The header's EKMAX and EKMINE are the kinetic energies as the records give them.
  EXPECT_EQ(std::vector<uint8_t>(fixed.begin() + 28, fixed.end()),
            std::vector<uint8_t>(expected.data().begin() + 28, expected.data().end()));
  // The mode text takes 5 bytes and each of the others 4. Bytes 13 to 20, EKMAX and EKMINE, are
  // passed over because an energy worked out from the records may differ from 3 or 1 in its last
  // bit; expect_sound has already tested them.
  for (size_t at : {0, 5, 9, 21}) {  // the mode, the counts and NINC
    const size_t end = at == 0 ? 5 : at + 4;
    EXPECT_EQ(std::vector<uint8_t>(fixed.begin() + at, fixed.begin() + end),
              std::vector<uint8_t>(expected.data().begin() + at, expected.data().begin() + end))
        << "header byte " << at;
  }
  EXPECT_EQ(read_bytes("beam.egsphsp1"), original.data());

  // Records of the other byte order come out in the machine's.
  egs_header big = egs_beam_header();
  big.big_endian = true, big.photons = 7;
  write_egs("big.egsphsp1", egs_beam(), big);
  ASSERT_EQ(write_fixed_header(check_phase_space("big.egsphsp1"), "little.egsphsp1"), 0);
  const check_report little = check_phase_space("little.egsphsp1");
  expect_sound("little.egsphsp1", little);
  EXPECT_EQ(little.byte_order, 1234);
  // Equal to the last byte with the file fixed from the little-endian source, so neither the
  // source's byte order nor its old errors leave a trace in the output.
  EXPECT_EQ(read_bytes("little.egsphsp1"), fixed);

  // Never over the file itself, nor for a file not examined.
  Captured refused = capture([&] { EXPECT_EQ(write_fixed_header(r, "./beam.egsphsp1"), -1); });
  EXPECT_EQ(refused.err,
            "ERROR: refusing to overwrite the phase space being read: ./beam.egsphsp1\n");
  EXPECT_EQ(read_bytes("beam.egsphsp1"), original.data());
  refused = capture(
      [&] { EXPECT_EQ(write_fixed_header(check_phase_space("gone.egsphsp1"), "x.egsphsp1"), -1); });
  EXPECT_EQ(refused.err, "ERROR: no examined phase space to write a header for: gone.egsphsp1\n");
  EXPECT_FALSE(file_exists("x.egsphsp1"));
}

TEST_F(Check, AFixedIaeaHeaderLiesBesideTheUntouchedData) {
  std::string text = iaea_header_text(iaea_beam_header());
  text = with_block(text, "PARTICLES", "40");
  text = with_block(text, "ELECTRONS", "0");
  text = with_block(text, "CHECKSUM", "3");
  text = with_block(text, "MD5SUM", std::string(32, '0').c_str());
  // A block the check does not judge; the new header has to hand it on word for word.
  text = with_block(text, "BEAM_NAME", "the linac of room 2");
  write_text("beam.IAEAheader", text);
  std::vector<iaea_record> records = iaea_beam();
  // The last photon becomes a proton, so PHOTONS is wrong without a change to the header, and the
  // fixed header gets a PROTONS block of 1.
  records[3].type = 5;
  write_iaea_data("beam.IAEAphsp", records, iaea_contents());
  const std::vector<uint8_t> data = read_bytes("beam.IAEAphsp");
  const check_report r = check_phase_space("beam.IAEAheader");
  ASSERT_EQ(r.findings.size(), 5u);  // PARTICLES, PHOTONS, ELECTRONS, CHECKSUM, MD5SUM

  ASSERT_EQ(write_fixed_header(r, "fixed.IAEAheader"), 0);
  expect_sound("fixed.IAEAheader", check_phase_space("fixed.IAEAheader"));
  struct stat a, b;
  ASSERT_EQ(stat("beam.IAEAphsp", &a), 0);
  ASSERT_EQ(stat("fixed.IAEAphsp", &b), 0);
  // stat follows symbolic links, so this holds for a hard link and a symbolic one alike, but fails
  // for a copy, which would have an inode of its own.
  EXPECT_EQ(a.st_ino, b.st_ino);  // the data themselves, not a copy
  EXPECT_EQ(read_bytes("beam.IAEAphsp"), data);
  EXPECT_EQ(read_file("beam.IAEAheader"), text);
  const std::string fixed = read_file("fixed.IAEAheader");
  // The geometry rows are the ranges of x and y in the records: 0 to 1 and 0 to 2, as only the
  // first particle lies off the axis. CHECKSUM is again 4 times 29, or 116.
  for (const std::string& part :
       {std::string("$TITLE:\nTest beam\n"), std::string("$BEAM_NAME:\nthe linac of room 2\n"),
        std::string("$PARTICLES:\n4\n\n"), std::string("$PHOTONS:\n1\n\n"),
        std::string("$ELECTRONS:\n1\n\n"), std::string("$CHECKSUM:\n116\n\n"),
        std::string("$PROTONS:\n1\n\n"), "$MD5SUM:\n" + md5_of("beam.IAEAphsp") + "\n\n",
        std::string(
            "$STATISTICAL_INFORMATION_GEOMETRY:\n 0.000000  1.000000\n 0.000000  2.000000\n")}) {
    EXPECT_NE(fixed.find(part), std::string::npos) << part << "\n" << fixed;
  }
  // The library reads it as it reads any header, without a warning.
  Captured opened;
  auto source = open_source("fixed.IAEAheader", &opened);
  EXPECT_EQ(source->source_status, 0);
  EXPECT_EQ(opened.err, "");
  // The 2 MeV photon is the only one left after the 0.5 MeV one became a proton.
  EXPECT_EQ(source->photon_emax, 2.0f);  // the statistics rows, written anew

  // A base name does as well; a data file of that name that is not the data
  // is refused, as are the source's own names.
  const check_report again = check_phase_space("beam.IAEAheader");
  // The suffix is added to a bare name, and the result equals the header written under the full
  // name, so nothing in it depends on how the output was named.
  ASSERT_EQ(write_fixed_header(again, "second"), 0);
  EXPECT_EQ(read_file("second.IAEAheader"), fixed);
  write_text("other.IAEAphsp", "someone else's data");
  Captured refused = capture([&] { EXPECT_EQ(write_fixed_header(again, "other"), -1); });
  EXPECT_EQ(refused.err,
            "ERROR: other.IAEAphsp exists and is not the data file beam.IAEAphsp; a header beside "
            "it would describe it\n");
  // The refusal comes before anything is written, so no header is left beside data it does not
  // describe.
  EXPECT_FALSE(file_exists("other.IAEAheader"));
  refused = capture([&] { EXPECT_EQ(write_fixed_header(again, "beam"), -1); });
  EXPECT_EQ(refused.err,
            "ERROR: refusing to overwrite the phase space being read: beam.IAEAheader\n");
  EXPECT_EQ(read_file("beam.IAEAheader"), text);

  // Data of the other byte order than BYTE_ORDER says: the order is put right.
  iaea_contents big;
  big.big_endian = true;
  write_iaea_data("big.IAEAphsp", iaea_beam(), big);
  write_text("big.IAEAheader", iaea_header_text(iaea_beam_header()));
  // The data file is shared and stays big-endian, so the header has to change to 4321. An EGS file
  // is the other way round: header and records are one file, written anew in the machine's order.
  ASSERT_EQ(write_fixed_header(check_phase_space("big.IAEAheader"), "ordered"), 0);
  const check_report ordered = check_phase_space("ordered.IAEAheader");
  expect_sound("ordered.IAEAheader", ordered);
  EXPECT_EQ(ordered.byte_order, 4321);
  EXPECT_NE(read_file("ordered.IAEAheader").find("$BYTE_ORDER:\n4321\n"), std::string::npos);
}
