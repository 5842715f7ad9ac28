// SPDX-License-Identifier: MIT
#include "marovex/check.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "common/block_io.h"
#include "common/byteio.h"
#include "common/file_replace.h"
#include "common/messages.h"
#include "marovex/FILE2MEMORY.h"
#include "phasespace/egs_output.h"
#include "phasespace/export.h"
#include "phasespace/iaea_keywords.h"
#include "phasespace/merge_parts.h"
#include "phasespace/particle_rules.h"
#include "phasespace/record_codec.h"
#include "phasespace/record_copy.h"
#include "phasespace/record_format.h"

namespace {

using namespace marovex_format;
using marovex_messages::report_error;

// Differences within these are rounding, not disagreements: of |u|, |v| and
// u^2 + v^2 above 1; of energies, in MeV and relative to the energy (a
// writer may take the rest energy as 0.5110034 MeV, as EGSnrc does).
constexpr double cosine_tolerance = 1e-6;
constexpr double energy_tolerance = 1e-5;

// The first records, read in both byte orders, tell the order of the data.
constexpr long long probed_records = 1024;

// The index here is the particle kind used throughout: 0 photon, 1 electron, 2 positron, 3
// neutron, 4 proton. kind_nouns, tally::kinds and the counts arrays of the reports follow the same
// order, so a change to one of them must be made in all.
const char* const kind_keywords[5] = {"PHOTONS", "ELECTRONS", "POSITRONS", "NEUTRONS", "PROTONS"};
const char* const kind_nouns[5][2] = {{"photon", "photons"},
                                      {"electron", "electrons"},
                                      {"positron", "positrons"},
                                      {"neutron", "neutrons"},
                                      {"proton", "protons"}};

// What stops a file from being examined.
const char* const cannot_open_format = "cannot open %s (%s)";
const char* const not_regular_format = "%s is not a regular file";
const char* const short_header_format = "%s is shorter than its header record (%lld of %d bytes)";
const char* const header_too_large_format = "the IAEA header is larger than %d MiB";
const char* const unreadable_header_message = "cannot read the IAEA header";
const char* const no_contents_message =
    "the IAEA header has no $RECORD_CONTENTS: block of nine values; its records cannot be read";
const char* const too_many_extras_format =
    "RECORD_CONTENTS asks for more than %d extra floats or extra longs a record";
const char* const read_failed_format = "the records of %s cannot be read past record %lld";

// The findings, each a fixed text with the numbers of both sides.
const char* const mode_format = "the header record begins with \"%s\", not MODE0 or MODE2";
// The first argument is the field as its header calls it, so that one text serves both formats:
// NPPHSP for EGS, PARTICLES for IAEA. The later texts that begin with "%s is %s" work the same way
// with NINC and ORIG_HISTORIES.
const char* const record_count_format = "%s is %s; the data hold %s";
const char* const kind_count_format = "%s is %s; the records hold %s";
const char* const ekmax_format =
    "EKMAX is %s MeV; the largest kinetic energy of a particle in the records is %s MeV";
const char* const ekmine_format =
    "EKMINE is %s MeV; the smallest kinetic energy of an electron or positron in the records "
    "is %s MeV";
const char* const no_incident_format =
    "%s is %s, no count of incident particles; the records hold %s";
const char* const incident_missing_format =
    "ORIG_HISTORIES is missing, so there is no count of primary histories; the records hold %s";
const char* const incident_not_count_format =
    "ORIG_HISTORIES is \"%s\", not a count of 0 to 18446744073709551615";
const char* const incident_fewer_format = "%s is %s, fewer than the %s in the records";
const char* const first_history_format =
    "the first record does not start a history: its E is %s, not negative";
const char* const not_a_number_format =
    "%s values that are not numbers (the first: record %lld, %s)";
const char* const infinite_format = "%s infinite values (the first: record %lld, %s)";
const char* const cosine_format = "%s |u| or |v| above 1 (the first: record %lld, %s)";
const char* const length_format = "%s u^2 + v^2 above 1 (the first: record %lld, %s)";
const char* const below_rest_format =
    "%s a total energy below the electron rest energy, 0.511 MeV (the first: record %lld, %s)";
const char* const egs_type_format =
    "%s a LATCH that sets both charge bits, 29 and 30 (the first: record %lld, %s)";
const char* const iaea_type_format =
    "%s a type code that is not 1 to 5 or -1 to -5 (the first: record %lld, %s)";
const char* const record_length_format = "RECORD_LENGTH is %s; RECORD_CONTENTS gives %s a record";
const char* const extra_type_format = "extra %s %d has the type %d, not one of 0 to %d";
const char* const trailing_format = "the data end in %s that are not a whole record of %d bytes";
const char* const checksum_format = "CHECKSUM is %s; %s holds %s";
const char* const md5_format = "MD5SUM is %s; the MD5 sum of %s is %s";
const char* const md5_text_format = "MD5SUM is \"%s\", not 32 hexadecimal digits";
const char* const md5_unavailable_format =
    "MD5SUM is %s; the MD5 sum of %s cannot be computed here (the crypto library gives none)";
const char* const byte_order_value_format = "BYTE_ORDER is \"%s\", not 1234 or 4321";
// probe_text fills this in a fixed order: the header's claim, the order implied, the records
// plausible in that order, the records probed, the records plausible in the other order, and that
// other order.
const char* const byte_order_format =
    "%s, but the record values read as %d: %lld of the first %lld records are plausible so, "
    "%lld as %d";

// Report texts.
const char* const summary_format = "%s: %s phase space, %s (%s), %s, byte order %d\n";
const char* const sound_format = "%s: sound, no disagreement found\n";
const char* const findings_format = "%s: %s found\n";
const char* const not_checked_format = "%s: not checked: %s\n";

// Messages of write_fixed_header.
const char* const not_examined_message = "no examined phase space to write a header for:";
const char* const other_data_format =
    "ERROR: %s exists and is not the data file %s; a header beside it would describe it\n";
const char* const cannot_link_format =
    "ERROR: cannot link %s to %s (%s); name an output in the data file's directory\n";

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints twice: once into nothing to learn the length, then into a string of that length. The
// first call uses up its argument list, so the second needs the copy made beforehand. The size + 1
// covers the terminating null, which falls on the string's own. A format that fails gives an empty
// string.
std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  return text;
}

// A real as messages show it, and as a value exact enough to read back.
std::string real_text(double value) { return formatted("%.7g", value); }
// JSON has no way to write infinity or a not-a-number, so those are marked as not numeric and
// json_value puts them in quotes. Nine significant digits are enough to get back the same
// single-precision value.
check_value real_value(double value) {
  if (!std::isfinite(value)) return {real_text(value), false};
  return {formatted("%.9g", value), true};
}
check_value count_value(long long count) { return {formatted("%lld", count), true}; }
check_value text_value(const std::string& text) { return {text, false}; }

// "1 record", "2 records".
std::string counted(long long count, const char* one, const char* many) {
  return formatted("%lld %s", count, count == 1 ? one : many);
}
std::string records_text(long long count) { return counted(count, "record", "records"); }
std::string marks_text(long long count) { return counted(count, "history mark", "history marks"); }
std::string bytes_text(long long count) { return counted(count, "byte", "bytes"); }
std::string kind_text(int kind, long long count) {
  return counted(count, kind_nouns[kind][0], kind_nouns[kind][1]);
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Findings are reported in the order in which they are added, in the text and in the JSON alike,
// so the order of calls in egs_findings and iaea_findings is the order a user sees.
void add(check_report& r, const char* name, check_value stated, check_value found,
         std::string message) {
  r.findings.push_back({name, std::move(stated), std::move(found), std::move(message)});
}

// The MD5 sum of the bytes given, by the crypto library.
class md5_sum {
 public:
  // A failure here or in a later step stays in ok_: add then does nothing and hex returns an empty
  // text. A crypto library that refuses MD5 therefore leads to a finding of its own in
  // md5_findings and does not stop the check.
  md5_sum() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_md5(), nullptr) == 1;
  }
  ~md5_sum() { EVP_MD_CTX_free(context_); }
  // The destructor frees the context, so a copy would free it a second time.
  md5_sum(const md5_sum&) = delete;
  md5_sum& operator=(const md5_sum&) = delete;

  // Testing ok_ first also keeps a null context from reaching the library.
  void add(const unsigned char* bytes, size_t size) {
    ok_ = ok_ && EVP_DigestUpdate(context_, bytes, size) == 1;
  }
  // Lower-case hexadecimal; empty when the library could not compute it.
  std::string hex() {
    // Taking the digest finishes the sum, so hex is to be called once, after the last add.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_, digest, &size) != 1) return "";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) text += formatted("%02x", digest[i]);
    return text;
  }

 private:
  EVP_MD_CTX* context_;
  bool ok_;
};

