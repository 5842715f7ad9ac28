#include <climits>
#include <cstring>

#include "common/byteio.h"
#include "common/file_replace.h"
#include "common/messages.h"
#include "phasespace/export.h"
#include "phasespace/record_format.h"

namespace marovex_export {

using namespace marovex_format;
using marovex_messages::report_error;

namespace {

const char* const no_cuts_message = "no cuts set for the rewrite of";

// The header's 32-bit count field; larger counts are told by the file size.
int32_t count_field(long long count) {
  return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

// The header record of an EGS file written by a rewrite: MODE2 (32 bytes, zero
// padded) for a MODE2 source, MODE0 (28 bytes) otherwise. An EGS mode-0
// source's header stops after the 25 bytes of values.
int encode_egs_header(const phspheader& h, float histories, unsigned char* bytes) {
  const bool egs = h.phsp_type == egs_format_text;
  const bool mode2 = egs && h.particle != nullptr && is_mode2_length(h.particle->egs_record_length);
  memset(bytes, 0, egs_mode2_record_bytes);
  memcpy(bytes, mode2 ? egs_mode2_text : egs_mode0_text, egs_mode_text_length);
  using marovex_io::store_f32;
  using marovex_io::store_i32;
  if (egs) {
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

int write_egs(phspheader& h, const std::string& file_name) {
  h.pass_status = -1;
  if (h.grid == nullptr) {
    report_error(no_cuts_message, file_name);
    return -1;
  }
  if (h.rewind_source() != 0) {
    report_error(marovex_messages::no_data_message, h.title.empty() ? h.base_name : h.title);
    return -1;
  }
  if (is_source_file(h, file_name)) {
    report_error(marovex_messages::own_file_message, file_name);
    return -1;
  }
  replacing_file output;
  if (replace_open(output, file_name) != 0) return -1;
  h.out_file = output.stream;
  float histories = static_cast<float>(h.orig_histories);
  h.load_particles(0, 1);
  unsigned char header[egs_mode2_record_bytes];
  int header_bytes = encode_egs_header(h, histories, header);
  bool written = h.pass_status == 0 && fseeko(h.out_file, 0, SEEK_SET) == 0 &&
                 marovex_io::write_exact(h.out_file, header, header_bytes);
  h.out_file = nullptr;
  if (!written) {
    replace_abandon(output);
    report_error(marovex_messages::not_written_message, file_name);
    h.pass_status = -1;
    return -1;
  }
  h.pass_status = replace_commit(output);
  return h.pass_status;
}

}  // namespace marovex_export
