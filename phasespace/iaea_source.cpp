#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/byteio.h"
#include "marovex/FILE2MEMORY.h"
#include "phasespace/record_format.h"
#include "phasespace/source.h"

namespace marovex_source {

namespace {

const char* const cannot_read_header_message = "cannot read the IAEA header";
const char* const cannot_open_data_message = "cannot open the IAEA data file";
const char* const header_ends_message = "a keyword's value lies past the end of the IAEA header";
const char* const too_many_extras_format =
    "more than %d extra floats or extra longs per record are asked for by";
const char* const count_warning =
    "WARNING: the header of %s counts %lld particles but %s holds %lld records\n";
const char* const record_length_warning =
    "WARNING: the RECORD_LENGTH %d of %s disagrees with its record contents, %lld bytes a "
    "record; the records are read as the contents say\n";
const char* const checksum_warning =
    "WARNING: the CHECKSUM %lld of %s is not the size of %s, %lld bytes\n";

// The leading decimal integer of a header value (0 when there is none).
long long leading_integer(const std::string& text) { return strtoll(text.c_str(), nullptr, 10); }

// The leading floating-point number of a header value (0 when there is none);
// a value beyond the float range becomes an infinity rather than undefined.
float leading_real(const std::string& text) {
  double value = strtod(text.c_str(), nullptr);
  if (value > FLT_MAX) return HUGE_VALF;
  if (value < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(value);
}

// Looks IAEA keywords up in a loaded header: the line `k` lines after the
// first line holding the keyword (a missing keyword counts from line -1).
// A line past the end is never read; it marks the header as short.
class keyword_reader {
 public:
  explicit keyword_reader(FILE2MEMORY& text) : text_(text) {}

  std::string whole_line(const std::string& keyword) {
    int index = text_.find_line(keyword, 0, 1) + 1;
    return present(index) ? text_.get_line(index) : std::string();
  }
  // Fields of the line `k` lines after the keyword, all from one lookup.
  std::vector<std::string> fields(const std::string& keyword, int k,
                                  std::initializer_list<int> numbers) {
    int index = text_.find_line(keyword, 0, 1) + k;
    std::vector<std::string> values;
    for (int number : numbers) {
      values.push_back(present(index) ? text_.get_stringFromLine(index, " ", number)
                                      : std::string());
    }
    return values;
  }
  std::string field(const std::string& keyword) { return fields(keyword, 1, {1})[0]; }
  // Field 1 of the `count` lines after the keyword.
  std::vector<std::string> first_fields(const std::string& keyword, int count) {
    int index = text_.find_line(keyword, 0, 1);
    std::vector<std::string> values;
    for (int k = 1; k <= count; ++k) {
      values.push_back(present(index + k) ? text_.get_stringFromLine(index + k, " ", 1)
                                          : std::string());
    }
    return values;
  }
  bool short_header = false;

 private:
  bool present(int index) {
    if (index >= 0 && index <= text_.last_index) return true;
    short_header = true;
    return false;
  }
  FILE2MEMORY& text_;
};

void read_keywords(phspheader& h, keyword_reader& keys) {
  h.iaea_index = static_cast<int>(leading_integer(keys.whole_line("IAEA_INDEX")));
  h.title = keys.whole_line("TITLE");
  h.file_type = keys.whole_line("FILE_TYPE");
  h.checksum = leading_integer(keys.whole_line("CHECKSUM"));
  std::vector<std::string> contents = keys.first_fields("RECORD_CONTENTS", 9);
  phspparticle& p = *h.particle;
  int* flags[] = {&p.x_stored,          &p.y_stored, &p.z_stored,      &p.u_stored,
                  &p.v_stored,          &p.w_stored, &p.weight_stored, &p.extra_floats_stored,
                  &p.extra_longs_stored};
  for (int i = 0; i < 9; ++i) *flags[i] = static_cast<int>(leading_integer(contents[i]));
  h.record_constant = leading_real(keys.field("RECORD_CONSTANT"));
  h.record_length = static_cast<int>(leading_integer(keys.field("RECORD_LENGTH")));
  h.byte_order = static_cast<int>(leading_integer(keys.field("BYTE_ORDER")));
  h.orig_histories = leading_integer(keys.field("ORIG_HISTORIES"));
  h.particles = leading_integer(keys.field("PARTICLES"));
  h.photons = leading_integer(keys.field("PHOTONS"));
  h.electrons = leading_integer(keys.field("ELECTRONS"));
  h.positrons = leading_integer(keys.field("POSITRONS"));
  h.photon_cutoff = leading_real(keys.field("GLOBAL_PHOTON_ENERGY_CUTOFF"));
  h.particle_cutoff = leading_real(keys.field("GLOBAL_PARTICLE_ENERGY_CUTOFF"));
  // The rows are taken by position: the first goes to photons, the second to electrons.
  std::vector<std::string> first_row = keys.fields("STATISTICAL_INFORMATION_PARTICLES", 2, {5, 6});
  h.photon_emin = leading_real(first_row[0]);
  h.photon_emax = leading_real(first_row[1]);
  std::vector<std::string> second_row = keys.fields("STATISTICAL_INFORMATION_PARTICLES", 3, {5, 6});
  h.electron_emin = leading_real(second_row[0]);
  h.electron_emax = leading_real(second_row[1]);
}

// A header whose RECORD_LENGTH disagrees with its record contents, or whose
// PARTICLES or CHECKSUM disagrees with its data file, is warned about; the pass
// still reads what PARTICLES says (and stops where the data end).
void check_counts(phspheader& h, const std::string& header_name, const std::string& data_name) {
  long long length = h.particle->iaea_record_bytes();
  if (h.record_length != length) {
    fprintf(stderr, record_length_warning, h.record_length, header_name.c_str(), length);
    fflush(stderr);
  }
  long long size = regular_file_size(h.iaea_file);
  if (size < 0) return;
  long long records = size / length;
  if (h.particles != records) {
    fprintf(stderr, count_warning, header_name.c_str(), h.particles, data_name.c_str(), records);
  }
  if (h.checksum != size) {
    fprintf(stderr, checksum_warning, h.checksum, header_name.c_str(), data_name.c_str(), size);
  }
  fflush(stderr);
}

}  // namespace

void open_iaea(phspheader& h, const std::string& header_name) {
  h.particle = new phspparticle(nullptr, h.phsp_type);
  FILE2MEMORY text(header_name);
  if (text.last_index < 0) return fail(h, cannot_read_header_message, header_name);
  std::string data_name = h.base_name + iaea_data_suffix;
  h.iaea_file = fopen(data_name.c_str(), "rb");
  if (h.iaea_file == nullptr) return fail(h, cannot_open_data_message, data_name);
  keyword_reader keys(text);
  read_keywords(h, keys);
  if (keys.short_header) return fail(h, header_ends_message, header_name);
  if (h.particle->iaea_record_bytes() == 0) {
    char message[128];
    snprintf(message, sizeof message, too_many_extras_format, max_extra_values);
    return fail(h, message, header_name);
  }
  // Data of the other byte order are converted on read; any other BYTE_ORDER
  // value leaves the machine's.
  h.particle->swapped = h.byte_order == marovex_io::other_byte_order() ? 1 : 0;
  h.data_byte_order =
      h.particle->swapped ? marovex_io::other_byte_order() : marovex_io::machine_byte_order();
  check_counts(h, header_name, data_name);
}

}  // namespace marovex_source