// Records with one kind of fault: how many, and which was the first.
struct fault {
  long long count = 0;
  long long record = 0;
  std::string detail;  // of the first: what it is and its value

  // True for the first such record, whose detail the caller then gives.
  bool first(long long number) {
    // Counts on every call, also when it returns false, so it must be called exactly once for a
    // record with the fault. The callers rely on this side effect even where they seem only to ask
    // a question.
    if (count++ > 0) return false;
    record = number;
    return true;
  }
  // The text is built for the first record alone, so a file in which millions of records share a
  // fault costs little more than the counting.
  void add(long long number, const char* what, double value) {
    if (first(number)) detail = std::string(what) + " " + real_text(value);
  }
};

// What the records hold, gathered record by record.
// (The records' kinds and energies are random, so what every record adds
// is added without a branch.)
struct tally {
  // The last slot of kinds, after the five known ones.
  static constexpr int unknown = 5;
  long long records = 0;
  long long kinds[6] = {};  // photons, electrons, positrons, neutrons, protons; unknown types
  long long marks = 0;
  bool first_marked = true;
  float first_energy = 0;
  float max_kinetic = 0;
  // Infinity lets the first charged particle replace it without a special case. When there is none
  // it stays infinite, and take_tally turns it into 0 with any_charged false.
  float min_charged = INFINITY;
  bool any_charged = false;
  fault not_a_number, infinite, cosine, length, below_rest, unknown_type;

