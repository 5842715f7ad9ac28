// SPDX-License-Identifier: MIT
#include <cstring>

#include "common/byteio.h"
#include "phasespace/record_format.h"
#include "phasespace/source.h"

namespace marovex_source {

using namespace marovex_format;

namespace {

const char* const cannot_open_message = "cannot open the phase space file";
const char* const short_header_message = "the phase space header is short in";
const char* const not_egs_mode_warning =
    "WARNING: %s does not begin with MODE0 or MODE2; it is probably not an EGS phase space\n";
const char* const egs_count_warning =
    "WARNING: the header of %s counts %lld particles but the file size gives %lld records;"
    " reading %lld\n";
const char* const egs_swapped_note =
    "NOTE: %s was written in the other byte order; reading it byte-swapped\n";

uint32_t word_at(const unsigned char* p, bool swapped) {
  return swapped ? marovex_io::load_u32_swapped(p) : marovex_io::load_u32(p);
}
float real_at(const unsigned char* p, bool swapped) {
  return swapped ? marovex_io::load_f32_swapped(p) : marovex_io::load_f32(p);
}

// The particle count of a file whose size can be told: the size's, with a
// warning when the header disagrees, or the header's swapped when only that
// fits (the file then was written in the other byte order).
void count_records(phspheader& h, const unsigned char* header, const std::string& file_name) {
  // Needs p.egs_record_length to be set already, as the file size is divided by it.
  phspparticle& p = *h.particle;
  long long header_count = marovex_io::load_i32(header + egs_total_at);
  h.total_particles = header_count;
  long long size = regular_file_size(h.egs_file);
  // Without a size there is nothing to check against: the header's count stands and the byte order
  // is left as it was.
  if (size < 0) return;
  // The header takes up one record, so 2828 bytes at 28 per record give (2828 - 28) / 28 = 100. A
  // partial record at the end is dropped by the division, and a file shorter than one record gives
  // 0.
  long long records =
      size >= p.egs_record_length ? (size - p.egs_record_length) / p.egs_record_length : 0;
  long long swapped_count =
      static_cast<int32_t>(marovex_io::load_u32_swapped(header + egs_total_at));
  // A count of 100 written in the other byte order loads as 1,677,721,600 and swaps back to 100,
  // matching the size. A count that already matches unswapped, such as 0, leaves the file in
  // machine order.
  if (header_count != records && swapped_count == records) {
    p.swapped = 1;
    fprintf(stderr, egs_swapped_note, file_name.c_str());
  } else if (header_count != records) {
    fprintf(stderr, egs_count_warning, file_name.c_str(), header_count, records, records);
  }
  fflush(stderr);
  h.total_particles = records;
}

}  // namespace

void open_egs(phspheader& h, const std::string& file_name) {
  h.title = file_name;
  h.particle = new phspparticle(nullptr, h.phsp_type);
  h.egs_file = fopen(file_name.c_str(), "rb");
  if (h.egs_file == nullptr) return fail(h, cannot_open_message, file_name);
  // Only the header's fields are read, not necessarily its whole record, so the stream need not
  // stand at the first particle afterwards. The first particle read seeks to read_offset if it has
  // to.
  unsigned char header[egs_header_values_end];
  if (!marovex_io::read_exact(h.egs_file, header, sizeof header)) {
    return fail(h, short_header_message, file_name);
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
  // Comes after the record length, which it uses, and before the fields below, because it sets
  // p.swapped, which decides how they are loaded.
  count_records(h, header, file_name);
  const bool other_order = p.swapped != 0;
  h.data_byte_order =
      other_order ? marovex_io::other_byte_order() : marovex_io::machine_byte_order();
  h.photon_particles = static_cast<int32_t>(word_at(header + egs_photons_at, other_order));
  h.max_energy = real_at(header + egs_max_energy_at, other_order);
  h.min_energy = real_at(header + egs_min_energy_at, other_order);
  h.incident_particles = real_at(header + egs_incident_at, other_order);
}

}  // namespace marovex_source
