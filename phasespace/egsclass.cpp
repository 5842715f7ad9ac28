#include "marovex/egsclass.h"

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "common/block_io.h"
#include "common/byteio.h"
#include "common/file_replace.h"
#include "marovex/FILE2MEMORY.h"
#include "marovex/matrix.h"
#include "marovex/utilities.h"
#include "phasespace/batch_scoring.h"
#include "phasespace/record_layout.h"
#include "phasespace/scoring.h"

namespace {

using marovex_io::load_f32;
using marovex_io::load_f32_swapped;
using marovex_io::load_i32;
using marovex_io::load_u32;
using marovex_io::load_u32_swapped;
using marovex_io::read_exact;
using marovex_io::store_f32;
using marovex_io::store_i32;
using marovex_io::store_u32;
using marovex_io::write_exact;
using namespace marovex_layout;

const std::string egs_type = "EGS";
const std::string iaea_type_name = "IAEA";
const std::string iaea_header_suffix = ".IAEAheader";
const std::string iaea_data_suffix = ".IAEAphsp";
const char* const egs_suffixes[] = {".egsphsp1", ".egsphsp2", ".egsphsp3"};
const size_t egs_suffix_length = 9;

// Messages of the record reader.
const char* const fread_failed_message = "phsp_rw: unsuccesful fread at record %d\n";
const char* const end_of_file_message = "End of file\n";
const char* const record_problem_message = "Phase space problem on record %d!\n";

// Messages (on standard error, after "ERROR: ", followed by the file named).
const char* const cannot_open_message = "cannot open the phase space file";
const char* const short_header_message = "the phase space header is short in";
const char* const cannot_read_iaea_header_message = "cannot read the IAEA header";
const char* const cannot_open_iaea_data_message = "cannot open the IAEA data file";
const char* const iaea_header_ends_message =
    "a keyword's value lies past the end of the IAEA header";
const char* const too_many_extras_message =
    "more than 64 extra floats or extra longs per record are asked for by";
const char* const no_data_message = "no phase space data open to read from";
const char* const no_output_message = "no output open for the rewrite of";
const char* const no_cuts_message = "no cuts set for the rewrite of";
const char* const no_pass_cuts_message = "no cuts set for the pass over";
const char* const failed_source_message = "no phase space open to describe in";
const char* const own_file_message = "refusing to overwrite the phase space being read:";
const char* const no_statistics_message = "no statistics given for the IAEA header";
const char* const not_written_message = "could not write";
const char* const no_append_target_message = "no output file or statistics to append";

// Warnings and notes about a source that disagrees with itself (standard error).
const char* const not_egs_mode_warning =
    "WARNING: %s does not begin with MODE0 or MODE2; it is probably not an EGS phase space\n";
const char* const egs_count_warning =
    "WARNING: the header of %s counts %lld particles but the file size gives %lld records;"
    " reading %lld\n";
const char* const egs_swapped_note =
    "NOTE: %s was written in the other byte order; reading it byte-swapped\n";
const char* const iaea_count_warning =
    "WARNING: the header of %s counts %lld particles but %s holds %lld records\n";
const char* const iaea_record_length_warning =
    "WARNING: the RECORD_LENGTH %d of %s disagrees with its record contents, %lld bytes a "
    "record; the records are read as the contents say\n";
const char* const iaea_checksum_warning =
    "WARNING: the CHECKSUM %lld of %s is not the size of %s, %lld bytes\n";

// The EGS header record: mode text, then two counts and three floats.
const char* const egs_mode0_text = "MODE0";
const char* const egs_mode2_text = "MODE2";
const size_t egs_mode_text_length = 5;
enum egs_header_offset {
  egs_mode_digit_at = 4,
  egs_total_at = 5,
  egs_photons_at = 9,
  egs_max_energy_at = 13,
  egs_min_energy_at = 17,
  egs_incident_at = 21,
  egs_header_values_end = 25
};

// The largest IAEA record: type byte, energy, six stored values and the extras.
const int max_iaea_record_bytes = 1 + 4 * (1 + 6 + 2 * max_extra_values);

void report_error(const char* what, const std::string& name) {
  fprintf(stderr, "ERROR: %s %s\n", what, name.c_str());
  fflush(stderr);
}

bool close_file(FILE*& file) {
  bool ok = true;
  if (file != nullptr) ok = fclose(file) == 0;
  file = nullptr;
  return ok;
}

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

int count_of(int stored) { return stored > 0 ? stored : 0; }

// 32-bit values of a record in the file's byte order.
inline uint32_t word_at(const unsigned char* p, bool swapped) {
  return swapped ? load_u32_swapped(p) : load_u32(p);
}
inline float real_at(const unsigned char* p, bool swapped) {
  return swapped ? load_f32_swapped(p) : load_f32(p);
}

// Size of an open regular file, or -1 when it has none to tell (a pipe, an error).
long long regular_file_size(FILE* file) {
  struct stat status;
  if (file == nullptr || fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<long long>(status.st_size);
}

}  // namespace

// ---------------------------------------------------------------- particle

phspparticle::phspparticle(FILE*, std::string phsp_type) {
  if (phsp_type == egs_type) read_offset = egs_record_bytes;
}

phspparticle::~phspparticle() {}

void phspparticle::derive_w() { direction_w(u, v, w); }

int phspparticle::phsp_integrity(int record_number) {
  struct checked_field {
    float value;
    const char* message;
  };
  const checked_field fields[] = {
      {x, "x coord in record number %d\n"},     {y, "y coord in record number %d\n"},
      {u, "u direction in record number %d\n"}, {v, "v direction in record number %d\n"},
      {weight, "weight in record number %d\n"}, {energy, "energy in record number %d\n"},
  };
  for (const checked_field& field : fields) {
    if (std::isnan(field.value)) {
      printf(field.message, record_number);
      return 0;
    }
  }
  return 1;
}

namespace {

// Records 1 to 5 are shown as they are read.
__attribute__((noinline)) void print_first_record(const phspparticle& p) {
  std::cout << "# " << p.record << " Q " << p.charge << " E " << p.energy << " x " << p.x << " y "
            << p.y << "\n\tu " << p.u << " v " << p.v << " w " << p.w << " W " << p.weight
            << " LATCH " << p.latch << " NPASS " << p.npass << "\n";
}

// The body of decode_egs_record, inline for the pass.
__attribute__((always_inline)) inline phsp_read_result decode_egs(phspparticle& p,
                                                                  const unsigned char* bytes,
                                                                  long long record_number) {
  // Values are worked on as locals and stored once: re-reading members just
  // written costs more than the whole decoding.
  p.record = record_number;
  const bool other_order = p.swapped != 0;
  uint32_t word = word_at(bytes + egs_latch_at, other_order);
  float stored_energy = real_at(bytes + egs_energy_at, other_order);
  float e = std::fabs(stored_energy);
  float px = real_at(bytes + egs_x_at, other_order);
  float py = real_at(bytes + egs_y_at, other_order);
  float pu = real_at(bytes + egs_u_at, other_order);
  float pv = real_at(bytes + egs_v_at, other_order);
  float pweight = real_at(bytes + egs_weight_at, other_order);
  p.energy = e;
  p.new_history = std::signbit(stored_energy) ? 1 : 0;
  p.x = px;
  p.y = py;
  p.weight = pweight;
  p.zlast = p.egs_record_length == egs_mode2_record_bytes
                ? real_at(bytes + egs_zlast_at, other_order)
                : 0.0f;
  // The quick test keeps the pass fast; phsp_integrity names the failing field.
  bool all_numbers = !(std::isnan(px) || std::isnan(py) || std::isnan(pu) || std::isnan(pv) ||
                       std::isnan(pweight) || std::isnan(e));
  if (!all_numbers) {
    p.latch = word;
    p.u = pu;
    p.v = pv;
    if (p.phsp_integrity(static_cast<int>(p.record)) == 0) {
      printf(record_problem_message, static_cast<int>(p.record));
      return phsp_read_skipped;
    }
  }
  float pw;
  direction_w(pu, pv, pw);
  p.u = pu;
  p.v = pv;
  p.w = pw;
  p.npass = (word & latch_multiple_crossing) ? 1 : 0;
  word &= ~latch_multiple_crossing;
  if (word & latch_electron) {
    word &= ~latch_electron;
    p.charge = -1;
  } else if (word & latch_positron) {
    word &= ~latch_positron;
    p.charge = 1;
  } else {
    p.charge = 0;
  }
  p.latch = word;
  if (p.record <= 5) print_first_record(p);
  return phsp_read_ok;
}

}  // namespace

phsp_read_result phspparticle::decode_egs_record(const unsigned char* bytes,
                                                 long long record_number) {
  return decode_egs(*this, bytes, record_number);
}

void phspparticle::encode_egs_record(unsigned char* bytes) const {
  store_egs(bytes,
            {stored_latch(latch, charge, npass), energy_as_stored(energy, new_history), x, y, u, v,
             weight, zlast},
            egs_record_length == egs_mode2_record_bytes);
}

int phspparticle::iaea_record_bytes() const {
  if (extra_floats_stored > max_extra_values || extra_longs_stored > max_extra_values) return 0;
  int values = 1;  // the energy
  for (int flag : {x_stored, y_stored, z_stored, u_stored, v_stored, weight_stored}) {
    if (flag == 1) ++values;
  }
  values += count_of(extra_floats_stored) + count_of(extra_longs_stored);
  return 1 + 4 * values;
}

namespace {

// The body of decode_iaea_record, inline for the pass.
__attribute__((always_inline)) inline void decode_iaea(phspparticle& r,
                                                       const unsigned char* bytes) {
  r.iaea_type = static_cast<signed char>(bytes[0]);
  r.charge = charge_of_type(r.iaea_type, r.charge);
  const bool other_order = r.swapped != 0;
  const unsigned char* p = bytes + 1;
  r.energy = real_at(p, other_order);
  p += 4;
  // In record order; a value whose flag is not 1 keeps what it held. u and v
  // stay locals for w (re-reading members just written is slow).
  auto next_value = [&p, other_order](float& value, int flag) {
    if (flag != 1) return;
    value = real_at(p, other_order);
    p += 4;
  };
  float pu = r.u, pv = r.v;
  next_value(r.x, r.x_stored);
  next_value(r.y, r.y_stored);
  next_value(r.z, r.z_stored);
  next_value(pu, r.u_stored);
  next_value(pv, r.v_stored);
  next_value(r.weight, r.weight_stored);
  size_t float_count = count_of(r.extra_floats_stored);
  if (r.extra_floats.size() != float_count) r.extra_floats.resize(float_count);
  for (float& value : r.extra_floats) {
    value = real_at(p, other_order);
    p += 4;
  }
  size_t long_count = count_of(r.extra_longs_stored);
  if (r.extra_longs.size() != long_count) r.extra_longs.resize(long_count);
  for (int32_t& value : r.extra_longs) {
    value = static_cast<int32_t>(word_at(p, other_order));
    p += 4;
  }
  r.latch = 0;
  float pw;
  direction_w(pu, pv, pw);
  r.u = pu;
  r.v = pv;
  r.w = pw;
  r.npass = 0;
}

}  // namespace

void phspparticle::decode_iaea_record(const unsigned char* bytes) { decode_iaea(*this, bytes); }

void phspparticle::encode_iaea_record(unsigned char* bytes) const {
  bytes[0] = static_cast<unsigned char>(iaea_type);
  unsigned char* p = bytes + 1;
  store_f32(p, energy);
  p += 4;
  struct stored_value {
    int flag;
    float value;
  };
  for (stored_value field : {stored_value{x_stored, x}, stored_value{y_stored, y},
                             stored_value{z_stored, z}, stored_value{u_stored, u},
                             stored_value{v_stored, v}, stored_value{weight_stored, weight}}) {
    if (field.flag != 1) continue;
    store_f32(p, field.value);
    p += 4;
  }
  // Values the lists do not hold (a caller that set a count only) are written as 0.
  for (int i = 0; i < count_of(extra_floats_stored); ++i) {
    store_f32(p, i < static_cast<int>(extra_floats.size()) ? extra_floats[i] : 0.0f);
    p += 4;
  }
  for (int i = 0; i < count_of(extra_longs_stored); ++i) {
    store_i32(p, i < static_cast<int>(extra_longs.size()) ? extra_longs[i] : 0);
    p += 4;
  }
}

phsp_read_result phspparticle::read_phspparticle(FILE* file, long long record_number,
                                                 const std::string& phsp_type) {
  unsigned char bytes[max_iaea_record_bytes];
  if (phsp_type == egs_type) {
    record = record_number;
    const int length = egs_record_length;
    bool positioned = file != nullptr &&
                      (ftello(file) == read_offset || fseeko(file, read_offset, SEEK_SET) == 0);
    if (!positioned || !read_exact(file, bytes, length)) {
      printf(fread_failed_message, static_cast<int>((read_offset - length) / length));
      fputs(end_of_file_message, stdout);
      return phsp_read_ended;
    }
    phsp_read_result result = decode_egs_record(bytes, record_number);
    read_offset += length;
    return result;
  }
  if (phsp_type == iaea_type_name) {
    int length = iaea_record_bytes();
    long long position = file != nullptr ? ftello(file) : -1;
    if (length == 0 || position < 0 || !read_exact(file, bytes, length)) {
      printf(fread_failed_message, static_cast<int>(length > 0 ? position / length : 0));
      fputs(end_of_file_message, stdout);
      return phsp_read_ended;
    }
    decode_iaea_record(bytes);
    return phsp_read_ok;
  }
  return phsp_read_ok;
}

int phspparticle::refresh_phspparticle(FILE* file, long long record_number, std::string phsp_type) {
  return read_phspparticle(file, record_number, phsp_type) == phsp_read_ok ? 0 : 1;
}

void phspparticle::write_phspparticle(FILE* file, long long record_number, std::string phsp_type) {
  if (file == nullptr) return;
  unsigned char bytes[max_iaea_record_bytes];
  if (phsp_type == egs_type) {
    if (record_number == 1 && fseeko(file, egs_record_length, SEEK_SET) != 0) return;
    encode_egs_record(bytes);
    write_exact(file, bytes, egs_record_length);
  } else if (phsp_type == iaea_type_name) {
    int length = iaea_record_bytes();
    if (length == 0) return;
    encode_iaea_record(bytes);
    // IAEA records go back in their source's byte order, so that records
    // appended to a merge keep matching the BYTE_ORDER their header gives.
    if (swapped != 0) {
      for (int at = 1; at + 4 <= length; at += 4) {
        store_u32(bytes + at, marovex_io::load_u32_swapped(bytes + at));
      }
    }
    write_exact(file, bytes, length);
  }
}

// ---------------------------------------------------------------- statistics

headerstats::headerstats() {}
headerstats::~headerstats() {}

void headerstats::initialise() {
  const float unseen_minimum = 32000.0f;
  for (int k = 0; k < 5; ++k) {
    weight_sum[k] = 0;
    weight_min[k] = unseen_minimum;
    weight_max[k] = 0;
    energy_sum[k] = 0;
    energy_min[k] = unseen_minimum;
    energy_max[k] = 0;
    kind_count[k] = 0;
  }
  x_lowest = y_lowest = z_lowest = unseen_minimum;
  x_highest = y_highest = z_highest = 0;
  total = 0;
}

namespace {

void gather_statistics(headerstats& stats, const phspparticle& p) {
  if (p.x > stats.x_highest) stats.x_highest = p.x;
  if (p.x < stats.x_lowest) stats.x_lowest = p.x;
  if (p.y > stats.y_highest) stats.y_highest = p.y;
  if (p.y < stats.y_lowest) stats.y_lowest = p.y;
  if (p.z > stats.z_highest) stats.z_highest = p.z;
  if (p.z < stats.z_lowest) stats.z_lowest = p.z;
  stats.total += 1;
  // The sign of the code is the sign of w; the magnitude is the kind.
  int kind = std::abs(static_cast<int>(p.iaea_type)) - 1;
  if (kind < 0 || kind > 4) return;
  float magnitude = std::fabs(p.energy);
  stats.kind_count[kind] += 1;
  stats.weight_sum[kind] += p.weight;
  stats.energy_sum[kind] = static_cast<float>(static_cast<double>(stats.energy_sum[kind]) +
                                              static_cast<double>(p.weight) * magnitude);
  if (p.weight > stats.weight_max[kind]) stats.weight_max[kind] = p.weight;
  if (p.weight < stats.weight_min[kind]) stats.weight_min[kind] = p.weight;
  if (magnitude > stats.energy_max[kind]) stats.energy_max[kind] = magnitude;
  if (magnitude < stats.energy_min[kind]) stats.energy_min[kind] = magnitude;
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

}  // namespace

// ---------------------------------------------------------------- source

void phspheader::check_inputfile(std::string file_name) {
  std::string egs_suffix = file_name.substr(file_name.size() - egs_suffix_length);
  for (const char* suffix : egs_suffixes) {
    if (egs_suffix == suffix) {
      phsp_type = egs_type;
      base_name = file_name.substr(0, file_name.size() - egs_suffix_length);
      return;
    }
  }
  if (file_name.substr(file_name.size() - iaea_header_suffix.size()) == iaea_header_suffix) {
    phsp_type = iaea_type_name;
    base_name = file_name.substr(0, file_name.size() - iaea_header_suffix.size());
    return;
  }
  fprintf(stderr, "!!! FATAL ERROR: Unknown suffix type of file %s\n", file_name.c_str());
  fflush(stderr);
  throw std::exception();
}

namespace {

// Everything read from a header goes back to zero when a source fails.
void clear_header_values(phspheader& h) {
  h.mode = h.total_particles = h.photon_particles = 0;
  h.max_energy = h.min_energy = h.incident_particles = 0;
  h.iaea_index = 0;
  h.title.clear();
  h.file_type.clear();
  h.checksum = 0;
  h.record_constant = 0;
  h.record_length = h.byte_order = 0;
  h.orig_histories = h.particles = h.photons = h.electrons = h.positrons = 0;
  h.photon_cutoff = h.particle_cutoff = 0;
  h.photon_emin = h.photon_emax = h.electron_emin = h.electron_emax = 0;
}

void fail_source(phspheader& h, const char* what, const std::string& name) {
  report_error(what, name);
  close_file(h.egs_file);
  close_file(h.iaea_file);
  clear_header_values(h);
  delete h.particle;
  h.particle = new phspparticle(nullptr, h.phsp_type);
  h.source_status = -1;
}

void open_egs_source(phspheader& h, const std::string& file_name) {
  h.title = file_name;
  h.particle = new phspparticle(nullptr, h.phsp_type);
  h.egs_file = fopen(file_name.c_str(), "rb");
  if (h.egs_file == nullptr) return fail_source(h, cannot_open_message, file_name);
  unsigned char header[egs_header_values_end];
  if (!read_exact(h.egs_file, header, sizeof header)) {
    return fail_source(h, short_header_message, file_name);
  }
  bool mode0 = memcmp(header, egs_mode0_text, egs_mode_text_length) == 0;
  bool mode2 = memcmp(header, egs_mode2_text, egs_mode_text_length) == 0;
  if (!mode0 && !mode2) {
    fprintf(stderr, not_egs_mode_warning, file_name.c_str());
    fflush(stderr);
  }
  h.mode = header[egs_mode_digit_at] == '0' ? 0 : 2;
  phspparticle& p = *h.particle;
  p.egs_record_length = mode2 ? egs_mode2_record_bytes : egs_record_bytes;
  p.read_offset = p.egs_record_length;
  long long header_count = load_i32(header + egs_total_at);
  h.total_particles = header_count;
  long long size = regular_file_size(h.egs_file);
  if (size >= 0) {
    long long records =
        size >= p.egs_record_length ? (size - p.egs_record_length) / p.egs_record_length : 0;
    long long swapped_count =
        static_cast<int32_t>(marovex_io::load_u32_swapped(header + egs_total_at));
    if (header_count != records && swapped_count == records) {
      p.swapped = 1;
      fprintf(stderr, egs_swapped_note, file_name.c_str());
    } else if (header_count != records) {
      fprintf(stderr, egs_count_warning, file_name.c_str(), header_count, records, records);
    }
    fflush(stderr);
    h.total_particles = records;
  }
  const bool other_order = p.swapped != 0;
  h.data_byte_order =
      other_order ? marovex_io::other_byte_order() : marovex_io::machine_byte_order();
  h.photon_particles = static_cast<int32_t>(word_at(header + egs_photons_at, other_order));
  h.max_energy = real_at(header + egs_max_energy_at, other_order);
  h.min_energy = real_at(header + egs_min_energy_at, other_order);
  h.incident_particles = real_at(header + egs_incident_at, other_order);
}

void read_iaea_keywords(phspheader& h, keyword_reader& keys) {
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
void check_iaea_counts(phspheader& h, const std::string& header_name,
                       const std::string& data_name) {
  long long length = h.particle->iaea_record_bytes();
  if (h.record_length != length) {
    fprintf(stderr, iaea_record_length_warning, h.record_length, header_name.c_str(), length);
    fflush(stderr);
  }
  long long size = regular_file_size(h.iaea_file);
  if (size < 0) return;
  long long records = size / length;
  if (h.particles != records) {
    fprintf(stderr, iaea_count_warning, header_name.c_str(), h.particles, data_name.c_str(),
            records);
  }
  if (h.checksum != size) {
    fprintf(stderr, iaea_checksum_warning, h.checksum, header_name.c_str(), data_name.c_str(),
            size);
  }
  fflush(stderr);
}

void open_iaea_source(phspheader& h, const std::string& file_name) {
  h.particle = new phspparticle(nullptr, h.phsp_type);
  FILE2MEMORY text(file_name);
  if (text.last_index < 0) return fail_source(h, cannot_read_iaea_header_message, file_name);
  std::string data_name = h.base_name + iaea_data_suffix;
  h.iaea_file = fopen(data_name.c_str(), "rb");
  if (h.iaea_file == nullptr) return fail_source(h, cannot_open_iaea_data_message, data_name);
  keyword_reader keys(text);
  read_iaea_keywords(h, keys);
  if (keys.short_header) return fail_source(h, iaea_header_ends_message, file_name);
  if (h.particle->iaea_record_bytes() == 0) {
    return fail_source(h, too_many_extras_message, file_name);
  }
  // Data of the other byte order are converted on read; any other BYTE_ORDER
  // value leaves the machine's.
  h.particle->swapped = h.byte_order == marovex_io::other_byte_order() ? 1 : 0;
  h.data_byte_order =
      h.particle->swapped ? marovex_io::other_byte_order() : marovex_io::machine_byte_order();
  check_iaea_counts(h, file_name, data_name);
}

}  // namespace

phspheader::phspheader(std::string file_name) {
  check_inputfile(file_name);
  std::cout << "Opening phase space contained in     " << file_name << " of type " << phsp_type
            << std::endl;
  if (phsp_type == egs_type) {
    open_egs_source(*this, file_name);
  } else {
    open_iaea_source(*this, file_name);
  }
}

phspheader::~phspheader() {
  close_file(egs_file);
  close_file(iaea_file);
  close_file(out_file);
  delete grid;
  delete particle;
}

void phspheader::print_phspheader() {
  std::ostream& out = std::cout;
  if (phsp_type == egs_type) {
    out << "EGS FILE" << std::endl << std::endl;
    out << "Mode                         " << mode << std::endl;
    out << "Total N of particles         " << total_particles << std::endl;
    out << "N of photons                 " << photon_particles << std::endl;
    out << "Minimal energy               " << min_energy << std::endl;
    out << "Maximal energy               " << max_energy << std::endl;
    out << "Particles from org source    " << incident_particles << std::endl;
  }
  out << " print_phspheader " << phsp_type << std::endl;
  if (phsp_type != iaea_type_name) return;
  const phspparticle& p = *particle;
  out << "IAEA FILE " << std::endl;
  out << "Title                  " << title << std::endl;
  out << "File type              " << file_type << std::endl;
  out << "Checksum               " << checksum << std::endl;
  out << "Record contents        " << std::endl;
  out << "X stored               " << p.x_stored << std::endl;
  out << "Y stored               " << p.y_stored << std::endl;
  out << "Z stored               " << p.z_stored << std::endl;
  out << "U stored               " << p.u_stored << std::endl;
  out << "V stored               " << p.v_stored << std::endl;
  out << "W stored               " << p.w_stored << std::endl;
  out << "Weight stored          " << p.weight_stored << std::endl;
  out << "Extra floats stored    " << p.extra_floats_stored << std::endl;
  out << "Extra longs stored     " << p.extra_longs_stored << std::endl;
  out << "Record constant        " << record_constant << std::endl;
  out << "Record length          " << record_length << std::endl;
  out << "Byte order             " << byte_order << std::endl;
  out << "Original histories     " << orig_histories << std::endl;
  out << "Particles              " << particles << std::endl;
  out << "Photons                " << photons << std::endl;
  out << "Electrons              " << electrons << std::endl;
  out << "Positrons              " << positrons << std::endl;
  out << "Photons Emin           " << photon_emin << " MeV" << std::endl;
  out << "Photons Emax           " << photon_emax << " MeV" << std::endl;
  out << "Electrons Emin         " << electron_emin << " MeV" << std::endl;
  out << "Electrons Emax         " << electron_emax << " MeV" << std::endl;
}

// ---------------------------------------------------------------- cuts and pass

namespace {

bool grid_is_possible(float nx, float ny) {
  if (!(nx >= 1.0f && ny >= 1.0f)) return false;  // also NaN, and max <= min
  if (!(nx < static_cast<float>(INT_MAX) && ny < static_cast<float>(INT_MAX))) return false;
  long long cells = static_cast<long long>(static_cast<int>(nx)) * static_cast<int>(ny);
  return cells <= phspheader::max_grid_cells;
}

}  // namespace

int phspheader::set_cuts(int n, float xmin_, float xmax_, float ymin_, float ymax_, float dx_,
                         float dy_, float wmin_, float wmax_, float emin_, float emax_) {
  long long count = phsp_type == egs_type ? total_particles : particles;
  nread = (n == 0 || n > count) ? count : n;
  xmin = xmin_;
  xmax = xmax_;
  ymin = ymin_;
  ymax = ymax_;
  dx = dx_;
  dy = dy_;
  wmin = wmin_;
  wmax = wmax_;
  emin = emin_;
  emax = emax_;
  nx = (xmax - xmin) / dx;
  ny = (ymax - ymin) / dy;
  delete grid;
  grid = nullptr;
  bool possible = dx > 0 && dy > 0 && grid_is_possible(nx, ny);
  if (possible) {
    grid = new matrix(static_cast<int>(ny), static_cast<int>(nx));
    if (grid->rows == 0 || grid->columns == 0) {
      delete grid;
      grid = nullptr;
      possible = false;
    }
  }
  if (!possible) {
    fprintf(stderr, "ERROR: the cuts give no usable grid: x %g to %g by %g, y %g to %g by %g\n",
            xmin, xmax, dx, ymin, ymax, dy);
    fflush(stderr);
    pass_status = -1;
    return -1;
  }
  // Rows count down from ymax, so row i is labelled ymax - i * dy.
  grid->get_grid(dx, -dy, xmin, -ymax);
  pass_status = 0;
  return 0;
}

void phspheader::load_limits(int n, float xmin_, float xmax_, float ymin_, float ymax_, float dx_,
                             float dy_, float wmin_, float wmax_, float emin_, float emax_) {
  if (set_cuts(n, xmin_, xmax_, ymin_, ymax_, dx_, dy_, wmin_, wmax_, emin_, emax_) != 0) return;
  load_particles(0, 0);
}

int phspheader::rewind_source() {
  if (phsp_type == egs_type && egs_file != nullptr && particle != nullptr) {
    particle->read_offset = particle->egs_record_length;
    return 0;
  }
  if (phsp_type == iaea_type_name && iaea_file != nullptr) {
    rewind(iaea_file);
    return 0;
  }
  return -1;
}

namespace {

// matrix::addto_matrix, inline for the pass: cells outside the grid are ignored.
inline void add_to_cell(matrix& grid, int row, int column, float value) {
  if (row < grid.rows && column < grid.columns) grid.cells[row][column] += value;
}

// The per-record step, inline so that the pass keeps the particle's values
// in registers: they are read once, before the call that may change memory.
__attribute__((always_inline)) inline bool score_record(phspheader& h, int plot_mode, int rewrite,
                                                        pass_counts& counts) {
  const phspparticle& p = *h.particle;
  const float x = p.x, y = p.y, charge = p.charge;
  float score = marovex_scoring::known_plot_mode(plot_mode)
                    ? marovex_scoring::score_in_mode(plot_mode, p.weight, p.energy, h.wmin, h.wmax,
                                                     h.emin, h.emax)
                    : evaluate_event(plot_mode, p.weight, p.energy, h.wmin, h.wmax, h.emin, h.emax);
  bool accepted = score != 0 && !std::isnan(score);
  counts.done += 1;
  if (accepted && h.grid != nullptr) {
    // Cells in single precision, floored, so that the first row and column are reached
    // and particles just outside the window are not folded into them. For the
    // non-negative values kept, truncation is the floor (and a library call cheaper).
    float row = h.ny - (y - h.ymin) / h.dy;
    float column = (x - h.xmin) / h.dx;
    const float int_limit = static_cast<float>(INT_MAX);
    if (row >= 0 && row < int_limit && column >= 0 && column < int_limit) {
      add_to_cell(*h.grid, static_cast<int>(row), static_cast<int>(column), score);
    }
  }
  if (h.on_particle) h.on_particle(p, accepted);
  if (!accepted) return false;
  if (rewrite == 1 && !counts.output_buffered) {
    h.particle->write_phspparticle(h.out_file, counts.accepted + 1, egs_type);
  }
  counts.accepted += 1;
  if (charge == 0) counts.photons += 1;
  return true;
}

// What a run of records needs of the header, held in locals for the whole
// run rather than read through the header each record.
using marovex_batch::run_cuts;

bool rows_in_one_block(const matrix& grid) {
  for (int r = 0; r < grid.rows; ++r) {
    if (grid.cells[r] != grid.cells[0] + static_cast<long long>(r) * grid.columns) return false;
  }
  return true;
}

run_cuts cuts_of(const phspheader& h) {
  return {h.wmin,
          h.wmax,
          h.emin,
          h.emax,
          h.xmin,
          h.ymin,
          h.dx,
          h.dy,
          h.ny,
          h.grid->rows,
          h.grid->columns,
          h.grid->cells,
          rows_in_one_block(*h.grid)};
}

// Adds an accepted score to its cell, as score_record does, and says whether
// it was accepted. The step takes no branch on the particle's values: a score
// that is refused, or whose cell lies outside the grid, goes to a spare cell, for
// cuts that refuse particles at random defeat branch prediction.
__attribute__((always_inline)) inline bool add_score(const run_cuts& c, float score, float x,
                                                     float y, float* spare) {
  const bool accepted = (score != 0) & !std::isnan(score);
  const float row = c.ny - (y - c.ymin) / c.dy;
  const float column = (x - c.xmin) / c.dx;
  const float int_limit = static_cast<float>(INT_MAX);
  const bool castable = (row >= 0) & (row < int_limit) & (column >= 0) & (column < int_limit);
  const int r = castable ? static_cast<int>(row) : 0;
  const int col = castable ? static_cast<int>(column) : 0;
  const bool in_grid = accepted & castable & (r < c.rows) & (col < c.columns);
  float* cell = in_grid ? c.cells[in_grid ? r : 0] + col : spare;
  *cell += score;
  return accepted;
}

// Scores `count` consecutive EGS records that show no debug line and call no
// hook: the same arithmetic and counts as decode_egs and score_record, but the
// values stay in registers and the particle is written only where it can be
// seen (before a record's integrity message, and at the end of the run, with
// the last readable record). w is derived only for a rewrite, whose u and v
// it may normalise; an accepted record is written straight from its values.
template <bool Swapped, int PlotMode, bool Rewrite>
void score_egs_run(phspparticle& p, const unsigned char* run, long long count,
                   long long first_number, const run_cuts& cuts, pass_counts& counts,
                   marovex_io::block_writer& output) {
  // A copy of its own, which the stores into the cells cannot alias.
  const run_cuts c = cuts;
  const size_t length = static_cast<size_t>(p.egs_record_length);
  const bool mode2 = p.egs_record_length == egs_mode2_record_bytes;
  // Refused scores rotate over a few spare cells, so that they form no chain
  // of additions to one cell.
  float spare[8] = {};
  unsigned spare_at = 0;
  const unsigned char* last_readable = nullptr;
  long long done = 0, accepted = 0, photons = 0;
  auto number_of = [run, length, first_number](const unsigned char* bytes) {
    return first_number + static_cast<long long>((bytes - run) / length);
  };
  // One record at a time: the step for records the groups leave.
  auto score_egs_records = [&](const unsigned char* from, const unsigned char* to) {
    for (const unsigned char* bytes = from; bytes != to; bytes += length) {
      const uint32_t word = word_at(bytes + egs_latch_at, Swapped);
      const float signed_energy = real_at(bytes + egs_energy_at, Swapped);
      const float energy = std::fabs(signed_energy);
      const float x = real_at(bytes + egs_x_at, Swapped);
      const float y = real_at(bytes + egs_y_at, Swapped);
      float u = real_at(bytes + egs_u_at, Swapped);
      float v = real_at(bytes + egs_v_at, Swapped);
      const float weight = real_at(bytes + egs_weight_at, Swapped);
      if (__builtin_expect(std::isnan(x) || std::isnan(y) || std::isnan(u) || std::isnan(v) ||
                               std::isnan(weight) || std::isnan(energy),
                           0)) {
        // The message shows the particle as the reader leaves it: bring it up to date first.
        if (last_readable != nullptr) decode_egs(p, last_readable, number_of(last_readable));
        last_readable = nullptr;
        decode_egs(p, bytes, number_of(bytes));
        continue;
      }
      last_readable = bytes;
      ++done;
      const float score =
          marovex_scoring::score_in_mode(PlotMode, weight, energy, c.wmin, c.wmax, c.emin, c.emax);
      spare_at = (spare_at + 1) & 7;
      if (!add_score(c, score, x, y, spare + spare_at)) continue;
      ++accepted;
      photons += (word & (latch_electron | latch_positron)) == 0 ? 1 : 0;
      if (Rewrite) {
        // The record as encode_egs_record gives it back: the LATCH word and the
        // signed energy are the stored ones, u and v possibly normalised.
        float w;
        direction_w(u, v, w);
        const float zlast = mode2 ? real_at(bytes + egs_zlast_at, Swapped) : 0.0f;
        store_egs(output.append(length), {word, signed_energy, x, y, u, v, weight, zlast}, mode2);
      }
    }
  };
  // Groups of records go to the vector kernels up to one that holds an
  // unreadable record; that group, and the tail, take the step above.
  const bool groups = !Swapped && marovex_batch::available();
  const unsigned char* const end = run + count * length;
  for (const unsigned char* bytes = run; bytes != end;) {
    if (groups) {
      marovex_batch::run_tally tally;
      const long long scored = marovex_batch::score_egs_groups(
          PlotMode, length, bytes, (end - bytes) / static_cast<long long>(length), c, tally,
          Rewrite ? &output : nullptr);
      if (scored > 0) {
        bytes += scored * static_cast<long long>(length);
        last_readable = bytes - length;
        done += scored;
        accepted += tally.accepted;
        photons += tally.photons;
      }
    }
    const size_t left = static_cast<size_t>(end - bytes) / length;
    const unsigned char* const stop =
        groups ? bytes + std::min<size_t>(left, marovex_batch::group_records) * length : end;
    score_egs_records(bytes, stop);
    bytes = stop;
  }
  if (last_readable != nullptr) decode_egs(p, last_readable, number_of(last_readable));
  p.read_offset += count * static_cast<long long>(length);
  counts.done += done;
  counts.accepted += accepted;
  counts.photons += photons;
}

using run_function = void (*)(phspparticle&, const unsigned char*, long long, long long,
                              const run_cuts&, pass_counts&, marovex_io::block_writer&);

// The run of every byte order, plot mode and pass, chosen once a pass.
template <template <bool, bool> class Runs>
run_function run_for(bool swapped, bool rewrite, int plot_mode) {
  using marovex_scoring::instance_for_mode;
  if (swapped) {
    return rewrite ? instance_for_mode<run_function, Runs<true, true>>(plot_mode)
                   : instance_for_mode<run_function, Runs<true, false>>(plot_mode);
  }
  return rewrite ? instance_for_mode<run_function, Runs<false, true>>(plot_mode)
                 : instance_for_mode<run_function, Runs<false, false>>(plot_mode);
}

template <bool Swapped, bool Rewrite>
struct egs_runs {
  template <int PlotMode>
  static constexpr run_function of = score_egs_run<Swapped, PlotMode, Rewrite>;
};

// The run for this pass, or null where every record takes the general step.
run_function egs_run_for(const phspheader& h, int plot_mode, int rewrite) {
  if (h.on_particle) return nullptr;
  return run_for<egs_runs>(h.particle->swapped != 0, rewrite == 1, plot_mode);
}

// Scores `count` consecutive IAEA records of a pass without a hook, as
// decode_iaea and score_record do, on values in registers. A value the
// records do not store keeps the particle's (the pass never changes it); the
// charge of a type other than photon, electron and positron is the previous
// record's, so it is carried along and left in the particle at the end. u
// and v must be stored: w is then only the last record's business, which
// the general step decodes in full. A rewrite writes each accepted record as
// encode_egs_record writes the decoded particle (LATCH and NPASS 0, the
// particle's history mark and zlast).
template <bool Swapped, int PlotMode, bool Rewrite>
void score_iaea_run(phspparticle& p, const unsigned char* run, long long count, long long,
                    const run_cuts& cuts, pass_counts& counts, marovex_io::block_writer& output) {
  const run_cuts c = cuts;  // a copy of its own, which the stores into the cells cannot alias
  const size_t length = static_cast<size_t>(p.iaea_record_bytes());
  int next_at = iaea_energy_at + 4;  // after the type byte and the energy, in record order
  auto offset_of = [&next_at](int flag) {
    if (flag != 1) return -1;
    next_at += 4;
    return next_at - 4;
  };
  const int x_at = offset_of(p.x_stored), y_at = offset_of(p.y_stored);
  offset_of(p.z_stored);
  const int u_at = offset_of(p.u_stored), v_at = offset_of(p.v_stored);
  const int weight_at = offset_of(p.weight_stored);
  const float kept_x = p.x, kept_y = p.y, kept_weight = p.weight;
  const size_t egs_length = static_cast<size_t>(p.egs_record_length);
  const bool mode2 = p.egs_record_length == egs_mode2_record_bytes;
  const int new_history = p.new_history;
  const float zlast = p.zlast;
  float charge = p.charge;
  float spare[8] = {};
  unsigned spare_at = 0;
  long long accepted = 0, photons = 0;
  const unsigned char* bytes = run;
  if (!Swapped && x_at == iaea_x_at && y_at == x_at + 4) {
    // Whole groups of records go to the vector kernels, the rest below.
    marovex_batch::run_tally tally;
    const marovex_batch::iaea_run_layout layout{length,      u_at,       v_at,        weight_at,
                                                kept_weight, egs_length, new_history, zlast};
    const long long scored = marovex_batch::score_iaea_groups(
        PlotMode, layout, run, count, c, charge, tally, Rewrite ? &output : nullptr);
    bytes += scored * static_cast<long long>(length);
    accepted += tally.accepted;
    photons += tally.photons;
  }
  for (const unsigned char* end = run + count * length; bytes != end; bytes += length) {
    charge = charge_of_type(static_cast<signed char>(bytes[0]), charge);
    const float energy = real_at(bytes + iaea_energy_at, Swapped);
    const float x = x_at >= 0 ? real_at(bytes + x_at, Swapped) : kept_x;
    const float y = y_at >= 0 ? real_at(bytes + y_at, Swapped) : kept_y;
    const float weight = weight_at >= 0 ? real_at(bytes + weight_at, Swapped) : kept_weight;
    const float score =
        marovex_scoring::score_in_mode(PlotMode, weight, energy, c.wmin, c.wmax, c.emin, c.emax);
    spare_at = (spare_at + 1) & 7;
    if (!add_score(c, score, x, y, spare + spare_at)) continue;
    ++accepted;
    photons += charge == 0 ? 1 : 0;
    if (Rewrite) {
      float u = real_at(bytes + u_at, Swapped), v = real_at(bytes + v_at, Swapped), w;
      direction_w(u, v, w);
      const egs_fields f{stored_latch(0, charge, 0),
                         energy_as_stored(energy, new_history),
                         x,
                         y,
                         u,
                         v,
                         weight,
                         zlast};
      store_egs(output.append(egs_length), f, mode2);
    }
  }
  p.charge = charge;
  counts.done += count;
  counts.accepted += accepted;
  counts.photons += photons;
}

template <bool Swapped, bool Rewrite>
struct iaea_runs {
  template <int PlotMode>
  static constexpr run_function of = score_iaea_run<Swapped, PlotMode, Rewrite>;
};

// The run of an IAEA pass, or null where every record takes the general step
// (a hook, a direction not stored in full).
run_function iaea_run_for(const phspheader& h, int plot_mode, int rewrite) {
  const phspparticle& p = *h.particle;
  if (h.on_particle || p.u_stored != 1 || p.v_stored != 1) return nullptr;
  return run_for<iaea_runs>(p.swapped != 0, rewrite == 1, plot_mode);
}

// Records up to this one show their debug line, so they take the general step.
const long long last_shown_record = 5;

}  // namespace

bool phspheader::score_particle(int plot_mode, int rewrite, pass_counts& counts) {
  return score_record(*this, plot_mode, rewrite, counts);
}

void phspheader::load_particles(int plot_mode, int rewrite) {
  bool egs = phsp_type == egs_type;
  FILE* data = egs ? egs_file : iaea_file;
  if (data == nullptr || particle == nullptr) {
    report_error(no_data_message, title.empty() ? base_name : title);
    pass_status = -1;
    return;
  }
  if (grid == nullptr) {
    report_error(no_pass_cuts_message, title.empty() ? base_name : title);
    pass_status = -1;
    return;
  }
  if (rewrite == 1 && out_file == nullptr) {
    report_error(no_output_message, base_name);
    pass_status = -1;
    return;
  }
  pass_status = 0;
  pass_counts counts;
  counts.output_buffered = rewrite == 1;
  phspparticle& p = *particle;
  marovex_io::block_writer output(out_file, p.egs_record_length);
  // Records come from large blocks; the record-at-a-time reader takes over
  // where the blocks cannot serve (no position, the end of the data, an error),
  // so messages, counters and positions are those of that reader.
  const long long length = egs ? p.egs_record_length : p.iaea_record_bytes();
  const long long start = egs ? p.read_offset : ftello(data);
  bool blocks = length > 0 && start >= 0 && nread > 0 &&
                (ftello(data) == start || fseeko(data, start, SEEK_SET) == 0);
  marovex_io::block_reader reader(data, static_cast<size_t>(length > 0 ? length : 1), nread);
  const bool reports = progress && progress_interval > 0;
  long long next_report = progress_interval;
  long long attempts = 0;
  const run_function fast_run = !blocks ? nullptr
                                : egs   ? egs_run_for(*this, plot_mode, rewrite)
                                        : iaea_run_for(*this, plot_mode, rewrite);
  const long long first_in_runs = egs ? last_shown_record : 0;
  const run_cuts cuts = cuts_of(*this);
  while (attempts < nread) {
    if (fast_run != nullptr && attempts >= first_in_runs) {
      // All but the last record the block holds, up to the next progress call:
      // that record takes the general step, which refills the block or ends the pass.
      long long run = static_cast<long long>(reader.buffered()) - 1;
      run = std::min(run, nread - attempts - 1);
      if (reports) run = std::min(run, next_report - attempts - 1);
      if (run > 0) {
        fast_run(p, reader.take(static_cast<size_t>(run)), run, attempts + 1, cuts, counts, output);
        attempts += run;
      }
    }
    ++attempts;
    long long number = egs ? attempts : 1;
    const unsigned char* bytes = blocks ? reader.next() : nullptr;
    phsp_read_result result;
    if (bytes != nullptr && egs) {
      result = decode_egs(p, bytes, number);
      p.read_offset += length;
    } else if (bytes != nullptr) {
      decode_iaea(p, bytes);
      result = phsp_read_ok;
    } else {
      if (blocks) {
        blocks = false;
        fseeko(data, start + reader.consumed() * length, SEEK_SET);
      }
      result = p.read_phspparticle(data, number, phsp_type);
    }
    if (result == phsp_read_ended) break;
    if (result == phsp_read_ok && score_record(*this, plot_mode, rewrite, counts) && rewrite == 1) {
      p.encode_egs_record(output.append(p.egs_record_length));
    }
    if (reports && attempts == next_report) {
      progress(attempts, nread);
      next_report += progress_interval;
    }
  }
  if (blocks) fseeko(data, start + reader.consumed() * length, SEEK_SET);
  if (rewrite == 1 && !output.flush()) pass_status = -1;
  if (progress && !(progress_interval > 0 && attempts > 0 && attempts % progress_interval == 0)) {
    progress(attempts, nread);
  }

  if (rewrite == 1) {
    close_file(egs ? egs_file : iaea_file);
    if (egs) {
      total_particles = counts.accepted;
      photon_particles = counts.photons;
    } else {
      particles = counts.accepted;
      photons = counts.photons;
    }
    incident_particles = static_cast<float>(nread);
    return;
  }
  if (rewrite != 0) return;
  std::string grid_name = base_name + "MATRIX";
  const std::string color_name = "colors";
  if (grid == nullptr || grid->save_matrix(grid_name) != 0 || grid->colorscale(color_name) != 0) {
    pass_status = -1;
    return;
  }
  if (start_viewers && grid->plot_matrix(grid_name, color_name) != 0) pass_status = -1;
}

// ---------------------------------------------------------------- rewrite, merge, export

namespace {

bool is_own_file(const phspheader& h, const std::string& name) {
  if (h.phsp_type == egs_type) return same_file(name, h.title);
  return same_file(name, h.base_name + iaea_data_suffix) ||
         same_file(name, h.base_name + iaea_header_suffix);
}

// The header's 32-bit count field; larger counts are told by the file size.
int32_t count_field(long long count) {
  return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

// The header record of an EGS file written by a rewrite: MODE2 (32 bytes, zero
// padded) for a MODE2 source, MODE0 (28 bytes) otherwise. An EGS mode-0
// source's header stops after the 25 bytes of values.
int encode_egs_header(const phspheader& h, float histories, unsigned char* bytes) {
  const bool mode2 = h.phsp_type == egs_type && h.particle != nullptr &&
                     h.particle->egs_record_length == egs_mode2_record_bytes;
  memset(bytes, 0, egs_mode2_record_bytes);
  memcpy(bytes, mode2 ? egs_mode2_text : egs_mode0_text, egs_mode_text_length);
  if (h.phsp_type == egs_type) {
    store_i32(bytes + egs_total_at, count_field(h.total_particles));
    store_i32(bytes + egs_photons_at, count_field(h.photon_particles));
    store_f32(bytes + egs_max_energy_at, h.max_energy);
    store_f32(bytes + egs_min_energy_at, h.min_energy);
    store_f32(bytes + egs_incident_at, h.incident_particles);
    return mode2 ? egs_mode2_record_bytes : egs_header_values_end;
  }
  store_i32(bytes + egs_total_at, count_field(h.particles));
  store_i32(bytes + egs_photons_at, count_field(h.photons));
  store_f32(bytes + egs_max_energy_at, h.photon_emax);
  store_f32(bytes + egs_min_energy_at, h.photon_emin);
  store_f32(bytes + egs_incident_at, histories);
  return egs_record_bytes;
}

}  // namespace

int phspheader::write_EGSphsp(std::string file_name) {
  pass_status = -1;
  if (grid == nullptr) {
    report_error(no_cuts_message, file_name);
    return -1;
  }
  if (rewind_source() != 0) {
    report_error(no_data_message, title.empty() ? base_name : title);
    return -1;
  }
  if (is_own_file(*this, file_name)) {
    report_error(own_file_message, file_name);
    return -1;
  }
  replacing_file output;
  if (replace_open(output, file_name) != 0) return -1;
  out_file = output.stream;
  float histories = static_cast<float>(orig_histories);
  load_particles(0, 1);
  unsigned char header[egs_mode2_record_bytes];
  int header_bytes = encode_egs_header(*this, histories, header);
  bool written = pass_status == 0 && fseeko(out_file, 0, SEEK_SET) == 0 &&
                 write_exact(out_file, header, header_bytes);
  out_file = nullptr;
  if (!written) {
    replace_abandon(output);
    report_error(not_written_message, file_name);
    pass_status = -1;
    return -1;
  }
  pass_status = replace_commit(output);
  return pass_status;
}

void phspheader::get_and_append(FILE* out, headerstats* stats) {
  pass_status = 0;
  if (phsp_type != iaea_type_name) return;
  if (out == nullptr || stats == nullptr) {
    report_error(no_append_target_message, base_name + iaea_data_suffix);
    pass_status = -1;
    return;
  }
  if (source_status != 0 || iaea_file == nullptr || particle == nullptr) {
    report_error(no_data_message, base_name + iaea_data_suffix);
    pass_status = -1;
    return;
  }
  if (particles <= 0) return;
  for (long long i = 0; i < particles; ++i) {
    if (particle->read_phspparticle(iaea_file, 1, phsp_type) != phsp_read_ok) {
      pass_status = -1;
      break;
    }
    particle->write_phspparticle(out, 1, phsp_type);
    gather_statistics(*stats, *particle);
  }
  if (ferror(out)) {
    report_error(not_written_message, "the merged IAEA data");
    pass_status = -1;
  }
}

namespace {

void keyword(FILE* f, const char* name, const char* after) { fprintf(f, "$%s:%s", name, after); }

void write_egs_block(FILE* f, const phspheader& h) {
  keyword(f, "IAEA_INDEX", "\n");
  fprintf(f, "%i   // Test header\n \n", 0);
  keyword(f, "TITLE", "\n");
  fprintf(f, " IAEA phase space from EGS file %s\n \n", h.title.c_str());
  keyword(f, "FILE_TYPE", "\n");
  fprintf(f, "0");
  fprintf(f, "\n\n");
  keyword(f, "CHECKSUM", "\n");
  fprintf(f, "%d\n\n", 0);
  keyword(f, "RECORD_CONTENTS", "\n ");
  for (const char* name : {"X", "Y", "Z", "U", "V", "W"}) {
    fprintf(f, "    %i     // %s is stored ?\n", 1, name);
  }
  fprintf(f, "    %i     // Weight is stored ?\n", 1);
  fprintf(f, "    %i     // Extra floats stored ?\n", 1);
  fprintf(f, "    %i     // Extra longs stored ?\n\n", 1);
  keyword(f, "RECORD_CONSTANT", "\n");
  fprintf(f, "   %f     // Constant Z\n\n", 0.0);
  keyword(f, "RECORD_LENGTH", "\n");
  fprintf(f, "%i\n\n", 0);
  keyword(f, "B_ORDER", "\n");
  fprintf(f, "%i\n\n", 0);
  keyword(f, "ORIG_HISTORIES", "\n");
  fprintf(f, "%f\n\n", static_cast<double>(h.incident_particles));
  keyword(f, "PARTICLES", "\n");
  fprintf(f, "%lld\n\n", h.total_particles);
  keyword(f, "PHOTONS", "\n");
  fprintf(f, "%lld\n\n", h.photon_particles);
  keyword(f, "ELECTRONS", "\n");
  fprintf(f, "%lld\n\n", h.total_particles - h.photon_particles);
  keyword(f, "POSITRONS", "\n");
  fprintf(f, "%d\n\n", 0);
  for (const char* name : {"TRANSPORT_PARAMETERS", "MACHINE_TYPE", "MONTE_CARLO_CODE_VERSION",
                           "GLOBAL_PHOTON_ENERGY_CUTOFF", "GLOBAL_PARTICLE_ENERGY_CUTOFF",
                           "COORDINATE_SYSTEM_DESCRIPTION"}) {
    keyword(f, name, "\n\n");
  }
}

void write_particle_rows(FILE* f, headerstats& stats) {
  const char* const names[5] = {" PHOTONS", " ELECTRONS", " POSITRONS", " NEUTRONS", " PROTONS"};
  for (int k = 0; k < 5; ++k) {
    if (stats.kind_count[k] == 0) continue;
    float mean = 0;
    if (stats.weight_sum[k] > 0) {
      stats.energy_sum[k] = stats.energy_sum[k] / stats.weight_sum[k];
      mean = stats.energy_sum[k];
    }
    fprintf(f, "  %12.2f %6.5f %6.2f %10.2f    %6.5f  %10.2f  %s\n",
            static_cast<double>(stats.weight_sum[k]), static_cast<double>(stats.weight_min[k]),
            static_cast<double>(stats.weight_max[k]), static_cast<double>(mean),
            static_cast<double>(stats.energy_min[k]), static_cast<double>(stats.energy_max[k]),
            names[k]);
  }
}

void write_iaea_block(FILE* f, const phspheader& h, headerstats& stats) {
  const phspparticle& p = *h.particle;
  keyword(f, "IAEA_INDEX", "\n");
  fprintf(f, "%i   // Test header\n\n", h.iaea_index);
  keyword(f, "TITLE", "\n");
  fprintf(f, "%s\n\n", h.title.c_str());
  keyword(f, "FILE_TYPE", "\n");
  fprintf(f, "%s\n\n", h.file_type.c_str());
  keyword(f, "CHECKSUM", "\n");
  // Wrapping multiplication: a header's counts must not make this undefined.
  long long checksum = static_cast<long long>(static_cast<unsigned long long>(h.record_length) *
                                              static_cast<unsigned long long>(h.particles));
  fprintf(f, "%lld \n\n", checksum);
  keyword(f, "RECORD_CONTENTS", "\n ");
  const struct {
    int value;
    const char* name;
  } flags[] = {{p.x_stored, "X"}, {p.y_stored, "Y"}, {p.z_stored, "Z"},
               {p.u_stored, "U"}, {p.v_stored, "V"}, {p.w_stored, "W"}};
  for (const auto& flag : flags)
    fprintf(f, "   %i     // %s is stored ?\n ", flag.value, flag.name);
  fprintf(f, "   %i     // Weight is stored ?\n ", p.weight_stored);
  fprintf(f, "   %i     // Extra floats stored ?\n ", p.extra_floats_stored);
  fprintf(f, "   %i     // Extra longs stored ?\n\n", p.extra_longs_stored);
  keyword(f, "RECORD_CONSTANT", "\n ");
  fprintf(f, "  %6.4f     // Constant Z\n\n", static_cast<double>(h.record_constant));
  keyword(f, "RECORD_LENGTH", "\n");
  fprintf(f, "%i\n\n", h.record_length);
  keyword(f, "BYTE_ORDER", "\n");
  fprintf(f, "%i\n\n", h.byte_order);
  const struct {
    const char* name;
    long long value;
  } counts[] = {{"ORIG_HISTORIES", h.orig_histories},
                {"PARTICLES", h.particles},
                {"PHOTONS", h.photons},
                {"ELECTRONS", h.electrons},
                {"POSITRONS", h.positrons}};
  for (const auto& count : counts) {
    keyword(f, count.name, "\n");
    fprintf(f, "%lld\n\n", count.value);
  }
  for (const char* name : {"TRANSPORT_PARAMETERS", "MACHINE_TYPE", "MONTE_CARLO_CODE_VERSION"}) {
    keyword(f, name, "\n\n");
  }
  keyword(f, "GLOBAL_PHOTON_ENERGY_CUTOFF", "\n");
  fprintf(f, "%1.3f\n", static_cast<double>(h.photon_cutoff));
  keyword(f, "GLOBAL_PARTICLE_ENERGY_CUTOFF", "\n");
  fprintf(f, "%1.3f\n", static_cast<double>(h.particle_cutoff));
  keyword(f, "COORDINATE_SYSTEM_DESCRIPTION", "\n\n");
  fprintf(f, "//  OPTIONAL INFORMATION\n\n");
  for (const char* name : {"BEAM_NAME", "FIELD_SIZE", "NOMINAL_SSD", "MC_INPUT_FILENAME",
                           "VARIANCE_REDUCTION_TECHNIQUES", "INITIAL_SOURCE_DESCRIPTION",
                           "PUBLISHED_REFERENCE", "AUTHORS", "INSTITUTION", "LINK_VALIDATION"}) {
    keyword(f, name, "\n\n");
  }
  keyword(f, "ADDITIONAL_NOTES", "\n");
  fprintf(f, "This is IAEA header as defined in the technical \n");
  fprintf(f, "report IAEA(NDS)-0484, Vienna, 2006\n\n");
  keyword(f, "STATISTICAL_INFORMATION_PARTICLES", "\n");
  fprintf(f, "//    Weight     Wmin    Wmax       <E>       Emin        Emax    Particle\n");
  write_particle_rows(f, stats);
  fprintf(f, "\n");
  keyword(f, "STATISTICAL_INFORMATION_GEOMETRY", "\n");
  fprintf(f, " %f  %f\n", static_cast<double>(stats.x_lowest),
          static_cast<double>(stats.x_highest));
  fprintf(f, " %f  %f\n", static_cast<double>(stats.y_lowest),
          static_cast<double>(stats.y_highest));
}

}  // namespace

int phspheader::write_IAEAheader(std::string file_name, headerstats* stats) {
  pass_status = -1;
  bool egs = phsp_type == egs_type;
  if (source_status != 0) {
    report_error(failed_source_message, file_name);
    return -1;
  }
  if (!egs && (stats == nullptr || particle == nullptr)) {
    report_error(no_statistics_message, file_name);
    return -1;
  }
  if (is_own_file(*this, file_name)) {
    report_error(own_file_message, file_name);
    return -1;
  }
  replacing_file output;
  if (replace_open(output, file_name) != 0) return -1;
  if (egs) {
    write_egs_block(output.stream, *this);
  } else {
    write_iaea_block(output.stream, *this, *stats);
  }
  pass_status = replace_commit(output);
  return pass_status;
}