  // The `count` floats of a record from `words` on (machine order), named
  // by `names`; most records hold only finite values, which one test of
  // their exponents tells.
  void values(long long number, const unsigned char* words, const char* const* names,
              size_t count) {
    // Infinities and not-a-numbers are the values whose eight exponent bits are all ones. Masking
    // drops sign and fraction: 1.0 is 0x3f800000 and does not match, while minus infinity,
    // 0xff800000, masks to 0x7f800000 and does.
    uint32_t special = 0;
    for (size_t i = 0; i < count; ++i) {
      special |= (marovex_io::load_u32(words + 4 * i) & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
    }
    if (special == 0) return;
    // The loop stops at the first such value, so the fault counts records and not values. A record
    // with both a not-a-number and an infinity is counted under both faults, once in each.
    for (size_t i = 0; i < count; ++i) {
      const float value = marovex_io::load_f32(words + 4 * i);
      if (std::isnan(value)) {
        not_a_number.add(number, names[i], value);
        break;
      }
    }
    for (size_t i = 0; i < count; ++i) {
      const float value = marovex_io::load_f32(words + 4 * i);
      if (std::isinf(value)) {
        infinite.add(number, names[i], value);
        break;
      }
    }
  }
  void direction(long long number, float u, float v) {
    // Within 1 in single precision is within 1 + cosine_tolerance in double
    // precision too: the float sum errs by less than 10^-7.
    if (std::fabs(u) <= 1.0f && std::fabs(v) <= 1.0f && u * u + v * v <= 1.0f) return;
    // A not-a-number fails the comparisons above and arrives here. Stored values of this sort have
    // already been counted by values, so they are not reported again as a bad direction.
    if (!std::isfinite(u) || !std::isfinite(v)) return;
    const double limit = 1.0 + cosine_tolerance;
    // A single cosine beyond the limit is reported as such and ends the test, so the record is not
    // also counted for its length, which would be over 1 as a consequence.
    if (std::fabs(u) > limit || std::fabs(v) > limit) {
      cosine.add(number, std::fabs(u) > limit ? "u" : "v", std::fabs(u) > limit ? u : v);
      return;
    }
    // Widening before the multiplication keeps rounding in single precision from blurring the
    // tolerance. For u = 0.8 and v = 0.61 the square is 0.64 + 0.3721 = 1.0121, a length fault
    // although each cosine is within 1.
    const double square = static_cast<double>(u) * u + static_cast<double>(v) * v;
    if (square > limit) length.add(number, "u^2 + v^2", square);
  }
  // Call it once for every record, because it also counts the records and takes the first one's
  // mark. `stored` is the energy as written, whose sign marks the start of a history; `kinetic` is
  // without sign or rest energy.
  void energy(float stored, float kinetic, bool charged) {
    uint32_t bits;
    memcpy(&bits, &stored, 4);
    if (records == 0) {
      first_marked = (bits >> 31) != 0;
      first_energy = stored;
    }
    ++records;
    // The sign bit itself is added, 1 for a negative energy and 0 otherwise, which also counts a
    // stored negative zero as a mark.
    marks += bits >> 31;
    max_kinetic = kinetic > max_kinetic ? kinetic : max_kinetic;  // not a number: left out
    // An uncharged particle offers infinity, which cannot lower the minimum. A charged one whose
    // energy is not a number loses the comparison below, and the self-comparison keeps it from
    // setting any_charged.
    const float candidate = charged ? kinetic : INFINITY;
    min_charged = candidate < min_charged ? candidate : min_charged;
    any_charged = any_charged || (charged && candidate == candidate);
  }
};

// ---------------------------------------------------------------- byte order

// Values a record of the right byte order holds; reversed bytes give
// values far beyond these, or tiny ones (1.0 reversed is 4.6e-41).
bool plausible_energy(float e) {
  // The sign is dropped because it only marks a history. Zero and not-a-number both fail, so a
  // record with either speaks for neither byte order.
  const float a = std::fabs(e);
  return a > 1e-12f && a < 1e6f;
}
bool plausible_position(float x) {
  // Zero is accepted because it reads the same in both orders; rejecting it would discount records
  // that merely lie on an axis or in the plane z = 0.
  const float a = std::fabs(x);
  return a == 0 || (a > 1e-30f && a < 1e6f);
}
bool plausible_cosine(float u) {
  // The upper bound is looser than cosine_tolerance on purpose of use: a cosine of 1.0005 still
  // speaks for its byte order here and is reported by tally::direction as a fault.
  const float a = std::fabs(u);
  return a == 0 || (a > 1e-30f && a <= 1.001f);
}
bool plausible_weight(float w) {
  const float a = std::fabs(w);
  return a > 1e-30f && a < 1e30f;
}

struct byte_order_probe {
  long long probed = 0;
  long long machine = 0, other = 0;  // records plausible in each order
  // The order the values imply, or 0 when they do not tell it.
  int implied() const {
    // The better order must hold for at least half of the records probed, and the other for less
    // than half as many. With 1024 probed, 1000 against 10 decides; 600 against 300 does not,
    // since 2 * 300 reaches 600. A tie, or no records at all, gives 0.
    const long long best = std::max(machine, other), rest = std::min(machine, other);
    if (best == 0 || 2 * best < probed || 2 * rest >= best) return 0;
    return machine > other ? marovex_io::machine_byte_order() : marovex_io::other_byte_order();
  }
};

// The first records of `data` (at its position), in both byte orders;
// `plausible` judges one record in the machine's order. The position is
// left after them.
template <typename judge>
byte_order_probe probe_byte_order(FILE* data, long long records, size_t length,
                                  void (*swap)(unsigned char*, size_t, const void*),
                                  const void* context, judge plausible) {
  byte_order_probe probe;
  const long long count = std::min(records, probed_records);
  std::vector<unsigned char> as_read(static_cast<size_t>(count) * length);
  // A failed read leaves probed and both counts at 0, so implied gives 0 and the caller falls back
  // on the header. The failure itself is reported later, when the same records are read for the
  // tally.
  if (!marovex_io::read_exact(data, as_read.data(), as_read.size())) return probe;
  // Swapping works in place, so the second order needs a copy. One judge that reads the machine's
  // order then serves for both.
  std::vector<unsigned char> reversed = as_read;
  swap(reversed.data(), static_cast<size_t>(count), context);
  probe.probed = count;
  for (long long i = 0; i < count; ++i) {
    probe.machine += plausible(as_read.data() + i * length) ? 1 : 0;
    probe.other += plausible(reversed.data() + i * length) ? 1 : 0;
  }
  return probe;
}

// Only for a probe whose implied order is not 0; both callers test that first. The counts are
// swapped around so that the implied order is named first, whichever of the two it is.
std::string probe_text(const std::string& header_side, const byte_order_probe& probe) {
  const int implied = probe.implied();
  const bool machine = implied == marovex_io::machine_byte_order();
  return formatted(byte_order_format, header_side.c_str(), implied,
                   machine ? probe.machine : probe.other, probe.probed,
                   machine ? probe.other : probe.machine,
                   machine ? marovex_io::other_byte_order() : marovex_io::machine_byte_order());
}

long long file_size(FILE* file) {
  struct stat status;
  // -1 stands for no file, a failed fstat, or something like a pipe or directory, whose size does
  // not say how many records it holds.
  if (file == nullptr || fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<long long>(status.st_size);
}

// Closes the file when it goes.
struct open_file {
  FILE* file;
  explicit open_file(const std::string& name) : file(fopen(name.c_str(), "rb")) {}
  ~open_file() {
    if (file != nullptr) fclose(file);
  }
  // A copy would close the same stream twice.
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;
};

// Marks the whole report as not examined. Both report printers then show the error alone, whatever
// was gathered before. It returns nothing so that the check functions can write `return
// fail(...)`.
void fail(check_report& r, std::string error) {
  r.status = -1;
  r.error = std::move(error);
}

// Opens a file to examine; null after `fail` when it cannot be, or when it
// is not a regular file (whose size tells the records).
FILE* open_data(check_report& r, open_file& f, const std::string& name, long long& size) {
  // errno is still that of the fopen in open_file's constructor, so this must follow the
  // construction with no other library call in between that could change it.
  if (f.file == nullptr) {
    fail(r, formatted(cannot_open_format, name.c_str(), strerror(errno)));
    return nullptr;
  }
  size = file_size(f.file);
  if (size < 0) {
    fail(r, formatted(not_regular_format, name.c_str()));
    return nullptr;
  }
  return f.file;
}

// ---------------------------------------------------------------- findings of both formats

void record_faults(check_report& r, const tally& t, const char* type_format) {
  // One row for each kind of fault: the name used in JSON, the tally's count, the message, and the
  // noun with its verb in singular and plural. type_format comes from the caller, because an
  // unknown type is a LATCH in EGS and a type code in IAEA.
  const struct {
    const char* name;
    const fault& f;
    const char* format;
    const char* one;
    const char* many;
  } rows[] = {
      {"not_a_number", t.not_a_number, not_a_number_format, "record holds", "records hold"},
      {"infinite", t.infinite, infinite_format, "record holds", "records hold"},
      {"direction_cosine", t.cosine, cosine_format, "record has", "records have"},
      {"direction_length", t.length, length_format, "record has", "records have"},
      {"below_rest_energy", t.below_rest, below_rest_format, "charged particle has",
       "charged particles have"},
      {"unknown_type", t.unknown_type, type_format, "record has", "records have"},
  };
  for (const auto& row : rows) {
    if (row.f.count == 0) continue;
    // The header states nothing about these faults, so the stated side is an empty value, which
    // JSON shows as null.
    add(r, row.name, check_value(), count_value(row.f.count),
        formatted(row.format, counted(row.f.count, row.one, row.many).c_str(), row.f.record,
                  row.f.detail.c_str()));
  }
}

void first_history(check_report& r, const tally& t) {
  if (t.records == 0 || t.first_marked) return;
  add(r, "first_history", check_value(), real_value(t.first_energy),
      formatted(first_history_format, real_text(t.first_energy).c_str()));
}

void take_tally(check_report& r, const tally& t) {
  r.photons = t.kinds[0];
  r.electrons = t.kinds[1];
  r.positrons = t.kinds[2];
  r.neutrons = t.kinds[3];
  r.protons = t.kinds[4];
  r.unknown_types = t.kinds[tally::unknown];
  r.history_marks = t.marks;
  r.max_kinetic_energy = t.max_kinetic;
  // Without a charged particle the minimum is still infinite; 0 takes its place, and any_charged
  // tells it from a real minimum of 0.
  r.min_charged_kinetic_energy = t.any_charged ? t.min_charged : 0.0f;
  r.any_charged = t.any_charged;
}

void trailing_bytes(check_report& r, long long trailing) {
  if (trailing == 0) return;
  // The message names the record length, so r.record_length must be set before this is called.
  add(r, "trailing_bytes", check_value(), count_value(trailing),
      formatted(trailing_format, bytes_text(trailing).c_str(), r.record_length));
}

bool energies_disagree(double stated, double found) {
  // Written as a negated "within" so that a header energy that is not a number disagrees. The
  // margin grows with the energy: for 6 MeV found it is 0.00007, so a stated 6.00005 agrees and
  // 6.0001 does not; near zero it is 0.00001.
  return !(std::fabs(stated - found) <= energy_tolerance * (1.0 + std::fabs(found)));
}

// ---------------------------------------------------------------- EGS

struct egs_reading {
  bool mode2 = false;
  // Large enough for the longer of the two record lengths. check_egs reads only as far as the
  // header's values go, and the rest stays zero.
  unsigned char header[egs_mode2_record_bytes] = {};
};

bool plausible_egs(const unsigned char* bytes, bool mode2) {
  marovex_rules::egs_stored<1> s;
  marovex_codec::load_egs(bytes, mode2, s);
  return plausible_energy(s.energy[0]) && plausible_position(s.x[0]) &&
         plausible_position(s.y[0]) && plausible_cosine(s.u[0]) && plausible_cosine(s.v[0]) &&
         plausible_weight(s.weight[0]);
}

void examine_egs(tally& t, const unsigned char* bytes, bool mode2, long long number) {
  using namespace marovex_rules;
  egs_stored<1> s;
  marovex_codec::load_egs(bytes, mode2, s);
  static const char* const names[] = {"E", "X", "Y", "U", "V", "WT", "ZLAST"};
  // Names and floats run in step from the energy on. A MODE2 record has a seventh float, ZLAST;
  // with the shorter record, asking for seven would read past its end.
  t.values(number, bytes + egs_energy_at, names, mode2 ? 7 : 6);
  t.direction(number, s.u[0], s.v[0]);
  const uint32_t word = s.word[0];
  const bool charged = (word & latch_charge_bits) != 0;
  // By the charge bits 29 and 30: photon, positron, electron, both.
  static const int kind_of_bits[4] = {0, 2, 1, tally::unknown};
  // The two charge bits form an index: bit 29 alone gives 1, a positron, and bit 30 alone gives 2,
  // an electron. A LATCH of 0x40000000 shifted by 29 is 2, so kind 1. Both bits give 3, which is
  // counted as unknown.
  const int kind = kind_of_bits[(word >> 29) & 3];
  ++t.kinds[kind];
  // first does the counting, so it has to be reached for each record of unknown kind; the text is
  // made only for the first of them.
  if (kind == tally::unknown && t.unknown_type.first(number)) {
    t.unknown_type.detail = formatted("LATCH %u", word);
  }
  const float total = std::fabs(s.energy[0]);
  // An EGS record stores the total energy, so a charged particle cannot have less than its rest
  // energy. Energies that are not numbers fail the comparison and are counted under their own
  // fault only.
  if (charged && total < electron_rest_energy - energy_tolerance) {
    t.below_rest.add(number, "E", total);
  }
  // Electrons and positrons have the same rest energy, so one charge of -1 serves for both, and
  // also for a record with both bits set. The tally needs the kinetic energy because that is what
  // EKMAX and EKMINE are compared with.
  const float kinetic_energy = kinetic<1>(floats<1>{total}, ints<1>{charged ? -1 : 0})[0];
  t.energy(s.energy[0], kinetic_energy, charged);
}

// The byte order in which an EGS header's particle count is the file's
// record count, or 0 when it is in neither.
int egs_header_order(const unsigned char* header, long long records) {
  // A count of 1 written in the other order reads as 16777216, so the file size usually settles
  // the order. A count that reads the same both ways, such as 0, is taken as the machine's. More
  // than 2^31 - 1 records match neither.
  if (marovex_io::load_i32(header + egs_total_at) == records) {
    return marovex_io::machine_byte_order();
  }
  if (marovex_io::load_i32_swapped(header + egs_total_at) == records) {
    return marovex_io::other_byte_order();
  }
  return 0;
}

void egs_findings(check_report& r, const tally& t, const egs_reading& e, bool swapped,
                  long long trailing, int header_order, const byte_order_probe& probe) {
  using marovex_io::load_f32;
  using marovex_io::load_f32_swapped;
  using marovex_io::load_i32;
  using marovex_io::load_i32_swapped;
  const unsigned char* h = e.header;
  // `swapped` is about the header only. check_egs settles it separately from the order of the
  // records, so a header and data written in different orders are both read with sense, and the
  // disagreement is reported at the end.
  auto count_at = [&](int at) -> long long {
    return swapped ? load_i32_swapped(h + at) : load_i32(h + at);
  };
  auto real_at = [&](int at) { return swapped ? load_f32_swapped(h + at) : load_f32(h + at); };
  const bool known_mode = memcmp(h, egs_mode0_text, egs_mode_text_length) == 0 ||
                          memcmp(h, egs_mode2_text, egs_mode_text_length) == 0;
  if (!known_mode) {
    // The bytes may be anything, so what is not plain ASCII is written as its code, a zero byte as
    // \x00. Quotes and backslashes are written so too, which keeps the quoted text in the message
    // unambiguous.
    std::string mode;
    for (int i = 0; i < egs_mode_text_length; ++i) {
      const unsigned char c = h[i];
      const bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
      mode += plain ? std::string(1, static_cast<char>(c)) : formatted("\\x%02x", c);
    }
    add(r, "mode", text_value(mode), text_value(egs_mode0_text),
        formatted(mode_format, mode.c_str()));
  }
  // A count past 2^31 - 1 is in no 32-bit field: only the file size tells it.
  const long long npphsp = count_at(egs_total_at);
  if (npphsp != r.records && r.records <= INT32_MAX) {
    add(r, "particles", count_value(npphsp), count_value(r.records),
        formatted(record_count_format, "NPPHSP", formatted("%lld", npphsp).c_str(),
                  records_text(r.records).c_str()));
  }
  trailing_bytes(r, trailing);
  const long long nphot = count_at(egs_photons_at);
  if (nphot != t.kinds[0] && t.kinds[0] <= INT32_MAX) {
    add(r, "photons", count_value(nphot), count_value(t.kinds[0]),
        formatted(kind_count_format, "NPHOT", formatted("%lld", nphot).c_str(),
                  kind_text(0, t.kinds[0]).c_str()));
  }
  const float ekmax = real_at(egs_max_energy_at), ekmine = real_at(egs_min_energy_at);
  // With no records there is no largest energy to compare, and below, with no charged particle, no
  // smallest one; the header's value then stands without a finding.
  if (t.records > 0 && energies_disagree(ekmax, t.max_kinetic)) {
    add(r, "ekmax", real_value(ekmax), real_value(t.max_kinetic),
        formatted(ekmax_format, real_text(ekmax).c_str(), real_text(t.max_kinetic).c_str()));
  }
  if (t.any_charged && energies_disagree(ekmine, t.min_charged)) {
    add(r, "ekmine", real_value(ekmine), real_value(t.min_charged),
        formatted(ekmine_format, real_text(ekmine).c_str(), real_text(t.min_charged).c_str()));
  }
  const float ninc = real_at(egs_incident_at);
  // Negating the whole condition catches a not-a-number as well as infinity, zero and negative
  // values.
  if (!(std::isfinite(ninc) && ninc > 0)) {
    add(r, "incident", real_value(ninc), count_value(t.marks),
        formatted(no_incident_format, "NINC", real_text(ninc).c_str(),
                  marks_text(t.marks).c_str()));
  } else if (ninc < static_cast<float>(t.marks)) {
    // NINC is a single-precision number, so the marks are rounded the same way before they are
    // compared. 16777217 marks become 16777216, and a NINC of 16777216 is then not called too few.
    add(r, "incident", real_value(ninc), count_value(t.marks),
        formatted(incident_fewer_format, "NINC", real_text(ninc).c_str(),
                  marks_text(t.marks).c_str()));
  }
  first_history(r, t);
  record_faults(r, t, egs_type_format);
  if (probe.implied() != 0 && header_order != 0 && probe.implied() != header_order) {
    add(r, "byte_order", count_value(header_order), count_value(probe.implied()),
        probe_text(formatted("NPPHSP fits the file size in byte order %d", header_order), probe));
  }
}

void check_egs(check_report& r) {
  open_file f(r.file);
  long long size = 0;
  FILE* data = open_data(r, f, r.file, size);
  if (data == nullptr) return;
  r.data_file = r.file;
  egs_reading e;
  // read_some may return less than asked for, so the count is checked before the mode text is
  // trusted to be there and again before the header values are used.
  const size_t read = marovex_io::read_some(data, e.header, egs_header_values_end);
  e.mode2 = read >= static_cast<size_t>(egs_mode_text_length) &&
            memcmp(e.header, egs_mode2_text, egs_mode_text_length) == 0;
  const int length = e.mode2 ? egs_mode2_record_bytes : egs_record_bytes;
  if (size < length || read < static_cast<size_t>(egs_header_values_end)) {
    return fail(r, formatted(short_header_format, r.file.c_str(), size, length));
  }
  r.record_length = length;
  // The header takes the place of one record and is as long as one. A file of 2830 bytes with
  // 28-byte records has 2802 bytes of data: 100 records and 2 trailing bytes.
  r.data_bytes = size - length;
  r.records = r.data_bytes / length;
  const long long trailing = r.data_bytes % length;
  const int header_order = egs_header_order(e.header, r.records);
  // The swap function gets the length through a pointer to this variable, from the probe and from
  // the reader, so it must stay alive and unchanged until the last record is read.
  size_t record_length = static_cast<size_t>(length);
  const bool mode2 = e.mode2;
  if (fseeko(data, length, SEEK_SET) != 0) {
    return fail(r, formatted(read_failed_format, r.file.c_str(), 0LL));
  }
  const byte_order_probe probe = probe_byte_order(
      data, r.records, record_length, marovex_codec::swap_egs_block, &record_length,
      [mode2](const unsigned char* b) { return plausible_egs(b, mode2); });
  // The values of the records decide first, since they are what is about to be read. The header's
  // count is used when they do not tell, and the machine's order when nothing does.
  const int order = probe.implied() != 0 ? probe.implied()
                    : header_order != 0  ? header_order
                                         : marovex_io::machine_byte_order();
  r.byte_order = order;
  const bool swapped = order != marovex_io::machine_byte_order();
  // The probe has moved the position past the first records; without going back they would be
  // missing from the tally.
  if (fseeko(data, length, SEEK_SET) != 0) {
    return fail(r, formatted(read_failed_format, r.file.c_str(), 0LL));
  }
  marovex_io::block_reader reader(data, record_length, r.records,
                                  swapped ? marovex_codec::swap_egs_block : nullptr,
                                  &record_length);
  tally t;
  while (const unsigned char* bytes = reader.next()) {
    examine_egs(t, bytes, mode2, reader.consumed());
  }
  // next also returns null when reading fails, so the count tells the two ends apart. A partial
  // tally would yield false disagreements, so the report ends with the error instead.
  if (reader.consumed() < r.records) {
    return fail(r, formatted(read_failed_format, r.file.c_str(), reader.consumed()));
  }
  take_tally(r, t);
  // The header is read in the order its count fits, when it fits one.
  const bool header_swapped =
      (header_order != 0 ? header_order : order) != marovex_io::machine_byte_order();
  egs_findings(r, t, e, header_swapped, trailing, header_order, probe);
}

// ---------------------------------------------------------------- IAEA

struct iaea_reading {
  iaea_layout layout;
  float held[iaea_variables] = {};  // the value of each variable a record does not store
  // The floats of a record, from byte 1 on: E, the stored variables, the extra floats.
  std::vector<const char*> float_names;
};

// A negative offset means that the record does not store the variable.
float value_at(const unsigned char* bytes, int at, float held) {
  return at >= 0 ? marovex_io::load_f32(bytes + at) : held;
}

bool plausible_iaea(const unsigned char* bytes, const iaea_reading& d) {
  const iaea_layout& l = d.layout;
  // Variables that are not stored are judged as 0, and the weight as 1 because a weight of 0 is
  // not plausible. These pass in both orders, so only bytes from the record count, and not the
  // constants the header gives.
  return plausible_energy(marovex_io::load_f32(bytes + l.energy_at)) &&
         plausible_position(value_at(bytes, l.x_at, 0)) &&
         plausible_position(value_at(bytes, l.y_at, 0)) &&
         plausible_position(value_at(bytes, l.z_at, 0)) &&
         plausible_cosine(value_at(bytes, l.u_at, 0)) &&
         plausible_cosine(value_at(bytes, l.v_at, 0)) &&
         plausible_weight(value_at(bytes, l.weight_at, 1));
}

void examine_iaea(tally& t, const unsigned char* bytes, const iaea_reading& d, long long number,
                  headerstats& stats, phspparticle& p) {
  const iaea_layout& l = d.layout;
  const float energy = marovex_io::load_f32(bytes + l.energy_at);
  const float x = value_at(bytes, l.x_at, d.held[iaea_x]);
  const float y = value_at(bytes, l.y_at, d.held[iaea_y]);
  const float z = value_at(bytes, l.z_at, d.held[iaea_z]);
  const float u = value_at(bytes, l.u_at, d.held[iaea_u]);
  const float v = value_at(bytes, l.v_at, d.held[iaea_v]);
  const float weight = value_at(bytes, l.weight_at, d.held[iaea_weight]);
  // float_names must list the floats in the order of the layout, from the energy on, since its
  // size also sets how many are read.
  t.values(number, bytes + l.energy_at, d.float_names.data(), d.float_names.size());
  t.direction(number, u, v);
  // The type is one signed byte. 0xFE is -2, so magnitude 2 and kind 1, an electron. The
  // arithmetic is done in int, where -128 can be negated; it gives 128 and is counted as unknown.
  const int code = static_cast<signed char>(bytes[0]);
  const int magnitude = code < 0 ? -code : code;
  const int kind = magnitude >= 1 && magnitude <= 5 ? magnitude - 1 : tally::unknown;
  ++t.kinds[kind];
  if (kind == tally::unknown && t.unknown_type.first(number)) {
    t.unknown_type.detail = formatted("code %d", code);
  }
  const float kinetic = std::fabs(energy);
  // IAEA energies are already kinetic, so nothing is subtracted as it is for EGS. Only electrons
  // and positrons count towards the smallest charged energy; protons are left out, as they are
  // from the meaning of EKMINE.
  t.energy(energy, kinetic, kind == 1 || kind == 2);
  // The same particle is filled again for each record and handed to gather, which adds it to the
  // statistics that write_fixed_text later writes out.
  p.iaea_type = static_cast<signed char>(code);
  p.energy = kinetic;
  p.weight = weight;
  p.x = x, p.y = y, p.z = z;
  marovex_merge::gather(stats, p);
}

struct iaea_preparation {
  md5_sum* md5;             // null: no sum wanted
  const iaea_layout* swap;  // null: the records are in the machine's order
  size_t length;
};

// Each block of records, as read: into the sum, then to the machine's order.
void prepare_iaea(unsigned char* records, size_t count, const void* context) {
  const iaea_preparation& c = *static_cast<const iaea_preparation*>(context);
  if (c.md5 != nullptr) c.md5->add(records, count * c.length);
  if (c.swap != nullptr) marovex_codec::swap_iaea_records(records, count, *c.swap);
}

bool is_md5_text(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7f can be;
  // hence the cast.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// What an IAEA header says, as written.
class iaea_keys {
 public:
  // Keeps a reference, so the keyword blocks must outlive this object.
  explicit iaea_keys(const marovex_keywords::keyword_blocks& blocks) : blocks_(blocks) {}
  bool has(const char* name) const { return blocks_.find(name) != nullptr; }
  std::string value(const char* name) const {
    return marovex_keywords::first_value(blocks_.find(name));
  }
  long long integer(const char* name) const {
    return marovex_keywords::leading_integer(value(name));
  }
  const std::vector<std::string>* block(const char* name) const { return blocks_.find(name); }

 private:
  const marovex_keywords::keyword_blocks& blocks_;
};

void compare_count(check_report& r, const iaea_keys& keys, const char* keyword, const char* name,
                   long long found, const std::string& found_text, const char* format) {
  // A keyword that the header lacks is no disagreement here; only a count that is stated and
  // differs becomes a finding.
  if (!keys.has(keyword)) return;
  const long long stated = keys.integer(keyword);
  if (stated == found) return;
  add(r, name, count_value(stated), count_value(found),
      formatted(format, keyword, formatted("%lld", stated).c_str(), found_text.c_str()));
}

void extra_type_findings(check_report& r, const marovex_keywords::record_description& d) {
  const struct {
    const std::vector<int>& types;
    const char* what;
    int last_known;
  } extras[] = {{d.extra_float_types, "float", iaea_extra_zlast},
                {d.extra_long_types, "long", iaea_extra_latch}};
  for (const auto& extra : extras) {
    for (size_t i = 0; i < extra.types.size(); ++i) {
      const int type = extra.types[i];
      // A type outside the known range is reported but does not stop the reading: the layout
      // follows from the number of extra values and not from their types. The message counts the
      // extras from 1.
      if (type >= 0 && type <= extra.last_known) continue;
      add(r, "extra_type", count_value(type), check_value(),
          formatted(extra_type_format, extra.what, static_cast<int>(i + 1), type,
                    extra.last_known));
    }
  }
}

void histories_findings(check_report& r, const iaea_keys& keys, long long marks) {
  if (!keys.has("ORIG_HISTORIES")) {
    add(r, "incident", check_value(), count_value(marks),
        formatted(incident_missing_format, marks_text(marks).c_str()));
    return;
  }
  const std::string text = keys.value("ORIG_HISTORIES");
  // The count may use all 64 bits, so it is kept unsigned and the stated value is built with %llu
  // below; count_value takes a signed number and would show the upper half of the range as
  // negative.
  unsigned long long histories = 0;
  if (!marovex_keywords::histories_count(text, histories)) {
    add(r, "incident", text_value(text), count_value(marks),
        formatted(incident_not_count_format, text.c_str()));
    return;
  }
  const check_value stated{formatted("%llu", histories), true};
  if (histories == 0) {
    add(r, "incident", stated, count_value(marks),
        formatted(no_incident_format, "ORIG_HISTORIES", "0", marks_text(marks).c_str()));
  } else if (histories < static_cast<unsigned long long>(marks)) {
    add(r, "incident", stated, count_value(marks),
        formatted(incident_fewer_format, "ORIG_HISTORIES", stated.text.c_str(),
                  marks_text(marks).c_str()));
  }
}

void md5_findings(check_report& r, const iaea_keys& keys) {
  if (!keys.has("MD5SUM")) return;
  const std::string stated = keys.value("MD5SUM");
  // Three cases in order: a text that cannot be an MD5 sum, a sum the library could not give, and
  // two sums that differ. r.md5 must be filled before this runs. Case is ignored, because hex
  // writes lower-case letters and a header may hold capitals.
  if (!is_md5_text(stated)) {
    add(r, "md5sum", text_value(stated), text_value(r.md5),
        formatted(md5_text_format, stated.c_str()));
  } else if (r.md5.empty()) {
    add(r, "md5sum", text_value(stated), check_value(),
        formatted(md5_unavailable_format, stated.c_str(), r.data_file.c_str()));
  } else if (lower(stated) != r.md5) {
    add(r, "md5sum", text_value(stated), text_value(r.md5),
        formatted(md5_format, stated.c_str(), r.data_file.c_str(), r.md5.c_str()));
  }
}

// The byte order the header states: BYTE_ORDER, 1234 when it has none; 0
// for any other value.
int stated_byte_order(const iaea_keys& keys) {
  if (!keys.has("BYTE_ORDER")) return 1234;
  const long long order = keys.integer("BYTE_ORDER");
  return order == 1234 || order == 4321 ? static_cast<int>(order) : 0;
}

void iaea_findings(check_report& r, const tally& t, const iaea_keys& keys,
                   const marovex_keywords::record_description& contents, long long trailing,
                   int stated_order, const byte_order_probe& probe) {
  if (keys.has("RECORD_LENGTH") && keys.integer("RECORD_LENGTH") != r.record_length) {
    add(r, "record_length", count_value(keys.integer("RECORD_LENGTH")),
        count_value(r.record_length),
        formatted(record_length_format, formatted("%lld", keys.integer("RECORD_LENGTH")).c_str(),
                  bytes_text(r.record_length).c_str()));
  }
  extra_type_findings(r, contents);
  compare_count(r, keys, "PARTICLES", "particles", r.records, records_text(r.records),
                record_count_format);
  for (int kind = 0; kind < 5; ++kind) {
    compare_count(r, keys, kind_keywords[kind], kind_nouns[kind][1], t.kinds[kind],
                  kind_text(kind, t.kinds[kind]), kind_count_format);
  }
  trailing_bytes(r, trailing);
  // CHECKSUM is compared with the size of the data file in bytes, trailing bytes included.
  if (keys.has("CHECKSUM") && keys.integer("CHECKSUM") != r.data_bytes) {
    add(r, "checksum", count_value(keys.integer("CHECKSUM")), count_value(r.data_bytes),
        formatted(checksum_format, formatted("%lld", keys.integer("CHECKSUM")).c_str(),
                  r.data_file.c_str(), bytes_text(r.data_bytes).c_str()));
  }
  md5_findings(r, keys);
  histories_findings(r, keys, t.marks);
  first_history(r, t);
  record_faults(r, t, iaea_type_format);
  // An order that is neither 1234 nor 4321 is a finding by itself, so the comparison with the
  // probe is made only for a valid one.
  if (stated_order == 0) {
    add(r, "byte_order", text_value(keys.value("BYTE_ORDER")), count_value(r.byte_order),
        formatted(byte_order_value_format, keys.value("BYTE_ORDER").c_str()));
  } else if (probe.implied() != 0 && probe.implied() != stated_order) {
    add(r, "byte_order", count_value(stated_order), count_value(probe.implied()),
        probe_text(formatted("BYTE_ORDER is %d", stated_order), probe));
  }
}

// The layout and the values of unstored variables RECORD_CONTENTS and
// RECORD_CONSTANT give, as the source reads them.
iaea_reading reading_of(const marovex_keywords::record_description& contents,
                        const iaea_keys& keys) {
  // The flags are the nine values of RECORD_CONTENTS. Index 5 has no place among the variables
  // kept here, so the weight comes from index 6; 7 and 8 give the numbers of extra floats and
  // longs.
  const int* flags = contents.flags;
  const bool stored[iaea_variables] = {flags[0] == 1, flags[1] == 1, flags[2] == 1,
                                       flags[3] == 1, flags[4] == 1, flags[6] == 1};
  iaea_reading d;
  d.layout = make_iaea_layout(stored, flags[7], flags[8]);
  float constants[7], first;
  marovex_keywords::record_constants_of(keys.block("RECORD_CONSTANT"), flags, constants, first);
  // The constants are indexed like the flags, with the same gap at 5. With a third flag of 0, for
  // instance, z is not stored: held[2] comes from constants[2], and float_names runs E, x, y, u
  // and on without a z.
  const int variable_of[iaea_variables] = {0, 1, 2, 3, 4, 6};  // x, y, z, u, v, weight
  for (int k = 0; k < iaea_variables; ++k) {
    d.held[k] = marovex_keywords::unstored_value(constants[variable_of[k]], k == iaea_weight);
  }
  const char* const names[iaea_variables] = {"x", "y", "z", "u", "v", "weight"};
  d.float_names.push_back("E");
  for (int k = 0; k < iaea_variables; ++k) {
    if (stored[k]) d.float_names.push_back(names[k]);
  }
  for (int i = 0; i < d.layout.extra_floats; ++i) d.float_names.push_back("an extra float");
  return d;
}

void check_iaea(check_report& r) {
  struct stat status;
  // The size is tested before the text is loaded into memory. When stat fails or the file is not a
  // regular one, this says nothing and leaves the message to open_data. The cast comes before the
  // shift so that the product is computed in the width of off_t.
  if (stat(r.file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size > (static_cast<off_t>(marovex_keywords::max_header_mebibytes) << 20)) {
    return fail(r, formatted(header_too_large_format, marovex_keywords::max_header_mebibytes));
  }
  FILE2MEMORY text;
  {
    // The inner block closes the header file as soon as its text is in memory.
    open_file header(r.file);
    long long ignored = 0;
    if (open_data(r, header, r.file, ignored) == nullptr) return;
    text.load_stream(header.file);
  }
  if (text.last_index < 0) return fail(r, unreadable_header_message);
  const marovex_keywords::keyword_blocks blocks(text);
  const iaea_keys keys(blocks);
  marovex_keywords::record_description contents;
  // The presence test must come first, because the next operand dereferences the block.
  if (!keys.has("RECORD_CONTENTS") ||
      !marovex_keywords::describe_records(*keys.block("RECORD_CONTENTS"), contents)) {
    return fail(r, no_contents_message);
  }
  const iaea_reading d = reading_of(contents, keys);
  // A length of 0 is how the layout reports too many extra values. Stopping here also protects the
  // divisions by the length below.
  if (d.layout.length == 0) return fail(r, formatted(too_many_extras_format, max_extra_values));
  // The suffix is cut off by its length alone, so r.file must end in iaea_header_suffix.
  r.data_file = r.file.substr(0, r.file.size() - strlen(iaea_header_suffix)) + iaea_data_suffix;
  open_file f(r.data_file);
  long long size = 0;
  FILE* data = open_data(r, f, r.data_file, size);
  if (data == nullptr) return;
  const size_t length = static_cast<size_t>(d.layout.length);
  r.record_length = d.layout.length;
  r.data_bytes = size;
  r.records = size / d.layout.length;
  const long long trailing = size % d.layout.length;

  const byte_order_probe probe =
      probe_byte_order(data, r.records, length, marovex_codec::swap_iaea_block, &d.layout,
                       [&d](const unsigned char* b) { return plausible_iaea(b, d); });
  const int stated_order = stated_byte_order(keys);
  const int order = probe.implied() != 0 ? probe.implied()
                    : stated_order != 0  ? stated_order
                                         : marovex_io::machine_byte_order();
  r.byte_order = order;
  // The probe has read the first records. Going back to byte 0 is needed for the tally and also
  // for the MD5 sum, which covers the file from its start.
  rewind(data);
  md5_sum md5;
  // The reader passes this to prepare_iaea with each block, so it and what it points to must
  // outlive the reader. The sum is computed only if the header has MD5SUM; otherwise r.md5 stays
  // empty and a fixed header gets no such block.
  const iaea_preparation preparation{
      keys.has("MD5SUM") ? &md5 : nullptr,
      order != marovex_io::machine_byte_order() ? &d.layout : nullptr, length};
  marovex_io::block_reader reader(data, length, r.records, prepare_iaea, &preparation);
  tally t;
  phspparticle scratch(nullptr, iaea_format_text);
  while (const unsigned char* bytes = reader.next()) {
    examine_iaea(t, bytes, d, reader.consumed(), r.statistics, scratch);
  }
  // This comes before the sum is finished, so a sum over part of the data is never compared with
  // the header's.
  if (reader.consumed() < r.records) {
    return fail(r, formatted(read_failed_format, r.data_file.c_str(), reader.consumed()));
  }
  if (preparation.md5 != nullptr) {
    // The reader delivers whole records, yet the MD5 sum is that of the whole file, so the
    // trailing bytes are added by hand.
    unsigned char rest[marovex_format::max_iaea_record_bytes];  // less than a record
    const size_t got = marovex_io::read_some(data, rest, sizeof rest);
    md5.add(rest, got);
    r.md5 = md5.hex();
  }
  take_tally(r, t);
  iaea_findings(r, t, keys, contents, trailing, stated_order, probe);
}

// ---------------------------------------------------------------- reports

std::string summary_counts(const check_report& r) {
  std::string text;
  const long long counts[5] = {r.photons, r.electrons, r.positrons, r.neutrons, r.protons};
  for (int kind = 0; kind < 5; ++kind) {
    // Photons, electrons and positrons are listed even when there are none; neutrons and protons
    // only when the records hold some.
    if (kind >= 3 && counts[kind] == 0) continue;
    if (!text.empty()) text += ", ";
    text += kind_text(kind, counts[kind]);
  }
  if (r.unknown_types > 0) text += ", " + formatted("%lld of unknown type", r.unknown_types);
  return text;
}

// A JSON string: quotes, backslashes and control characters escaped, and
// every byte that is not part of valid UTF-8 written as the character of
// its value, so that the output is always valid JSON.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    // These two would end the string or begin an escape, so each gets a backslash before it.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += formatted("\\u%04x", c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // A valid sequence: a lead byte, then its continuation bytes.
      const size_t extra = c >= 0xc2 && c <= 0xdf   ? 1
                           : c >= 0xe0 && c <= 0xef ? 2
                           : c >= 0xf0 && c <= 0xf4 ? 3
                                                    : 0;
      // The sequence must fit in what is left of the text before its continuation bytes, 10xxxxxx
      // in binary, are looked at.
      bool valid = extra > 0 && i + extra < n;
      for (size_t k = 1; valid && k <= extra; ++k) valid = i + k < n && (s[i + k] & 0xc0) == 0x80;
      // The second byte has a narrower range after four of the lead bytes. E0 80 and F0 80 would
      // begin overlong forms, ED A0 a surrogate, and F4 90 a character above U+10FFFF; none of
      // these is valid UTF-8.
      if (valid && extra == 2 && c == 0xe0) valid = s[i + 1] >= 0xa0;
      if (valid && extra == 2 && c == 0xed) valid = s[i + 1] < 0xa0;
      if (valid && extra == 3 && c == 0xf0) valid = s[i + 1] >= 0x90;
      if (valid && extra == 3 && c == 0xf4) valid = s[i + 1] < 0x90;
      if (valid) {
        out.append(text, i, extra + 1);
        i += extra + 1;
      } else {
        out += formatted("\\u%04x", c);
        ++i;
      }
    }
  }
  return out + "\"";
}

std::string json_value(const check_value& v) {
  // An empty text means that the side has no value. Numeric text goes out bare, which is why
  // real_value and count_value alone set that mark for texts that JSON accepts as numbers.
  if (v.text.empty()) return "null";
  return v.numeric ? v.text : json_string(v.text);
}

void print_json_report(FILE* out, const check_report& r) {
  fprintf(out, "  {\n    \"file\": %s,\n", json_string(r.file).c_str());
  fprintf(out, "    \"format\": %s,\n", json_string(r.format).c_str());
  fprintf(out, "    \"sound\": %s,\n", r.sound() ? "true" : "false");
  // A file that was not examined gets a short object with the error and an empty list. Its counts
  // are left out, as they would look like results.
  if (r.status != 0) {
    fprintf(out, "    \"error\": %s,\n    \"findings\": []\n  }", json_string(r.error).c_str());
    return;
  }
  fprintf(out, "    \"data_file\": %s,\n", json_string(r.data_file).c_str());
  const struct {
    const char* name;
    long long value;
  } counts[] = {{"data_bytes", r.data_bytes},
                {"record_length", r.record_length},
                {"records", r.records},
                {"photons", r.photons},
                {"electrons", r.electrons},
                {"positrons", r.positrons},
                {"neutrons", r.neutrons},
                {"protons", r.protons},
                {"unknown_types", r.unknown_types},
                {"history_marks", r.history_marks},
                {"byte_order", r.byte_order}};
  for (const auto& count : counts) fprintf(out, "    \"%s\": %lld,\n", count.name, count.value);
  fprintf(out, "    \"max_kinetic_energy\": %s,\n",
          json_value(real_value(r.max_kinetic_energy)).c_str());
  // Printed as null without a charged particle, since the report then holds a 0 that was not found
  // in any record.
  fprintf(out, "    \"min_charged_kinetic_energy\": %s,\n",
          r.any_charged ? json_value(real_value(r.min_charged_kinetic_energy)).c_str() : "null");
  fprintf(out, "    \"md5\": %s,\n", r.md5.empty() ? "null" : json_string(r.md5).c_str());
  fprintf(out, "    \"findings\": [");
  for (size_t i = 0; i < r.findings.size(); ++i) {
    const check_finding& f = r.findings[i];
    // The comma goes before each finding but the first, so the list has none at its end, which
    // JSON forbids.
    fprintf(out, "%s\n      {\"check\": %s, \"stated\": %s, \"found\": %s, \"message\": %s}",
            i == 0 ? "" : ",", json_string(f.name).c_str(), json_value(f.stated).c_str(),
            json_value(f.found).c_str(), json_string(f.message).c_str());
  }
  fprintf(out, "%s]\n  }", r.findings.empty() ? "" : "\n    ");
}

}  // namespace

