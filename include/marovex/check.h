// SPDX-License-Identifier: MIT
#ifndef MAROVEX_CHECK_H
#define MAROVEX_CHECK_H

// The phase-space doctor: one pass over a file's records, then a report of
// every place where the file disagrees with itself or with its format, each
// with the numbers on both sides; and a header written anew with what the
// data really hold.
//
// What is compared:
//   EGS   the mode text; NPPHSP against the records the file size holds and
//         NPHOT against the photons found (where the count fits the 32-bit
//         field); EKMAX and EKMINE against the
//         kinetic energies of the records (EKMAX the largest of any
//         particle, EKMINE the smallest of an electron or positron); NINC
//         against the history marks; charged particles whose total energy
//         lies below the electron rest energy; LATCH words that set both
//         charge bits.
//   IAEA  PARTICLES against the records the data file holds and PHOTONS ..
//         PROTONS against the kinds found; RECORD_LENGTH against
//         RECORD_CONTENTS; extra types that are not known; CHECKSUM against
//         the data file's size; MD5SUM against the data's MD5 sum;
//         ORIG_HISTORIES against the history marks; type codes other than
//         1 to 5; BYTE_ORDER.
//   both  a first record that does not start a history; values that are
//         not numbers or infinite; |u| or |v| above 1, and u^2 + v^2 above 1,
//         beyond rounding; bytes after the last whole record; the byte order
//         the record values imply against the one the header implies.
// The records are examined in the byte order their values imply (where the
// first records tell it), else in the header's.

#include <cstdio>
#include <string>
#include <vector>

#include "marovex/egsclass.h"

// One side of a finding: a number, as the header or the data give it, or a
// text; empty when there is none (a keyword the header lacks).
struct MAROVEX_API check_value {
  std::string text;
  bool numeric = false;
};

// One disagreement: what it concerns ("particles", "ekmax", "md5sum", ...),
// what the header says, what the data hold, and all of it as one line.
struct MAROVEX_API check_finding {
  std::string name;
  check_value stated;
  check_value found;
  std::string message;
};

struct MAROVEX_API check_report {
  std::string file;    // as named: the EGS file or the IAEA header
  std::string format;  // egs_format_text or iaea_format_text
  // 0 when the file was examined; -1 when it could not be (no such file, an
  // unknown suffix, a header that describes no records, a read error), with
  // `error` saying why. The counts below are of the records examined.
  int status = 0;
  std::string error;
  std::string data_file;  // the file of the records (EGS: `file`)
  long long data_bytes = 0;
  int record_length = 0;  // bytes of a record as the records were read
  long long records = 0;  // whole records in the data
  long long photons = 0, electrons = 0, positrons = 0, neutrons = 0, protons = 0;
  long long unknown_types = 0;
  long long history_marks = 0;
  // Kinetic energies (MeV): the largest of any particle, the smallest of an
  // electron or positron (0, and `any_charged` false, when there is none).
  float max_kinetic_energy = 0;
  float min_charged_kinetic_energy = 0;
  bool any_charged = false;
  int byte_order = 0;  // in which the records were read: 1234 or 4321
  std::string md5;     // IAEA: the data's MD5 sum (hexadecimal) when the header gives one
  // IAEA: the statistics of the records, for the header write_fixed_header writes.
  headerstats statistics;
  std::vector<check_finding> findings;

  check_report() { statistics.initialise(); }
  bool sound() const { return status == 0 && findings.empty(); }
};

// Examines the phase space `file_name` (an EGS file, or an IAEA header
// beside its data file). Prints nothing; see check_report::status.
MAROVEX_API check_report check_phase_space(const std::string& file_name);

// The report as text: a line describing what the records hold, a line per
// finding, and a last line saying whether the file is sound.
MAROVEX_API void print_check_report(FILE* out, const check_report& report);

// The reports as one JSON array, an object per file.
MAROVEX_API void print_check_reports_json(FILE* out, const std::vector<check_report>& reports);

// Writes the phase space `report` describes with a header that says what
// its data hold, atomically:
//   EGS   `output` is the whole file: the records (in the machine's byte
//         order; bytes after the last whole record left out) after a header
//         record with their counts, EKMAX and EKMINE, and NINC as it was.
//   IAEA  `output` (a base name; a trailing ".IAEAheader" is taken off)
//         receives <output>.IAEAheader, the header as it was with PARTICLES
//         to PROTONS, CHECKSUM, RECORD_LENGTH, an MD5SUM it has, a BYTE_ORDER
//         the values contradict and the statistics blocks written anew; the
//         data stay untouched: <output>.IAEAphsp is made a (hard) link to the
//         data file unless it is one already.
// ORIG_HISTORIES and NINC stay as they were: the data cannot tell them.
// Returns 0, or -1 with a message on standard error (a report of a file not
// examined, an output that is the input, a file not written).
MAROVEX_API int write_fixed_header(const check_report& report, const std::string& output);

// The file write_fixed_header writes for `output`: `output` itself (EGS), or
// <output>.IAEAheader (IAEA).
MAROVEX_API std::string fixed_header_name(const check_report& report, const std::string& output);

#endif
