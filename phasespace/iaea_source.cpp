// SPDX-License-Identifier: MIT
#include <sys/stat.h>

#include <climits>
#include <vector>

#include "common/byteio.h"
#include "marovex/FILE2MEMORY.h"
#include "marovex/iaeaHeader.h"
#include "phasespace/iaea_keywords.h"
#include "phasespace/record_format.h"
#include "phasespace/source.h"

namespace marovex_source {

namespace {

using namespace marovex_keywords;

const char* const cannot_read_header_message = "cannot read the IAEA header";
const char* const cannot_open_data_message = "cannot open the IAEA data file";
const char* const no_contents_message =
    "the IAEA header has no $RECORD_CONTENTS: block of nine values:";
const char* const too_many_extras_format =
    "more than %d extra floats or extra longs per record are asked for by";
const char* const too_large_format = "the IAEA header is larger than %d MiB:";
const char* const count_warning =
    "WARNING: the header of %s counts %lld particles but %s holds %lld records; reading %lld\n";
const char* const record_length_warning =
    "WARNING: the RECORD_LENGTH %d of %s disagrees with its record contents, %lld bytes a "
    "record; the records are read as the contents say\n";
const char* const checksum_warning =
    "WARNING: the CHECKSUM %lld of %s is not the size of %s, %lld bytes\n";
const char* const missing_keyword_note = "NOTE: %s has no %s keyword; %s\n";
const char* const histories_range_warning =
    "WARNING: the ORIG_HISTORIES of %s is not a count of 0 to %llu; taking %llu\n";

// Reads the keywords of one header, telling the user once about each
// keyword that is missing and what is taken instead.
class header_reader {
 public:
  header_reader(const keyword_blocks& blocks, const std::string& name)
      : blocks_(blocks), name_(name) {}

  const std::vector<std::string>* block(const char* keyword, const char* otherwise) {
    const std::vector<std::string>* lines = blocks_.find(keyword);
    if (lines == nullptr && otherwise != nullptr) {
      fprintf(stderr, missing_keyword_note, name_.c_str(), keyword, otherwise);
    }
    return lines;
  }
  // The first value line of a keyword, or empty.
  std::string first_value(const char* keyword, const char* otherwise) {
    return marovex_keywords::first_value(block(keyword, otherwise));
  }
  // The first line of a text keyword that holds anything, as written.
  std::string text(const char* keyword, const char* otherwise) {
    const std::vector<std::string>* lines = block(keyword, otherwise);
    if (lines == nullptr) return std::string();
    for (const std::string& line : *lines) {
      if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
    }
    return std::string();
  }
  bool has(const char* keyword) const { return blocks_.find(keyword) != nullptr; }
  const std::string& name() const { return name_; }