check_report check_phase_space(const std::string& file_name) {
  check_report r;
  r.file = file_name;
  std::string format, base;
  if (!phase_space_name(file_name, format, base)) {
    // The error object is built for its text and not thrown, so a name that cannot be used ends up
    // in the report like any other file that was not checked.
    fail(r, phsp_name_error(file_name).what());
  } else if (format == egs_format_text) {
    r.format = egs_format_text;
    check_egs(r);
  } else {
    r.format = iaea_format_text;
    check_iaea(r);
  }
  return r;
}

void print_check_report(FILE* out, const check_report& r) {
  const char* name = r.file.c_str();
  if (r.status != 0) {
    fprintf(out, not_checked_format, name, r.error.c_str());
    return;
  }
  fprintf(out, summary_format, name, r.format.c_str(), records_text(r.records).c_str(),
          summary_counts(r).c_str(), marks_text(r.history_marks).c_str(), r.byte_order);
  for (const check_finding& f : r.findings) fprintf(out, "  %s\n", f.message.c_str());
  if (r.findings.empty()) {
    fprintf(out, sound_format, name);
  } else {
    fprintf(out, findings_format, name,
            counted(static_cast<long long>(r.findings.size()), "disagreement", "disagreements")
                .c_str());
  }
  fflush(out);
}