 private:
  const keyword_blocks& blocks_;
  const std::string& name_;
};

// ORIG_HISTORIES as the unsigned 64-bit count some writers give.
unsigned long long histories_of(const std::string& text, const std::string& header_name) {
  unsigned long long value = 0;
  if (!marovex_keywords::histories_count(text, value)) {
    fprintf(stderr, histories_range_warning, header_name.c_str(), ULLONG_MAX, value);
  }
  return value;
}

// RECORD_CONTENTS: nine flags, then one type line per extra float and per
// extra long where the header gives them.
bool read_contents(phspheader& h, header_reader& keys) {
  const std::vector<std::string>* block = keys.block("RECORD_CONTENTS", nullptr);
  marovex_keywords::record_description contents;
  if (block == nullptr || !marovex_keywords::describe_records(*block, contents)) return false;
  phspparticle& p = *h.particle;
  int* flags[] = {&p.x_stored,          &p.y_stored, &p.z_stored,      &p.u_stored,
                  &p.v_stored,          &p.w_stored, &p.weight_stored, &p.extra_floats_stored,
                  &p.extra_longs_stored};
  for (size_t i = 0; i < 9; ++i) *flags[i] = contents.flags[i];
  h.extra_float_types = contents.extra_float_types;
  h.extra_long_types = contents.extra_long_types;
  return true;
}

// RECORD_CONSTANT: one line per variable (x, y, z, u, v, w, weight) whose
// flag says it is not stored, in that order. The particle holds each
// unstored variable's constant; an unstored weight without one is 1.
// `record_constant` keeps the first line's value, as the header print shows it.
void read_constants(phspheader& h, header_reader& keys) {
  phspparticle& p = *h.particle;
  const int flags[7] = {p.x_stored, p.y_stored, p.z_stored,     p.u_stored,
                        p.v_stored, p.w_stored, p.weight_stored};
  bool any_constant = false;
  for (int flag : flags) any_constant = any_constant || flag <= 0;
  const std::vector<std::string>* block = keys.block(
      "RECORD_CONSTANT", any_constant ? "the variables not stored are 0, a weight 1" : nullptr);
  marovex_keywords::record_constants_of(block, flags, h.record_constants, h.record_constant);
  float* held[7] = {&p.x, &p.y, &p.z, &p.u, &p.v, nullptr, &p.weight};
  for (int k = 0; k < 7; ++k) {
    if (held[k] != nullptr && flags[k] != 1) {
      *held[k] = unstored_value(h.record_constants[k], k == 6);
    }
  }
}

void read_keywords(phspheader& h, header_reader& keys) {
  h.iaea_index = static_cast<int>(leading_integer(keys.first_value("IAEA_INDEX", "taking 0")));
  h.title = keys.text("TITLE", "the title is empty");
  h.file_type = keys.text("FILE_TYPE", "taking 0, a phase space");
  if (!keys.has("FILE_TYPE")) h.file_type = "0";
  h.checksum = leading_integer(keys.first_value("CHECKSUM", "the data size is not checked"));
  read_constants(h, keys);
  h.record_length = static_cast<int>(leading_integer(
      keys.first_value("RECORD_LENGTH", "the record contents give the record length")));
  if (!keys.has("RECORD_LENGTH")) h.record_length = h.particle->iaea_record_bytes();
  h.byte_order = static_cast<int>(leading_integer(keys.first_value("BYTE_ORDER", "taking 1234")));
  if (!keys.has("BYTE_ORDER")) h.byte_order = 1234;
  h.orig_histories =
      histories_of(keys.first_value("ORIG_HISTORIES", "taking 0: no fluence per incident particle"),
                   keys.name());
  h.particles = leading_integer(
      keys.first_value("PARTICLES", "the data file's size gives the particle count"));
  h.photons = leading_integer(keys.first_value("PHOTONS", "taking 0"));
  h.electrons = leading_integer(keys.first_value("ELECTRONS", "taking 0"));
  h.positrons = leading_integer(keys.first_value("POSITRONS", "taking 0"));
  h.photon_cutoff = leading_real(keys.first_value("GLOBAL_PHOTON_ENERGY_CUTOFF", "taking 0"));
  h.particle_cutoff = leading_real(keys.first_value("GLOBAL_PARTICLE_ENERGY_CUTOFF", "taking 0"));
  // The rows are taken by position (the 2nd and 3rd lines after the keyword,
  // after the column titles): the first goes to photons, the second to electrons.
  const std::vector<std::string>* rows = keys.block("STATISTICAL_INFORMATION_PARTICLES", nullptr);
  auto row_field = [rows](size_t line, int number) {
    return rows != nullptr && line < rows->size() ? leading_real(field_of((*rows)[line], number))
                                                  : 0.0f;
  };
  h.photon_emin = row_field(1, 5);
  h.photon_emax = row_field(1, 6);
  h.electron_emin = row_field(2, 5);
  h.electron_emax = row_field(2, 6);
}

// The record count comes from the data file's size where it can be told (a
// header that disagrees is warned about, naming both counts); a
// RECORD_LENGTH or CHECKSUM that disagrees is warned about too.
void check_counts(phspheader& h, bool counted, bool has_checksum, const std::string& header_name,
                  const std::string& data_name) {
  long long length = h.particle->iaea_record_bytes();
  if (h.record_length != length) {
    fprintf(stderr, record_length_warning, h.record_length, header_name.c_str(), length);
  }
  long long size = regular_file_size(h.iaea_file);
  if (size >= 0) {
    long long records = size / length;
    if (counted && h.particles != records) {
      fprintf(stderr, count_warning, header_name.c_str(), h.particles, data_name.c_str(), records,
              records);
    }
    h.particles = records;
    if (has_checksum && h.checksum != size) {
      fprintf(stderr, checksum_warning, h.checksum, header_name.c_str(), data_name.c_str(), size);
    }
  }
  fflush(stderr);
}

bool header_too_large(const std::string& header_name) {
  struct stat status;
  return stat(header_name.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_size > (static_cast<off_t>(max_header_mebibytes) << 20);
}

}  // namespace

void open_iaea(phspheader& h, const std::string& header_name) {
  h.particle = new phspparticle(nullptr, h.phsp_type);
  if (header_too_large(header_name)) {
    char message[96];
    snprintf(message, sizeof message, too_large_format, max_header_mebibytes);
    return fail(h, message, header_name);
  }
  FILE2MEMORY text(header_name);
  if (text.last_index < 0) return fail(h, cannot_read_header_message, header_name);
  std::string data_name = h.base_name + iaea_data_suffix;
  h.iaea_file = fopen(data_name.c_str(), "rb");
  if (h.iaea_file == nullptr) return fail(h, cannot_open_data_message, data_name);
  keyword_blocks blocks(text);
  header_reader keys(blocks, header_name);
  if (!read_contents(h, keys)) return fail(h, no_contents_message, header_name);
  if (h.particle->iaea_record_bytes() == 0) {
    char message[128];
    snprintf(message, sizeof message, too_many_extras_format, max_extra_values);
    return fail(h, message, header_name);
  }
  read_keywords(h, keys);
  // Data of the other byte order are converted on read; any other BYTE_ORDER
  // value leaves the machine's.
  h.particle->swapped = h.byte_order == marovex_io::other_byte_order() ? 1 : 0;
  h.data_byte_order =
      h.particle->swapped ? marovex_io::other_byte_order() : marovex_io::machine_byte_order();
  check_counts(h, keys.has("PARTICLES"), keys.has("CHECKSUM"), header_name, data_name);
}

}  // namespace marovex_source