// Writes one array for all the files, also when there is just one, and an empty array for none, so
// that a reader can parse the output in one way.
void print_check_reports_json(FILE* out, const std::vector<check_report>& reports) {
  fprintf(out, "[");
  for (size_t i = 0; i < reports.size(); ++i) {
    fprintf(out, "%s\n", i == 0 ? "" : ",");
    print_json_report(out, reports[i]);
  }
  fprintf(out, "%s]\n", reports.empty() ? "" : "\n");
  fflush(out);
}

namespace {

// EGS: the records again, in the machine's order, after a header record
// gathered from them; NINC as the file gave it.
int write_fixed_egs(const check_report& r, const std::string& output) {
  // The records are read from the input while the output is written, so the two must not be the
  // same file.
  if (same_file(output, r.file)) {
    report_error(marovex_messages::own_file_message, output);
    return -1;
  }
  open_file f(r.file);
  unsigned char header[egs_mode2_record_bytes];
  size_t length = static_cast<size_t>(r.record_length);
  // Reading a whole record's length takes the header and leaves the position at the first data
  // record, so the reader below needs no seek.
  if (f.file == nullptr || !marovex_io::read_exact(f.file, header, length)) {
    report_error(marovex_messages::no_data_message, r.file);
    return -1;
  }
  const bool swapped = r.byte_order != marovex_io::machine_byte_order();
  marovex_egs::egs_output out;
  if (out.open(output, is_mode2_length(r.record_length)) != 0) return -1;
  // The reader stops after r.records whole records, so trailing bytes do not get into the new
  // file.
  marovex_io::block_reader reader(f.file, length, r.records,
                                  swapped ? marovex_codec::swap_egs_block : nullptr, &length);
  marovex_copy::copy_records(reader, out.records(), length, marovex_copy::keep_record);
  // Fewer records than the report counted means that the input could not be read to its end; the
  // output is given up instead of being finished with part of the data.
  if (reader.consumed() < r.records) {
    out.abandon();
    fprintf(stderr, "ERROR: %s\n",
            formatted(read_failed_format, r.file.c_str(), reader.consumed()).c_str());
    return -1;
  }
  // The records do not tell the number of incident particles, so it has to come from the old
  // header, read in the order its own count fits, as check_egs does.
  const int header_order = egs_header_order(header, r.records);
  const bool header_swapped =
      (header_order != 0 ? header_order : r.byte_order) != marovex_io::machine_byte_order();
  out.header.incident = header_swapped ? marovex_io::load_f32_swapped(header + egs_incident_at)
                                       : marovex_io::load_f32(header + egs_incident_at);
  return out.finish();
}

bool has_finding(const check_report& r, const char* name) {
  for (const check_finding& f : r.findings) {
    if (f.name == name) return true;
  }
  return false;
}

// The IAEA header as it was, with the blocks of what the data tell written
// anew (in place, or at the end for a keyword it lacked) and its
// statistics blocks replaced by those of the records.
void write_fixed_text(FILE* out, const FILE2MEMORY& text, const check_report& r) {
  const long long counts[5] = {r.photons, r.electrons, r.positrons, r.neutrons, r.protons};
  // The first three entries must stay ahead of the five kinds: the code below finds the kinds at 3
  // + kind.
  std::vector<std::pair<std::string, std::string>> values = {
      {"PARTICLES", formatted("%lld", r.records)},
      {"CHECKSUM", formatted("%lld", r.data_bytes)},
      {"RECORD_LENGTH", formatted("%d", r.record_length)}};
  for (int kind = 0; kind < 5; ++kind) {
    values.push_back({kind_keywords[kind], formatted("%lld", counts[kind])});
  }
  if (!r.md5.empty()) values.push_back({"MD5SUM", r.md5});
  // The order is written anew only if the check disagreed with it; otherwise the header's own
  // statement, or its absence, stands.
  if (has_finding(r, "byte_order")) values.push_back({"BYTE_ORDER", formatted("%d", r.byte_order)});
  std::vector<bool> written(values.size(), false);
  const marovex_keywords::keyword_blocks blocks(text);
  // Neutrons and protons are counted where the header counts them or there are any.
  for (int kind = 3; kind < 5; ++kind) {
    // Marking an entry as written before the loop suppresses it. Neutrons are at 3 + 3 = 6 and
    // protons at 7; a count of 0 that the old header did not mention is not added.
    written[3 + kind] = counts[kind] == 0 && blocks.find(kind_keywords[kind]) == nullptr;
  }
  // True while the lines of a replaced or dropped block go by. The next keyword line decides
  // afresh, so exactly the old block's lines are lost, and lines before the first keyword are
  // copied.
  bool skipping = false;
  for (int i = 0; i <= text.last_index; ++i) {
    const std::string& line = text.line[static_cast<size_t>(i)];
    std::string name;
    if (!marovex_keywords::keyword_of(line, name)) {
      if (!skipping) fprintf(out, "%s\n", line.c_str());
      continue;
    }
    skipping =
        name == "STATISTICAL_INFORMATION_PARTICLES" || name == "STATISTICAL_INFORMATION_GEOMETRY";
    for (size_t k = 0; k < values.size() && !skipping; ++k) {
      if (written[k] || values[k].first != name) continue;
      fprintf(out, "$%s:\n%s\n\n", name.c_str(), values[k].second.c_str());
      // The new block is already out, so its old lines are skipped and the end of the function
      // will not add it again. Setting skipping also ends the loop over the values.
      written[k] = skipping = true;
    }
    if (!skipping) fprintf(out, "%s\n", line.c_str());
  }
  for (size_t k = 0; k < values.size(); ++k) {
    if (!written[k])
      fprintf(out, "$%s:\n%s\n\n", values[k].first.c_str(), values[k].second.c_str());
  }
  // The report is constant, so write_statistics is given a copy of its own to work on.
  headerstats statistics = r.statistics;
  marovex_export::write_statistics(out, statistics);
}

// IAEA: <base>.IAEAheader beside <base>.IAEAphsp, a link to the data.
int write_fixed_iaea(const check_report& r, const std::string& output) {
  const std::string header_name = fixed_header_name(r, output);
  const std::string data_name =
      header_name.substr(0, header_name.size() - strlen(iaea_header_suffix)) + iaea_data_suffix;
  if (same_file(header_name, r.file) || same_file(header_name, r.data_file)) {
    report_error(marovex_messages::own_file_message, header_name);
    return -1;
  }
  struct stat status;
  // lstat looks at the name itself, so a symbolic link whose target is gone still counts as taken.
  // A taken name is acceptable only when it leads to the same data file.
  const bool data_named = lstat(data_name.c_str(), &status) == 0;
  if (data_named && !same_file(data_name, r.data_file)) {
    fprintf(stderr, other_data_format, data_name.c_str(), r.data_file.c_str());
    return -1;
  }
  FILE2MEMORY text(r.file);
  if (text.last_index < 0) {
    report_error(unreadable_header_message, r.file);
    return -1;
  }
  replacing_file out;
  if (replace_open(out, header_name) != 0) return -1;
  write_fixed_text(out.stream, text, r);
  // The data are in place before the header that describes them.
  if (!data_named && link(r.data_file.c_str(), data_name.c_str()) != 0) {
    fprintf(stderr, cannot_link_format, data_name.c_str(), r.data_file.c_str(), strerror(errno));
    // errno is used in the message before this call, which could change it. A hard link cannot
    // cross file systems, so this is where an output on another disk ends, with no new header left
    // behind.
    replace_abandon(out);
    return -1;
  }
  if (replace_commit(out) != 0) {
    // Takes back only a link made by this call; one that was there before stays. The data remain
    // under their original name in either case.
    if (!data_named) unlink(data_name.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

std::string fixed_header_name(const check_report& report, const std::string& output) {
  // EGS keeps header and records in one file, so the name is used as given. For IAEA the suffix is
  // added when missing: "out" becomes "out.IAEAheader", and write_fixed_iaea relies on it being
  // there when it derives the data name.
  if (report.format == egs_format_text) return output;
  return ends_with(output, iaea_header_suffix) ? output : output + iaea_header_suffix;
}

int write_fixed_header(const check_report& report, const std::string& output) {
  // The writers take the record length, counts and byte order from the report, and one that ended
  // in an error may lack them.
  if (report.status != 0) {
    report_error(not_examined_message, report.file);
    return -1;
  }
  return report.format == egs_format_text ? write_fixed_egs(report, output)
                                          : write_fixed_iaea(report, output);
}
